// The diagnostics archive read back with the system's tar: its entries, order, modes and contents,
// odd files planted in the log directory, and the temporary directory left empty on every path.

#include "pkg/diag/diag.h"
#include "pkg/rt/fake_clock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace diag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace stdfs = std::filesystem;

// 2023-11-14 22:13:20.000000123 UTC: names the tree "<index>-velmoqiro-diaginfo-<this>".
constexpr int64_t kNanos = 1'700'000'000'000'000'123;

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits; if lstat fails, the check is recorded and
// the result is 0.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. With the error code passed in, a
// directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// One "tar -tv" line cut to what the archive decides: type and permissions, name, link target.
struct Entry {
  std::string mode;
  std::string name;
  std::string link;
  // ElementsAre needs this equality to compare a listed entry with an expected one.
  bool operator==(const Entry&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show entries readably when a
// comparison fails.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.mode << " " << e.name << " " << e.link; }

std::vector<Entry> List(const std::string& tarball) {
  // P keeps the leading "/" that tar would otherwise strip from member names, and the literal
  // quoting style keeps it from escaping them, so names can be compared as stored.
  auto r = Shell("tar -tzvPf '" + tarball + "' --quoting-style=literal");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Entry> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, name, arrow, link;
    // A link's line reads like "lrwxrwxrwx root/root 0 2023-11-14 22:13 /a -> /b", which fills all
    // eight fields. Other entries end after the name, so arrow and link stay empty. Splitting at
    // white space means that names used in these tests must hold no spaces.
    f >> mode >> owner >> size >> date >> time >> name >> arrow >> link;
    out.push_back({mode, name, link});
  }
  return out;
}

// The process logger on a file for the test's length.
class LogCapture {
 public:
  LogCapture() {
    auto l = logging::NewLogger(dir_ / "test.log", 1 << 20, 1);
    EXPECT_TRUE(l.has_value());
    if (l) logging::SetProcessLogger(*l);
  }
  // The logger is taken away here, before the member dir_ is destroyed, because members go only
  // after the destructor's body has run.
  ~LogCapture() { logging::SetProcessLogger(nullptr); }
  std::string Text() const { return ReadFile(dir_ / "test.log"); }

 private:
  TempDir dir_{"diag-log-"};
};

// Stands in for either copier option. It notes the directory it was given before running the
// test's function, whose error goes back to the manager unchanged; the function can therefore
// write files, cancel the context or fail.
class FakeCopier final : public DebugDataCopier {
 public:
  explicit FakeCopier(std::function<rt::Error(const std::string&)> fn) : fn_(std::move(fn)) {}
  rt::Error CopyDebugData(const rt::Context&, const std::string& dir) override {
    dirs.push_back(dir);
    return fn_(dir);
  }
  std::vector<std::string> dirs;

 private:
  std::function<rt::Error(const std::string&)> fn_;
};

// Records each upload: the path, what it was given, and the archive's entries at that moment.
class FakeUploader final : public ResultUploader {
 public:
  explicit FakeUploader(rt::Error err = {}) : err_(std::move(err)) {}
  rt::Error UploadResult(const rt::Context& ctx, const std::string& path,
                         const agent::UploadResultData& data) override {
    // The archive has to be listed during the call, since Diagnose removes it as soon as the
    // upload returns. The call is recorded before the preset error is returned, so failed uploads
    // can be examined too.
    calls.push_back({common::MsgLabel(ctx), path, data, List(path)});
    return err_;
  }
  struct Call {
    std::string label;
    std::string path;
    agent::UploadResultData data;
    std::vector<Entry> entries;
  };
  std::vector<Call> calls;

 private:
  rt::Error err_;
};

// Gives each test an empty temporary directory, a separate log directory and a clock fixed at
// kNanos. Keeping the logs out of tmp_ means that whatever Names finds there was left by the
// manager or planted by the test.
class DiagTest : public ::testing::Test {
 protected:
  DiagTest() : clock_(rt::SysTime(std::chrono::nanoseconds(kNanos))) {
    stdfs::create_directories(logs_);
  }

