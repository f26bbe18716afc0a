#include "support/apply_fixture.h"

#include <cstdlib>
#include <filesystem>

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
  return toolArgs(s.user, s.password, extra);
}

ToolRun ApplyFixture::apply(const std::string& kml, const std::vector<std::string>& extra) {
  const TestServer& s = testServer();
  return applyAs(s.user, s.password, kml, extra);
}

ToolRun ApplyFixture::applyAs(const std::string& user, const std::string& password,
                              const std::string& kml, const std::vector<std::string>& extra) {
  writeFile(dir.file("doc.kml"), kml);
  for (const auto& entry : fs::directory_iterator(tmp())) {
    fs::remove(entry.path());
  }
  return runTool(toolArgs(user, password, extra), dir.path(), {{"TMPDIR", tmp()}});
}

std::string ApplyFixture::runLog() const {
  for (const auto& entry : fs::directory_iterator(tmp())) {
    return readFile(entry.path().string());
  }
  return "<no run log>";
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
