#include "app/run.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/map_file.h"
#include "app/option_file.h"
#include "app/run_locks.h"
#include "app/run_log.h"
#include "apply/boundary.h"
#include "apply/dry_run_mode.h"
#include "apply/fail.h"
#include "apply/ledger.h"
#include "apply/map_in_degrees.h"
#include "apply/notices.h"
#include "apply/progress.h"
#include "apply/run_context.h"
#include "apply/server_run.h"
#include "apply/walk.h"
#include "base/fd.h"
#include "base/output.h"
#include "base/text.h"
#include "cluster/cluster.h"
#include "report/report.h"
#include "report/report_collect.h"
#include "report/report_path.h"
#include "server/db.h"
#include "store/table_engines.h"
#include "store/tag.h"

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
  /// What differs between a run that writes and a dry run, chosen once.
  std::unique_ptr<RunMode> mode;
  /// The session: the connection and the run's locks, owned here so that
  /// they outlive every step, also one that an unexpected exception ends
  /// (the server's lock goes with the connection).
  Connection connection;
  RunLocks locks;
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
  auto [login, loginErr] = resolveLogin(config.Source, warning);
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

// Writes the map of what the run applied (in a dry run, what it would
// apply) and says where.
std::optional<Error> writeReportFiles(Run& run, const Ledger& ledger, ReportCollector& report,
                                      const LocationSql& location) {
  const Config& config = run.config;
  auto [data, err] = report.finish(run.connection, ledger, config.KMLFile, config.DryRun, location,
                                   run.mode->predicted());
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

// What the walk needs to know of the server before the first tag: the
// other systems' tags are listed, the assignments' keys and the largest
// packet read.
std::optional<Error> prepareWalk(Run& run, RunContext& context, const kml::Kml& kml) {
  Connection& db = context.db;
  auto [otherTags, tagsErr] = readOtherTags(db);
  if (tagsErr) {
    return tagsErr;
  }
  for (std::int64_t id : otherTags) {
    run.out.console("Tag: %lld\n", asPrintable(id));
  }
  run.out.console("Length %zu\n", WalkedGroups(kml, run.config.RootDocuments).size());
  explainUnwalkedDocuments(run.config.RootDocuments, kml, run.out);
  explainNoRegion(run.config.RootDocuments, kml, run.out);

  auto [pairLookup, keysErr] = howToFindAssignments(db);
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
// line, the placemarks that share a tag. Returns the exit status at the
// normal end.
Result<int> walkAndFinish(Run& run, RunContext& context, const kml::Kml& kml,
                          const std::string& logPath, Fd& xmlFile) {
  const Config& config = run.config;
  Connection& db = context.db;
  if (auto err = run.mode->begin(db)) {
    return {1, err};
  }
  // The report shows what each tag carried before the run, counted before
  // the run changes anything.
  Ledger ledger;
  const bool counting = config.DryRun || !config.Report.empty();
  if (counting) {
    context.observers.add(ledger);
    if (auto err = ledger.countBefore(db)) {
      return {1, err};
    }
  }
  ReportCollector report;
  if (!config.Report.empty()) {
    context.observers.add(report);
  }
  const WalkedGroups walked(kml, config.RootDocuments);
  Progress progress(run.out.status(), countWalkedPlacemarks(walked));
  progress.start();
  context.observers.add(progress);
  SharedPlacemarkTags sharedTags;
  context.observers.add(sharedTags);
  run.standing.walkStarted(config.DryRun);

  if (auto err = applyMap(context, walked)) {
    return {1, err};
  }
  progress.finish();
  sharedTags.tell(run.out);
  if (counting) {
    if (auto err = run.mode->countAfter(db, ledger)) {
      return {1, err};
    }
  }
  if (!config.Report.empty()) {
    if (auto err = writeReportFiles(run, ledger, report, context.location)) {
      return {1, err};
    }
  }
  run.mode->finish(run.out, ledger);
  if (auto err = releaseClusterLock(db, run.clusterLock)) {
    return {1, err};
  }
  xmlFile.close();
  return {endRunLog(run, logPath), std::nullopt};
}

// Opens the session: the connection, its mode's settings, and, once the
// file is decoded, the run's locks.
std::optional<Error> openSession(Run& run) {
  auto [db, connectErr] = connect(run);
  if (connectErr) {
    return connectErr;
  }
  run.connection = std::move(db);
  if (auto err = run.mode->openSession(run.connection)) {
    return err;
  }
  return checkTableEngines(run.connection, run.out);
}

// Takes the run's locks; on a cluster, reads with every node's commits
// visible once its lock is held.
std::optional<Error> lockRun(Run& run) {
  auto [locks, lockErr] = takeRunLocks(run.connection, *run.mode, run.config.BreakRunLock,
                                       run.runLockLeaseSeconds, run.out);
  if (lockErr) {
    return lockErr;
  }
  run.locks = std::move(locks);
  if (!run.locks.clusterLock) {
    return std::nullopt;
  }
  run.clusterLock = &*run.locks.clusterLock;
  if (auto err = readCommittedClusterState(run.connection, run.locks.cluster)) {
    return err;
  }
  run.lockedCluster = run.locks.cluster.kind;
  return std::nullopt;
}

// Everything after the run log exists, in the run's order: the checks, the
// session, the file, the run's locks, the walk and the normal end. The
// first failure ends the run.
int applyFile(Run& run, const std::string& logPath) {
  const Config& config = run.config;
  // Before anything is changed: the report must not replace the map, the
  // run log or a device, and its folder must take a new file.
  if (auto err = checkReportPaths(config.Report, config.KMLFile, run.out.runLog().fd())) {
    return run.fail(*err);
  }
  if (auto err = openSession(run)) {
    return run.fail(*err);
  }

  auto [xmlFile, openErr] = openMapFile(config.KMLFile, run.out.status());
  if (openErr) {
    return run.fail(*openErr);
  }
  run.out.console("Successfully Opened doc.kml\n");
  auto [map, decodeErr] =
      decodeMap(xmlFile, config.KMLFile, config.MultiGeometry, run.out.status());
  if (decodeErr) {
    return run.fail(*decodeErr);
  }
  if (!map.kmzEntry.empty()) {
    // An entry's name flagged as UTF-8 comes from the archive as it is.
    run.out.log("KMZ archive %s: read its entry %s\n", shownName(config.KMLFile).c_str(),
                shownName(map.kmzEntry).c_str());
  }
  if (auto err = lockRun(run)) {
    return run.fail(*err);
  }

  // Before any tag is made: locations the polygons cannot be compared with
  // end the run here.
  auto [location, locationErr] = readLocationSql(run.connection, run.out);
  if (locationErr) {
    return run.fail(*locationErr);
  }
  if (auto err = checkMapInDegrees(WalkedGroups(map.kml, config.RootDocuments),
                                   config.MultiGeometry, location)) {
    return run.fail(*err);
  }
  RunContext context{
      run.connection, run.out, run.standing, *run.mode, {.multiGeometry = config.MultiGeometry}};
  context.location = location;
  context.clusterLock = run.clusterLock;
  context.cluster = run.locks.cluster.kind;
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
  // Chosen once: nothing after this asks whether the run is a dry run.
  if (run.config.DryRun) {
    run.mode = std::make_unique<DryRunMode>();
  } else {
    run.mode = std::make_unique<ServerRun>();
  }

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