  // Sets no copiers and no uploader, so a test adds just those it needs. The clock is passed as a
  // pointer to the fixture's member and the manager keeps a reference to it, so a manager must not
  // outlive the fixture.
  ManagerOpts Opts() {
    ManagerOpts o;
    o.productName = "velmoqiro";
    o.localLogDir = logs_;
    o.tempDir = tmp_.path();
    o.clock = &clock_;
    return o;
  }
  // The number 4242 comes back as "EndID:[4242]" at the start of the log lines that the tests look
  // for.
  rt::Context Ctx() {
    return common::WithMsgCtx(rt::Context::Background(), common::MsgCtxFromEndID(4242));
  }
  // Where the tree and its archive would stand without a private directory.
  std::string PredictableName() const {
    return "4242-velmoqiro-diaginfo-" + std::to_string(kNanos);
  }

  rt::FakeClock clock_;
  TempDir tmp_{"diag-tmp-"};
  // Must stay declared before logs_, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir src_{"diag-src-"};
  std::string logs_ = src_ / "logs";
  LogCapture log_;
};

// Directory names end in "/" because tar lists them that way, unlike files and links.
const std::string kRoot = "/";
const std::string kDiag = "/diag-data/";
const std::string kProduct = "/diag-data/velmoqiro/";
const std::string kLogs = "/diag-data/velmoqiro/logs/";

TEST_F(DiagTest, ArchiveHoldsTheLogsInSortedWalkOrderAndOnlyFilesDirectoriesAndLinks) {
  WriteFile(logs_ + "/zeltd.log", "INFO  | started\n");
  WriteFile(logs_ + "/zeltd.1.log.gz", "gz-bytes");
  stdfs::create_directories(logs_ + "/sub");
  // The directory and zeltd.log get the wider modes 0755 and 0644 below, so the 0700 and 0600
  // expected in the archive cannot simply have been carried over from the source.
  WriteFile(logs_ + "/sub/tunnel.log", "tunnel line\n");
  ::chmod((logs_ + "/sub").c_str(), 0755);
  ::chmod((logs_ + "/zeltd.log").c_str(), 0644);
  // If the copy followed this link, the archive would hold the contents of /etc/shadow; it must
  // hold just the target's text.
  ASSERT_EQ(::symlink("/etc/shadow", (logs_ + "/current").c_str()), 0);
  // A FIFO without a writer: opening it to read would block for ever.
  ASSERT_EQ(::mkfifo((logs_ + "/pipe").c_str(), 0600), 0);
  // Device 1,3 is the null device on Linux. Without the right to create it the test stops here.
  ASSERT_EQ(::mknod((logs_ + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0)
      << "creating a device node needs root (CAP_MKNOD)";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = logs_ + "/sock";
  // Strictly less, because the strcpy below also writes the terminating zero into the fixed-size
  // sun_path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding is what creates the socket's entry in the log directory; no one needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Manager m(Opts());
  auto file = m.CreateDiagDataFile(Ctx(), 4242);
  ::close(sock);
  ASSERT_TRUE(file.has_value()) << file.error().text();

  // <temp>/velmoqiro-diag-XXXXXX/<index>-<product>-diaginfo-<ns>.tar.gz, and nothing else.
  const stdfs::path path = file->path;
  EXPECT_EQ(path.filename(), PredictableName() + ".tar.gz");
  const std::string privateDir = path.parent_path();
  EXPECT_EQ(stdfs::path(privateDir).parent_path(), tmp_.path());
  // The six dots match the characters that mkdtemp puts in place of XXXXXX.
  EXPECT_THAT(stdfs::path(privateDir).filename().string(), MatchesRegex("velmoqiro-diag-......"));
  EXPECT_THAT(Names(tmp_.path()), ElementsAre(stdfs::path(privateDir).filename()));
  // The archive stands alone here, which shows that the uncompressed tree was removed before the
  // call returned.
  EXPECT_THAT(Names(privateDir), ElementsAre(path.filename()));
  EXPECT_EQ(Mode(privateDir), 0700u);
  EXPECT_EQ(Mode(file->path), 0600u);

  // The order is by byte value within each directory, with a subdirectory's contents right after
  // its own entry. "zeltd.1.log.gz" comes before "zeltd.log" because "1" sorts before "l". The
  // pipe, device and socket have no entry.
  EXPECT_THAT(List(file->path),
              ElementsAre(Entry{"drwx------", kRoot, ""}, Entry{"drwx------", kDiag, ""},
                          Entry{"drwx------", kProduct, ""}, Entry{"drwx------", kLogs, ""},
                          Entry{"lrwxrwxrwx", kLogs + "current", "/etc/shadow"},
                          Entry{"drwx------", kLogs + "sub/", ""},
                          Entry{"-rw-------", kLogs + "sub/tunnel.log", ""},
                          Entry{"-rw-------", kLogs + "zeltd.1.log.gz", ""},
                          Entry{"-rw-------", kLogs + "zeltd.log", ""}));
  TempDir out("diag-out-");
  // Without P, tar strips the leading "/" from the names, so the tree unpacks below the output
  // directory and not at the root of the file system.
  auto x = Shell("tar -xzf '" + file->path + "' -C '" + out.path() + "'");
  ASSERT_EQ(x.status, 0) << x.output;
  const std::string got = out / "diag-data/velmoqiro/logs";
  EXPECT_EQ(ReadFile(got + "/zeltd.log"), "INFO  | started\n");
  EXPECT_EQ(ReadFile(got + "/sub/tunnel.log"), "tunnel line\n");
  EXPECT_EQ(stdfs::read_symlink(got + "/current"), "/etc/shadow");

  const std::string logged = log_.Text();
  for (const std::string odd : {"/pipe", "/null", "/sock"}) {
    EXPECT_THAT(logged, HasSubstr("EndID:[4242] Copy Local Diag Data Error:[copy local logs: " +
                                  logs_ + odd +
                                  ": not a regular file, directory or symbolic link: not "
                                  "collected]"));
  }

  file->cleanup();
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
  file->cleanup();  // a second run does nothing
  // The clean-up removes the private directory with the copies in it and must leave the source
  // logs alone.
  EXPECT_TRUE(stdfs::exists(logs_ + "/zeltd.log"));
}

// The product directory is made before the log directory is looked at, so it is in the archive
// even though the copy fails at its first lstat and never makes "logs".
TEST_F(DiagTest, UnreadableLogDirectoryStillGivesAnArchiveWithoutLogs) {
  ManagerOpts o = Opts();
  o.localLogDir = src_ / "missing";
  Manager m(o);
  auto file = m.CreateDiagDataFile(Ctx(), 0);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_THAT(stdfs::path(file->path).filename().string(),
              MatchesRegex("0-velmoqiro-diaginfo-" + std::to_string(kNanos) + "\\.tar\\.gz"));
  EXPECT_THAT(List(file->path),
              ElementsAre(Entry{"drwx------", kRoot, ""}, Entry{"drwx------", kDiag, ""},
                          Entry{"drwx------", kProduct, ""}));
  EXPECT_THAT(log_.Text(), HasSubstr("EndID:[4242] Copy Local Diag Data Error:[copy local logs: "
                                     "src stat: lstat " +
                                     o.localLogDir + ": no such file or directory]"));
  file->cleanup();
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
}

TEST_F(DiagTest, FilesPastTheSizeLimitAreLeftOut) {
  // With a budget of 10, the 100-byte file is refused and uses none of it, then the 5-byte file
  // fits and leaves 5. The names make the big file come first, so the test also shows that the
  // copy goes on after a refusal.
  WriteFile(logs_ + "/a-big.log", std::string(100, 'x'));
  WriteFile(logs_ + "/b-small.log", "12345");
  ManagerOpts o = Opts();
  o.maxCollectBytes = 10;
  // The manager is a temporary that is gone after this statement. The clean-up still works later
  // because it holds its own copies of the label and the path.
  auto file = Manager(o).CreateDiagDataFile(Ctx(), 1);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_THAT(List(file->path),
              ElementsAre(Entry{"drwx------", kRoot, ""}, Entry{"drwx------", kDiag, ""},
                          Entry{"drwx------", kProduct, ""}, Entry{"drwx------", kLogs, ""},
                          Entry{"-rw-------", kLogs + "b-small.log", ""}));
  EXPECT_THAT(log_.Text(), HasSubstr(logs_ + "/a-big.log: 100 bytes would pass the limit of 10 "
                                             "bytes]"));
  file->cleanup();
}

// Plants links at the names the archive and the tree would have if they stood directly in the
// temporary directory. A write through either one would change the victim directory, which is
// checked after the clean-up.
TEST_F(DiagTest, LinksPlantedAtThePredictableNamesAreNotFollowed) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  TempDir victim("diag-victim-");
  WriteFile(victim / "passwd", "root:x:0:0\n");
  const std::string tarballLink = tmp_ / (PredictableName() + ".tar.gz");
  const std::string dirLink = tmp_ / PredictableName();
  ASSERT_EQ(::symlink((victim / "passwd").c_str(), tarballLink.c_str()), 0);
  ASSERT_EQ(::symlink(victim.path().c_str(), dirLink.c_str()), 0);

  auto file = Manager(Opts()).CreateDiagDataFile(Ctx(), 4242);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_NE(file->path, tarballLink);
  file->cleanup();

  EXPECT_EQ(ReadFile(victim / "passwd"), "root:x:0:0\n");
  EXPECT_THAT(Names(victim.path()), ElementsAre("passwd"));
  EXPECT_THAT(Names(tmp_.path()),
              ElementsAre(PredictableName(), PredictableName() + ".tar.gz"));  // only the plants
}

TEST_F(DiagTest, CollaboratorsCopyIntoDiagDataAndTheirFailuresOnlyLog) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  auto additional = std::make_shared<FakeCopier>([](const std::string& dir) {
    WriteFile(dir + "/extra.txt", "extra");
    // Fails after writing its file, so the test can check that what was copied before an error
    // stays in the archive.
    return rt::NewError("partly failed");
  });
  auto upgrade = std::make_shared<FakeCopier>(
      [](const std::string&) { return rt::NewError("no installer logs"); });
  ManagerOpts o = Opts();
  o.additionalDebugDataCopier = additional;
  o.upgradeLogsCopier = upgrade;
  auto file = Manager(o).CreateDiagDataFile(Ctx(), 7);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_EQ(additional->dirs.size(), 1u);
  EXPECT_EQ(stdfs::path(additional->dirs[0]).filename(), "diag-data");
  // Both copiers must be given the same "diag-data" directory, once each.
  EXPECT_EQ(upgrade->dirs, additional->dirs);
  auto entries = List(file->path);
  // The six are the root, diag-data, extra.txt, the product directory, logs and zeltd.log. The
  // extra file has index 2 because "extra.txt" sorts before "velmoqiro".
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].name, "/diag-data/extra.txt");
  EXPECT_EQ(entries[5].name, kLogs + "zeltd.log");
  const std::string logged = log_.Text();
  EXPECT_THAT(logged, HasSubstr("EndID:[4242] Copy Additional Diag Data Error:[partly failed]"));
  EXPECT_THAT(logged, HasSubstr("EndID:[4242] Copy Installer Diag Data Error:[no installer logs]"));
  file->cleanup();
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
}

