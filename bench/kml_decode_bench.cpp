// Benchmark helper for bench/decode.sh (prints figures, asserts nothing).
//
//   kml_decode_bench generate FILE MEGABYTES [SHAPE]
//       writes a KML file of about that size. SHAPE "lines" (the default) is
//       shaped like the files the tool applies: root Folders (regions)
//       holding area Folders holding placemarks, each with a description,
//       style, extended data and a polygon of 20 to 60 corners whose
//       coordinates stand one point per line, some with holes. "one-line" is
//       the same with each ring's points on one line, separated by spaces.
//       "one-ring" is a single placemark whose one ring, one point per line,
//       fills the file: the most text a single element can collect. The
//       hostile shapes, files of little but structure: "empty-folders"
//       (`<Folder/>` side by side), "nested-folders" (empty folders 50 deep),
//       "empty-placemarks", "distinct-names" (empty elements, each of a name
//       of its own).
//   kml_decode_bench kavrel FILE
//       reads FILE straight into the decoder's buffer and decodes it.
//   kml_decode_bench expat FILE
//       reads FILE into expat's buffer and parses it with no handlers set.
//
// The two measuring modes print one line of key=value figures: the bytes,
// the seconds spent parsing (the read is not timed), the throughput in MB/s
// (10^6 bytes) and the process's peak resident set in KiB. A file the
// decoder refuses prints the same line with refused=1 (its memory is what
// the refusal let it take).

#include <expat.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kml/decode.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process so far (user and system), steadier than wall
// time on a busy machine.
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kml_decode_bench: %s\n", message.c_str());
  std::exit(1);
}

long peakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// --- generate ---

// A small deterministic generator, so every run measures the same file.
class Random {
 public:
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

 private:
  std::uint64_t state_ = 42;
};

// Whether rings stand one point per line (else all on one line).
bool pointPerLine = true;

// Corner `i` of `points` around (lon, lat), as one point of a coordinates
// text: indented on a line of its own, or followed by a space.
std::string corner(Random& random, double lon, double lat, double radius, int i, int points,
                   const char* indent) {
  double angle = 6.283185307179586 * i / points;
  double r = radius * (0.8 + 0.2 * random.next());
  double x = lon + r * std::cos(angle);
  double y = lat + r * std::sin(angle);
  char text[96];
  if (pointPerLine) {
    std::snprintf(text, sizeof text, "%s%.9f,%.9f,0\n", indent, x, y);
  } else {
    std::snprintf(text, sizeof text, "%.9f,%.9f,0 ", x, y);
  }
  return text;
}

// A closed ring of `points` corners around (lon, lat).
void appendRing(std::string& out, Random& random, double lon, double lat, double radius, int points,
                const char* indent) {
  out += pointPerLine ? "<LinearRing><coordinates>\n" : "<LinearRing><coordinates>";
  std::string first;
  for (int i = 0; i < points; ++i) {
    std::string point = corner(random, lon, lat, radius, i, points, indent);
    if (i == 0) first = point;
    out += point;
  }
  out += first;
  if (pointPerLine) out += indent;
  out += "</coordinates></LinearRing>";
}

void appendPlacemark(std::string& out, Random& random, int region, int area, int index) {
  double lon = 13.0 + region * 0.5 + area * 0.01 + random.next() * 0.005;
  double lat = 52.0 + area * 0.01 + index * 0.0001;
  char head[512];
  std::snprintf(head, sizeof head,
                "\t\t\t<Placemark>\n"
                "\t\t\t\t<name>Block %d-%d-%d</name>\n"
                "\t\t\t\t<description><![CDATA[<b>Block %d</b> of area %d, "
                "updated 2026-01-%02d]]></description>\n"
                "\t\t\t\t<styleUrl>#block</styleUrl>\n"
                "\t\t\t\t<ExtendedData><Data name=\"id\"><value>%d</value>"
                "</Data><Data name=\"floor\"><value>%d</value></Data>"
                "</ExtendedData>\n"
                "\t\t\t\t<Polygon>\n\t\t\t\t\t<tessellate>1</tessellate>\n"
                "\t\t\t\t\t<outerBoundaryIs>",
                region, area, index, index, area, 1 + index % 28,
                (region * 1000 + area) * 1000 + index, index % 7);
  out += head;
  int points = 20 + static_cast<int>(random.next() * 40);
  appendRing(out, random, lon, lat, 0.0004, points, "\t\t\t\t\t\t");
  out += "</outerBoundaryIs>\n";
  if (index % 5 == 0) {  // some blocks have a courtyard, a few two
    int holes = index % 25 == 0 ? 2 : 1;
    for (int h = 0; h < holes; ++h) {
      out += "\t\t\t\t\t<innerBoundaryIs>";
      appendRing(out, random, lon + 0.0001 * h, lat, 0.0001, 8, "\t\t\t\t\t\t");
      out += "</innerBoundaryIs>\n";
    }
  }
  out += "\t\t\t\t</Polygon>\n\t\t\t</Placemark>\n";
}

