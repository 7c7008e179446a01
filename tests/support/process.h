// Child processes for tests: a program run with an environment of the test's choosing and its
// output kept in files, and a shell command whose output is read whole. One thread uses a Process
// at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A running program. Its environment is the test's own plus `env` (whose entries win), without
// NOTIFY_SOCKET: a child must not report to the service manager that may run the tests. Standard
// output and error go to `<outDir>/<label>.stdout` and `.stderr`; standard input is /dev/null or,
// when asked, a pipe from the test. The child is killed when the test process dies, and when the
// object goes while it still runs.
//
// A program that a sanitizer stopped (its exit status is one of pkg/rt/sanitizers.h) fails the
// running test with the sanitizer's report, whatever status the test expected, as soon as the
// test learns how it ended: in WaitExit, or as the object goes after the program ended by itself.
class Process {
 public:
  // `argv0` is the program's name as it sees it.
  Process(const std::string& bin, const std::string& argv0, std::vector<std::string> args,
          const std::map<std::string, std::string>& env, const std::string& outDir,
          const std::string& label, bool stdinPipe = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The program writes its standard error to `path` once it runs (zeltd's takeover): a sanitizer's
  // report is read there too, and a hang's report shows it (watchdog.h) as it shows the output.
  void AlsoReportsTo(std::string path);
  // Nothing once the program has been waited for: its process id may be another's by then.
  void Signal(int sig) const;
  // Writes `s` to the pipe on its standard input; a short write fails the running test.
  void WriteStdin(const std::string& s) const;
  // The exit code (128 + the signal's number when a signal ended it), or nullopt while it still
  // runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  // Records how the program ended (a wait status) and fails the test on a sanitizer's status.
  void Ended(int waitStatus);

  std::string label_, out_, err_, report_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

struct ShellResult {
  int status;          // as pclose gives it; -1 when the shell could not be started
  std::string output;  // standard output and error together
};

// Runs `cmd` with /bin/sh and waits for it to end.
ShellResult Shell(const std::string& cmd);

}  // namespace testsupport
