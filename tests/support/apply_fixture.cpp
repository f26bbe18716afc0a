#include "support/apply_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "report/report.h"

namespace kavrel::test {

namespace fs = std::filesystem;

std::string kmlDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n" +
         body + "</kml>\n";
}

std::string group(const std::string& element, const std::string& name, const std::string& body) {
  return "<" + element + "><name>" + name + "</name>\n" + body + "</" + element + ">\n";
}

std::string folder(const std::string& name, const std::string& body) {
  return group("Folder", name, body);
}

std::string placemark(const std::string& name, double x0, double y0, double x1, double y1,
                      const std::vector<std::array<double, 4>>& holes) {
  auto ring = [](double a0, double b0, double a1, double b1) {
    auto p = [](double a, double b) { return std::to_string(a) + "," + std::to_string(b) + ",0"; };
    return "\n            " + p(a0, b0) + "\n            " + p(a1, b0) + "\n            " +
           p(a1, b1) + "\n            " + p(a0, b1) + "\n            " + p(a0, b0) + "\n          ";
  };
  std::string out = "<Placemark><name>" + name + "</name><Polygon><outerBoundaryIs><LinearRing>" +
                    "<coordinates>" + ring(x0, y0, x1, y1) +
                    "</coordinates></LinearRing></outerBoundaryIs>";
  for (const auto& h : holes) {
    out += "<innerBoundaryIs><LinearRing><coordinates>" + ring(h[0], h[1], h[2], h[3]) +
           "</coordinates></LinearRing></innerBoundaryIs>";
  }
  return out + "</Polygon></Placemark>\n";
}

std::string sharedCorpus() {
  const char* root = std::getenv("KAVREL_SHARED_CORPUS");
  if (root == nullptr || *root == '\0') {
    return KAVREL_SOURCE_DIR "/../shared/corpus/kml";
  }
  return std::string(root) + "/kml";
}

void ApplyFixture::SetUp() {
  ASSERT_TRUE(t.ok());
  fs::create_directory(tmp());
}

std::vector<std::string> ApplyFixture::toolArgs(const std::string& user,
                                                const std::string& password,
                                                const std::vector<std::string>& extra) const {
  std::vector<std::string> all = {"-source-db-url",      t.url(), "-source-db-username", user,
                                  "-source-db-password", password};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::vector<std::string> ApplyFixture::toolArgs(const std::vector<std::string>& extra) const {
  const TestServer& s = testServer();
  return toolArgs(s.toolUser, s.toolPassword, extra);
}

ToolRun ApplyFixture::apply(const std::string& kml, const std::vector<std::string>& extra) {
  const TestServer& s = testServer();
  return applyAs(s.toolUser, s.toolPassword, kml, extra);
}

void ApplyFixture::clearRunLogs() {
  for (const auto& entry : fs::directory_iterator(tmp())) {
    fs::remove(entry.path());
  }
}

ToolRun ApplyFixture::runOnce(const std::string& user, const std::string& password,
                              const std::vector<std::string>& extra) {
  clearRunLogs();
  return runTool(toolArgs(user, password, extra), dir.path(), {{"TMPDIR", tmp()}});
}

namespace {

bool holds(const std::vector<std::string>& options, const std::string& option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

// Assignments per tag id.
std::map<std::int64_t, std::int64_t> countsPerTag(Connection& db) {
  std::map<std::int64_t, std::int64_t> counts;
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kInt};
  auto err = db.queryRows("SELECT tag_id, COUNT(*) FROM orvo_tag_access_point GROUP BY tag_id", {},
                          kColumns, [&counts](const Row& row) {
                            counts[row.integer(0)] = row.integer(1);
                            return std::optional<Error>();
                          });
  EXPECT_FALSE(err) << err->message;
  return counts;
}

std::int64_t lastTagId(Connection& db) {
  auto [id, err] = db.queryFirstInt("SELECT IFNULL(MAX(tag_id), 0) FROM orvo_tag");
  EXPECT_FALSE(err) << err->message;
  return id.value_or(0);
}

// The next id the tag table gives.
std::string tagCounter(Connection& db) {
  auto [next, err] = db.queryText(
      "SELECT CAST(AUTO_INCREMENT AS CHAR) FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_tag'");
  EXPECT_FALSE(err) << err->message;
  return next.value_or("");
}

// `text` with every tag id above `last` in the run's lines ("with id N",
// "[N]", "(id N)") shown as a dry run shows a tag it would create.
std::string newIdsShownNew(const std::string& text, std::int64_t last) {
  static const std::regex kId(R"((with id |\[|\(id )(\d+))");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kId), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(at, m[0].first);
    out += m[1].str();
    out += std::stoll(m[2].str()) > last ? "(new)" : m[2].str();
    at = m[0].second;
  }
  out.append(at, text.cend());
  return out;
}

