// The report page in a real browser: headless Chromium opens a written
// report, and the test reads the screenshot's pixels where the page says a
// placemark, a hole, an access point and a region's outline stand. A proxy
// on loopback that notes every request proves that the page asks for
// nothing; a page that does ask proves that the proxy would have seen it.
//
// Chromium comes with scripts/setup.sh; without it these tests fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report/report.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kavrel {
namespace {

const char kChromium[] = "/usr/bin/chromium";

// A proxy on 127.0.0.1 that notes the first line of every request and
// answers each with 502. Stops when it goes away, and after at most two
// minutes by itself.
class CountingProxy {
 public:
  CountingProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the proxy cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingProxy() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int port() const { return port_; }
  // The first line of every request received.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // One loop for the listening socket and every open connection, so that a
  // connection opened ahead of time and left idle holds up no other.
  void serve() {
    struct Client {
      int fd;
      std::string request;
    };
    std::vector<Client> clients;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> waiting{{fd_, POLLIN, 0}};
      for (const Client& client : clients) {
        waiting.push_back({client.fd, POLLIN, 0});
      }
      if (poll(waiting.data(), waiting.size(), 100) <= 0) {
        continue;
      }
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (waiting[i + 1].revents == 0) {
          continue;
        }
        Client& client = clients[i];
        char buffer[1024];
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          client.request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t line = client.request.find("\r\n");
        if (n > 0 && line == std::string::npos && client.request.size() < 4096) {
          continue;
        }
        if (line != std::string::npos) {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(client.request.substr(0, line));
          const char reply[] =
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          std::ignore = send(client.fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        close(client.fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if ((waiting[0].revents & POLLIN) != 0) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          continue;
        }
        clients.push_back({client, ""});
      }
    }
    for (const Client& client : clients) {
      close(client.fd);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The host a proxy request line names: "CONNECT host:443 HTTP/1.1" or
// "GET http://host/path HTTP/1.1".
std::string hostOf(const std::string& line) {
  std::string target = line.substr(line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  if (const std::size_t scheme = target.find("://"); scheme != std::string::npos) {
    target = target.substr(scheme + 3);
  }
  return target.substr(0, target.find_first_of(":/"));
}

// The requests that did not come from Chromium's own services: whatever
// the flags say, this Chromium still checks its components for updates and
// looks up the signed-in account at start-up. A page's request to any
// other host counts.
std::vector<std::string> pageRequests(const std::vector<std::string>& requests) {
  static const std::set<std::string> kBrowserOwn = {"update.googleapis.com", "accounts.google.com",
                                                    "clients2.google.com", "redirector.gvt1.com"};
  std::vector<std::string> out;
  for (const std::string& line : requests) {
    if (kBrowserOwn.count(hostOf(line)) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

std::string lines(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& line : list) {
    out += line + "\n";
  }
  return out;
}

struct BrowserRun {
  int status = -1;
  bool timedOut = false;
  std::string dom;     // the page after its scripts ran (--dump-dom)
  std::string errors;  // Chromium's standard error
};

// Opens `page` in headless Chromium, its window `width` x `height`, with a
// profile of its own in `dir`, every request sent to the proxy at
// `proxyPort`, name resolution off and Chromium's own background traffic
// switched off. With a `screenshot` path it takes a screenshot (of the
// window's size), else it returns the page's DOM after its scripts ran.
// Killed after 60 s.
BrowserRun openInChromium(const test::TempDir& dir, const std::string& page, int width, int height,
                          int proxyPort, const std::string& screenshot = "") {
  const std::string proxy = "--proxy-server=http://127.0.0.1:" + std::to_string(proxyPort);
  std::vector<std::string> args = {
      kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--force-device-scale-factor=1", "--user-data-dir=" + dir.file("profile"), proxy,
      "--proxy-bypass-list=<-loopback>",
      // Without the exclusion the rule also hides the proxy itself, and no
      // request could be seen at all.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-default-apps",
      "--disable-extensions", "--disable-features=NetworkTimeServiceQuerying",
      "--virtual-time-budget=5000",
      screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot, "file://" + page};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key != "HOME" && key != "XDG_CONFIG_HOME" && key != "XDG_CACHE_HOME") {
      env.push_back(entry);
    }
  }
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_CONFIG_HOME=" + dir.file("config"));
  env.push_back("XDG_CACHE_HOME=" + dir.file("cache"));
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) {
      out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const std::string outPath = dir.file("chromium.out"), errPath = dir.file("chromium.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that every process it starts can be ended.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  BrowserRun run;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.errors = "cannot start " + std::string(kChromium);
    return run;
  }
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);  // whatever it left behind
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.dom = test::readFile(outPath);
  run.errors = test::readFile(errPath);
  return run;
}

// The value of attribute `name` on the page's <body> as the DOM dump
// serialises it (quoted, entities decoded), or "".
std::string bodyAttribute(const std::string& dom, const std::string& name) {
  std::size_t at = dom.find("<body");
  if (at == std::string::npos) {
    return "";
  }
  at += 5;
  while (at < dom.size() && dom[at] != '>') {
    while (at < dom.size() && dom[at] == ' ') {
      ++at;
    }
    const std::size_t nameEnd = dom.find_first_of("= >", at);
    if (nameEnd == std::string::npos) {
      return "";
    }
    const std::string attribute = dom.substr(at, nameEnd - at);
    at = nameEnd;
    std::string value;
    if (dom.compare(at, 2, "=\"") == 0) {
      const std::size_t close = dom.find('"', at + 2);
      if (close == std::string::npos) {
        return "";
      }
      value = dom.substr(at + 2, close - at - 2);
      at = close + 1;
    }
    if (attribute != name) {
      continue;
    }
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      bool replaced = false;
      for (const auto& [entity, text] : {std::pair{"&amp;", "&"},
                                         {"&quot;", "\""},
                                         {"&lt;", "<"},
                                         {"&gt;", ">"},
                                         {"&nbsp;", "\xc2\xa0"}}) {
        if (value.compare(i, std::strlen(entity), entity) == 0) {
          decoded += text;
          i += std::strlen(entity) - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        decoded += value[i];
      }
    }
    return decoded;
  }
  return "";
}

std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> out;
  for (double value; in >> value;) {
    out.push_back(value);
  }
  return out;
}

using Rgb = std::array<int, 3>;

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<png_byte> pixels;  // RGB rows

  bool read(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
      return false;
    }
    image.format = PNG_FORMAT_RGB;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
      return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
  }
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
      return {-1, -1, -1};
    }
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x));
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};

