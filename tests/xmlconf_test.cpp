// The KML decoder on the W3C XML conformance suite (standalone cases of four
// collections): every not-well-formed document is rejected and every valid
// one accepted, except the cases that the decoding rules change (listed in
// expected-exceptions.tsv: malformed only after the root's end tag, entities
// declared in a DTD, UTF-16 documents), which behave as listed there.
// The suite is used in place from the shared corpus folder beside the
// project; it is never copied into the repository.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kml/decode.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

const std::string kSuite = KAVREL_SOURCE_DIR "/../shared/corpus/xmlconf";

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The tab-separated fields of each line of `path`, the header line (when
// `hasHeader`) left out.
std::vector<std::vector<std::string>> readTsv(const std::string& path,
                                              bool hasHeader) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(test::readFile(path));
  std::string line;
  if (hasHeader) std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

struct Expectation {
  bool accept;
  std::string why;
};

TEST(XmlConformance, DecoderAcceptsAndRejectsAsTheSuiteSays) {
  if (!isDirectory(kSuite))
    GTEST_SKIP() << "the XML conformance suite is not at " << kSuite
                 << " (the shared corpus folder must stand beside the "
                    "project folder)";

  // id -> expected outcome; the exceptions file overrides the case type.
  std::map<std::string, Expectation> exceptions;
  for (const auto& row : readTsv(kSuite + "/expected-exceptions.tsv", true)) {
    ASSERT_GE(row.size(), 5u);
    ASSERT_TRUE(row[3] == "accept" || row[3] == "reject") << row[0];
    exceptions[row[0]] = {row[3] == "accept", row[4]};
  }
  ASSERT_EQ(exceptions.size(), 52u);

  const auto cases = readTsv(kSuite + "/cases.tsv", false);
  ASSERT_EQ(cases.size(), 1435u);
  int accepted = 0;
  int rejected = 0;
  int exceptionsSeen = 0;
  for (const auto& row : cases) {
    ASSERT_GE(row.size(), 4u);
    const std::string& type = row[1];
    const std::string& id = row[2];
    const std::string& path = row[3];
    ASSERT_TRUE(type == "valid" || type == "not-wf") << id;
    Expectation expected{type == "valid", type};
    if (auto it = exceptions.find(id); it != exceptions.end()) {
      expected = it->second;
      ++exceptionsSeen;
    }

    std::ifstream file(kSuite + "/" + path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << path;
    std::string bytes((std::istreambuf_iterator<char>(file)),
                      std::istreambuf_iterator<char>());
    auto [kml, err] = decodeKml(bytes);
    (err ? rejected : accepted)++;
    if (expected.accept) {
      EXPECT_FALSE(err) << id << " (" << path << ", " << expected.why
                        << ") should be accepted: " << err->message;
    } else {
      EXPECT_TRUE(err) << id << " (" << path << ", " << expected.why
                       << ") should be rejected";
    }
  }
  EXPECT_EQ(exceptionsSeen, 52);
  std::cout << "xmlconf: " << accepted << " accepted, " << rejected
            << " rejected\n";
}

}  // namespace
}  // namespace kavrel
