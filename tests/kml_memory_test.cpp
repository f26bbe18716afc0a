// The decoder's peak memory on files of a few megabytes made of one shape
// each, hostile ones among them: every file, decoded or refused, takes at
// most three times its size. Each file is decoded in a child process of its
// own, which reports how far its resident set grew: the decoder's input
// buffer, the parser's structures, the records and the texts all count.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kml/decode.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

constexpr std::size_t kFileBytes = std::size_t{4} << 20;

// A value in KiB from /proc/self/status ("VmRSS", "VmHWM"); -1 when absent.
long statusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// What the child reports: how far its resident set grew while decoding,
// and the decoder's error message (empty when it decoded the file).
struct Measured {
  long grewKib = -1;
  std::string error;
};

// Runs in the child: frees what the heap holds unused (so that no page
// the parent touched serves the decoder unseen), resets the peak, decodes
// the file and writes "<KiB> <message>" to `out`.
[[noreturn]] void measureInChild(const std::string& path, DecodeOptions options, int out) {
  malloc_trim(0);
  int code = 1;
  int clear = ::open("/proc/self/clear_refs", O_WRONLY);
  if (clear >= 0 && ::write(clear, "5", 1) == 1) {
    long before = statusKib("VmRSS");
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string message;
    {
      auto [kml, err] = decodeKmlFile(fd, kMaxKmlFileBytes, options);
      message = err ? err->message : "";
    }
    std::string line = std::to_string(statusKib("VmHWM") - before) + " " + message;
    code = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
  }
  _exit(code);
}

Measured measure(const std::string& path, DecodeOptions options) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    measureInChild(path, options, fds[1]);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Measured measured;
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return measured;
  }
  std::size_t space = text.find(' ');
  measured.grewKib = std::strtol(text.c_str(), nullptr, 10);
  measured.error = space == std::string::npos ? "" : text.substr(space + 1);
  return measured;
}

