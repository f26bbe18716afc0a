#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "address.h"
#include "boundary.h"
#include "cluster.h"
#include "cluster_lock.h"
#include "config.h"
#include "db.h"
#include "dry_run.h"
#include "fail.h"
#include "fd.h"
#include "kml/decode.h"
#include "kml/kmz.h"
#include "ledger.h"
#include "location_srid.h"
#include "option_file.h"
#include "output.h"
#include "progress.h"
#include "report.h"
#include "report_collect.h"
#include "report_path.h"
#include "run_context.h"
#include "run_lock.h"
#include "run_log.h"
#include "table_engines.h"
#include "tag.h"
#include "text.h"
#include "walk.h"

namespace kavrel {
namespace {

std::string tmpdirFromEnvironment() {
  const char* value = std::getenv("TMPDIR");
  return value ? value : "";
}

// How this server's statements read the access points' locations; says on
// standard error when MySQL cannot use the column's spatial index.
LocationSql locationSqlOrFail(Connection& db) {
  std::string notice;
  auto [location, err] = locationSqlFor(db, notice);
  if (!notice.empty()) {
    std::fputs(notice.c_str(), stderr);
  }
  failOnFailure(err);
  return location;
}

Connection connectOrFail() {
  std::string warning;
  auto [login, loginErr] = resolveLogin(config.Source, warning);
  if (!warning.empty()) {
    std::fprintf(stderr, "kavrel: warning: %s\n", warning.c_str());
  }
  failOnFailure(loginErr);
  auto [db, err] = Connection::open(login.address, login.user, login.password);
  failOnFailure(err);
  return std::move(db);
}

// The KML file, open for reading for the whole run. Opening a named pipe
// waits for a writer, and reading it waits for the writer's data: on a
// terminal the status line says so until the file is decoded.
Fd openKmlOrFail() {
  struct stat info {};
  if (::stat(config.KMLFile.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    statusLine.show("kavrel: waiting for input from the named pipe " + shownName(config.KMLFile));
  }
  Fd file(::open(config.KMLFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) {
    failOnFailure(Error{"open " + config.KMLFile + ": " + std::strerror(errno)});
  }
  return file;
}

// Most map tools wrap everything in one Document; only the root's Folders
// are walked (unless -root-documents), so say why such a file changes
// nothing.
void explainUnwalkedDocuments(const kml::Kml& kml) {
  if (config.RootDocuments || !kml.Folders.empty() || kml.Documents.empty()) {
    return;
  }
  std::fprintf(stderr,
               "kavrel: nothing applied: the file's root holds no Folder, only %zu Document "
               "element(s), and folders inside a root-level Document are not walked. Put the "
               "region folders directly under the root element, or give -root-documents.\n",
               kml.Documents.size());
}

// A file whose walk finds no region applies nothing; most exports name no
// folder with "RNO", so say why instead of ending in silence. The
// root-Document notice covers files whose root holds no Folder.
void explainNoRegion(const kml::Kml& kml) {
  const bool documentsExplained =
      !config.RootDocuments && kml.Folders.empty() && !kml.Documents.empty();
  if (documentsExplained || holdsRegion(kml.Folders) ||
      (config.RootDocuments && holdsRegion(kml.Documents))) {
    return;
  }
  std::fprintf(stderr,
               "kavrel: nothing applied: no walked folder's name contains \"RNO\" (in capitals), "
               "so the file holds no region. Name each region folder with RNO and each area "
               "folder below it with ANO.\n");
}

// Placemarks the server finds of the same name share one tag, so each of
// them carries the access points of all the others: say which.
void reportSharedPlacemarkTags(const RunContext& run) {
  for (const auto& [tagId, names] : run.placemarksPerTag) {
    if (names.size() < 2) {
      continue;
    }
    std::vector<std::string> distinct;
    for (const std::string& name : names) {
      std::string shown = "\"";
      shown += shownName(name);
      shown += '"';
      if (std::find(distinct.begin(), distinct.end(), shown) == distinct.end()) {
        distinct.push_back(std::move(shown));
      }
    }
    std::string list;
    for (const std::string& name : distinct) {
      if (!list.empty()) {
        list += ", ";
      }
      list += name;
    }
    std::fprintf(stderr,
                 "kavrel: %zu placemarks named %s share one tag (id %s): each of them now "
                 "carries the access points of all of them.\n",
                 names.size(), list.c_str(), shownTagId(tagId).c_str());
  }
}

// The tables' storage engines decide whether a placemark can roll back:
// say so when it cannot.
void checkTableEnginesOrFail(Connection& db) {
  auto [engines, err] = readTableEngines(db);
  failOnFailure(err);
  judgeTableEngines(engines);
}

// A run log cut short (a full disk, a file size limit) leaves the run
// without its record: the run fails, though its changes stand.
int endRunLog(const std::string& path) {
  logFile.print("%s", "");
  stopInterruptLog();
  logFile.syncAndClose();
  if (logFile.writeFailure().empty()) {
    return 0;
  }
  std::fprintf(stderr, "%s the run log %s could not be written completely (%s); %s\n",
               localTimestamp().c_str(), path.c_str(), logFile.writeFailure().c_str(),
               config.DryRun ? "the dry run wrote nothing to the database."
                             : "the changes made in the database stand.");
  return 1;
}

// What a dry run would change is held on the client.
std::optional<DryRun> startDryRunOrFail(Connection& db) {
  if (!config.DryRun) {
    return std::nullopt;
  }
  auto [dryRun, err] = DryRun::start(db);
  failOnFailure(err);
  return std::move(dryRun);
}

// Shows the summary of what the run would leave (accounted already).
void finishDryRun(Ledger& ledger) {
  const std::string summary = ledger.summary();
  console("%s", summary.c_str());
  logFile.print("%s", summary.c_str());
  const char* last = "Dry run: nothing was written to the database.\n";
  console("%s", last);
  logFile.print("%s", last);
}

// Writes the map of what the run applied (in a dry run, what it would
// apply) and says where.
void writeReportOrFail(Connection& db, const Ledger& ledger, ReportCollector& report,
                       const LocationSql& location, const DryRun* dryRun) {
  auto [data, err] = report.finish(db, ledger, config.KMLFile, config.DryRun, location,
                                   dryRun != nullptr ? &dryRun->delta() : nullptr);
  failOnFailure(err);
  // Checked again: the paths were checked at the start, but the run is long.
  std::optional<Error> writeErr = checkReportPaths(config.Report, config.KMLFile, logFile.fd());
  if (!writeErr) {
    writeErr = writeReport(data, config.Report);
  }
  if (writeErr) {
    writeErr->message += config.DryRun
                             ? "; nothing was written to the database"
                             : "; the run's changes to the database are committed and stand";
  }
  failOnFailure(writeErr);
  const std::string geojson = geojsonPathFor(config.Report);
  console("Report: %s and %s\n", config.Report.c_str(), geojson.c_str());
  logFile.print("Report: %s and %s\n", config.Report.c_str(), geojson.c_str());
}

// A dry run on a cluster takes no run lock (the lock is a row it would
// write): it waits, as a real run would, while a live run holds the lock,
// reads with every node's commits visible, and says that a run started
// meanwhile could change what it reads.
void waitForNoClusterRunOrFail(Connection& db, const ClusterInfo& cluster) {
  failOnFailure(waitForNoClusterRun(db));
  failOnFailure(readCommittedClusterState(db, cluster));
  std::fputs(
      "kavrel: dry run on a cluster: it holds no run lock (the lock is a row it would write), "
      "so a run started meanwhile on any node could change what it reads.\n",
      stderr);
}

// One run at a time per database: two would deadlock each other and could
// create the same tag twice. A single server's GET_LOCK holds on that server
// only, so on a cluster the lock is a row that every node sees; it is
// released on the fatal path too, while the connection lives.
std::optional<ClusterRunLock> takeRunLockOrFail(Connection& db) {
  auto [cluster, clusterErr] = detectCluster(db);
  failOnFailure(clusterErr);
  if (!cluster.isCluster()) {
    failOnFailure(takeRunLock(db));
    return std::nullopt;
  }
  if (config.DryRun) {
    waitForNoClusterRunOrFail(db, cluster);
    return std::nullopt;
  }
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  auto [lock, lockErr] = ClusterRunLock::take(
      db, {.breakLock = config.BreakRunLock, .host = host.data(), .pid = ::getpid()});
  failOnFailure(lockErr);
  setFatalCleanup([&db, held = lock] {
    std::ignore = db.run("ROLLBACK");
    std::ignore = held.release(db);
  });
  failOnFailure(readCommittedClusterState(db, cluster));
  setLostConnectionNote(
      ". Running the file again is safe: each placemark is written whole or not at all, and the "
      "last one's outcome is unknown; run it against another node if this one is down, with "
      "-break-run-lock if this run's lock is still held.");
  return std::move(lock);
}

void releaseClusterLockOrFail(Connection& db, const std::optional<ClusterRunLock>& lock) {
  if (!lock) {
    return;
  }
  setFatalCleanup(nullptr);
  if (auto err = lock->release(db)) {
    failOnFailure(Error{"the run finished, but releasing its run lock on the cluster failed (" +
                        err->message +
                        "); the next run takes it over once its lease has passed, or at once "
                        "with -break-run-lock."});
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  openClosedStandardDescriptors();
  makeOutputUnbuffered();
  initConfig(argc, argv);

  const std::string logFilePath = runLogPath(tmpdirFromEnvironment(), runLogName(localNow()));
  auto [opened, logErr] = createRunLog(logFilePath);
  failOnFailure(logErr);
  logFile = std::move(opened.log);
  installInterruptHandlers();
  // Before anything is changed: the report must not replace the map, the
  // run log or a device, and its folder must take a new file.
  failOnFailure(checkReportPaths(config.Report, config.KMLFile, logFile.fd()));

  Connection db = connectOrFail();
  if (config.DryRun) {
    failOnFailure(refuseWrites(db));
  }
  checkTableEnginesOrFail(db);

  Fd xmlFile = openKmlOrFail();
  console("Successfully Opened doc.kml\n");

  auto [map, decodeErr] = decodeMapFile(xmlFile.get(), config.KMLFile, kMaxKmlFileBytes,
                                        {.multiGeometryPolygons = config.MultiGeometry});
  statusLine.finish();
  failOnFailure(decodeErr);
  if (!map.kmzEntry.empty()) {
    logFile.print("KMZ archive %s: read its entry %s\n", config.KMLFile.c_str(),
                  map.kmzEntry.c_str());
  }
  const kml::Kml& kml = map.kml;

  const std::optional<ClusterRunLock> clusterLock = takeRunLockOrFail(db);

  // Before any tag is made: locations the polygons cannot be compared with
  // end the run here.
  LocationSql location = locationSqlOrFail(db);

  auto [otherTags, tagsErr] = GetOtherTags(db);
  failOnFailure(tagsErr);
  for (std::int64_t id : otherTags) {
    console("Tag: %lld\n", asPrintable(id));
  }
  std::size_t walked = kml.Folders.size() + (config.RootDocuments ? kml.Documents.size() : 0);
  console("Length %zu\n", walked);
  explainUnwalkedDocuments(kml);
  explainNoRegion(kml);

  auto [pairLookup, keysErr] = HowToFindAssignments(db);
  failOnFailure(keysErr);

  RunContext run{db, {config.DryRun, config.MultiGeometry}};
  run.location = location;
  run.pairLookup = pairLookup;
  auto [packetLimit, packetErr] = readPacketLimit(db);
  failOnFailure(packetErr);
  run.maxPacketBytes = packetLimit;
  run.clusterLock = clusterLock ? &*clusterLock : nullptr;
  std::optional<DryRun> dryRun = startDryRunOrFail(db);
  run.dryRun = dryRun ? &*dryRun : nullptr;
  Ledger ledger;
  if (config.DryRun) {
    failOnFailure(ledger.countBefore(db));
  }
  ReportCollector report;
  if (config.DryRun || !config.Report.empty()) {
    run.ledger = &ledger;
  }
  if (!config.Report.empty()) {
    run.report = &report;
  }
  std::size_t placemarks = countWalkedPlacemarks(kml.Folders);
  if (config.RootDocuments) {
    placemarks += countWalkedPlacemarks(kml.Documents);
  }
  Progress progress(placemarks);
  progress.start();
  run.progress = &progress;
  runStanding.walkStarted(config.DryRun);

  findRNO(run, kml.Folders);
  if (config.RootDocuments) {
    findRNO(run, kml.Documents);
  }
  progress.finish();
  reportSharedPlacemarkTags(run);
  if (run.dryRun != nullptr) {
    ledger.predictAfter();
  } else if (run.ledger != nullptr) {
    failOnFailure(ledger.countAfter(db));
  }
  if (run.report != nullptr) {
    writeReportOrFail(db, ledger, report, run.location, run.dryRun);
  }
  if (config.DryRun) {
    finishDryRun(ledger);
  }
  releaseClusterLockOrFail(db, clusterLock);

  xmlFile.close();
  return endRunLog(opened.path);
}

}  // namespace kavrel
