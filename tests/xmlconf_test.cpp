// The KML decoder on the W3C XML conformance suite (standalone cases of four
// collections): every not-well-formed document is rejected and every valid
// one accepted, except the cases that the decoding rules change (listed in
// expected-exceptions.tsv: malformed only after the root's end tag, entities
// declared in a DTD, UTF-16 documents), which behave as listed there.
// The suite is used in place from the shared corpus folder beside the
// project (or the folder KAVREL_SHARED_CORPUS names); it is never copied into
// the repository, and without it the test says it is skipped.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

/// The suite: `xmlconf` in the folder KAVREL_SHARED_CORPUS names, or in the
/// shared corpus folder beside the project when it is unset or empty.
std::string suiteFolder() {
  const char* root = std::getenv("KAVREL_SHARED_CORPUS");
  if (root == nullptr || *root == '\0') {
    return KAVREL_SOURCE_DIR "/../shared/corpus/xmlconf";
  }
  return std::string(root) + "/xmlconf";
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The tab-separated fields of each line of `path`, the header line (when
// `hasHeader`) left out.
std::vector<std::vector<std::string>> readTsv(const std::string& path, bool hasHeader) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(test::readFile(path));
  std::string line;
  if (hasHeader) {
    std::getline(lines, line);
  }
  while (std::getline(lines, line)) {
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) {
      fields.push_back(cell);
    }
    rows.push_back(fields);
  }
  return rows;
}

struct Expectation {
  bool accept;
  std::string why;
};

TEST(XmlConformance, DecoderAcceptsAndRejectsAsTheSuiteSays) {
  const std::string suite = suiteFolder();
  if (!isDirectory(suite)) {
    GTEST_SKIP() << "the W3C XML conformance suite is not at " << suite
                 << ", so the decoder is not checked against it: the suite "
                    "is never copied into the repository (put the shared "
                    "corpus folder beside the project, or set "
                    "KAVREL_SHARED_CORPUS to the folder that holds xmlconf/)";
  }

  // id -> expected outcome; the exceptions file overrides the case type.
  std::map<std::string, Expectation> exceptions;
  for (const auto& row : readTsv(suite + "/expected-exceptions.tsv", true)) {
    ASSERT_GE(row.size(), 5u);
    ASSERT_TRUE(row[3] == "accept" || row[3] == "reject") << row[0];
    exceptions[row[0]] = {row[3] == "accept", row[4]};
  }
  ASSERT_EQ(exceptions.size(), 52u);

  const auto cases = readTsv(suite + "/cases.tsv", false);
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

    std::string location = suite;
    location.append("/").append(path);
    std::ifstream file(location, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << path;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto [kml, err] = decodeKml(bytes);
    (err ? rejected : accepted)++;
    if (expected.accept) {
      EXPECT_FALSE(err) << id << " (" << path << ", " << expected.why
                        << ") should be accepted: " << err->message;
    } else {
      EXPECT_TRUE(err) << id << " (" << path << ", " << expected.why << ") should be rejected";
    }
  }
  EXPECT_EQ(exceptionsSeen, 52);
  std::cout << "xmlconf: " << accepted << " accepted, " << rejected << " rejected\n";
}

}  // namespace
}  // namespace kavrel