// `unit` repeated inside a root element up to about kFileBytes.
std::string fill(const std::string& unit) {
  std::string out = "<kml>";
  while (out.size() + unit.size() + 6 <= kFileBytes) {
    out += unit;
  }
  return out + "</kml>";
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Distinct element names, each a table entry in the parser.
std::string distinctNames() {
  std::string out = "<kml>";
  for (long i = 0; out.size() + 16 <= kFileBytes; ++i) {
    out += "<e" + std::to_string(i) + "/>";
  }
  return out + "</kml>";
}

// One start tag with as many distinct attributes as fit.
std::string manyAttributes() {
  std::string out = "<kml><Folder";
  for (long i = 0; out.size() + 32 <= kFileBytes; ++i) {
    out += " a" + std::to_string(i) + "=\"\"";
  }
  return out + "/></kml>";
}

// A map shaped like the real ones: placemarks of 40-point rings, one point
// per line, some with a hole.
std::string realisticMap() {
  std::string ring = "<LinearRing><coordinates>\n";
  for (int i = 0; i < 40; ++i) {
    ring += "\t\t\t\t\t\t13." + std::to_string(100000000 + i * 7919) + ",52." +
            std::to_string(200000000 + i * 104729) + ",0\n";
  }
  ring += "</coordinates></LinearRing>";
  std::string placemark =
      "\t\t<Placemark>\n\t\t\t<name>Block 12-4-117</name>\n\t\t\t<styleUrl>#block</styleUrl>\n"
      "\t\t\t<Polygon><outerBoundaryIs>" +
      ring + "</outerBoundaryIs>\n\t\t\t<innerBoundaryIs>" + ring +
      "</innerBoundaryIs></Polygon>\n\t\t</Placemark>\n";
  return fill("<Folder><name>RNO North</name><Folder><name>ANO Port</name>\n" +
              repeat(placemark, 50) + "</Folder></Folder>\n");
}

// One placemark whose outer ring, one point per line, fills the file: the
// most text the decoder keeps.
std::string oneRing() {
  std::string out =
      "<kml><Folder><name>RNO North</name><Folder><name>ANO Port</name><Placemark>"
      "<Polygon><outerBoundaryIs><LinearRing><coordinates>\n";
  for (int i = 0; out.size() + 200 <= kFileBytes; ++i) {
    out += "\t\t\t13." + std::to_string(100000000 + i) + ",52.200000000,0\n";
  }
  return out +
         "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></Folder>"
         "</Folder></kml>";
}

struct Shape {
  const char* name;
  std::string content;
  DecodeOptions options = {};
  bool decoded = false;  // a file the decoder takes (else it refuses it)
};

TEST(KmlDecodeMemory, PeakWithinThreeTimesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine and adds its own "
                  "records, so the process's peak does not measure the decoder";
#endif
  const std::vector<Shape> shapes = {
      {"empty folders side by side", fill("<Folder/>")},
      {"empty documents side by side", fill("<Document/>")},
      {"empty folders nested", fill(repeat("<Folder>", 50) + repeat("</Folder>", 50))},
      {"empty folders nested as deep as allowed",
       fill(repeat("<Folder>", kMaxNestingDepth - 2) + repeat("</Folder>", kMaxNestingDepth - 2))},
      {"folders named as regions", fill("<Folder><name>RNO</name></Folder>")},
      {"empty placemarks", fill("<Folder>" + repeat("<Placemark/>", 1000) + "</Folder>")},
      {"placemarks holding a point",
       fill("<Folder>" + repeat("<Placemark><Point/></Placemark>", 1000) + "</Folder>")},
      {"placemarks with names of 16 letters",
       fill("<Folder>" + repeat("<Placemark><name>abcdefghijklmnop</name></Placemark>", 1000) +
            "</Folder>")},
      {"one placemark of many geometries",
       fill("<Folder><Placemark>" + repeat("<Point/>", 10000) + "</Placemark></Folder>")},
      {"polygons inside other elements",
       fill("<Folder>" + repeat("<Placemark><a><Polygon/></a></Placemark>", 1000) + "</Folder>")},
      {"empty inner rings",
       fill("<Folder><Placemark><Polygon><innerBoundaryIs>" + repeat("<LinearRing/>", 10000) +
            "</innerBoundaryIs></Polygon></Placemark></Folder>")},
      {"empty polygons in a MultiGeometry, all kept",
       fill("<Folder><Placemark><MultiGeometry>" + repeat("<Polygon/>", 10000) +
            "</MultiGeometry></Placemark></Folder>"),
       {.multiGeometryPolygons = true}},
      {"distinct element names", distinctNames()},
      {"one tag of many attributes", manyAttributes()},
      {"inner rings of one point",
       fill("<Folder><Placemark><Polygon><innerBoundaryIs>" +
            repeat("<LinearRing><coordinates>1</coordinates></LinearRing>", 1000) +
            "</innerBoundaryIs></Polygon></Placemark></Folder>")},
      {"one ring filling the file", oneRing(), {}, true},
      {"a map shaped like the real ones", realisticMap(), {}, true},
  };
  test::TempDir dir;
  const std::string path = dir.file("shape.kml");
  double worst = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    test::writeFile(path, shape.content);
    const Measured measured = measure(path, shape.options);
    ASSERT_GE(measured.grewKib, 0) << "the child could not measure its peak";
    const double ratio =
        static_cast<double>(measured.grewKib) * 1024 / static_cast<double>(shape.content.size());
    worst = std::max(worst, ratio);
    std::printf("%-48s %s, peak %.2f times the file\n", shape.name,
                measured.error.empty() ? "decoded" : "refused", ratio);
    EXPECT_LE(ratio, 3.0);
    if (shape.decoded) {
      EXPECT_EQ(measured.error, "");
    } else {
      EXPECT_EQ(
          measured.error.rfind("the file's elements need more memory than its size allows", 0), 0u)
          << measured.error;
    }
  }
  std::printf("worst: %.2f times the file\n", worst);
}

}  // namespace
}  // namespace kavrel