TEST_F(DiagTest, FailuresAndCancellationLeaveNothingBehind) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  // One case points a link at this file, so its contents are kept to prove at the end that nothing
  // wrote through the link.
  const std::string passwd = ReadFile("/etc/passwd");
  struct Case {
    std::string name;
    std::function<void(ManagerOpts&, rt::CancelFunc)> setup;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"no temporary directory",
       [this](ManagerOpts& o, rt::CancelFunc) { o.tempDir = tmp_ / "missing"; },
       "createDiagData: create private dir: mkdtemp " + tmp_.path() + "/missing/"},
      {"archive cannot be created",
       // Something already at the archive's own place: the exclusive create refuses it.
       [](ManagerOpts& o, rt::CancelFunc) {
         o.additionalDebugDataCopier = std::make_shared<FakeCopier>([](const std::string& dir) {
           // The copier is given "<tree>/diag-data", so the parent is the tree, and adding
           // ".tar.gz" gives the exact path where the archive will be created once collecting is
           // over.
           const std::string tree = stdfs::path(dir).parent_path();
           EXPECT_EQ(::symlink("/etc/passwd", (tree + ".tar.gz").c_str()), 0);
           return rt::Error();
         });
       },
       "create compressed tarball: create file: open "},
      {"cancelled while collecting",
       [](ManagerOpts& o, rt::CancelFunc cancel) {
         // The cancel comes in the middle of collecting. The copier itself reports success, so the
         // failure has to come from the context check at the end of createDiagData.
         o.additionalDebugDataCopier = std::make_shared<FakeCopier>([cancel](const std::string&) {
           cancel();
           return rt::Error();
         });
       },
       "createDiagData: context canceled"},
      {"cancelled before the call", [](ManagerOpts&, rt::CancelFunc cancel) { cancel(); },
       "createDiagData: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = rt::WithCancel(Ctx());
    ManagerOpts o = Opts();
    c.setup(o, cancel);
    auto file = Manager(o).CreateDiagDataFile(ctx, 4242);
    ASSERT_FALSE(file.has_value());
    // A search from the end that may start only at position 0 is a test for the prefix; the rest
    // of the text varies, for instance with the private directory's random name.
    EXPECT_EQ(file.error().text().rfind(c.wantPrefix, 0), 0u) << file.error().text();
    EXPECT_THAT(Names(tmp_.path()), IsEmpty());
    cancel();
  }
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
}

