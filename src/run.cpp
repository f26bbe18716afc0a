#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "db.h"
#include "fail.h"
#include "fd.h"
#include "kml/decode.h"
#include "ledger.h"
#include "option_file.h"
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

  // One run at a time per database: two would deadlock each other and could
  // create the same tag twice.
  failOnFailure(takeRunLock(db));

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

  xmlFile.close();
  logFile.print("%s", "");
  logFile.syncAndClose();
  return 0;
}

}  // namespace kavrel
