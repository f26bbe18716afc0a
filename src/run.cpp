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

#include "address.h"
#include "config.h"
#include "db.h"
#include "fail.h"
#include "kml/decode.h"
#include "output.h"
#include "run_log.h"
#include "run_lock.h"
#include "tag.h"
#include "walk.h"

namespace kavrel {
namespace {

// The KML file, open for reading for the whole run.
class KmlFile {
 public:
  explicit KmlFile(int fd) : fd_(fd) {}
  KmlFile(const KmlFile&) = delete;
  KmlFile& operator=(const KmlFile&) = delete;
  ~KmlFile() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  int fd_;
};

std::string tmpdirFromEnvironment() {
  const char* value = std::getenv("TMPDIR");
  return value ? value : "";
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

Connection connectOrFail() {
  auto [address, addressErr] = parseDbAddress(config.Source.Url);
  failOnFailure(addressErr);
  auto [db, err] = Connection::open(address, config.Source.Username, config.Source.Password);
  failOnFailure(err);
  return std::move(db);
}

int openKmlOrFail() {
  int fd = ::open(config.KMLFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failOnFailure(Error{"open " + config.KMLFile + ": " + std::strerror(errno)});
  }
  return fd;
}

// Most map tools wrap everything in one Document; only the root's Folders
// are walked, so say why such a file changes nothing.
void explainUnwalkedDocuments(const kml::Kml& kml) {
  if (!kml.Folders.empty() || kml.Documents.empty()) {
    return;
  }
  std::fprintf(stderr,
               "kavrel: nothing applied: the file's root holds no Folder, only %zu Document "
               "element(s), and folders inside a root-level Document are not walked. Put the "
               "region folders directly under the root element.\n",
               kml.Documents.size());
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

  KmlFile xmlFile(openKmlOrFail());
  console("Successfully Opened doc.kml\n");

  auto [kml, decodeErr] = decodeKmlFile(xmlFile.fd());
  failOnFailure(decodeErr);

  // One run at a time per database: two would deadlock each other and could
  // create the same tag twice.
  failOnFailure(takeRunLock(db));

  auto [otherTags, tagsErr] = GetOtherTags(db);
  failOnFailure(tagsErr);
  for (std::int64_t id : otherTags) {
    console("Tag: %lld\n", asPrintable(id));
  }
  console("Length %zu\n", kml.Folders.size());
  explainUnwalkedDocuments(kml);

  findRNO(db, kml.Folders);

  xmlFile.close();
  logFile.print("%s", "");
  logFile.syncAndClose();
  return 0;
}

}  // namespace kavrel
