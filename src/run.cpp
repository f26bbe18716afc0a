#include "run.h"

#include <fcntl.h>
#include <unistd.h>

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
#include "cluster.h"
#include "cluster_lock.h"
#include "config.h"
#include "db.h"
#include "fail.h"
#include "fd.h"
#include "kml/decode.h"
#include "ledger.h"
#include "output.h"
#include "progress.h"
#include "report.h"
#include "report_collect.h"
#include "run_context.h"
#include "run_lock.h"
#include "run_log.h"
#include "tag.h"
#include "walk.h"

namespace kavrel {
namespace {

std::string tmpdirFromEnvironment() {
  const char* value = std::getenv("TMPDIR");
  return value ? value : "";
}

Connection connectOrFail() {
  auto [address, addressErr] = parseDbAddress(config.Source.Url);
  failOnFailure(addressErr);
  auto [db, err] = Connection::open(address, config.Source.Username, config.Source.Password);
  failOnFailure(err);
  return std::move(db);
}

// The KML file, open for reading for the whole run.
Fd openKmlOrFail() {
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

// A dry run applies the whole file inside one transaction, which starts
// here, before the first count of what the access points carry.
void startDryRun(Connection& db, Ledger& ledger) {
  failOnFailure(db.run("START TRANSACTION"));
  failOnFailure(ledger.countBefore(db));
}

// Shows the summary of what the run left (counted already), then rolls
// everything back.
void finishDryRun(Connection& db, Ledger& ledger) {
  const std::string summary = ledger.summary();
  console("%s", summary.c_str());
  logFile.print("%s", summary.c_str());
  failOnFailure(db.run("ROLLBACK"));
  const char* last =
      "Dry run: every change was rolled back; nothing was written to the database.\n";
  console("%s", last);
  logFile.print("%s", last);
}

// Writes the map of what the run applied (in a dry run, before the
// rollback) and says where.
void writeReportOrFail(Connection& db, const Ledger& ledger, ReportCollector& report) {
  auto [data, err] = report.finish(db, ledger, config.KMLFile, config.DryRun);
  failOnFailure(err);
  failOnFailure(writeReport(data, config.Report));
  const std::string geojson = geojsonPathFor(config.Report);
  console("Report: %s and %s\n", config.Report.c_str(), geojson.c_str());
  logFile.print("Report: %s and %s\n", config.Report.c_str(), geojson.c_str());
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
  makeOutputUnbuffered();
  initConfig(argc, argv);

  const std::string logFilePath = runLogPath(tmpdirFromEnvironment(), runLogName(localNow()));
  auto [opened, logErr] = createRunLog(logFilePath);
  failOnFailure(logErr);
  logFile = std::move(opened.log);

  Connection db = connectOrFail();

  Fd xmlFile = openKmlOrFail();
  console("Successfully Opened doc.kml\n");

  auto [kml, decodeErr] = decodeKmlFile(xmlFile.get(), kMaxKmlFileBytes,
                                        {.multiGeometryPolygons = config.MultiGeometry});
  failOnFailure(decodeErr);

  const std::optional<ClusterRunLock> clusterLock = takeRunLockOrFail(db);

  auto [otherTags, tagsErr] = GetOtherTags(db);
  failOnFailure(tagsErr);
  for (std::int64_t id : otherTags) {
    console("Tag: %lld\n", asPrintable(id));
  }
  std::size_t walked = kml.Folders.size() + (config.RootDocuments ? kml.Documents.size() : 0);
  console("Length %zu\n", walked);
  explainUnwalkedDocuments(kml);

  auto [pairLookup, keysErr] = HowToFindAssignments(db);
  failOnFailure(keysErr);

  RunContext run{db, {config.DryRun, config.MultiGeometry}};
  run.pairLookup = pairLookup;
  run.clusterLock = clusterLock ? &*clusterLock : nullptr;
  Ledger ledger;
  if (config.DryRun) {
    startDryRun(db, ledger);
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

  findRNO(run, kml.Folders);
  if (config.RootDocuments) {
    findRNO(run, kml.Documents);
  }
  progress.finish();
  if (run.ledger != nullptr) {
    failOnFailure(ledger.countAfter(db));
  }
  if (run.report != nullptr) {
    writeReportOrFail(db, ledger, report);
  }
  if (config.DryRun) {
    finishDryRun(db, ledger);
  }
  releaseClusterLockOrFail(db, clusterLock);

  xmlFile.close();
  logFile.print("%s", "");
  logFile.syncAndClose();
  return 0;
}

}  // namespace kavrel
