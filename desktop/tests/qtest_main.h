// The entry point of the tray application's Qt Test programs: QTEST_MAIN's, except that with
// ZELT_QTEST_OUTPUT naming a folder ("DIR/") the program also writes Qt Test's XML report there,
// under a name of its own (the program's and its process id), beside the usual text on standard
// output. .ci/run reads skipped tests from these reports: CTest keeps only the head of a passing
// test's output, where a late skip line is cut. Options of a developer's own (-o) win. With a limit
// from its CTest entry, the program runs under the test watchdog (tests/support/watchdog.h).
#pragma once

#include <QTest>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/report_path.h"
#include "tests/support/watchdog.h"

namespace kaltoui::testing {

// The program's arguments, with the report's added when asked for; they live as long as this.
class ReportArgs {
 public:
  ReportArgs(int argc, char** argv) {
    bool ownOutput = false;
    for (int i = 0; i < argc; ++i) {
      args_.emplace_back(argv[i]);
      if (std::strcmp(argv[i], "-o") == 0) ownOutput = true;
    }
    const char* dir = std::getenv("ZELT_QTEST_OUTPUT");
    if (dir != nullptr && *dir != '\0' && !ownOutput) {
      const std::string report = testsupport::ClaimReportPath(dir, args_.front(), ".xml");
      args_.insert(args_.end(), {"-o", report + ",xml", "-o", "-,txt"});
    }
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

}  // namespace kaltoui::testing

#define ZELT_QTEST_MAIN(TestObject)                      \
  int main(int argc, char* argv[]) {                     \
    testsupport::watchdog::Start(argv[0]);               \
    kaltoui::testing::ReportArgs reportArgs(argc, argv); \
    argc = reportArgs.argc();                            \
    argv = reportArgs.argv();                            \
    QTEST_MAIN_IMPL(TestObject)                          \
  }
