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
#include <exception>
#include <optional>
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
#include "map_in_degrees.h"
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

// One run: its options, its output (console, run log, status line), what
// stands in the database, and what the fatal path must release. runMain
// owns it; every step returns its failure here, and fail() is the one
// place a failed run ends.
struct Run {
  Config config;
  RunOutput out;
  RunStanding standing;
  /// The cluster whose run lock the run holds, for the advice after a
  /// failure; kNone on a single server.
  ClusterKind lockedCluster = ClusterKind::kNone;
  /// The connection and the cluster's run lock, owned here so that they
  /// outlive every step, also one that an unexpected exception ends.
  Connection connection;
  std::optional<ClusterRunLock> ownedLock;
  /// The cluster's run lock while held: its row is released on the fatal
  /// path too, while the connection lives.
  const ClusterRunLock* clusterLock = nullptr;
  /// The files the login read (the option file, its includes, the CA and
  /// public key files), which the report must not replace.
  std::vector<ReadFile> filesRead;
  /// The address's run-lock-lease.
  int runLockLeaseSeconds = kRunLockLeaseSeconds;

  // Releases the cluster's run lock, writes the lines that end the run on
  // `err`, and gives the run's exit status.
  int fail(const Error& err) {
    Error said = err;
    if (clusterLock != nullptr) {
      std::ignore = connection.run("ROLLBACK");
      said = releaseAfterFailure(connection, *clusterLock, err);
    }
    writeFatalLines(out, standing, said, lockedCluster);
    return 1;
  }

  // On a cluster, what became of the run's lock row is part of the story:
  // a row another run took over is why the run failed, whatever error its
  // node gave for that, and a row that cannot be deleted stays behind.
  static Error releaseAfterFailure(Connection& db, const ClusterRunLock& lock, Error err) {
    auto [held, heldErr] = lock.stillHeld(db);
    if (!heldErr && !held) {
      return lock.takenOverError(err);
    }
    // A lost connection's message says already what to do about the row.
    if ((heldErr || lock.release(db)) && err.kind() != ErrorKind::kLostConnection &&
        err.message.find("-break-run-lock") == std::string::npos) {
      err.message +=
          " This run's lock row stays on the cluster: the next run takes it over once it has "
          "watched the row unchanged for its run-lock-lease, or at once with -break-run-lock.";
    }
    return err;
  }
};

// How this server's statements read the access points' locations; says on
// standard error when MySQL cannot use the column's spatial index.
Result<LocationSql> readLocationSql(Connection& db, RunOutput& out) {
  std::string notice;
  auto result = locationSqlFor(db, notice);
  if (!notice.empty()) {
    out.notice("%s", notice.c_str());
  }
  return result;
}

// With geographic locations, every point of the polygons the walk builds
// must be a longitude and latitude in degrees: a map in metres would fail at
// its first placemark, after the region and area tags exist.
std::optional<Error> checkWalkedMapInDegrees(const Config& config, const kml::Kml& kml,
                                             const LocationSql& location) {
  auto err = checkMapInDegrees(kml.Folders, config.MultiGeometry, location);
  if (!err && config.RootDocuments) {
    err = checkMapInDegrees(kml.Documents, config.MultiGeometry, location);
  }
  return err;
}

// The files the login reads, which the report must not replace.
std::vector<ReadFile> filesTheLoginReads(const Login& login) {
  std::vector<std::pair<std::string, std::string>> named;
  for (std::size_t i = 0; i < login.filesRead.size(); ++i) {
    named.emplace_back(i == 0 ? "the option file" : "a file the option file includes",
                       login.filesRead[i]);
  }
  named.emplace_back("the CA file", login.address.tlsCa);
  named.emplace_back("the server's public key file", login.address.serverPublicKey);
  std::vector<ReadFile> files;
  for (const auto& [what, path] : named) {
    if (std::optional<ReadFile> file = path.empty() ? std::nullopt : readFileAt(what, path)) {
      files.push_back(std::move(*file));
    }
  }
  return files;
}

