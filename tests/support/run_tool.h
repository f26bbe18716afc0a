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

/// A run of the built program, started with `args` (after the program name)
/// in the working directory `cwd`, with the test's environment less every
/// TMPDIR and MYSQL_PWD setting, plus `env`. Standard input is /dev/null.
class ToolProcess {
 public:
  /// With `closedStdout`, standard output is a pipe whose reading end is
  /// already closed, as when the output is piped into a program that quit.
  ToolProcess(const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env, bool closedStdout = false);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  /// Waits for the program to end (killing it after 120 s) and returns
  /// what it wrote.
  ToolRun wait();

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

/// Starts the program and waits for it.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::string>& env = {});

}  // namespace kavrel::test
