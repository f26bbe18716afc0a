#include "support/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/fd_io.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kavrel::test {
namespace {

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (key == "TMPDIR" || key == "MYSQL_PWD" || extra.count(key) > 0) {
      continue;
    }
    out.push_back(entry);
  }
  for (const auto& [key, value] : extra) {
    out.push_back(key + "=" + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

int counter = 0;

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::string& cwd,
                         const std::map<std::string, std::string>& env, StdoutTo stdoutTo) {
  std::string base = cwd + "/.tool-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outPath_ = base + ".out";
  errPath_ = base + ".err";

  std::vector<std::string> argv = {KAVREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(env);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (stdoutTo != StdoutTo::kFile && pipe2(pipeFds, O_CLOEXEC) == 0) {
    if (stdoutTo == StdoutTo::kClosedPipe) {
      close(pipeFds[0]);
    } else {
      heldPipe_ = pipeFds[0];
      fcntl(pipeFds[1], F_SETPIPE_SZ, kHeldPipeBytes);
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with default signal handling, whatever this process
  // (or the one that started the tests) ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&pid_, argvPtrs[0], &actions, &attr, argvPtrs.data(), envPtrs.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[1] >= 0) {
    close(pipeFds[1]);
  }
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (heldPipe_ >= 0) {
    close(heldPipe_);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

ToolRun ToolProcess::wait() {
  ToolRun run;
  if (pid_ <= 0) {
    run.err = "could not start " KAVREL_BINARY;
    return run;
  }
  std::string held;
  if (heldPipe_ >= 0) {
    static_cast<void>(readUpTo(heldPipe_, held, held.max_size()));
    close(heldPipe_);
    heldPipe_ = -1;
  }
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = held.empty() ? readFile(outPath_) : held;
  run.err = readFile(errPath_);
  return run;
}

int ToolProcess::heldBytes() const {
  int bytes = 0;
  if (heldPipe_ < 0 || ioctl(heldPipe_, FIONREAD, &bytes) != 0) {
    return 0;
  }
  return bytes;
}

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::string>& env) {
  ToolProcess process(args, cwd, env);
  return process.wait();
}

}  // namespace kavrel::test
