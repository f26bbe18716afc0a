// Reading and writing whole contents through file descriptors: a limit that
// is never passed, a room filled across short reads, a write that gives the
// system's reason.
#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

// A pipe whose writing end gets `content` in pieces of `piece` bytes from
// another thread, so that the reader meets short reads.
class PipeFeed {
 public:
  PipeFeed(std::string content, std::size_t piece) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_ = Fd(ends[0]);
    Fd write(ends[1]);
    writer_ = std::thread([content = std::move(content), piece, write = std::move(write)] {
      // A reader that takes less than all of it closes its end: the rest
      // then fails with EPIPE instead of ending the test by SIGPIPE, and what
      // the reader got is checked there.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (std::size_t at = 0; at < content.size(); at += piece) {
        if (writeAll(write.get(), std::string_view(content).substr(at, piece)) != 0) {
          break;
        }
      }
    });
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  ~PipeFeed() {
    read_.close();
    writer_.join();
  }
  int fd() const { return read_.get(); }

 private:
  Fd read_;
  std::thread writer_;
};

TEST(FdIo, ReadUpToNeverPassesTheLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
    std::size_t limit;
    bool overLimit;
  };
  const Case kCases[] = {
      {"empty", 0, 1, 0, false},
      {"exactly the limit", 200000, 65536, 200000, false},
      {"one byte over", 200001, 65536, 200000, true},
      {"short reads, under", 1000, 7, 1000, false},
      {"short reads, over", 1001, 7, 1000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, 'x');
    for (std::size_t i = 0; i < c.size; ++i) {
      content[i] = static_cast<char>('a' + i % 26);
    }
    std::string out;
    {
      PipeFeed feed(content, c.piece);
      const ReadEnd end = readUpTo(feed.fd(), out, c.limit);
      EXPECT_EQ(end.error, 0);
      EXPECT_EQ(end.overLimit, c.overLimit);
    }
    EXPECT_LE(out.size(), c.limit);
    EXPECT_EQ(out, content.substr(0, out.size()));
    if (!c.overLimit) {
      EXPECT_EQ(out, content);
    }
  }
}

TEST(FdIo, ReadIntoFillsTheRoomAcrossShortReads) {
  const std::string content(5000, 'k');
  for (std::size_t room : {std::size_t{4000}, std::size_t{6000}}) {
    SCOPED_TRACE(room);
    std::vector<char> buffer(room);
    std::size_t got = 0;
    PipeFeed feed(content, 333);
    EXPECT_EQ(readInto(feed.fd(), buffer, got), 0);
    EXPECT_EQ(got, std::min(room, content.size()));
    EXPECT_EQ(std::string(buffer.data(), got), content.substr(0, got));
  }
}

TEST(FdIo, FailuresGiveTheSystemsReason) {
  test::TempDir dir;
  const std::string path = dir.file("f");
  test::writeFile(path, "text");
  Fd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.isOpen());
  EXPECT_EQ(writeAll(readOnly.get(), "more"), EBADF);
  EXPECT_EQ(writeAll(readOnly.get(), ""), 0) << "nothing to write is no failure";

  Fd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly.isOpen());
  std::string out;
  EXPECT_EQ(readUpTo(writeOnly.get(), out, 100).error, EBADF);
  char room[4];
  std::size_t got = 9;
  EXPECT_EQ(readInto(writeOnly.get(), room, got), EBADF);
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace kavrel
