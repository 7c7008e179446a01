// The one way out of the process: the flushes run last registered first, then the process ends
// with its code, and a sanitizer's finding is never hidden behind that code.
#include "pkg/rt/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pkg/rt/sanitizers.h"

namespace rt {
namespace {

// Runs `child` in a child process (which must end through Exit) and returns what it wrote to
// the pipe and its exit status.
std::pair<std::string, int> InChild(const std::function<void(int out)>& child) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    child(p[1]);
    _exit(99);  // child() did not end through Exit
  }
  close(p[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return {out, WEXITSTATUS(status)};
}

TEST(Exit, RunsTheFlushesLastFirstThenEndsWithTheCode) {
  auto [out, status] = InChild([](int fd) {
    OnExit([fd] { (void)!write(fd, "a", 1); });
    OnExit([fd] { (void)!write(fd, "b", 1); });
    Exit(7);
  });
  EXPECT_EQ(out, "ba");
  EXPECT_EQ(status, 7);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own _exit keeps a status that is not 0: a race in a run that fails anyway
// would pass for the failure a test expects.
TEST(Exit, AThreadSanitizerReportEndsWithItsStatus) {
  auto [out, status] = InChild([](int) {
    int shared = 0;
    std::thread a([&] { ++shared; });
    std::thread b([&] { ++shared; });
    a.join();
    b.join();
    Exit(1);
  });
  EXPECT_EQ(status, kThreadSanitizerExit);
}
#endif

}  // namespace
}  // namespace rt
