/*
 * Checks the line format, the logger's handling of failures and concurrency, the exit flush and
 * the process-wide setup by comparing the files left on disk. A fake clock makes whole lines
 * predictable where exact text matters. Tests that end the process or take over standard error do
 * so in a child, and the parent then reads the files. The process-wide logger is shared by the
 * tests in this binary, so one that installs it must remove it again.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "pkg/log/internal.h"
#include "pkg/log/test_util.h"
#include "pkg/log/tunnel_logger.h"
#include "pkg/rt/fake_clock.h"
#include "pkg/rt/process.h"
#include "tests/support/files.h"

namespace logging {
namespace {

using namespace std::chrono_literals;
using testing::Gunzip;
using ::testing::HasSubstr;
using testing::Mode;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;

// 2024-05-28 04:48:03 UTC.
const rt::SysTime kBase = rt::SysTime(1716871683s);

TEST(FormatLine, LevelPaddingAndTruncatedFraction) {
  struct Case {
    Level level;
    rt::Duration after_base;
    std::string want;
  };
  // The offsets are added to 04:48:03.000000. 19h 11min 57s completes exactly 24 hours, so it must
  // print 00:00:00 of the next day, not 24:00:00. Level 42 is outside the enum and exercises the
  // fallback name, which fills the seven columns just as WARNING does.
  const Case cases[] = {
      {Level::Info, 123400us, "INFO   |2024/05/28 04:48:03.1234 UTC| m\n"},
      {Level::Error, 0ns, "ERROR  |2024/05/28 04:48:03 UTC| m\n"},
      {Level::Debug, 500ms, "DEBUG  |2024/05/28 04:48:03.5 UTC| m\n"},
      {Level::Warning, 1us, "WARNING|2024/05/28 04:48:03.000001 UTC| m\n"},
      // Nanoseconds are cut, not rounded: .9999999 stays in the same second.
      {Level::Info, 999'999'999ns, "INFO   |2024/05/28 04:48:03.999999 UTC| m\n"},
      {Level::Info, 123'456'789ns, "INFO   |2024/05/28 04:48:03.123456 UTC| m\n"},
      {Level::Info, 999ns, "INFO   |2024/05/28 04:48:03 UTC| m\n"},
      // Hours run 00..23.
      {Level::Info, 19h + 11min + 57s, "INFO   |2024/05/29 00:00:00 UTC| m\n"},
      {static_cast<Level>(42), 0ns, "UNKNOWN|2024/05/28 04:48:03 UTC| m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FormatLine(c.level, kBase + c.after_base, "m"), c.want);
  }
  // Before 1970 the fraction still counts forward from the start of its second.
  EXPECT_EQ(detail::FormatLine(Level::Info, rt::SysTime(-1us), "m"),
            "INFO   |1969/12/31 23:59:59.999999 UTC| m\n");
}

// Gives each test its own directory, clock and failure sink. The logger keeps a pointer to clock_
// and a callback holding this, so it must not outlive the fixture; the tests keep it in a local.
class LoggerTest : public ::testing::Test {
 protected:
  // The default limit is 5 MiB, far more than the short tests write, so rotation happens only
  // where a test passes a smaller limit.
  std::shared_ptr<Logger> Make(int64_t limit = 5'242'880, int generations = 3) {
    LoggerOptions opts;
    opts.clock = &clock_;
    opts.report_failure = [this](std::string_view s) {
      // Failures are reported on whichever thread was logging, so the text needs its own lock.
      std::lock_guard lk(mu_);
      reported_ += s;
    };
    auto l = NewLogger(path_, limit, generations, std::move(opts));
    EXPECT_TRUE(l) << l.error().text();
    // Null after a failed open, hence the ASSERT_TRUE(l) that follows in the tests.
    return l ? *l : nullptr;
  }
  std::string Reported() {
    std::lock_guard lk(mu_);
    return reported_;
  }

  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  const std::string path_ = dir_ / "zeltd.log";
  rt::FakeClock clock_{kBase + 123400us};
  std::mutex mu_;
  std::string reported_;
};

TEST_F(LoggerTest, WritesFormattedLinesAtInfoLevelAndAbove) {
  auto l = Make();
  ASSERT_TRUE(l);
  l->Infof("Agent Server Stopped.");
  l->Debugf("never %s", "written");
  // The fake time moves only here, which is why the second line reads 04:48:04 with the same
  // fraction.
  clock_.Advance(1s);
  rt::Error cause = rt::Errorf("dial: %w", rt::NewError("connection refused"));
  l->Errorf("Service Run Error:[%s] code %d %v", cause, 7, true);
  EXPECT_EQ(ReadFile(path_),
            "INFO   |2024/05/28 04:48:03.1234 UTC| Agent Server Stopped.\n"
            "ERROR  |2024/05/28 04:48:04.1234 UTC| Service Run Error:[dial: connection refused] "
            "code 7 true\n");
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(LoggerTest, ABadFormatStillLogsALine) {
  auto l = Make();
  ASSERT_TRUE(l);
  // RuntimeFormat puts off the check that would reject these constants at compile time. Here the
  // star takes 7 as the width and leaves no value for the d; in the next call z is no known verb,
  // so the value is shown with its type.
  l->Infof(rt::RuntimeFormat("width:[%*d]"), 7);
  l->Infof(rt::RuntimeFormat("verb:[%z]"), 7);
  const std::string got = ReadFile(path_);
  EXPECT_THAT(got, HasSubstr("| width:[%!d(MISSING)]\n"));
  EXPECT_THAT(got, HasSubstr("| verb:[%!z(int=7)]\n"));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
}

TEST_F(LoggerTest, TunnelAdapterWritesThroughTheLogger) {
  auto l = Make();
  ASSERT_TRUE(l);
  TunnelLogger adapter(l);
  // Called through the base interface, as the tunnel would, so the virtual path is what gets
  // tested.
  tunnel::common::Logger& tl = adapter;
  tl.Infof("Tunnel state:[%s]", "connected");
  tl.Error("heartbeat lost");
  EXPECT_EQ(ReadFile(path_),
            "INFO   |2024/05/28 04:48:03.1234 UTC| Tunnel state:[connected]\n"
            "ERROR  |2024/05/28 04:48:03.1234 UTC| heartbeat lost\n");
}

TEST_F(LoggerTest, AFailedWriteIsReportedAndTheLineDropped) {
  auto l = Make(/*limit=*/40);
  ASSERT_TRUE(l);
  l->Infof("first");  // 45 bytes: passes the limit alone, written whole into the fresh file
  // A directory under the name of the temporary gzip file makes the rotation fail at its
  // compression step. The child inside keeps it from being removed as an empty directory.
  const std::string blocker = path_ + std::string(detail::text::kCompressingSuffix);
  std::filesystem::create_directories(blocker + "/x");
  l->Infof("second");
  EXPECT_EQ(Reported(),
            "Failed to write to log, rotate files: rotate current file: gzip file: "
            "create dst: " +
                blocker + ": not a regular file\n");
  // The failed line is not queued for later; it is lost, and only the report tells of it.
  EXPECT_THAT(ReadFile(path_), ::testing::Not(HasSubstr("second")));

  std::filesystem::remove_all(blocker);
  // With the blocker gone, the next entry retries the rotation by itself: "first" moves to
  // generation 1 and "third" starts the fresh file.
  l->Infof("third");
  EXPECT_THAT(ReadFile(path_), HasSubstr("| third\n"));
  bool ok = false;
  EXPECT_THAT(Gunzip(path_ + ".1.gz", &ok), HasSubstr("| first\n"));
  EXPECT_TRUE(ok);
}