TEST_F(DiagTest, CallsAtTheSameIndexAndInstantDoNotCollide) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  Manager m(Opts());
  // Each thread assigns to its own element and the vector is not resized meanwhile, so no lock is
  // needed. The "not run" error fills the slots beforehand, and the results are read only after
  // every join.
  std::vector<rt::Result<DiagFile>> files(4, rt::Result<DiagFile>(rt::NewError("not run")));
  std::vector<std::thread> threads;
  for (auto& f : files) threads.emplace_back([&] { f = m.CreateDiagDataFile(Ctx(), 4242); });
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (auto& f : files) {
    ASSERT_TRUE(f.has_value()) << f.error().text();
    paths.insert(f->path);
    EXPECT_EQ(stdfs::path(f->path).filename(), PredictableName() + ".tar.gz");
  }
  // All four archives have the same file name, since index and time are equal, so distinct paths
  // can only come from distinct private directories.
  EXPECT_EQ(paths.size(), files.size());
  for (auto& f : files) f->cleanup();
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
}

// Diagnose uploads the archive with its index in the endpoint and the type "diagnostics", then
// removes it; an index of 0 leaves the endpoint bare.
TEST_F(DiagTest, DiagnoseUploadsTheArchiveAndRemovesIt) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  for (const auto& [index, endpoint] :
       {std::pair<int64_t, std::string>{4242, "/v1/diag-upload/4242"}, {0, "/v1/diag-upload"}}) {
    SCOPED_TRACE(index);
    // A new uploader for each index keeps the count of calls at one per pass.
    auto uploader = std::make_shared<FakeUploader>();
    ManagerOpts o = Opts();
    o.resultUploader = uploader;
    auto path = Manager(o).Diagnose(Ctx(), index, false);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(*path, "");
    ASSERT_EQ(uploader->calls.size(), 1u);
    const auto& call = uploader->calls[0];
    EXPECT_EQ(call.label, "EndID:[4242]");
    EXPECT_EQ(stdfs::path(call.path).filename(),
              std::to_string(index) + "-velmoqiro-diaginfo-" + std::to_string(kNanos) + ".tar.gz");
    ASSERT_FALSE(call.entries.empty());
    EXPECT_EQ(call.entries.back(), (Entry{"-rw-------", kLogs + "zeltd.log", ""}));
    EXPECT_EQ(call.data.UploadEndpoint, endpoint);
    // Compares the whole metadata as text, which also shows that the members for other kinds of
    // upload stay unset.
    EXPECT_EQ(orvantaagentcontroller::ToString(call.data.UploadMetadata),
              "{UploadType:diagnostics ScriptLogData:<nil> YaraLogData:<nil> "
              "ScheduleLogData:<nil> GenericPullData:<nil>}");
    EXPECT_THAT(Names(tmp_.path()), IsEmpty());
  }
}