std::string show(const Rgb& c) {
  return "rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
         ")";
}
int distance(const Rgb& a, const Rgb& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}
// A pale shade of `colour` over `background`: every channel the same part
// of the way from the background to the colour, that part between 0.2 and
// 0.6.
bool shadeOf(const Rgb& shade, const Rgb& colour, const Rgb& background) {
  double low = 1, high = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const int span = colour[k] - background[k];
    if (std::abs(span) < 40) {
      if (std::abs(shade[k] - background[k]) > std::abs(span) + 6) {
        return false;
      }
      continue;
    }
    const double part = static_cast<double>(shade[k] - background[k]) / span;
    low = std::min(low, part);
    high = std::max(high, part);
  }
  return low >= 0.2 && high <= 0.6 && high - low < 0.08;
}
bool grey(const Rgb& c) {
  return std::abs(c[0] - c[1]) < 12 && std::abs(c[1] - c[2]) < 12 && std::abs(c[0] - c[2]) < 12;
}

Ring square(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
}

const std::string kHostile = "</script><img src=x onerror=alert(1)>";

// One region with two areas: "Castle" a square with a square hole, and
// "River" a square beside it; access points inside each, in the hole,
// between them, and one inside the castle without its placemark's tag.
ReportData fixture() {
  ReportData data;
  data.source = "town <" + kHostile + ">.kml";
  data.tags = {{10, "Old Town RNO \"&'", TagKind::kRegion, 0, 4},
               {11, "Castle ANO \xf0\x9f\x8f\xb0", TagKind::kArea, 0, 3},
               {12, kHostile, TagKind::kPlacemark, 0, 2},
               {13, "River ANO", TagKind::kArea, 0, 1},
               {14, "Embankment", TagKind::kPlacemark, 0, 1}};
  data.removed = {0, 0, 0, 0, 0};
  data.added = {4, 3, 2, 1, 1};
  ReportPlacemark castle;
  castle.name = kHostile;
  castle.region = data.tags[0].name;
  castle.area = data.tags[1].name;
  castle.regionTag = 10;
  castle.areaTag = 11;
  castle.placemarkTag = 12;
  castle.polygons = {{square(14.40, 50.07, 14.42, 50.09), square(14.407, 50.077, 14.413, 50.083)}};
  castle.inside = {1, 2, 3};
  castle.counts = {0, 0, 0, 3, 3, 2};
  ReportPlacemark river;
  river.name = "Embankment";
  river.region = data.tags[0].name;
  river.area = "River ANO";
  river.regionTag = 10;
  river.areaTag = 13;
  river.placemarkTag = 14;
  river.polygons = {{square(14.43, 50.07, 14.44, 50.09)}};
  river.inside = {4};
  river.counts = {0, 0, 0, 1, 1, 1};
  data.placemarks = {castle, river};
  data.accessPoints = {
      {1, 14.403, 50.086, {10, 11, 12}, false}, {2, 14.405, 50.072, {10, 11, 12}, false},
      {3, 14.417, 50.073, {10, 11}, true},  // its placemark tag is gone
      {4, 14.435, 50.084, {10, 13, 14}, false}, {5, 14.411, 50.082, {}, false},  // in the hole
      {6, 14.425, 50.085, {}, false},  // between the placemarks
  };
  return data;
}

