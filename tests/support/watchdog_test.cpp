// The test watchdog on a program of its own (watchdog_probe): a program that hangs is reported
// with its stacks, its children's and the files it showed, then ended with everything it
// started; a program that ends in time leaves no watchdog behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/watchdog.h"

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ProbeRun {
  std::string output;  // standard output and error together, until the end of the pipe
  int status = -1;     // a wait status
  bool pipeEnded = false;
};

// Runs the probe with `mode`, its limit `limit` seconds, and reads its output until the end of the
// pipe, which comes only when nothing holds it any more, or `bound` has passed.
ProbeRun RunProbe(const std::string& mode, const std::string& shown, int limit,
                  std::chrono::seconds bound) {
  // Made before the fork: the child only execs.
  std::string limitVar = std::string(watchdog::kLimitVariable) + "=" + std::to_string(limit);
  std::vector<char*> env = {limitVar.data()};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::execle(WATCHDOG_PROBE, WATCHDOG_PROBE, mode.c_str(), shown.c_str(),
             static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  ::close(p[1]);
  ProbeRun r;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      r.pipeEnded = true;
      break;
    }
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(WatchdogTest, AHangIsReportedWithItsStacksAndEndedWithWhatItStarted) {
  TempDir dir("watchdog-test-");
  const std::string shown = dir / "agent.log";
  WriteFile(shown, "an early line\nthe agent's last words\n");
  // The bound leaves the report its whole budget on a loaded machine.
  const ProbeRun r = RunProbe("hang", shown, 1, 120s);
  ASSERT_TRUE(r.pipeEnded) << "the probe, its child or its watchdog still runs:\n" << r.output;
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
  EXPECT_THAT(r.output, HasSubstr("still runs 1 s after it started, the limit of its test entry"));
  EXPECT_THAT(r.output, HasSubstr("it was in the probe's wait"));
  // gdb's stacks of the program, which name where it hangs, and of its child.
  EXPECT_THAT(r.output, HasSubstr("ProbeHangsHere"));
  EXPECT_THAT(r.output, HasSubstr(": sleep 300\n"));
  EXPECT_THAT(r.output, HasSubstr("=== the tail of " + shown + "\nan early line\nthe agent's"));
  EXPECT_THAT(r.output, HasSubstr("watchdog: killed"));
  // The pipe's end came: the probe's child, which held it too, was ended with the probe.
}

// A watchdog that outlived its program would hold CTest's output open until its own limit.
TEST(WatchdogTest, AProgramThatEndsInTimeLeavesNoWatchdogHoldingItsOutput) {
  TempDir dir("watchdog-test-");
  const ProbeRun r = RunProbe("end", dir / "none", 600, 30s);
  EXPECT_TRUE(r.pipeEnded) << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace testsupport