// The text of the file at `path`, when it is a regular file.
std::optional<std::string> regularFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return std::nullopt;
  }
  return readFile(path.string());
}

// The report's two files named by `-report` in `options` (relative to the
// run's folder `cwd`), none without the option.
std::vector<fs::path> reportFiles(const std::vector<std::string>& options, const fs::path& cwd) {
  auto at = std::find(options.begin(), options.end(), "-report");
  if (at == options.end() || std::next(at) == options.end() || std::next(at)->empty()) {
    return {};
  }
  const fs::path html = cwd / *std::next(at);
  return {html, cwd / geojsonPathFor(*std::next(at))};
}

// The report files as they were before a dry run, put back after it (a
// file the dry run wrote where there was none is removed); links, FIFOs
// and devices are left alone, the dry run refuses them as the real run
// does.
class ReportFilesKept {
 public:
  explicit ReportFilesKept(std::vector<fs::path> paths) : paths_(std::move(paths)) {
    for (const fs::path& path : paths_) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      kept_.push_back(fs::is_regular_file(status) ? regularFile(path) : std::nullopt);
      handled_.push_back(fs::is_regular_file(status) || !fs::exists(status));
    }
  }
  void restore() {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (!handled_[i]) {
        continue;
      }
      std::error_code ec;
      if (kept_[i]) {
        writeFile(paths_[i].string(), *kept_[i]);
      } else if (fs::is_regular_file(fs::symlink_status(paths_[i], ec))) {
        fs::remove(paths_[i]);
      }
    }
  }

 private:
  std::vector<fs::path> paths_;
  std::vector<std::optional<std::string>> kept_;
  std::vector<bool> handled_;
};

// `text` without the dry run's own lines that say a region's, area's or
// placemark's outcome cannot be predicted.
std::string withoutUnpredictable(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(") cannot be predicted: ") == std::string::npos) {
      out += line + "\n";
    }
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) {
    out.pop_back();
  }
  return out;
}

// `out` up to the end of its last "Region:", "Area:" or "Placemark:" line,
// and the name that line shows; both empty when there is none.
std::pair<std::string, std::string> throughLastHeading(const std::string& out) {
  static const std::regex kHeading(R"((^|\n)(Region|\tArea|Placemark): ([^\n]*)\n)");
  std::pair<std::string, std::string> last;
  for (std::sregex_iterator it(out.begin(), out.end(), kHeading), end; it != end; ++it) {
    const std::smatch& m = *it;
    last = {out.substr(0, static_cast<std::size_t>(m.position(0) + m.length(0))), m[3].str()};
  }
  return last;
}

// The ids of the tags created after `last`, in the order they were made.
std::vector<std::int64_t> tagsCreatedAfter(Connection& db, std::int64_t last) {
  auto [ids, err] =
      db.queryInts("SELECT tag_id FROM orvo_tag WHERE tag_id > ? ORDER BY tag_id", {last});
  EXPECT_FALSE(err) << err->message;
  return ids;
}

}  // namespace

std::string newTagIdsShownNew(const std::string& realGeojson,
                              const std::vector<std::int64_t>& createdIds) {
  static const std::regex kTag(R"re(("(?:regionTag|areaTag|placemarkTag)":)(-?\d+))re");
  std::string out;
  auto at = realGeojson.cbegin();
  for (std::sregex_iterator it(realGeojson.begin(), realGeojson.end(), kTag), end; it != end;
       ++it) {
    const std::smatch& m = *it;
    out.append(at, m[0].first);
    const std::int64_t id = std::stoll(m[2].str());
    auto created = std::find(createdIds.begin(), createdIds.end(), id);
    out += m[1].str();
    out += created == createdIds.end() ? m[2].str()
                                       : std::to_string(-(created - createdIds.begin()) - 1);
    at = m[0].second;
  }
  out.append(at, realGeojson.cend());
  return out;
}

