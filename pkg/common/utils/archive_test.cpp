/*
 * Builds small directory trees in temporary directories, archives or compresses them, and checks
 * the result in two ways: against the byte layout of tar and gzip, and by reading it back with the
 * system's tar and gzip commands. Two in-memory sinks replace the output file where the raw stream
 * or a write failure is wanted. Failure cases compare the whole error text, so the wording of each
 * wrapping step is fixed here, and then look at what is left on disk. Each test works in a TempDir
 * of its own.
 */
#include "pkg/common/utils/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/common/utils/test_util.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testing::Pattern;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WriteFile;

class StringWriter : public Writer {
 public:
  rt::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// Accepts `budget` bytes, then fails.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  rt::Error Write(std::string_view data) override {
    // A write that does not fit is refused whole and leaves the budget alone. This test before the
    // subtraction also keeps the unsigned budget from wrapping.
    if (data.size() > budget_) return rt::NewError("disk full");
    budget_ -= data.size();
    return {};
  }

 private:
  size_t budget_;
};

// Sets access and modification time together; the no-follow flag makes a link's own time change,
// not its target's. The helper returns void because ASSERT_EQ can only be used in such a function.
void SetMtime(const std::string& path, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A final newline adds no empty last element: "/\n/a.log\n" gives two lines. Empty lines in
// between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Every entry below `root` (links not followed) compared by type, permission bits, contents,
// link target and, for files, modification time.
void ExpectSameTree(const std::string& want_root, const std::string& got_root) {
  // The iterator does not visit the root itself, so the mode of the root directory is not
  // compared.
  for (const auto& e : fs::recursive_directory_iterator(want_root)) {
    std::string rel = e.path().lexically_relative(want_root).string();
    SCOPED_TRACE(rel);
    fs::path got = fs::path(got_root) / rel;
    struct stat ws, gs;
    ASSERT_EQ(lstat(e.path().c_str(), &ws), 0);
    // Without this entry the comparisons below would read an unfilled stat, so the helper returns
    // here. Only the helper ends; the calling test goes on.
    ASSERT_EQ(lstat(got.c_str(), &gs), 0) << "missing from the archive";
    EXPECT_EQ(ws.st_mode & S_IFMT, gs.st_mode & S_IFMT);
    if (!S_ISLNK(ws.st_mode)) {
      EXPECT_EQ(ws.st_mode & 07777, gs.st_mode & 07777);
    }
    if (S_ISREG(ws.st_mode)) {
      EXPECT_EQ(ReadFile(e.path()), ReadFile(got)) << "contents";
      EXPECT_EQ(ws.st_mtim.tv_sec, gs.st_mtim.tv_sec);
    }
    if (S_ISLNK(ws.st_mode)) {
      EXPECT_EQ(fs::read_symlink(e.path()), fs::read_symlink(got));
    }
  }
  // The loop above walks the wanted tree only and would not notice extra entries in the other one;
  // comparing the counts does.
  size_t want_count = std::distance(fs::recursive_directory_iterator(want_root), {});
  size_t got_count = std::distance(fs::recursive_directory_iterator(got_root), {});
  EXPECT_EQ(want_count, got_count);
}

TEST(CreateTarballForDir, OneFileGivesRootAndFileEntries) {
  TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directory(dir);
  const std::string data = Pattern(1000);
  WriteFile(dir + "/a.log", data);

  StringWriter w;
  ASSERT_FALSE(CreateTarballForDir(dir, w));
  // Root header, file header, two blocks of contents, two end blocks.
  ASSERT_EQ(w.out.size(), 512u * 6);
  // The name field starts the header and is padded with NULs, so reading it as a C string stops at
  // the end of the name. The file's header follows one 512-byte block later.
  EXPECT_EQ(std::string(w.out.c_str()), "/");
  // Byte 156 of a tar header is the type flag: '5' for a directory, '0' for a regular file.
  EXPECT_EQ(w.out[156], '5');
  EXPECT_EQ(std::string(w.out.c_str() + 512), "/a.log");
  EXPECT_EQ(w.out[512 + 156], '0');
  EXPECT_EQ(w.out.substr(1024, data.size()), data);
  // After 1024 bytes of headers and 1000 of contents, 1048 zero bytes remain of the 3072: 24 fill
  // up the second content block and 1024 are the two end blocks.
  EXPECT_EQ(w.out.substr(1024 + data.size()), std::string(512 * 6 - 1024 - data.size(), '\0'));

  WriteFile(tmp / "plain.tar", w.out);
  // -P makes tar show the names with their leading "/", which it would otherwise strip. In these
  // expressions "/" binds tighter than "+", so the path is joined before the command text is.
  auto list = Shell("tar -tPf " + tmp / "plain.tar");
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(Lines(list.output), (std::vector<std::string>{"/", "/a.log"}));
  auto body = Shell("tar -xOPf " + tmp / "plain.tar" + " /a.log");
  EXPECT_EQ(body.output, data);
}

TEST(CreateCompressedTarballForDir, TarAndGzipReadBackEveryKindOfEntry) {
  TempDir tmp;
  const std::string src = tmp / "src";
  // The lengths are chosen around the ustar fields, 100 bytes for the name and 155 for the prefix.
  // "/", 90 letters, "/" and 60 letters make 152 bytes, too long for the name alone but divisible
  // at the slash. A single component of 150 letters cannot be divided that way, and a 150-byte
  // target exceeds the 100-byte link field.
  const std::string l_dir = std::string(90, 'L');
  const std::string m_file = std::string(60, 'M');  // ustar prefix split
  const std::string p_dir = std::string(150, 'P') + "/" + std::string(150, 'Q');  // pax path
  const std::string long_target = std::string(150, 'T');                          // pax linkpath
  fs::create_directories(src + "/sub/deeper");
  fs::create_directories(src + "/" + l_dir);
  fs::create_directories(src + "/" + p_dir);
  // The sizes cover the padding cases: 100000 bytes leave 160 in the last block, an empty file has
  // no content block, and 512 bytes fill one block with no padding.
  WriteFile(src + "/a.log", Pattern(100000));
  WriteFile(src + "/empty", "");
  WriteFile(src + "/block512", Pattern(512, 2));
  WriteFile(src + "/sub/b.txt", "hello");
  WriteFile(src + "/sub/deeper/c", "c");
  WriteFile(src + "/" + l_dir + "/" + m_file, "split name");
  WriteFile(src + "/" + p_dir + "/f", "pax name");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xb6de"
  // would be read as one escape too large for a char.
  WriteFile(src +
                "/\xc3\xbcnic\xc3\xb6"
                "de.txt",
            "non-ASCII name");
  fs::create_symlink("sub/b.txt", src + "/link");
  fs::create_symlink("/nonexistent/target", src + "/dangling");
  fs::create_symlink(long_target, src + "/tlink");
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);  // archived without being opened
  // chmod sets the exact mode, unaffected by the umask. Neither mode has bits that a umask of 022
  // would clear, so an extraction without -p can restore both.
  chmod((src + "/sub").c_str(), 0750);
  chmod((src + "/sub/b.txt").c_str(), 0640);
  SetMtime(src + "/sub/b.txt", 1234567890);

  const std::string tarball = tmp / "diag.tar.gz";
  rt::Error err = CreateCompressedTarballForDir(src, tarball);
  ASSERT_FALSE(err) << err.text();

  struct stat st;
  ASSERT_EQ(stat(tarball.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto gz = Shell("gzip -t " + tarball);
  EXPECT_EQ(gz.status, 0) << gz.output;

  // Literal quoting prints the non-ASCII name as its raw bytes; tar could otherwise escape them
  // and the comparison below would fail.
  auto list = Shell("tar -tzPf " + tarball + " --quoting-style=literal");
  ASSERT_EQ(list.status, 0) << list.output;
  // Names sort by byte value: the capitals L and P come before the lower-case names, and the name
  // starting with byte 0xc3 comes last.
  const std::vector<std::string> order = {
      "/",
      "/" + l_dir + "/",
      "/" + l_dir + "/" + m_file,
      "/" + std::string(150, 'P') + "/",
      "/" + p_dir + "/",
      "/" + p_dir + "/f",
      "/a.log",
      "/block512",
      "/dangling",
      "/empty",
      "/fifo",
      "/link",
      "/sub/",
      "/sub/b.txt",
      "/sub/deeper/",
      "/sub/deeper/c",
      "/tlink",
      "/\xc3\xbcnic\xc3\xb6"
      "de.txt",
  };
  EXPECT_EQ(Lines(list.output), order);

  const std::string out = tmp / "out";
  fs::create_directory(out);
  // Without -P tar strips the leading "/" from the names, so the entries land below the output
  // directory and not in the root of the file system.
  auto x = Shell("tar -xzf " + tarball + " -C " + out);
  ASSERT_EQ(x.status, 0) << x.output;
  ExpectSameTree(src, out);
}

TEST(CreateTarballForDir, WriterFailuresNameTheStep) {
  TempDir tmp;
  WriteFile(tmp / "a.log", Pattern(2000));
  struct Case {
    size_t budget;
    const char* want;
  };
  // The root and file headers take 1024 bytes, so a budget of 1024 fails at the contents. The 2000
  // bytes of contents are padded to 2048, so 3072 is just enough for everything but the end
  // blocks.
  const Case cases[] = {
      {0, "tar write header: disk full"},
      {1024, "file copy to tar: disk full"},
      {1024 + 2048, "tar close: disk full"},
  };
  for (const auto& c : cases) {
    FailingWriter w(c.budget);
    EXPECT_EQ(CreateTarballForDir(tmp.path(), w).text(), c.want) << c.budget;
  }
}

TEST(CreateCompressedTarballForDir, FailureLeavesNoFileAndNeverTouchesExisting) {
  TempDir tmp;
  const std::string src = tmp / "src";
  fs::create_directory(src);
  WriteFile(src + "/a.big", Pattern(1 << 20));
  // A socket sorts after the big file: the walk fails once compressed bytes reached the file.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = src + "/z.sock";
  // The comparison is strict because strcpy also writes the terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding creates the socket's file. Closing the descriptor later does not remove it, which is
  // why it is deleted by name further down.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string tarball = tmp / "t.tar.gz";
  rt::Error err = CreateCompressedTarballForDir(src, tarball);
  close(sock);
  EXPECT_EQ(err.text(),
            "create tarball: tar fill header: " + sock_path + ": sockets not supported");
  EXPECT_FALSE(fs::exists(tarball));

  // The same tarball path serves three failing calls. Creation is exclusive, so a file left by one
  // call would turn the next error into "file exists".
  err = CreateCompressedTarballForDir(tmp / "missing", tarball);
  EXPECT_EQ(err.text(), "create tarball: filepath walk: lstat " + tmp / "missing" +
                            ": no such file or directory");
  EXPECT_FALSE(fs::exists(tarball));

  err = CreateCompressedTarballForDir(src + "/a.big", tarball);
  EXPECT_EQ(err.text(), "create tarball: filepath walk: lstat " + src + "/a.big: not a directory");
  EXPECT_FALSE(fs::exists(tarball));

  // An existing file or link at the target is an error and stays as it was.
  WriteFile(tmp / "existing", "keep");
  fs::create_symlink(tmp / "victim", tmp / "link.tar.gz");
  // With the socket gone the source can be archived, so the next two errors can only come from the
  // target.
  fs::remove(src + "/z.sock");
  err = CreateCompressedTarballForDir(src, tmp / "existing");
  EXPECT_EQ(err.text(), "create file: open " + tmp / "existing" + ": file exists");
  EXPECT_EQ(ReadFile(tmp / "existing"), "keep");
  err = CreateCompressedTarballForDir(src, tmp / "link.tar.gz");
  EXPECT_EQ(err.text(), "create file: open " + tmp / "link.tar.gz" + ": file exists");
  EXPECT_FALSE(fs::exists(tmp / "victim"));
}

TEST(GzipFile, GzipReadsBackEveryInput) {
  TempDir tmp;
  for (const std::string& data : {std::string(), std::string("hello\n"), Pattern(300000)}) {
    WriteFile(tmp / "src", data);
    // The old contents are longer than any of the outputs, so a missing truncation would leave
    // trailing bytes after the gzip stream.
    WriteFile(tmp / "dst.gz", std::string(1000000, 'x'));  // truncated, not appended to
    ASSERT_FALSE(GzipFile(tmp / "src", tmp / "dst.gz"));
    auto out = Shell("gzip -dc " + tmp / "dst.gz");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, data) << data.size() << " bytes";
    const std::string gz = ReadFile(tmp / "dst.gz");
    // A gzip header is at least 10 bytes: two magic bytes, the method (8 is deflate), the flags at
    // offset 3 and a four-byte time at offset 4. The check guards the indexing below.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(gz[3], 0) << "no file name or other optional fields";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "no modification time";
  }
}

TEST(GzipFile, RefusesWhatIsNotARegularFileCopy) {
  TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  WriteFile(tmp / "src", "precious");
  fs::create_symlink(tmp / "victim", tmp / "link");

  // Both refused sources name the same destination, so one existence check afterwards covers the
  // two calls.
  EXPECT_EQ(GzipFile(tmp / "fifo", tmp / "out.gz").text(),
            "open src: " + tmp / "fifo" + ": not a regular file");
  EXPECT_EQ(GzipFile(tmp / "missing", tmp / "out.gz").text(),
            "open src: open " + tmp / "missing" + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "out.gz"));

  EXPECT_EQ(GzipFile(tmp / "src", tmp / "src").text(),
            "create dst: " + tmp / "src" + ": same file as " + tmp / "src");
  EXPECT_EQ(ReadFile(tmp / "src"), "precious");

  // The link points to a name that does not exist; following it would create that file, which the
  // last check would show.
  EXPECT_EQ(GzipFile(tmp / "src", tmp / "link").text(),
            "create dst: " + tmp / "link" + ": not a regular file");
  EXPECT_FALSE(fs::exists(tmp / "victim"));
}

}  // namespace
}  // namespace utils