// Many threads on one logger, and a second logger beside it, with rotations all along: every line
// lands whole, exactly once, in its thread's order, across the current file and its generations.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 400;
  // Each logger gets 8 * 400 = 3200 lines of about 85 bytes, some 270 KB. That is about 17 files
  // at 16 KiB and twice as many at 8 KiB, well below 1000 generations, so none is deleted and
  // every line can be counted.
  auto l = Make(/*limit=*/16 * 1024, /*generations=*/1000);
  ASSERT_TRUE(l);
  auto other =
      NewLogger(dir_ / "tunnel.log", 8 * 1024, 1000, {.clock = &clock_, .report_failure = {}});
  ASSERT_TRUE(other);
  {
    // Leaving this block joins the threads, so the files are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The padding length depends on the thread, 21 characters for thread 3, so a line mixed
        // from two threads shows up as a wrong tail.
        const std::string pad(t * 7, 'p');
        for (int i = 0; i < kLines; ++i) {
          l->Infof("thread:[%d] line:[%d] %s", t, i, pad);
          (*other)->Errorf("thread:[%d] line:[%d] %s", t, i, pad);
        }
      });
    }
  }
  for (const std::string name : {"zeltd.log", "tunnel.log"}) {
    SCOPED_TRACE(name);
    const std::string f = dir_ / name;
    std::vector<std::string> parts;
    // The highest number is the oldest generation; counting down and adding the current file last
    // restores the order of writing.
    for (int g = 1000; g >= 1; --g) {
      if (!Exists(f + "." + std::to_string(g) + ".gz")) continue;
      bool ok = false;
      parts.push_back(Gunzip(f + "." + std::to_string(g) + ".gz", &ok));
      ASSERT_TRUE(ok);
    }
    parts.push_back(ReadFile(f));
    ASSERT_GT(parts.size(), 3u) << "expected several rotations";

    const std::string head = (name == "zeltd.log" ? "INFO   " : "ERROR  ") +
                             std::string("|2024/05/28 04:48:03.1234 UTC| ");
    std::map<int, int> next;
    for (const auto& part : parts) {
      // A rotation may fall only between lines, so each part must end with a complete one.
      ASSERT_TRUE(part.empty() || part.back() == '\n');
      std::istringstream in(part);
      std::string line;
      while (std::getline(in, line)) {
        int t = -1, i = -1, used = 0;
        ASSERT_TRUE(line.starts_with(head)) << line;
        // %n stores the characters consumed and is not counted in the result, so 2 means both
        // numbers were read. For "thread:[3] line:[12] " used is 21, and the padding starts there.
        ASSERT_EQ(sscanf(line.c_str() + head.size(), "thread:[%d] line:[%d] %n", &t, &i, &used), 2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(line.substr(head.size() + used), std::string(t * 7, 'p')) << line;
        // A missing entry starts at 0. A gap, a repeat or a swap within one thread breaks the
        // equality; order between threads is left open.
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
        next[t] = i + 1;
      }
    }
    // Catches lines lost at the end, which the check above cannot notice.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  }
  EXPECT_EQ(Reported(), "");
}

// The exit flush stops rotations, so lines logged while the process ends are appended instead.
// It touches every live logger, so it runs in a child process.
TEST(ExitFlush, LaterLinesAppendWithoutRotating) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  // The child leaves through _exit, which skips exit hooks, so the explicit FlushAll is the only
  // flush. A line here takes 39 to 47 bytes, so a second one would pass 60 and normally rotate.
  EXPECT_EXIT(
      {
        auto l = NewLogger(f, 60, 3);  // room for one line
        if (!l) _exit(2);
        (*l)->Infof("first");
        FlushAll();
        (*l)->Infof("second");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string got = ReadFile(f);
  EXPECT_THAT(got, HasSubstr("| first\n"));
  EXPECT_THAT(got, HasSubstr("| second\n"));
  // Both lines in one file and no generation: the limit was ignored after the flush.
  EXPECT_FALSE(Exists(f + ".1.gz"));
}

// rt::Exit while another thread logs and rotates: the files it leaves are whole.
TEST(ExitFlush, ExitDuringRotationsLeavesWholeFiles) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  EXPECT_EXIT(
      {
        auto l = NewLogger(f, 300, 3);
        if (!l) _exit(2);
        std::atomic<int> written{0};
        std::thread writer([&] {
          // Runs until the process ends and is never joined, so the exit may meet it at any point
          // of a write or rotation.
          for (int i = 0;; ++i) {
            (*l)->Infof("line:[%d]", i);
            // Stored after the entry is done. Waiting for 200 lines, at roughly six per 300-byte
            // file, makes sure all three generations exist before the exit.
            written.store(i + 1);
          }
        });
        while (written.load() < 200) std::this_thread::yield();
        rt::Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A leftover temporary file would mean that compression was cut short.
  EXPECT_FALSE(Exists(f + std::string(detail::text::kCompressingSuffix)));
  for (int g = 1; g <= 3; ++g) {
    bool ok = false;
    Gunzip(f + "." + std::to_string(g) + ".gz", &ok);
    EXPECT_TRUE(ok) << g;
  }
  const std::string current = ReadFile(f);
  // Empty is allowed, since the exit can come after a rotation and before the next line.
  EXPECT_TRUE(current.empty() || current.back() == '\n');
}

TEST(ProcessLogger, FreeFunctionsWriteThroughTheInstalledLogger) {
  TempDir dir;
  rt::FakeClock clock(kBase);
  // The clock is declared earlier than the logger that points to it, so it is destroyed later.
  auto l = NewLogger(dir / "zeltd.log", 1 << 20, 3, {.clock = &clock, .report_failure = {}});
  ASSERT_TRUE(l);
  SetProcessLogger(*l);
  logging::Infof("User Agent:[%s] Serial:[%s]", "ua", "S1");
  logging::Debugf("dropped");
  logging::Errorf("New Service Error:[%s]",
                  rt::Errorf("new agent manager: %w", rt::NewError("boom")));
  // Removes the global logger, because other tests expect ProcessLogger() to be null.
  SetProcessLogger(nullptr);
  EXPECT_EQ(ProcessLogger(), nullptr);
  EXPECT_EQ(ReadFile(dir / "zeltd.log"),
            "INFO   |2024/05/28 04:48:03 UTC| User Agent:[ua] Serial:[S1]\n"
            "ERROR  |2024/05/28 04:48:03 UTC| New Service Error:[new agent manager: boom]\n");
}

TEST(Setup, FailuresNameTheStep) {
  TempDir dir;
  // The missing parent directory makes the first step fail, so no logger is created and none is
  // installed.
  rt::Error err = logging::Setup(dir / "zeltd.log", 100, 3, dir / "missing/stderr.log", 100, 3,
                                 LoggerOptions{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "setup stderr: open file: open " + (dir / "missing/stderr.log") +
                            ": no such file or directory");
  EXPECT_EQ(ProcessLogger(), nullptr);
}

// Setup takes over the real standard error, so it runs in a child process.
TEST(Setup, TakesOverStandardErrorAndInstallsTheProcessLogger) {
  TempDir dir;
  const std::string log = dir / "zeltd.log", err_file = dir / "stderr.log";
  // Exactly 100 bytes against a limit of 100: at start, reaching the limit is enough to rotate.
  testsupport::WriteFile(err_file, std::string(100, 'o'));  // full: rotated at start
  // Exit code 2 means Setup failed and 3 that no process logger was installed, so a failing run
  // tells which.
  EXPECT_EXIT(
      {
        rt::Error err = logging::Setup(log, 1 << 20, 3, err_file, 100, 3);
        if (err) _exit(2);
        logging::Infof("Starting %s.", "zeltd");
        fprintf(stderr, "\n\nStarting zeltd.\n");
        // Bad news after setup goes to the standard-error file, not the terminal.
        _exit(ProcessLogger() != nullptr ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // Setup uses the system clock here, so only the start and end of the line can be compared.
  EXPECT_THAT(ReadFile(log), ::testing::StartsWith("INFO   |"));
  EXPECT_THAT(ReadFile(log), ::testing::EndsWith(" UTC| Starting zeltd.\n"));
  // stderr is unbuffered, so the text reaches the file although _exit flushes nothing.
  EXPECT_EQ(ReadFile(err_file), "\n\nStarting zeltd.\n");
  bool ok = false;
  EXPECT_EQ(Gunzip(err_file + ".1.gz", &ok), std::string(100, 'o'));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace logging