// Reads the login, checks the report's paths against the files it read,
// and connects.
Result<Connection> connect(Run& run) {
  const Config& config = run.config;
  std::string warning;
  auto [login, loginErr] = resolveLogin(run.config.Source, warning);
  if (!warning.empty()) {
    run.out.notice("kavrel: warning: %s\n", warning.c_str());
  }
  if (loginErr) {
    return {Connection{}, loginErr};
  }
  run.filesRead = filesTheLoginReads(login);
  if (auto err =
          checkReportPaths(config.Report, config.KMLFile, run.out.runLog().fd(), run.filesRead)) {
    return {Connection{}, err};
  }
  run.runLockLeaseSeconds = static_cast<int>(login.address.runLockLeaseSeconds);
  return Connection::open(login.address, login.user, login.password);
}

// The KML file, open for reading for the whole run. Opening a named pipe
// waits for a writer, and reading it waits for the writer's data: on a
// terminal the status line says so until the file is decoded.
Result<Fd> openKml(Run& run) {
  const std::string& path = run.config.KMLFile;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    run.out.status().show("kavrel: waiting for input from the named pipe " + shownName(path));
  }
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) {
    return {Fd{}, Error{"open " + path + ": " + std::strerror(errno)}};
  }
  return {std::move(file), std::nullopt};
}

// Most map tools wrap everything in one Document; only the root's Folders
// are walked (unless -root-documents), so say why such a file changes
// nothing.
void explainUnwalkedDocuments(const Config& config, const kml::Kml& kml, RunOutput& out) {
  if (config.RootDocuments || !kml.Folders.empty() || kml.Documents.empty()) {
    return;
  }
  out.notice(
      "kavrel: nothing applied: the file's root holds no Folder, only %zu Document "
      "element(s), and folders inside a root-level Document are not walked. Put the "
      "region folders directly under the root element, or give -root-documents.\n",
      kml.Documents.size());
}

// A file whose walk finds no region applies nothing; most exports name no
// folder with "RNO", so say why instead of ending in silence. The
// root-Document notice covers files whose root holds no Folder.
void explainNoRegion(const Config& config, const kml::Kml& kml, RunOutput& out) {
  const bool documentsExplained =
      !config.RootDocuments && kml.Folders.empty() && !kml.Documents.empty();
  if (documentsExplained || holdsRegion(kml.Folders) ||
      (config.RootDocuments && holdsRegion(kml.Documents))) {
    return;
  }
  out.notice(
      "kavrel: nothing applied: no walked folder's name contains \"RNO\" (in capitals), "
      "so the file holds no region. Name each region folder with RNO and each area "
      "folder below it with ANO.\n");
}

