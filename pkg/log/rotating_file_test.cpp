#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/log/internal.h"
#include "pkg/log/test_util.h"
#include "tests/support/files.h"

namespace logging {
namespace {

using testing::Gunzip;
using ::testing::HasSubstr;
using testing::Mode;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int64_t k5MiB = 5'242'880;

std::string Gz(const std::string& path) {
  bool ok = false;
  std::string out = Gunzip(path, &ok);
  EXPECT_TRUE(ok) << path << " is not a valid gzip file";
  return out;
}

TEST(RotatingFileWriter, RotatesOnlyWhenALineWouldPassTheLimit) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  const std::string before(k5MiB - 10, 'a');
  WriteFile(f, before);

  auto w = NewRotatingFileWriter(f, k5MiB, 3);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ((*w)->size(), k5MiB - 10);

  // Landing exactly on the limit is allowed.
  ASSERT_TRUE((*w)->Write("0123456789"));
  EXPECT_EQ(std::filesystem::file_size(f), uint64_t(k5MiB));
  EXPECT_FALSE(Exists(f + ".1.gz"));

  // One more byte would pass it: the full file becomes generation 1.
  auto n = (*w)->Write("z");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(ReadFile(f), "z");
  EXPECT_EQ((*w)->size(), 1);
  EXPECT_EQ(Gz(f + ".1.gz"), before + "0123456789");
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_EQ(Mode(f + ".1.gz"), 0600u);
  EXPECT_FALSE(Exists(f + std::string(detail::text::kCompressingSuffix)));
}

TEST(RotatingFileWriter, KeepsThreeGenerationsThatGzipReadsBack) {
  TempDir dir;
  const std::string f = dir / "tunnel.log";
  auto w = NewRotatingFileWriter(f, 20, 3);
  ASSERT_TRUE(w);
  // Each pair of 10-byte lines fills the file; the third line of a pair starts a new one.
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE((*w)->Write(fmt::format("line {:03d}\n", i)));
  }
  // Files hold lines {10,11}, {8,9}, {6,7}, {4,5}; the older ones are gone.
  EXPECT_EQ(ReadFile(f), "line 010\nline 011\n");
  EXPECT_EQ(Gz(f + ".1.gz"), "line 008\nline 009\n");
  EXPECT_EQ(Gz(f + ".2.gz"), "line 006\nline 007\n");
  EXPECT_EQ(Gz(f + ".3.gz"), "line 004\nline 005\n");
  EXPECT_FALSE(Exists(f + ".4.gz"));
}

TEST(RotatingFileWriter, ShiftsNumberedGenerationsAndLeavesForeignNamesAlone) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  WriteFile(f, "current");
  WriteFile(f + ".1.gz", "gen1");
  WriteFile(f + ".2.gz", "gen2");
  WriteFile(f + ".3.gz", "gen3");
  WriteFile(f + ".7.gz", "gen7");
  const std::vector<std::string> foreign = {f + ".old.gz",  f + "..gz", f + ".-1.gz",
                                            f + ".1.log",   f + ".gz",  dir / "other.log.5.gz",
                                            f + ".9.gz.bak"};
  for (const auto& name : foreign) WriteFile(name, "foreign");

  auto w = NewRotatingFileWriter(f, 7, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("next"));

  EXPECT_EQ(ReadFile(f), "next");
  EXPECT_EQ(Gz(f + ".1.gz"), "current");
  EXPECT_EQ(ReadFile(f + ".2.gz"), "gen1");
  EXPECT_EQ(ReadFile(f + ".3.gz"), "gen2");
  EXPECT_FALSE(Exists(f + ".7.gz"));
  for (const auto& name : foreign) EXPECT_EQ(ReadFile(name), "foreign") << name;
}

TEST(RotatingFileWriter, WritesAnOversizedLineWholeAndRotatesItNext) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  auto w = NewRotatingFileWriter(f, 10, 3);
  ASSERT_TRUE(w);
  const std::string big(25, 'x');
  ASSERT_TRUE((*w)->Write(big));
  EXPECT_EQ(ReadFile(f), big);
  ASSERT_TRUE((*w)->Write("y"));
  EXPECT_EQ(ReadFile(f), "y");
  EXPECT_EQ(Gz(f + ".1.gz"), big);
}