void expectDryRunFailedAlike(const DryRunSeen& dry, const ToolRun& real,
                             std::int64_t lastTagIdBefore) {
  SCOPED_TRACE("the dry run before the real run that failed");
  const std::string realOut = newIdsShownNew(real.out, lastTagIdBefore);
  const auto [realThrough, subject] = throughLastHeading(realOut);
  if (!subject.empty() &&
      dry.run.out.find(subject + ") cannot be predicted: ") != std::string::npos) {
    return;
  }
  EXPECT_EQ(dry.run.status, real.status) << "dry run:\n" << dry.run.out << dry.run.err;
  const auto [dryThrough, drySubject] = throughLastHeading(withoutUnpredictable(dry.run.out));
  EXPECT_EQ(dryThrough, realThrough) << "dry run:\n" << dry.run.out << "\nreal run:\n" << realOut;
}

ToolRun ApplyFixture::applyAs(const std::string& user, const std::string& password,
                              const std::string& kml, const std::vector<std::string>& extra) {
  writeFile(dir.file("doc.kml"), kml);
  if (!previewEachRun || holds(extra, "-dry-run")) {
    return runOnce(user, password, extra);
  }
  const std::string tablesBefore = tables();
  const std::string counterBefore = tagCounter(t.admin());
  std::vector<std::string> dryExtra = {"-dry-run"};
  dryExtra.insert(dryExtra.end(), extra.begin(), extra.end());
  // The dry run writes its report where the real run will; the files are
  // read, then put back as they were.
  const std::vector<fs::path> reports = reportFiles(extra, dir.path());
  ReportFilesKept reportsBefore(reports);
  DryRunSeen dry{runOnce(user, password, dryExtra), runLog(), std::nullopt};
  if (!reports.empty() && dry.run.status == 0) {
    dry.geojson = regularFile(reports[1]);
  }
  reportsBefore.restore();
  EXPECT_EQ(tables(), tablesBefore) << "the dry run changed the tables\n" << dry.run.out;
  EXPECT_EQ(tagCounter(t.admin()), counterBefore) << "the dry run used up tag ids";
  lastPreview = dry;
  return realRunAfter(dry, user, password, extra);
}

ToolRun ApplyFixture::realRunAfter(const DryRunSeen& dry, const std::string& user,
                                   const std::string& password,
                                   const std::vector<std::string>& extra) {
  const std::int64_t lastBefore = lastTagId(t.admin());
  const auto countsBefore = countsPerTag(t.admin());
  ToolRun real = runOnce(user, password, extra);
  if (real.status != 0) {
    expectDryRunFailedAlike(dry, real, lastBefore);
    return real;
  }
  expectDryRunPredicted(dry, real, runLog(), lastBefore, countsBefore, countsPerTag(t.admin()));
  const std::vector<fs::path> reports = reportFiles(extra, dir.path());
  if (!reports.empty()) {
    SCOPED_TRACE("the dry run's report");
    const std::optional<std::string> realGeojson = regularFile(reports[1]);
    EXPECT_TRUE(dry.geojson && realGeojson) << "a report is missing";
    if (dry.geojson && realGeojson) {
      EXPECT_EQ(*dry.geojson,
                newTagIdsShownNew(*realGeojson, tagsCreatedAfter(t.admin(), lastBefore)));
    }
  }
  return real;
}