// Placemarks the server finds of the same name share one tag, so each of
// them carries the access points of all the others: say which.
void reportSharedPlacemarkTags(const RunContext& run) {
  // In the order of the tags' ids as a real run gives them: a dry run's new
  // tags (-1, -2, ...) after the existing ones, in the order it met them.
  std::vector<std::pair<std::int64_t, const std::vector<std::string>*>> tags;
  for (const auto& [tagId, names] : run.placemarksPerTag) {
    tags.emplace_back(tagId, &names);
  }
  auto order = [](std::int64_t id) { return std::pair(isNewTag(id), isNewTag(id) ? -id : id); };
  std::sort(tags.begin(), tags.end(),
            [&order](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
  for (const auto& [tagId, namesOfTag] : tags) {
    const std::vector<std::string>& names = *namesOfTag;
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
    run.out.notice(
        "kavrel: %zu placemarks named %s share one tag (id %s): each of them now "
        "carries the access points of all of them.\n",
        names.size(), list.c_str(), shownTagId(tagId).c_str());
  }
}

// The tables' storage engines decide whether a placemark can roll back:
// say so when it cannot.
std::optional<Error> checkTableEngines(Connection& db, RunOutput& out) {
  auto [engines, err] = readTableEngines(db);
  if (err) {
    return err;
  }
  const std::string notice = nonTransactionalNotice(engines);
  if (!notice.empty()) {
    out.notice("%s", notice.c_str());
  }
  return std::nullopt;
}

// A run log cut short (a full disk, a file size limit) leaves the run
// without its record: the run fails, though its changes stand.
int endRunLog(Run& run, const std::string& path) {
  LogFile& log = run.out.runLog();
  log.print("%s", "");
  stopInterruptOutput();
  log.syncAndClose();
  if (log.writeFailure().empty()) {
    return 0;
  }
  run.out.notice("%s the run log %s could not be written completely (%s); %s\n",
                 localTimestamp().c_str(), path.c_str(), log.writeFailure().c_str(),
                 run.config.DryRun ? "the dry run wrote nothing to the database."
                                   : "the changes made in the database stand.");
  return 1;
}

// A dry run holds what it would change on the client, from before the
// first count of what the access points carry.
Result<std::optional<DryRun>> startDryRun(Connection& db, Ledger& ledger) {
  auto [dryRun, err] = DryRun::start(db);
  if (err) {
    return {std::nullopt, err};
  }
  return {std::move(dryRun), ledger.countBefore(db)};
}

// Shows the summary of what the run would leave (accounted already).
void finishDryRun(Run& run, const Ledger& ledger) {
  const std::string summary = ledger.summary();
  run.out.console("%s", summary.c_str());
  run.out.log("%s", summary.c_str());
  const char* last = "Dry run: nothing was written to the database.\n";
  run.out.console("%s", last);
  run.out.log("%s", last);
}

// Writes the map of what the run applied (in a dry run, what it would
// apply) and says where.
std::optional<Error> writeReportFiles(Run& run, Connection& db, const Ledger& ledger,
                                      ReportCollector& report, const LocationSql& location,
                                      const DryRun* dryRun) {
  const Config& config = run.config;
  auto [data, err] = report.finish(db, ledger, config.KMLFile, config.DryRun, location,
                                   dryRun != nullptr ? &dryRun->delta() : nullptr);
  if (err) {
    return err;
  }
  // Checked again: the paths were checked at the start, but the run is long.
  std::optional<Error> writeErr =
      checkReportPaths(config.Report, config.KMLFile, run.out.runLog().fd(), run.filesRead);
  if (!writeErr) {
    writeErr = writeReport(data, config.Report);
  }
  if (writeErr) {
    writeErr->message += config.DryRun
                             ? "; nothing was written to the database"
                             : "; the run's changes to the database are committed and stand";
    return writeErr;
  }
  // Shown escaped: a path is a name the operator typed, and a control
  // character in it must not forge a line.
  const std::string html = shownName(config.Report);
  const std::string geojson = shownName(geojsonPathFor(config.Report));
  run.out.console("Report: %s and %s\n", html.c_str(), geojson.c_str());
  run.out.log("Report: %s and %s\n", html.c_str(), geojson.c_str());
  return std::nullopt;
}

// One run at a time per database: two would deadlock each other and could
// create the same tag twice. A single server's GET_LOCK holds on that server
// only, so on a cluster the lock is a row that every node sees; the run
// releases it on the fatal path too, while the connection lives.
struct RunLocks {
  ClusterInfo cluster;
  /// The cluster's run lock; none on a single server.
  std::optional<ClusterRunLock> clusterLock;
};

// A dry run on a cluster takes no run lock (the lock is a row it would
// write): it waits, as a real run would, while a live run holds the lock,
// reads with every node's commits visible, and says that a run started
// meanwhile could change what it reads.
std::optional<Error> waitForNoClusterRunAsDryRun(Connection& db, const ClusterInfo& cluster,
                                                 int leaseSeconds, RunOutput& out) {
  if (auto err = waitForNoClusterRun(db, kRunLockWaitSeconds, leaseSeconds,
                                     [&out](const std::string& line) {
                                       out.notice("%s", line.c_str());
                                     })) {
    return err;
  }
  if (auto err = readCommittedClusterState(db, cluster)) {
    return err;
  }
  out.notice(
      "kavrel: dry run on a cluster: it holds no run lock (the lock is a row it would write), "
      "so a run started meanwhile on any node could change what it reads.\n");
  return std::nullopt;
}

Result<RunLocks> takeRunLocks(Run& run, Connection& db) {
  auto [cluster, clusterErr] = detectCluster(db);
  if (clusterErr) {
    return {{}, clusterErr};
  }
  if (!cluster.isCluster()) {
    return {{cluster, std::nullopt}, takeRunLock(db)};
  }
  if (run.config.DryRun) {
    return {{cluster, std::nullopt},
            waitForNoClusterRunAsDryRun(db, cluster, run.runLockLeaseSeconds, run.out)};
  }
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  auto [lock, lockErr] = ClusterRunLock::take(db, {.breakLock = run.config.BreakRunLock,
                                                   .leaseSeconds = run.runLockLeaseSeconds,
                                                   .host = host.data(),
                                                   .pid = ::getpid(),
                                                   .notice = [&run](const std::string& line) {
                                                     run.out.notice("%s", line.c_str());
                                                   }});
  if (lockErr) {
    return {{}, lockErr};
  }
  return {{cluster, std::move(lock)}, std::nullopt};
}

std::optional<Error> releaseClusterLock(Run& run, Connection& db) {
  if (run.clusterLock == nullptr) {
    return std::nullopt;
  }
  const ClusterRunLock* lock = std::exchange(run.clusterLock, nullptr);
  if (auto err = lock->release(db)) {
    return Error{"the run finished, but releasing its run lock on the cluster failed (" +
                 err->message +
                 "); the next run takes it over once its lease has passed, or at once "
                 "with -break-run-lock."};
  }
  return std::nullopt;
}

// The map decoded from the KML (or KMZ) file.
Result<MapDocument> decodeMap(Run& run, Fd& xmlFile) {
  auto decoded = decodeMapFile(xmlFile.get(), run.config.KMLFile, kMaxKmlFileBytes,
                               {.multiGeometryPolygons = run.config.MultiGeometry});
  run.out.status().finish();
  return decoded;
}

// What the walk needs to know of the server before the first tag: the
// other systems' tags are listed, the assignments' keys and the largest
// packet read.
std::optional<Error> prepareWalk(Run& run, RunContext& context, const kml::Kml& kml) {
  Connection& db = context.db;
  auto [otherTags, tagsErr] = GetOtherTags(db);
  if (tagsErr) {
    return tagsErr;
  }
  for (std::int64_t id : otherTags) {
    run.out.console("Tag: %lld\n", asPrintable(id));
  }
  std::size_t walked = kml.Folders.size() + (run.config.RootDocuments ? kml.Documents.size() : 0);
  run.out.console("Length %zu\n", walked);
  explainUnwalkedDocuments(run.config, kml, run.out);
  explainNoRegion(run.config, kml, run.out);

  auto [pairLookup, keysErr] = HowToFindAssignments(db);
  if (keysErr) {
    return keysErr;
  }
  context.pairLookup = pairLookup;
  auto [packetLimit, packetErr] = readPacketLimit(db);
  if (packetErr) {
    return packetErr;
  }
  context.maxPacketBytes = packetLimit;
  return std::nullopt;
}

// The walk itself, with the observers the options ask for: the ledger
// (a dry run's summary, the report's legend), the report, the progress
// line. Returns the exit status at the normal end.
Result<int> walkAndFinish(Run& run, RunContext& context, const kml::Kml& kml,
                          const std::string& logPath, Fd& xmlFile) {
  const Config& config = run.config;
  Connection& db = context.db;
  Ledger ledger;
  std::optional<DryRun> dryRun;
  if (config.DryRun) {
    auto [started, err] = startDryRun(db, ledger);
    if (err) {
      return {1, err};
    }
    dryRun = std::move(started);
    context.dryRun = &*dryRun;
  }
  ReportCollector report;
  const bool counting = config.DryRun || !config.Report.empty();
  if (counting) {
    context.observers.add(ledger);
  }
  // The report shows what each tag carried before the run: a real run
  // counts it here, a dry run counted it when it started.
  if (counting && !config.DryRun) {
    if (auto err = ledger.countBefore(db)) {
      return {1, err};
    }
  }
  if (!config.Report.empty()) {
    context.observers.add(report);
  }
  std::size_t placemarks = countWalkedPlacemarks(kml.Folders);
  if (config.RootDocuments) {
    placemarks += countWalkedPlacemarks(kml.Documents);
  }
  Progress progress(run.out.status(), placemarks);
  progress.start();
  context.observers.add(progress);
  run.standing.walkStarted(config.DryRun);

  std::optional<Error> walkErr = applyMap(context, kml.Folders);
  if (!walkErr && config.RootDocuments) {
    walkErr = applyMap(context, kml.Documents);
  }
  if (walkErr) {
    return {1, walkErr};
  }
  progress.finish();
  reportSharedPlacemarkTags(context);
  if (context.dryRun != nullptr) {
    ledger.predictAfter();
  } else if (counting) {
    if (auto err = ledger.countAfter(db)) {
      return {1, err};
    }
  }
  if (!config.Report.empty()) {
    if (auto err = writeReportFiles(run, db, ledger, report, context.location, context.dryRun)) {
      return {1, err};
    }
  }
  if (config.DryRun) {
    finishDryRun(run, ledger);
  }
  if (auto err = releaseClusterLock(run, db)) {
    return {1, err};
  }
  xmlFile.close();
  return {endRunLog(run, logPath), std::nullopt};
}

// Everything after the run log exists: the checks, the connection, the
// file, the run lock, the walk and the normal end. The first failure ends
// the run.
int applyFile(Run& run, const std::string& logPath) {
  const Config& config = run.config;
  // Before anything is changed: the report must not replace the map, the
  // run log or a device, and its folder must take a new file.
  if (auto err = checkReportPaths(config.Report, config.KMLFile, run.out.runLog().fd())) {
    return run.fail(*err);
  }
  auto [connection, connectErr] = connect(run);
  if (connectErr) {
    return run.fail(*connectErr);
  }
  run.connection = std::move(connection);
  Connection& db = run.connection;
  if (config.DryRun) {
    if (auto err = refuseWrites(db)) {
      return run.fail(*err);
    }
  }
  if (auto err = checkTableEngines(db, run.out)) {
    return run.fail(*err);
  }

  auto [xmlFile, openErr] = openKml(run);
  if (openErr) {
    return run.fail(*openErr);
  }
  run.out.console("Successfully Opened doc.kml\n");
  auto [map, decodeErr] = decodeMap(run, xmlFile);
  if (decodeErr) {
    return run.fail(*decodeErr);
  }
  if (!map.kmzEntry.empty()) {
    // An entry's name flagged as UTF-8 comes from the archive as it is.
    run.out.log("KMZ archive %s: read its entry %s\n", shownName(config.KMLFile).c_str(),
                shownName(map.kmzEntry).c_str());
  }

  auto [locks, lockErr] = takeRunLocks(run, db);
  if (lockErr) {
    return run.fail(*lockErr);
  }
  if (locks.clusterLock) {
    run.ownedLock = std::move(locks.clusterLock);
    run.clusterLock = &*run.ownedLock;
    if (auto err = readCommittedClusterState(db, locks.cluster)) {
      return run.fail(*err);
    }
    run.lockedCluster = locks.cluster.kind;
  }

  // Before any tag is made: locations the polygons cannot be compared with
  // end the run here.
  auto [location, locationErr] = readLocationSql(db, run.out);
  if (locationErr) {
    return run.fail(*locationErr);
  }
  if (auto err = checkWalkedMapInDegrees(config, map.kml, location)) {
    return run.fail(*err);
  }
  RunContext context{db, run.out, run.standing, {.multiGeometry = config.MultiGeometry}};
  context.location = location;
  context.clusterLock = run.clusterLock;
  context.cluster = locks.cluster.kind;
  if (auto err = prepareWalk(run, context, map.kml)) {
    return run.fail(*err);
  }
  auto [status, walkErr] = walkAndFinish(run, context, map.kml, logPath, xmlFile);
  if (walkErr) {
    return run.fail(*walkErr);
  }
  return status;
}

// Everything from the options to the normal end.
int runFromOptions(Run& run, int argc, char** argv) {
  ParseResult parsed = initConfig(argc, argv);
  if (parsed.exitCode != -1) {
    run.out.console("%s", parsed.stdoutText.c_str());
    run.out.notice("%s", parsed.stderrText.c_str());
    return parsed.exitCode;
  }
  run.config = std::move(parsed.config);

  const std::string logFilePath = runLogPath(tmpdirFromEnvironment(), runLogName(localNow()));
  auto [opened, logErr] = createRunLog(logFilePath);
  if (logErr) {
    return run.fail(*logErr);
  }
  run.out.runLog() = std::move(opened.log);
  installInterruptHandlers(run.standing, run.out);
  return applyFile(run, opened.path);
}

}  // namespace

int runMain(int argc, char** argv) {
  openClosedStandardDescriptors();
  makeOutputUnbuffered();
  Run run;
  int status = 1;
  // An exception no step expected (memory running out, a library's own
  // failure) ends the run as any failure does: the fatal lines, and the
  // cluster's run lock released while the connection lives.
  try {
    status = runFromOptions(run, argc, argv);
  } catch (const std::exception& e) {
    status = run.fail(Error{std::string("unexpected failure: ") + e.what()});
  } catch (...) {
    status = run.fail(Error{"unexpected failure of an unknown kind"});
  }
  // The handlers must not reach the run's output once it is gone.
  stopInterruptOutput();
  return status;
}

}  // namespace kavrel