TEST(ReportBrowser, MapDrawnFromTheDataAndNothingRequested) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: bash scripts/setup.sh installs it";
  test::TempDir dir;
  const std::string page = dir.file("report.html"), shot = dir.file("report.png");
  const ReportData data = fixture();
  const std::optional<Error> err = writeReport(data, page);
  ASSERT_FALSE(err) << err->message;

  // Headless Chromium lays a page out in less than its window's height
  // and then takes the screenshot at the window's full size, so the page
  // first reports where it drew in a window of 800 x 600, and the
  // screenshot is then taken in a window of the size the page had: the map
  // is fitted alike in both (it depends on nothing but that size).
  CountingProxy proxy;
  const BrowserRun run = openInChromium(dir, page, 800, 600, proxy.port());
  ASSERT_FALSE(run.timedOut) << run.errors;
  ASSERT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(bodyAttribute(run.dom, "data-ready"), "1") << run.dom.substr(0, 3000) << run.errors;
  // No name became markup; each is shown as text.
  EXPECT_EQ(run.dom.find("<img"), std::string::npos);
  EXPECT_NE(run.dom.find("&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;</span>"),
            std::string::npos);
  EXPECT_NE(run.dom.find("Castle ANO \xf0\x9f\x8f\xb0</span>"), std::string::npos);

  const std::vector<double> view = numbers(bodyAttribute(run.dom, "data-view"));
  const std::vector<double> canvas = numbers(bodyAttribute(run.dom, "data-canvas"));
  ASSERT_EQ(view.size(), 4u);
  ASSERT_EQ(canvas.size(), 4u);
  const int pageWidth = 800, pageHeight = static_cast<int>(canvas[1] + canvas[3]);
  const BrowserRun shotRun = openInChromium(dir, page, pageWidth, pageHeight, proxy.port(), shot);
  ASSERT_FALSE(shotRun.timedOut) << shotRun.errors;
  ASSERT_EQ(shotRun.status, 0) << shotRun.errors;
  EXPECT_EQ(pageRequests(proxy.requests()), std::vector<std::string>{})
      << "the browser asked for:\n"
      << lines(proxy.requests());

  const double scale = view[0], offsetX = view[1], offsetY = view[2], cosLat0 = view[3];
  EXPECT_NEAR(cosLat0, std::cos(50.08 * M_PI / 180), 1e-9)
      << "the middle latitude of everything shown";
  auto pixel = [&](double lon, double lat) {
    return std::array<int, 2>{
        static_cast<int>(std::lround(canvas[0] + offsetX + lon * cosLat0 * scale)),
        static_cast<int>(std::lround(canvas[1] + offsetY - lat * scale))};
  };
  Screenshot image;
  ASSERT_TRUE(image.read(shot)) << shot;
  ASSERT_EQ(image.width, pageWidth);
  ASSERT_EQ(image.height, pageHeight);
  auto colour = [&](double lon, double lat, int dx = 0, int dy = 0) {
    const auto p = pixel(lon, lat);
    return image.at(p[0] + dx, p[1] + dy);
  };
  // Everything fits the canvas.
  for (const auto& [lon, lat] : {std::pair{14.40, 50.07}, {14.44, 50.09}}) {
    const auto p = pixel(lon, lat);
    EXPECT_GE(p[0], canvas[0]);
    EXPECT_LE(p[0], canvas[0] + canvas[2]);
    EXPECT_GE(p[1], canvas[1]);
    EXPECT_LE(p[1], canvas[1] + canvas[3]);
  }

  const Rgb background = image.at(static_cast<int>(canvas[0]) + 4, static_cast<int>(canvas[1]) + 4);
  const Rgb castleFill = colour(14.4035, 50.0795), riverFill = colour(14.4335, 50.0755);
  const Rgb castleDot = colour(14.403, 50.086), riverDot = colour(14.435, 50.084);
  SCOPED_TRACE("background " + show(background) + ", castle " + show(castleFill) + " dot " +
               show(castleDot) + ", river " + show(riverFill) + " dot " + show(riverDot));
  EXPECT_LE(distance(colour(14.41, 50.08), background), 3)
      << "the hole is left open: " << show(colour(14.41, 50.08));
  EXPECT_LE(distance(colour(14.425, 50.075), background), 3) << "nothing between the placemarks";
  EXPECT_GT(distance(castleDot, background), 60);
  EXPECT_GT(distance(castleDot, riverDot), 60) << "two areas, two colours";
  EXPECT_TRUE(shadeOf(castleFill, castleDot, background))
      << "the castle is filled in its area's colour";
  EXPECT_TRUE(shadeOf(riverFill, riverDot, background))
      << "the river is filled in its area's colour";
  EXPECT_EQ(distance(colour(14.405, 50.072), castleDot), 0) << "both castle dots alike";

  for (const auto& [lon, lat] : {std::pair{14.411, 50.082}, {14.425, 50.085}}) {
    SCOPED_TRACE(std::to_string(lon) + " " + std::to_string(lat));
    const Rgb dot = colour(lon, lat);
    EXPECT_TRUE(grey(dot)) << "an access point without a tag of this run is grey: " << show(dot);
    EXPECT_GT(distance(dot, background), 60) << show(dot);
  }

  // The point missing its tag: its area's colour, ringed in red.
  EXPECT_EQ(distance(colour(14.417, 50.073), castleDot), 0);
  for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
    bool red = false;
    for (int d = 6; d <= 8; ++d) {
      const Rgb ring = colour(14.417, 50.073, dx * d, dy * d);
      red = red || (ring[0] > 180 && ring[1] < 90 && ring[2] < 90);
    }
    EXPECT_TRUE(red) << "a red ring around the point missing its tag, towards " << dx << "," << dy;
  }

  // The region's outline: a dark band just outside each placemark's edge.
  for (const auto& [lon, lat, dx, dy] : {std::tuple{14.40, 50.08, -2, 0},
                                         {14.42, 50.075, 2, 0},
                                         {14.435, 50.09, 0, -2},
                                         {14.435, 50.07, 0, 2}}) {
    const Rgb outline = colour(lon, lat, dx, dy);
    EXPECT_LT(outline[0] + outline[1] + outline[2], 330)
        << lon << " " << lat << " " << show(outline);
  }
}