TEST_F(DiagTest, DiagnoseWithoutAnUploaderOrLocallyKeepsOrSkips) {
  WriteFile(logs_ + "/zeltd.log", "line\n");
  // No uploader: the upload is skipped and logged, the archive removed.
  auto skipped = Manager(Opts()).Diagnose(Ctx(), 4242, false);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
  EXPECT_EQ(*skipped, "");
  EXPECT_THAT(log_.Text(),
              HasSubstr("EndID:[4242] Diag Data Upload Skipped: no result uploader. Index:[4242]"));
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());

  // Local only: the archive stays where the path says, and nothing is uploaded.
  auto uploader = std::make_shared<FakeUploader>();
  ManagerOpts o = Opts();
  o.resultUploader = uploader;
  auto local = Manager(o).Diagnose(Ctx(), 4242, true);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_TRUE(uploader->calls.empty());
  EXPECT_EQ(stdfs::path(*local).filename(), PredictableName() + ".tar.gz");
  // Two levels up is the temporary directory: the archive still lies in its private directory and
  // has not been moved out of it.
  EXPECT_EQ(stdfs::path(*local).parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(List(*local).back(), (Entry{"-rw-------", kLogs + "zeltd.log", ""}));
  // Diagnose returned just a path, without a clean-up to run, so the caller has to remove the
  // private directory itself.
  stdfs::remove_all(stdfs::path(*local).parent_path());
}

TEST_F(DiagTest, DiagnoseUploadFailureNamesTheArchiveAndLeavesNothing) {
  auto uploader = std::make_shared<FakeUploader>(rt::NewError("controller unreachable"));
  ManagerOpts o = Opts();
  o.resultUploader = uploader;
  auto path = Manager(o).Diagnose(Ctx(), 4242, false);
  ASSERT_FALSE(path.has_value());
  ASSERT_EQ(uploader->calls.size(), 1u);
  // The message names the archive's path even though the archive is already gone by the time the
  // caller reads it.
  EXPECT_EQ(path.error().text(),
            "upload diag data:[" + uploader->calls[0].path + "] : controller unreachable");
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());

  // A failure to build the archive is returned before any upload.
  o.tempDir = tmp_ / "missing";
  // The missing temporary directory makes mkdtemp fail, so the uploader's count must stay at the
  // one call made above.
  auto built = Manager(o).Diagnose(Ctx(), 4242, false);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().text().rfind("createDiagData: ", 0), 0u) << built.error().text();
  EXPECT_EQ(uploader->calls.size(), 1u);
}

}  // namespace
}  // namespace diag
