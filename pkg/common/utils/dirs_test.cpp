/*
 * Runs the directory, copy and gzip helpers on real files in a temporary directory and compares
 * the resulting modes, error texts and link targets. Where a mode at creation is judged, the call
 * goes through NoUmask, so the environment cannot hide bits that were requested too widely. Link
 * cases also look at the place the link points to, to show that nothing was made there. The
 * SecurePrivateDir test has to run as root, since it gives a directory to another user.
 */
#include "pkg/common/utils/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/common/utils/archive.h"
#include "pkg/common/utils/copy.h"
#include "tests/support/files.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// directory's 040700 reads as 0700. lstat reports on a link itself, not on its target.
unsigned Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `f` with no umask, so that the modes seen are the ones the code asked for.
template <typename F>
auto NoUmask(F f) {
  // The umask belongs to the whole process, so files made by another thread during `f` would be
  // affected too. The result is held back until the old mask is in place again.
  const mode_t old = ::umask(0);
  auto r = f();
  ::umask(old);
  return r;
}

TEST(MkdirAll, CreatesPrivatelyAndNeverThroughALinkOfItsOwn) {
  TempDir tmp;
  // Three levels are missing and the path ends in a slash, so this covers the recursion into
  // parents and the trimming at once.
  rt::Error err = NoUmask([&] { return MkdirAll(tmp / "a/b/c/", 0700); });
  ASSERT_FALSE(err) << err.text();
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(tmp / d), 0700u) << d;
  EXPECT_FALSE(MkdirAll(tmp / "a/b/c", 0700)) << "already there";

  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  WriteFile(tmp / "file", "");
  // The target does not exist. Following this link would create "nowhere", which is looked for
  // after the cases have run.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Case {
    std::string path;
    std::string want;  // "" for success
  } cases[] = {
      {tmp / "link", "mkdir " + tmp / "link" + ": is a symbolic link"},
      {tmp / "link/", "mkdir " + tmp / "link" + ": is a symbolic link"},
      {tmp / "dangling", "mkdir " + tmp / "dangling" + ": is a symbolic link"},
      {tmp / "link/sub", ""},  // a parent is resolved as the system resolves it
      {tmp / "file", "mkdir " + tmp / "file" + ": not a directory"},
      {tmp / "file/sub", "mkdir " + tmp / "file" + ": not a directory"},
  };
  // The text names the directory that failed, not the path asked for: "file/sub" is reported as
  // "file". The "link/sub" case creates real/sub, on which the last check of this test relies.
  for (const auto& c : cases) EXPECT_EQ(MkdirAll(c.path, 0700).text(), c.want) << c.path;
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(fs::is_directory(tmp / "real/sub"));
}

TEST(SecurePrivateDir, TightensOpenDirectoriesAndRefusesForeignOrLinkedOnes) {
  ASSERT_EQ(geteuid(), 0u) << "a directory of another owner is made as root";
  TempDir tmp;
  const std::string d = tmp / "d";
  fs::create_directory(d);
  struct Case {
    unsigned mode;
    unsigned want;
  } modes[] = {{0777, 0700}, {0720, 0700}, {0702, 0700}, {01777, 0700}, {0750, 0750}, {0700, 0700}};
  // A write bit for group or others triggers the change, and the owner's bits are what is left:
  // 0720 & 0700 is 0700, and 01777 loses its sticky bit too. 0750 lets the group read but not
  // write, so it stays as it is.
  for (const auto& c : modes) {
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    EXPECT_FALSE(SecurePrivateDir(d, 0));
    EXPECT_EQ(Mode(d), c.want) << std::oct << c.mode;
  }

  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  // The owner is checked before the mode, which is why the 0777 set above survives the refusal.
  EXPECT_EQ(SecurePrivateDir(d, 0).text(), d + ": owned by uid 65534, must be owned by uid 0");
  EXPECT_EQ(Mode(d), 0777u) << "a foreign directory is refused, not changed";
  // The same directory passes once the expected owner is the real one.
  EXPECT_FALSE(SecurePrivateDir(d, 65534));

  fs::create_directory(tmp / "mine");
  fs::create_directory_symlink(tmp / "mine", tmp / "link");
  EXPECT_EQ(SecurePrivateDir(tmp / "link", 0).text(), tmp / "link" + ": is a symbolic link");
  WriteFile(tmp / "file", "");
  // The open itself asks for a directory, so a plain file fails there and the text starts with
  // "open", unlike the link's.
  EXPECT_EQ(SecurePrivateDir(tmp / "file", 0).text(), "open " + tmp / "file" + ": not a directory");
  EXPECT_EQ(SecurePrivateDir(tmp / "missing", 0).text(),
            "open " + tmp / "missing" + ": no such file or directory");
}

// Copies and compressed files hold what the agent holds: owner-only from their creation on, and
// an existing destination is tightened before our bytes go in.
TEST(PrivateOutput, CopiesAndGzipAreOwnerOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "src/sub");
  WriteFile(tmp / "src/sub/a.log", "log");
  // The source is readable by others, so a copy that took over its mode would show 0644 instead of
  // 0600.
  ASSERT_EQ(::chmod((tmp / "src/sub/a.log").c_str(), 0644), 0);
  rt::Error err = NoUmask([&] { return OSCopy(tmp / "src", tmp / "dst/copy"); });
  ASSERT_FALSE(err) << err.text();
  for (const char* d : {"dst", "dst/copy", "dst/copy/sub"}) EXPECT_EQ(Mode(tmp / d), 0700u) << d;
  EXPECT_EQ(Mode(tmp / "dst/copy/sub/a.log"), 0600u);

  WriteFile(tmp / "open.gz", "old");
  ASSERT_EQ(::chmod((tmp / "open.gz").c_str(), 0666), 0);
  // One output is new and one exists with mode 0666: the first shows the mode at creation, the
  // second that an existing file is tightened.
  for (const char* out : {"new.gz", "open.gz"}) {
    err = NoUmask([&] { return GzipFile(tmp / "src/sub/a.log", tmp / out); });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Mode(tmp / out), 0600u) << out;
  }
  WriteFile(tmp / "open.txt", "old");
  ASSERT_EQ(::chmod((tmp / "open.txt").c_str(), 0644), 0);
  ASSERT_FALSE(CopyFile(tmp / "src/sub/a.log", tmp / "open.txt"));
  EXPECT_EQ(Mode(tmp / "open.txt"), 0600u);
  EXPECT_EQ(ReadFile(tmp / "open.txt"), "log");

  // A copy into a directory that is a link elsewhere does not go there.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
  EXPECT_EQ(CopyDirectory(tmp / "src", tmp / "linked").text(),
            "create dst dir: mkdir " + tmp / "linked" + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

}  // namespace
}  // namespace utils
