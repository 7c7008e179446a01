/*
 * Runs the copy functions on trees, links, pipes and devices in temporary directories and checks
 * both the result and the full error text. The refusal cases matter as much as the copies: they
 * check that a source, a link's target or an earlier file is left as it was, and that a refused
 * source creates nothing. FIFOs are made without a writer, so an open that waited for one would
 * hang the test instead of failing it.
 */
#include "pkg/common/utils/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "pkg/common/utils/test_util.h"
#include "tests/support/files.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testing::Pattern;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(OSCopy, CopiesTreeAndRecreatesLinksWithoutFollowing) {
  TempDir tmp;
  const std::string src = tmp / "logs";
  fs::create_directories(src + "/zeltd/old");
  // 200000 bytes are more than three of the copy's 64 KiB buffers, so the read and write loop has
  // to run several times.
  WriteFile(src + "/zeltd/zeltd.log", Pattern(200000));
  WriteFile(src + "/zeltd/old/zeltd.log.1.gz", "gz");
  WriteFile(src + "/empty", "");
  WriteFile(tmp / "outside", "not to be copied");
  // Seen from the source this text leads to an existing file, seen from the destination to
  // nothing. Finding it unchanged in the copy shows that the text was copied and not resolved.
  fs::create_symlink("../outside", src + "/rel-link");
  fs::create_symlink(tmp / "outside", src + "/abs-link");
  fs::create_symlink("no/such/target", src + "/dangling");

  // The destination's parents are made as needed.
  const std::string dst = tmp / "diag/product/logs";
  rt::Error err = OSCopy(src, dst);
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(ReadFile(dst + "/zeltd/zeltd.log"), ReadFile(src + "/zeltd/zeltd.log"));
  EXPECT_EQ(ReadFile(dst + "/zeltd/old/zeltd.log.1.gz"), "gz");
  EXPECT_TRUE(fs::is_regular_file(dst + "/empty"));
  EXPECT_EQ(fs::read_symlink(dst + "/rel-link"), "../outside");
  EXPECT_EQ(fs::read_symlink(dst + "/abs-link"), tmp / "outside");
  EXPECT_EQ(fs::read_symlink(dst + "/dangling"), "no/such/target");
  // The eight entries are two directories, two files below them, the empty file and three links;
  // the count would reveal anything extra.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dst), {}), 8);
}

TEST(OSCopy, FileOntoLongerFileTruncatesIt) {
  TempDir tmp;
  WriteFile(tmp / "src", "short");
  // The old file is longer than the new contents, so leftover bytes would show if it were
  // overwritten without truncation.
  WriteFile(tmp / "dst", std::string(10000, 'x'));
  ASSERT_FALSE(OSCopy(tmp / "src", tmp / "dst"));
  EXPECT_EQ(ReadFile(tmp / "dst"), "short");
}

TEST(OSCopy, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);  // no writer: opening it would block
  WriteFile(tmp / "file", "precious");
  fs::create_symlink(tmp / "victim", tmp / "link");

  struct Case {
    std::string src, dst, want;
  };
  // The first three cases fail at the source and the others at the destination. They share the
  // same few paths, so the checks after the loop cover all of them together.
  const Case cases[] = {
      {tmp / "fifo", tmp / "out", "copy file: open src: " + tmp / "fifo" + ": not a regular file"},
      {"/dev/null", tmp / "out", "copy file: open src: /dev/null: not a regular file"},
      {tmp / "missing", tmp / "out",
       "src stat: lstat " + tmp / "missing" + ": no such file or directory"},
      {tmp / "file", tmp / "file",
       "copy file: create dst: " + tmp / "file" + ": same file as " + tmp / "file"},
      {tmp / "file", tmp / "link",
       "copy file: create dst: " + tmp / "link" + ": not a regular file"},
      {tmp / "file", tmp / "fifo",
       "copy file: create dst: " + tmp / "fifo" + ": not a regular file"},
  };
  for (const auto& c : cases) {
    rt::Error err = OSCopy(c.src, c.dst);
    EXPECT_EQ(err.text(), c.want);
    // Only some cases have this cause; a missing source and a copy onto itself fail with others.
    // For those that do, the sentinel must still be found below the added prefixes and path.
    if (err.text().find("not a regular file") != std::string::npos) {
      EXPECT_TRUE(rt::Is(err, ErrNotRegularFile()));
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "out")) << "a refused source creates nothing";
  EXPECT_EQ(ReadFile(tmp / "file"), "precious");
  EXPECT_FALSE(fs::exists(tmp / "victim")) << "a link at the destination is not followed";
}

TEST(CopyDirectory, StopsAtFirstFailureKeepingWhatWasCopied) {
  TempDir tmp;
  const std::string src = tmp / "src";
  fs::create_directory(src);
  WriteFile(src + "/a", "a");
  // Entries are copied in name order, so the FIFO "b" stops the copy after "a" is finished and
  // before "c" is begun.
  ASSERT_EQ(mkfifo((src + "/b").c_str(), 0600), 0);
  WriteFile(src + "/c", "c");

  rt::Error err = CopyDirectory(src, tmp / "dst");
  EXPECT_EQ(err.text(), "os copy: copy file: open src: " + src + "/b: not a regular file");
  EXPECT_EQ(ReadFile(tmp / "dst/a"), "a");
  EXPECT_FALSE(fs::exists(tmp / "dst/b"));
  EXPECT_FALSE(fs::exists(tmp / "dst/c"));

  WriteFile(tmp / "plain", "");
  EXPECT_EQ(CopyDirectory(tmp / "plain", tmp / "d2").text(),
            "read src dir: open " + tmp / "plain" + ": not a directory");
  fs::create_directory(tmp / "empty");
  // The parent of the destination is a regular file, so the error names that parent and not the
  // full path asked for.
  EXPECT_EQ(CopyDirectory(tmp / "empty", tmp / "plain/x").text(),
            "create dst dir: mkdir " + tmp / "plain" + ": not a directory");
}

TEST(CopySymLink, Failures) {
  TempDir tmp;
  WriteFile(tmp / "file", "");
  fs::create_symlink("target", tmp / "link");
  // readlink reports a path that is not a link as EINVAL, hence "invalid argument".
  EXPECT_EQ(CopySymLink(tmp / "file", tmp / "x").text(),
            "readlink: readlink " + tmp / "file" + ": invalid argument");
  EXPECT_EQ(CopySymLink(tmp / "link", tmp / "file").text(),
            "creat symlink: symlink target " + tmp / "file" + ": file exists");
}

}  // namespace
}  // namespace utils