const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
    "xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
    "<Style id=\"block\"><LineStyle><color>ff0000ff</color></LineStyle>"
    "<PolyStyle><color>7f00ff00</color></PolyStyle></Style>\n";

// One placemark in one area in one region, its outer ring of one point per
// line as long as the file's size asks.
void generateOneRing(const char* path, double megabytes) {
  auto target = static_cast<std::size_t>(megabytes * 1e6);
  const char* indent = "\t\t\t\t\t\t";
  Random probe;
  std::size_t perPoint = corner(probe, 13.0, 52.0, 0.01, 0, 1000, indent).size();
  int points = static_cast<int>(target / perPoint) + 1;

  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) die(std::string("cannot create ") + path);
  std::string out = kHeader;
  out +=
      "<Folder>\n\t<name>RNO Region 1</name>\n\t\t<Folder>\n\t\t<name>ANO "
      "Area 1-1</name>\n\t\t\t<Placemark>\n\t\t\t\t<name>Estate</name>\n"
      "\t\t\t\t<Polygon>\n\t\t\t\t\t<outerBoundaryIs><LinearRing><coordinates>\n";
  Random random;
  std::string first;
  for (int i = 0; i < points; ++i) {
    std::string point = corner(random, 13.0, 52.0, 0.01, i, points, indent);
    if (i == 0) first = point;
    out += point;
    if (out.size() >= (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), file);
      out.clear();
    }
  }
  out += first;
  out += indent;
  out +=
      "</coordinates></LinearRing></outerBoundaryIs>\n\t\t\t\t</Polygon>\n"
      "\t\t\t</Placemark>\n\t\t</Folder>\n</Folder>\n</kml>\n";
  std::fwrite(out.data(), 1, out.size(), file);
  if (std::fclose(file) != 0) die(std::string("cannot write ") + path);
}

// A root element holding `unit` repeated up to the size; "distinct-names"
// numbers each empty element's name.
void generateHostile(const char* path, double megabytes, const std::string& shape) {
  auto target = static_cast<std::size_t>(megabytes * 1e6);
  std::string unit;
  if (shape == "empty-folders") {
    unit = "<Folder/>";
  } else if (shape == "nested-folders") {
    for (int i = 0; i < 50; ++i) unit += "<Folder>";
    for (int i = 0; i < 50; ++i) unit += "</Folder>";
  } else if (shape == "empty-placemarks") {
    unit = "<Folder>";
    for (int i = 0; i < 1000; ++i) unit += "<Placemark/>";
    unit += "</Folder>";
  }
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) die(std::string("cannot create ") + path);
  std::string out = "<kml>";
  std::size_t written = 0;
  for (long i = 0; written + out.size() + 32 < target; ++i) {
    out += unit.empty() ? "<e" + std::to_string(i) + "/>" : unit;
    if (out.size() >= (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), file);
      written += out.size();
      out.clear();
    }
  }
  out += "</kml>";
  std::fwrite(out.data(), 1, out.size(), file);
  if (std::fclose(file) != 0) die(std::string("cannot write ") + path);
}

void generate(const char* path, double megabytes) {
  const int regions = 20;
  const int areas = 25;
  auto target = static_cast<std::size_t>(megabytes * 1e6);
  // One placemark measured gives the count per area that reaches the size.
  Random probe;
  std::string sample;
  for (int i = 0; i < 50; ++i) appendPlacemark(sample, probe, 1, 1, i);
  std::size_t perPlacemark = sample.size() / 50;
  std::size_t perArea = target / (perPlacemark * regions * areas) + 1;

  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) die(std::string("cannot create ") + path);
  std::string out = kHeader;
  Random random;
  for (int region = 1; region <= regions; ++region) {
    out += "<Folder>\n\t<name>RNO Region " + std::to_string(region) + "</name>\n\t<open>1</open>\n";
    for (int area = 1; area <= areas; ++area) {
      out += "\t\t<Folder>\n\t\t<name>ANO Area " + std::to_string(region) + "-" +
             std::to_string(area) + "</name>\n";
      for (std::size_t i = 0; i < perArea; ++i)
        appendPlacemark(out, random, region, area, static_cast<int>(i));
      out += "\t\t</Folder>\n";
      std::fwrite(out.data(), 1, out.size(), file);
      out.clear();
    }
    out += "</Folder>\n";
  }
  out += "</kml>\n";
  std::fwrite(out.data(), 1, out.size(), file);
  if (std::fclose(file) != 0) die(std::string("cannot write ") + path);
}

// --- measure ---

struct OpenFile {
  int fd;
  std::size_t size;
};

OpenFile openFile(const char* path) {
  int fd = ::open(path, O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) die(std::string("cannot open ") + path);
  return {fd, static_cast<std::size_t>(info.st_size)};
}

