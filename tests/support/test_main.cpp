// The entry point of every GoogleTest program (zelt_test): GoogleTest's own, with what .ci/run
// needs to trust a pass that reads green.
//
// - Reports: when GTEST_OUTPUT names a folder ("xml:DIR/") each process writes its report there
//   under a name of its own, the program's and its process id. GoogleTest picks the file name as
//   the program starts, so two runs of one program that start together (a test and a wrapper that
//   runs some of its cases) would write the same file, and .ci/run, which reads the reports for
//   skipped tests, would miss one of them.
// - Premature exit: code under test may end the process in the middle of the run (rt::Exit(0)
//   from the service code), and CTest takes the status 0 for a pass of every case that never ran.
//   With ZELT_TEST_PREMATURE_EXIT_DIR set, the process that the test's entry started keeps
//   GoogleTest's premature-exit file there while it runs; .ci/check-skips fails on one left
//   behind. The variable and the file's name are taken away from this process's environment
//   before any case runs, so a test program that a case starts (which inherits the rest of the
//   environment) neither claims a file nor deletes this one.
// - A skip outside any case: GTEST_SKIP() in a global environment's SetUp runs no case at all, and
//   in a SetUpTestSuite it cuts the suite's set-up short while its cases still run; GoogleTest
//   passes the program either way, with every case reported as run. Such a program fails here.
// - Threads: the ThreadSanitizer pass runs only the entries labelled "concurrency". A program that
//   starts a thread while its entry is not labelled so fails, naming the first case that started
//   one. The labels come from ZELT_TEST_LABELS (zelt_test_labels in cmake/zelt.cmake; the test
//   presets set it empty for every other entry). Without the variable (a program started by hand)
//   nothing is checked.
// - Hangs: with a limit from its entry the program runs under the test watchdog (watchdog.h),
//   which prints where it stood (the case, every thread's stack) when it comes to that limit,
//   and ends it. The case in progress is told to the watchdog as each one starts.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "tests/support/report_path.h"
#include "tests/support/watchdog.h"

namespace {

constexpr char kPrematureExitDir[] = "ZELT_TEST_PREMATURE_EXIT_DIR";
constexpr char kPrematureExitFile[] = "TEST_PREMATURE_EXIT_FILE";
constexpr char kLabels[] = "ZELT_TEST_LABELS";

struct ThreadCount {
  std::atomic<long> started{0};
  std::mutex mu;
  std::string first;  // the case (or the phase) that started the first thread
};
ThreadCount& Threads() {
  static ThreadCount t;
  return t;
}

// Where the program is when it starts a thread.
std::string Phase() {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr) return std::string(test->test_suite_name()) + "." + test->name();
  const auto* suite = testing::UnitTest::GetInstance()->current_test_suite();
  if (suite != nullptr) return std::string(suite->name()) + "'s suite set-up or tear-down";
  return "a global set-up, tear-down or static initialiser";
}

// GoogleTest reads TEST_PREMATURE_EXIT_FILE as the run starts, before this listener hears of it.
class ForgetPrematureExitFile : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override { ::unsetenv(kPrematureExitFile); }
};

class TellWatchdog : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    testsupport::watchdog::Step(std::string("the case ") + test.test_suite_name() + "." +
                                test.name());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    testsupport::watchdog::Step("the program's end, after its last case");
  }
};

bool Labelled(const char* labels, const std::string& label) {
  std::istringstream in(labels);
  for (std::string l; std::getline(in, l, ',');) {
    if (l == label) return true;
  }
  return false;
}

// A skip in a global environment or a suite's set-up: the reason, else "".
std::string SkipOutsideCases(const testing::UnitTest& unit) {
  if (unit.ad_hoc_test_result().Skipped()) {
    return "a global test environment's SetUp skipped, so no case ran";
  }
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (suite.ad_hoc_test_result().Skipped()) {
      return std::string(suite.name()) +
             "'s SetUpTestSuite skipped, so its cases ran without the rest of their set-up";
    }
  }
  return "";
}

}  // namespace

// Every thread the program starts passes through here: std::thread, libraries' own threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  ThreadCount& t = Threads();
  if (t.started.fetch_add(1) == 0) {
    std::lock_guard lk(t.mu);
    t.first = Phase();
  }
  return next(thread, attr, start, arg);
}

int main(int argc, char** argv) {
  // First, while the program has its one thread: the watchdog is forked.
  testsupport::watchdog::Start(argv[0]);
  // GTEST_OUTPUT as read when the program started; --gtest_output, parsed below, still wins.
  const std::string out = GTEST_FLAG_GET(output);
  if (out.rfind("xml:", 0) == 0 && out.size() > 4 && out.back() == '/') {
    GTEST_FLAG_SET(output, "xml:" + testsupport::ClaimReportPath(out.substr(4), argv[0], ".xml"));
  }
  if (const char* dir = std::getenv(kPrematureExitDir); dir != nullptr && *dir != '\0') {
    const std::string path = testsupport::ClaimReportPath(dir, argv[0], "");
    ::unsetenv(kPrematureExitDir);
    ::setenv(kPrematureExitFile, path.c_str(), 1);
  }
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  unit.listeners().Append(new ForgetPrematureExitFile);
  unit.listeners().Append(new TellWatchdog);
  testsupport::watchdog::Step("the program's start, before its first case");

  int status = RUN_ALL_TESTS();

  if (const std::string skip = SkipOutsideCases(unit); !skip.empty()) {
    std::fprintf(stderr, "%s: FAILED: %s\n", argv[0], skip.c_str());
    status = 1;
  }
  const char* labels = std::getenv(kLabels);
  if (labels != nullptr && Threads().started.load() > 0 && !Labelled(labels, "concurrency")) {
    std::lock_guard lk(Threads().mu);
    std::fprintf(stderr,
                 "%s: FAILED: this program starts threads (the first in %s), but its CTest entry "
                 "is not labelled \"concurrency\", so the ThreadSanitizer pass leaves it out: give "
                 "it LABELS concurrency\n",
                 argv[0], Threads().first.c_str());
    status = 1;
  }
  return status;
}
