// A program under the test watchdog, for its test: `watchdog_probe hang FILE` shows FILE, starts a
// child that sleeps, and then never ends (in ProbeHangsHere); `watchdog_probe end FILE` ends at
// once. The limit comes from the environment, as in a test.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/watchdog.h"

namespace {

[[gnu::noinline]] void ProbeHangsHere() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::watchdog::Start(argv[0]);
  if (argc != 3) return 2;
  testsupport::watchdog::ShowFile(argv[2]);
  testsupport::watchdog::Step("the probe's wait");
  if (std::strcmp(argv[1], "hang") != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    // Its output is the probe's: a child that outlives the probe holds the reader's pipe.
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::printf("child %d\n", child);
  std::fflush(stdout);
  ProbeHangsHere();
}