void expectDryRunPredicted(const DryRunSeen& dry, const ToolRun& real, const std::string& realLog,
                           std::int64_t lastTagIdBefore,
                           const std::map<std::int64_t, std::int64_t>& countsBefore,
                           const std::map<std::int64_t, std::int64_t>& countsAfter) {
  SCOPED_TRACE("the dry run before the real run");
  ASSERT_EQ(dry.run.status, 0) << dry.run.out << dry.run.err;
  const std::string last = "Dry run: nothing was written to the database.\n";
  const std::string summaryHead = "\nSummary (access points carrying each tag):\n";
  // The real run's lines, then the summary and the last line.
  const std::string realOut = newIdsShownNew(real.out, lastTagIdBefore);
  const std::string dryOut = withoutUnpredictable(dry.run.out);
  ASSERT_TRUE(dryOut.starts_with(realOut + summaryHead)) << "dry run:\n"
                                                         << dry.run.out << "\nreal run:\n"
                                                         << realOut;
  EXPECT_TRUE(dry.run.out.ends_with(last)) << dry.run.out;
  // A real run's retries after a deadlock with another writer are lines a
  // run that takes no lock cannot show.
  std::string realLogShown;
  std::istringstream realLines(newIdsShownNew(realLog, lastTagIdBefore));
  for (std::string line; std::getline(realLines, line);) {
    if (line.find("; the placemark's changes were rolled back and are tried again (") ==
        std::string::npos) {
      realLogShown += line + "\n";
    }
  }
  EXPECT_TRUE(withoutUnpredictable(dry.log).starts_with(realLogShown + summaryHead))
      << "dry run:\n"
      << dry.log << "\nreal run:\n"
      << realLogShown;
  EXPECT_EQ(dry.run.err, newIdsShownNew(real.err, lastTagIdBefore));

  // The ids the real run gave the tags it created, by their shown names.
  std::map<std::string, std::int64_t> created;
  static const std::regex kCreated(R"( - Created (?:RNO|ANO|area) tag: (.*) with id (\d+))");
  std::istringstream logLines(realLog);
  for (std::string line; std::getline(logLines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kCreated)) {
      created.emplace(m[1].str(), std::stoll(m[2].str()));
    }
  }
  // Each summary row: kind, tag id, before, after, removed, added, name.
  static const std::regex kRow(
      R"((region|area|placemark) +(\(new\)|\d+) +(\d+) +(\d+) +(\d+) +(\d+)  (.*))");
  auto valueOr0 = [](const std::map<std::int64_t, std::int64_t>& counts, std::int64_t id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };
  std::istringstream lines(dryOut.substr(realOut.size()));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kRow)) {
      continue;
    }
    SCOPED_TRACE(line);
    const bool isNew = m[2].str() == "(new)";
    const std::int64_t id = isNew ? created[m[7].str()] : std::stoll(m[2].str());
    if (isNew) {
      EXPECT_GT(id, lastTagIdBefore);
    }
    EXPECT_EQ(std::stoll(m[3].str()), valueOr0(countsBefore, id));
    EXPECT_EQ(std::stoll(m[4].str()), valueOr0(countsAfter, id));
  }
}

std::string ApplyFixture::runLog() const {
  for (const auto& entry : fs::directory_iterator(tmp())) {
    return readFile(entry.path().string());
  }
  return "<no run log>";
}

std::string ApplyFixture::tables() {
  std::string all;
  for (const char* sql :
       {"SELECT CONCAT_WS('|', tag_id, tag_name, tag_colour, tag_description, "
        "IFNULL(last_changed_on, ''), IFNULL(last_changed_by, '')) FROM orvo_tag ORDER BY tag_id",
        "SELECT CONCAT_WS('|', access_point_id, access_point_name, "
        "HEX(ST_AsBinary(access_point_location))) FROM orvo_access_point ORDER BY "
        "access_point_id",
        "SELECT CONCAT_WS('|', tag_id, access_point_id) FROM orvo_tag_access_point "
        "ORDER BY tag_id, access_point_id"}) {
    static constexpr std::array kColumns{ColumnType::kBytes};
    auto err = t.admin().queryRows(sql, {}, kColumns, [&all](const Row& row) {
      all += std::string(row.bytes(0)) + "\n";
      return std::optional<Error>();
    });
    EXPECT_FALSE(err) << err->message;
    all += "--\n";
  }
  return all;
}

std::vector<std::int64_t> ApplyFixture::grid(int n) {
  std::vector<std::int64_t> ids;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      ids.push_back(t.addAccessPoint(x, y));
    }
  }
  return ids;
}

}  // namespace kavrel::test