void readInto(const OpenFile& file, char* room) {
  std::size_t got = 0;
  while (got < file.size) {
    ssize_t n = ::read(file.fd, room + got, file.size - got);
    if (n <= 0) die("read failed");
    got += static_cast<std::size_t>(n);
  }
  ::close(file.fd);
}

void report(const char* mode, std::size_t bytes, double seconds, double cpu,
            const std::string& extra) {
  double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf(
      "mode=%s bytes=%zu seconds=%.4f mbps=%.1f cpu_seconds=%.4f "
      "cpu_mbps=%.1f peak_rss_kib=%ld %s\n",
      mode, bytes, seconds, megabytes / seconds, cpu, megabytes / cpu, peakRssKib(), extra.c_str());
}

// Makes malloc keep `bytes` of touched memory for later allocations, so that
// what follows measures the decoder's own work without the kernel's cost of
// handing out fresh pages.
void warmHeap(std::size_t bytes) {
  const std::size_t block = 16 << 20;  // below the largest mmap threshold
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  std::vector<char*> blocks;
  for (std::size_t held = 0; held < bytes; held += block) {
    auto* memory = static_cast<char*>(std::malloc(block));
    if (memory == nullptr) die("cannot warm the heap");
    for (std::size_t i = 0; i < block; i += 4096) static_cast<volatile char*>(memory)[i] = 1;
    blocks.push_back(memory);
  }
  for (char* memory : blocks) std::free(memory);
}

void measureKavrel(const char* path, bool warm) {
  OpenFile file = openFile(path);
  if (warm) warmHeap(file.size * 3);
  kavrel::KmlDecoder decoder;
  auto [room, err] = decoder.buffer(file.size);
  if (err) die(err->message);
  readInto(file, room);
  double cpuStart = cpuSeconds();
  auto start = Clock::now();
  auto [kml, decodeErr] = decoder.decode(file.size);
  std::chrono::duration<double> seconds = Clock::now() - start;
  double cpu = cpuSeconds() - cpuStart;
  if (decodeErr) {
    std::fprintf(stderr, "kml_decode_bench: refused: %s\n", decodeErr->message.c_str());
    report(warm ? "kavrel-warm-heap" : "kavrel", file.size, seconds.count(), cpu, "refused=1");
    return;
  }
  std::size_t placemarks = 0;
  for (const auto& region : kml.Folders)
    for (const auto& area : region.Folders) placemarks += area.Placemarks.size();
  report(warm ? "kavrel-warm-heap" : "kavrel", file.size, seconds.count(), cpu,
         "folders=" + std::to_string(kml.Folders.size()) +
             " placemarks=" + std::to_string(placemarks));
}

void measureExpat(const char* path, bool warm) {
  OpenFile file = openFile(path);
  if (warm) warmHeap(file.size * 3);
  XML_Parser parser = XML_ParserCreate("UTF-8");
  void* room = XML_GetBuffer(parser, static_cast<int>(file.size));
  if (room == nullptr) die("expat cannot take the file");
  readInto(file, static_cast<char*>(room));
  double cpuStart = cpuSeconds();
  auto start = Clock::now();
  XML_Status status = XML_ParseBuffer(parser, static_cast<int>(file.size), XML_TRUE);
  std::chrono::duration<double> seconds = Clock::now() - start;
  double cpu = cpuSeconds() - cpuStart;
  if (status != XML_STATUS_OK)
    die(std::string("expat: ") + XML_ErrorString(XML_GetErrorCode(parser)));
  XML_ParserFree(parser);
  report(warm ? "expat-warm-heap" : "expat", file.size, seconds.count(), cpu, "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 4 || argc == 5)) {
    std::string shape = argc == 5 ? argv[4] : "lines";
    if (shape == "one-ring") {
      generateOneRing(argv[2], std::atof(argv[3]));
      return 0;
    }
    if (shape == "empty-folders" || shape == "nested-folders" || shape == "empty-placemarks" ||
        shape == "distinct-names") {
      generateHostile(argv[2], std::atof(argv[3]), shape);
      return 0;
    }
    if (shape == "lines" || shape == "one-line") {
      pointPerLine = shape == "lines";
      generate(argv[2], std::atof(argv[3]));
      return 0;
    }
  }
  if ((mode == "kavrel" || mode == "kavrel-warm-heap") && argc == 3) {
    measureKavrel(argv[2], mode == "kavrel-warm-heap");
    return 0;
  }
  if ((mode == "expat" || mode == "expat-warm-heap") && argc == 3) {
    measureExpat(argv[2], mode == "expat-warm-heap");
    return 0;
  }
  std::fprintf(stderr,
               "usage: kml_decode_bench generate FILE MEGABYTES "
               "[lines|one-line|one-ring|empty-folders|nested-folders|\n"
               "           empty-placemarks|distinct-names]\n"
               "       kml_decode_bench kavrel|expat FILE\n");
  return 2;
}