// Moves the pointer over points of the map, then zooms with the wheel over
// the hole and drags, and notes on <body> what the tooltip said and where
// the map stood after each.
const char kPointerDriver[] = R"js(<script>
(function () {
  // Headless Chromium under virtual time may run out its budget before it
  // shows a frame; timers run for sure.
  window.requestAnimationFrame = function (f) { return setTimeout(f, 0); };
  var b = document.body, tip = document.getElementById("tip"), cv = document.querySelector("#map canvas");
  var v = b.getAttribute("data-view").split(" ").map(Number), c = b.getAttribute("data-canvas").split(" ").map(Number);
  b.setAttribute("data-fitted", b.getAttribute("data-view"));
  function at(lon, lat) { return [c[0] + v[1] + lon * v[3] * v[0], c[1] + v[2] - lat * v[0]]; }
  function send(type, p, target) {
    (target || window).dispatchEvent(new MouseEvent(type, {clientX: p[0], clientY: p[1], bubbles: true, button: 0}));
  }
  function hover(name, lon, lat) {
    send("mousemove", at(lon, lat));
    b.setAttribute("data-hover-" + name, tip.hidden ? "" : tip.textContent);
  }
  hover("dot", 14.403, 50.086); hover("missing", 14.417, 50.073); hover("grey", 14.411, 50.082);
  hover("placemark", 14.4035, 50.0795); hover("hole", 14.41, 50.08); hover("outside", 14.425, 50.075);
  // Mouse events carry whole pixels.
  var p = at(14.41, 50.08).map(Math.round);
  b.setAttribute("data-pointer", p.join(" "));
  cv.dispatchEvent(new WheelEvent("wheel", {clientX: p[0], clientY: p[1], deltaY: -400, bubbles: true, cancelable: true}));
  setTimeout(function () {
    b.setAttribute("data-zoomed", b.getAttribute("data-view"));
    send("mousedown", [300, 300], cv); send("mousemove", [330, 320]); send("mouseup", [330, 320]);
    setTimeout(function () { b.setAttribute("data-dragged", b.getAttribute("data-view")); }, 20);
  }, 20);
})();
</script>
)js";