// A failed rotation drops the write, keeps the current file in use and changes no generation,
// however often it is retried; once the cause is gone the next write rotates normally.
TEST(RotatingFileWriter, FailedRotationLosesNothingAndIsRetried) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  WriteFile(f, "0123456789");
  WriteFile(f + ".1.gz", "gen1");
  WriteFile(f + ".2.gz", "gen2");
  WriteFile(f + ".3.gz", "gen3");
  const std::string blocker = f + std::string(detail::text::kCompressingSuffix);
  std::filesystem::create_directories(blocker + "/x");

  auto w = NewRotatingFileWriter(f, 10, 3);
  ASSERT_TRUE(w);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto n = (*w)->Write("dropped");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "rotate files: rotate current file: gzip file: create dst: " +
                                    blocker + ": not a regular file");
  }
  EXPECT_EQ(ReadFile(f), "0123456789");
  EXPECT_EQ(ReadFile(f + ".1.gz"), "gen1");
  EXPECT_EQ(ReadFile(f + ".2.gz"), "gen2");
  EXPECT_EQ(ReadFile(f + ".3.gz"), "gen3");

  std::filesystem::remove_all(blocker);
  ASSERT_TRUE((*w)->Write("kept"));
  EXPECT_EQ(ReadFile(f), "kept");
  EXPECT_EQ(Gz(f + ".1.gz"), "0123456789");
  EXPECT_EQ(ReadFile(f + ".2.gz"), "gen1");
  EXPECT_EQ(ReadFile(f + ".3.gz"), "gen2");
}

// Someone deleted the live log: the lines since went nowhere, but the next rotation must start a
// new file instead of failing forever and pushing the old generations out one by one.
TEST(RotatingFileWriter, StartsAfreshWhenTheCurrentFileWasDeleted) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  WriteFile(f + ".1.gz", "gen1");
  auto w = NewRotatingFileWriter(f, 10, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abcdef"));
  std::filesystem::remove(f);
  ASSERT_TRUE((*w)->Write("ghijkl"));
  EXPECT_EQ(ReadFile(f), "ghijkl");
  EXPECT_EQ(ReadFile(f + ".1.gz"), "gen1");
  EXPECT_FALSE(Exists(f + ".2.gz"));

  ASSERT_TRUE((*w)->Write("mnopqr"));  // the new file rotates as usual
  EXPECT_EQ(ReadFile(f), "mnopqr");
  EXPECT_EQ(Gz(f + ".1.gz"), "ghijkl");
  EXPECT_EQ(ReadFile(f + ".2.gz"), "gen1");
}

TEST(RotatingFileWriter, OpenAndCloseErrors) {
  TempDir dir;
  auto missing = NewRotatingFileWriter(dir / "no/such.log", 10, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open file: open " + (dir / "no/such.log") + ": no such file or directory");

  auto w = NewRotatingFileWriter(dir / "a.log", 10, 3);
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Close());
  rt::Error again = (*w)->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "invalid argument");
  EXPECT_FALSE((*w)->Write("x"));
}

