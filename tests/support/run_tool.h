#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kavrel::test {

/// What a finished run of the program left behind.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

/// The size of a StdoutTo::kHeldPipe pipe, in bytes.
inline constexpr int kHeldPipeBytes = 4096;

/// Where a started program's standard output goes.
enum class StdoutTo {
  /// A file, read when the program ends.
  kFile,
  /// A pipe whose reading end is already closed, as when the output is
  /// piped into a program that quit.
  kClosedPipe,
  /// A pipe of kHeldPipeBytes that nobody reads until wait(): the program
  /// stops at its first write that does not fit.
  kHeldPipe,
};

/// A run of the built program, started with `args` (after the program name)
/// in the working directory `cwd`, with the test's environment less every
/// TMPDIR and MYSQL_PWD setting, plus `env`. Standard input is /dev/null.
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env, StdoutTo stdoutTo = StdoutTo::kFile);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  /// Waits for the program to end (killing it after 120 s) and returns
  /// what it wrote.
  ToolRun wait();

  /// With StdoutTo::kHeldPipe, the bytes waiting in the pipe; else 0.
  int heldBytes() const;

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  int heldPipe_ = -1;
};

/// Starts the program and waits for it.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::string>& env = {});

}  // namespace kavrel::test