TEST(ReportBrowser, TooltipsZoomAndDrag) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: bash scripts/setup.sh installs it";
  test::TempDir dir;
  const std::string page = dir.file("report.html");
  const std::optional<Error> err = writeReport(fixture(), page);
  ASSERT_FALSE(err) << err->message;
  test::writeFile(page, test::readFile(page) + kPointerDriver);
  CountingProxy proxy;
  const BrowserRun run = openInChromium(dir, page, 800, 600, proxy.port());
  ASSERT_FALSE(run.timedOut) << run.errors;
  ASSERT_EQ(bodyAttribute(run.dom, "data-ready"), "1") << run.errors.substr(0, 2000);

  const std::string region = "region: Old Town RNO \"&'",
                    area = "area: Castle ANO \xf0\x9f\x8f\xb0";
  struct Case {
    std::string where;
    std::string said;  // the whole tooltip, or "" for none
  };
  const Case kCases[] = {
      {"dot", "Access point 1\n" + region + "\n" + area + "\nplacemark: " + kHostile},
      {"missing",
       "Access point 3\n" + region + "\n" + area + "\ninside a placemark but without its tag"},
      {"grey", "Access point 5\nno tag of this run"},
      {"placemark",
       kHostile +
           "\nOld Town RNO \"&' \xe2\x80\xba Castle ANO \xf0\x9f\x8f\xb0\n3 access points inside"},
      {"hole", ""},
      {"outside", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(bodyAttribute(run.dom, "data-hover-" + c.where), c.said);
  }

  // The wheel zooms in around the pointer: what was under it stays there.
  const std::vector<double> before = numbers(bodyAttribute(run.dom, "data-fitted"));
  const std::vector<double> zoomed = numbers(bodyAttribute(run.dom, "data-zoomed"));
  const std::vector<double> dragged = numbers(bodyAttribute(run.dom, "data-dragged"));
  const std::vector<double> pointer = numbers(bodyAttribute(run.dom, "data-pointer"));
  const std::vector<double> canvas = numbers(bodyAttribute(run.dom, "data-canvas"));
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(zoomed.size(), 4u);
  ASSERT_EQ(dragged.size(), 4u);
  ASSERT_EQ(pointer.size(), 2u);
  ASSERT_EQ(canvas.size(), 4u);
  EXPECT_GT(zoomed[0], before[0] * 1.5);
  // The longitude and latitude under page pixel (px, py) in a view.
  auto lon = [&](const std::vector<double>& v, double px) {
    return (px - canvas[0] - v[1]) / (v[3] * v[0]);
  };
  auto lat = [&](const std::vector<double>& v, double py) {
    return (canvas[1] + v[2] - py) / v[0];
  };
  EXPECT_NEAR(lon(zoomed, pointer[0]), lon(before, pointer[0]), 1e-9);
  EXPECT_NEAR(lat(zoomed, pointer[1]), lat(before, pointer[1]), 1e-9);
  EXPECT_NEAR(lon(before, pointer[0]), 14.41, 1e-4);
  // A drag by (30, 20) moves the map with the pointer.
  EXPECT_EQ(dragged[0], zoomed[0]);
  EXPECT_NEAR(lon(dragged, pointer[0] + 30), lon(zoomed, pointer[0]), 1e-9);
  EXPECT_NEAR(lat(dragged, pointer[1] + 20), lat(zoomed, pointer[1]), 1e-9);
  EXPECT_EQ(pageRequests(proxy.requests()), std::vector<std::string>{}) << lines(proxy.requests());
}