// An empty log still rotates into a valid gzip member, one without a file name or a time.
TEST(RotatingFileWriter, EmptyGenerationIsAnEmptyStreamWithoutNameOrTime) {
  TempDir dir;
  const std::string f = dir / "zeltd.log";
  auto w = NewRotatingFileWriter(f, 0, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x"));
  EXPECT_EQ(Gz(f + ".1.gz"), "");
  EXPECT_EQ(Mode(f + ".1.gz"), 0600u);
  const std::string raw = ReadFile(f + ".1.gz");
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(raw.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(raw[3], 0) << "no flags: no file name";
  EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0')) << "zero modification time";
}

class StderrSetup : public ::testing::Test {
 protected:
  void SetUp() override { target_ = open("/dev/null", O_WRONLY | O_CLOEXEC); }
  void TearDown() override { close(target_); }
  int target_ = -1;
};

TEST_F(StderrSetup, RotatesAtStartOnlyFromTheLimitOn) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  for (const Case c : {Case{k5MiB, true}, Case{k5MiB - 1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string f = dir / "stderr.log";
    const std::string before(c.size, 'e');
    WriteFile(f, before);
    ASSERT_FALSE(detail::SetupStderr(f, k5MiB, 3, target_));
    ASSERT_EQ(write(target_, "crash\n", 6), 6);
    if (c.rotated) {
      EXPECT_EQ(ReadFile(f), "crash\n");
      EXPECT_EQ(Gz(f + ".1.gz"), before);
      EXPECT_EQ(Mode(f), 0600u);
    } else {
      EXPECT_EQ(ReadFile(f), before + "crash\n");
      EXPECT_FALSE(Exists(f + ".1.gz"));
    }
  }
}

TEST_F(StderrSetup, CreatesAMissingFilePrivate) {
  TempDir dir;
  ASSERT_FALSE(detail::SetupStderr(dir / "stderr.log", k5MiB, 3, target_));
  EXPECT_EQ(Mode(dir / "stderr.log"), 0600u);
}

// A log that exists already (left by an earlier install, or made by another tool) is made
// owner-only when the agent opens it, and a log path that is a symbolic link is not followed:
// the main log, its reopening after a rotation, and the standard-error file alike.
TEST_F(StderrSetup, ExistingLogsAreTightenedAndLinksRefused) {
  TempDir dir;
  const std::string main_log = dir / "zeltd.log", stderr_log = dir / "stderr.log";
  WriteFile(main_log, "old\n");
  WriteFile(stderr_log, "old\n");
  ASSERT_EQ(chmod(main_log.c_str(), 0644), 0);
  ASSERT_EQ(chmod(stderr_log.c_str(), 0666), 0);

  auto w = NewRotatingFileWriter(main_log, 8, 3);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(Mode(main_log), 0600u);
  ASSERT_FALSE(detail::SetupStderr(stderr_log, k5MiB, 3, target_));
  EXPECT_EQ(Mode(stderr_log), 0600u);

  // After a rotation the reopened log is owner-only too.
  ASSERT_TRUE((*w)->Write("0123456789"));  // past the limit: rotates first
  EXPECT_EQ(ReadFile(main_log), "0123456789");
  EXPECT_EQ(Mode(main_log), 0600u);
  EXPECT_EQ(Mode(main_log + ".1.gz"), 0600u);

  WriteFile(dir / "victim", "");
  std::filesystem::create_symlink(dir / "victim", dir / "linked.log");
  auto linked = NewRotatingFileWriter(dir / "linked.log", k5MiB, 3);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "open file: open " + dir / "linked.log" + ": too many levels of symbolic links");
  EXPECT_EQ(detail::SetupStderr(dir / "linked.log", k5MiB, 3, target_).text(),
            "open file: open " + dir / "linked.log" + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir / "victim"), "");
}

// A process started with standard error closed gets the file opened on descriptor 2 itself: it
// must stay open there (and survive exec), not be closed and handed to the next file or socket.
TEST(StderrTakeover, StartedWithStandardErrorClosed) {
  TempDir dir;
  const std::string f = dir / "stderr.log";
  EXPECT_EXIT(
      {
        close(STDERR_FILENO);
        if (detail::SetupStderr(f, k5MiB, 3, STDERR_FILENO)) _exit(2);
        if (write(STDERR_FILENO, "crash\n", 6) != 6) _exit(3);
        if (fcntl(STDERR_FILENO, F_GETFD) != 0) _exit(4);  // no close-on-exec
        int next = open("/dev/null", O_RDONLY);
        _exit(next == STDERR_FILENO ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(f), "crash\n");
}

TEST_F(StderrSetup, MissingDirectoryIsReported) {
  TempDir dir;
  rt::Error err = detail::SetupStderr(dir / "no/stderr.log", k5MiB, 3, target_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "open file: open " + (dir / "no/stderr.log") + ": no such file or directory");
}

}  // namespace
}  // namespace logging