// Hovers the castle and notes on <body>, for each of a few texts in the
// tooltip, where its first character stands (its left edge, in pixels).
const char kBidiDriver[] = R"js(<script>
(function () {
  var b = document.body, tip = document.getElementById("tip");
  var v = b.getAttribute("data-view").split(" ").map(Number), c = b.getAttribute("data-canvas").split(" ").map(Number);
  function at(lon, lat) { return [c[0] + v[1] + lon * v[3] * v[0], c[1] + v[2] - lat * v[0]]; }
  function left(text) {
    var walker = document.createTreeWalker(tip, NodeFilter.SHOW_TEXT), node;
    while ((node = walker.nextNode())) {
      var k = node.data.indexOf(text);
      if (k < 0) continue;
      var range = document.createRange();
      range.setStart(node, k); range.setEnd(node, k + 1);
      return range.getBoundingClientRect().left;
    }
    return "none";
  }
  var p = at(14.4035, 50.0795);
  window.dispatchEvent(new MouseEvent("mousemove", {clientX: p[0], clientY: p[1], bubbles: true}));
  ["Old", "Town", "\u203a", "Castle"].forEach(function (text, i) { b.setAttribute("data-left-" + i, left(text)); });
})();
</script>
)js";

// A name holding a right-to-left override is shown reversed from the
// override on, but only up to its own end: in the placemark's tooltip the
// area's name still follows its region's name and the separator, left to
// right.
TEST(ReportBrowser, DirectionMarksInANameStayInsideIt) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: bash scripts/setup.sh installs it";
  test::TempDir dir;
  const std::string page = dir.file("report.html");
  ReportData data = fixture();
  // "Old ", then U+202E RIGHT-TO-LEFT OVERRIDE before "Town RNO".
  data.tags[0].name = "Old \xe2\x80\xaeTown RNO";
  for (ReportPlacemark& placemark : data.placemarks) {
    placemark.region = data.tags[0].name;
  }
  const std::optional<Error> err = writeReport(data, page);
  ASSERT_FALSE(err) << err->message;
  test::writeFile(page, test::readFile(page) + kBidiDriver);
  CountingProxy proxy;
  const BrowserRun run = openInChromium(dir, page, 800, 600, proxy.port());
  ASSERT_FALSE(run.timedOut) << run.errors;
  ASSERT_EQ(bodyAttribute(run.dom, "data-ready"), "1") << run.errors.substr(0, 2000);
  std::vector<double> left;
  for (int i = 0; i < 4; ++i) {
    const std::vector<double> value =
        numbers(bodyAttribute(run.dom, "data-left-" + std::to_string(i)));
    ASSERT_EQ(value.size(), 1u) << "text " << i << " is not in the tooltip";
    left.push_back(value[0]);
  }
  const double old = left[0], town = left[1], separator = left[2], castle = left[3];
  EXPECT_LT(old, separator) << "the region's name before the override reads as written";
  EXPECT_LT(town, separator) << "the overridden part stays inside the region's name";
  EXPECT_LT(separator, castle) << "the area's name follows the separator";
}

// The fixture moved into metres, as a projected map has it: x = 450,000 +
// 100,000 per degree east of 14, y = 5,500,000 + 100,000 per degree north
// of 50.
Coordinate inMetres(const Coordinate& c) {
  return {(c[0] - 14) * 1e5 + 4.5e5, (c[1] - 50) * 1e5 + 5.5e6};
}

// Hovers points given in metres and notes on <body> what the tooltip said.
const char kMetresDriver[] = R"js(<script>
(function () {
  var b = document.body, tip = document.getElementById("tip");
  var v = b.getAttribute("data-view").split(" ").map(Number), c = b.getAttribute("data-canvas").split(" ").map(Number);
  function at(x, y) { return [c[0] + v[1] + x * v[3] * v[0], c[1] + v[2] - y * v[0]]; }
  function hover(name, x, y) {
    var p = at(x, y);
    window.dispatchEvent(new MouseEvent("mousemove", {clientX: p[0], clientY: p[1], bubbles: true}));
    b.setAttribute("data-hover-" + name, tip.hidden ? "" : tip.textContent.split("\n")[0]);
  }
  hover("dot", 490300, 5508600); hover("river-dot", 493500, 5508400);
  hover("castle", 490350, 5507950); hover("hole", 491000, 5508000); hover("between", 492500, 5507500);
})();
</script>
)js";

// A map in metres (far beyond 1e6) is drawn as it is: x and y at one scale,
// every access point and placemark where its coordinates put it.
TEST(ReportBrowser, ProjectedMapDrawnAsItIs) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: bash scripts/setup.sh installs it";
  test::TempDir dir;
  const std::string page = dir.file("report.html");
  ReportData data = fixture();
  for (ReportPlacemark& placemark : data.placemarks) {
    for (PolygonRings& polygon : placemark.polygons) {
      for (Ring& ring : polygon) {
        for (Coordinate& c : ring) {
          c = inMetres(c);
        }
      }
    }
  }
  for (ReportAccessPoint& point : data.accessPoints) {
    const Coordinate c = inMetres({point.x, point.y});
    point.x = c[0];
    point.y = c[1];
  }
  const std::optional<Error> err = writeReport(data, page);
  ASSERT_FALSE(err) << err->message;
  test::writeFile(page, test::readFile(page) + kMetresDriver);
  CountingProxy proxy;
  const BrowserRun run = openInChromium(dir, page, 800, 600, proxy.port());
  ASSERT_FALSE(run.timedOut) << run.errors;
  ASSERT_EQ(bodyAttribute(run.dom, "data-ready"), "1") << run.errors.substr(0, 2000);
  const std::vector<double> view = numbers(bodyAttribute(run.dom, "data-view"));
  const std::vector<double> canvas = numbers(bodyAttribute(run.dom, "data-canvas"));
  ASSERT_EQ(view.size(), 4u);
  ASSERT_EQ(canvas.size(), 4u);
  EXPECT_EQ(view[3], 1) << "metres are not turned as degrees of longitude are";
  // The whole map fits the canvas, and fills most of its width.
  const double left = canvas[0] + view[1] + 4.9e5 * view[0];
  const double right = canvas[0] + view[1] + 4.94e5 * view[0];
  EXPECT_GE(left, canvas[0]);
  EXPECT_LE(right, canvas[0] + canvas[2]);
  EXPECT_GT(right - left, canvas[2] / 2);
  const std::pair<std::string, std::string> kCases[] = {
      {"dot", "Access point 1"}, {"river-dot", "Access point 4"},
      {"castle", kHostile},      {"hole", ""},  // the dot in the hole is a little way off
      {"between", ""},
  };
  for (const auto& [where, said] : kCases) {
    SCOPED_TRACE(where);
    EXPECT_EQ(bodyAttribute(run.dom, "data-hover-" + where), said);
  }
}

TEST(ReportBrowser, ProxySeesAPageThatAsks) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: bash scripts/setup.sh installs it";
  test::TempDir dir;
  const std::string page = dir.file("asks.html");
  test::writeFile(
      page,
      "<!DOCTYPE html><html><body><img src=\"http://report-probe.invalid/dot.png\"></body></html>");
  CountingProxy proxy;
  const BrowserRun run = openInChromium(dir, page, 800, 600, proxy.port());
  ASSERT_FALSE(run.timedOut) << run.errors;
  // The request itself, once Chromium has sent it.
  for (int i = 0; i < 50 && pageRequests(proxy.requests()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> asked = pageRequests(proxy.requests());
  ASSERT_EQ(asked.size(), 1u) << lines(proxy.requests()) << run.errors.substr(0, 2000);
  EXPECT_EQ(hostOf(asked[0]), "report-probe.invalid") << asked[0];
}

}  // namespace
}  // namespace kavrel
