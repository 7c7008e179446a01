// DNS lists and the resolv.conf handler on files in a private temporary directory.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tunnel/network/dns.h"
#include "tunnel/network/fakes.h"
#include "tunnel/network/netns_test_util.h"

namespace tunnel::network {
namespace {

namespace fs = std::filesystem;
using netaddr::MustParseAddr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests the DNS lists, the domain check, the fake handler and the resolv.conf handler. The
// resolv.conf tests write a host file in a temporary directory, set and unset a configuration
// through a handler, and compare the file's content and the names left beside it, which shows that
// no saved copy or lock stays behind. Ownership after a crash is tested with forked children that
// set DNS, report through a pipe and are then killed. Two of these tests depend on a new handler
// putting back, at construction, what a dead owner left.
TEST(DNSListsTest, DomainList) {
  struct Case {
    std::vector<std::string> search, match;
    bool all;
    std::vector<std::string> want;
  } cases[] = {
      {{"a.test", "b.test"}, {"b.test", "c.test"}, false, {"a.test", "b.test", "c.test"}},
      {{"a.test", "b.test"}, {"b.test", "c.test"}, true, {"a.test", "b.test", "."}},
      {{}, {"c.test"}, true, {"."}},
      {{"a.test", "b.test"}, {"b.test", "a.test"}, false, {"a.test", "b.test"}},
      {{}, {"c.test", "c.test"}, false, {"c.test"}},
  };
  for (const auto& c : cases) {
    DNSConfig cfg;
    cfg.SearchDomains = c.search;
    cfg.MatchDomains = c.match;
    cfg.RouteAllDomains = c.all;
    EXPECT_EQ(DNSDomainList(cfg), c.want);
  }
}

TEST(DNSDomainCheckTest, OnlyHostNamesPass) {
  // Builds names right at the limits: three labels of 63, three dots and a last label of 61 make
  // 189 + 3 + 61 = 253. One more "b" gives 254 with a last label of only 62, so the total length
  // alone is at fault; label63 + "a" is a label of 64 in a short name.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string domain;
    std::string want;  // "" when it passes, else the error
  } cases[] = {
      {"corp.example", ""},
      {"Corp-1.example.", ""},  // fully qualified
      {"_tcp.svc.example", ""},
      {"single", ""},
      {name253, ""},
      {name253 + "b", "invalid DNS domain \"" + name253 + "b\": longer than 253 characters"},
      {label63 + "a.example",
       "invalid DNS domain \"" + label63 + "a.example\": label longer than 63 characters"},
      {"", "invalid DNS domain \"\": empty"},
      {".", "invalid DNS domain \".\": empty"},
      {"a..example", "invalid DNS domain \"a..example\": empty label"},
      {".example", "invalid DNS domain \".example\": empty label"},
      {"-a.example", "invalid DNS domain \"-a.example\": label begins or ends with '-'"},
      {"a b", "invalid DNS domain \"a b\": character not allowed in a host name"},
      {"corp.example\nnameserver 203.0.113.9",
       "invalid DNS domain \"corp.example\\x0anameserver 203.0.113.9\": character not allowed in "
       "a host name"},
      {"a\tb", "invalid DNS domain \"a\\x09b\": character not allowed in a host name"},
      {"a\rb", "invalid DNS domain \"a\\x0db\": character not allowed in a host name"},
      {std::string("a\0b", 3),
       "invalid DNS domain \"a\\x00b\": character not allowed in a host name"},
      {"a\x1b[2Jb", "invalid DNS domain \"a\\x1b[2Jb\": character not allowed in a host name"},
      {"caf\xc3\xa9.example",
       "invalid DNS domain \"caf\\xc3\\xa9.example\": character not allowed in a host name"},
      {"a/b", "invalid DNS domain \"a/b\": character not allowed in a host name"},
  };
  for (const auto& c : cases) {
    // Each domain is tried in both lists, behind a valid entry, so the check has to go past the
    // first element and cover search and match alike.
    for (bool search : {true, false}) {
      DNSConfig cfg;
      cfg.SearchDomains = {"ok.example"};
      cfg.MatchDomains = {"ok.example"};
      (search ? cfg.SearchDomains : cfg.MatchDomains).push_back(c.domain);
      // An empty error has the text "", so passing and failing cases share one comparison.
      EXPECT_EQ(CheckDNSDomains(cfg).text(), c.want) << c.domain;
    }
  }
}

// The last server is an IPv4-mapped IPv6 address and is listed in plain IPv4 form, while fd00::53
// disappears.
TEST(DNSListsTest, OnlyIPv4ServersInOrder) {
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53"), MustParseAddr("fd00::53"), MustParseAddr("10.0.1.53"),
                 MustParseAddr("::ffff:10.0.2.53")};
  EXPECT_THAT(DNSServerList(cfg), ElementsAre("10.0.0.53", "10.0.1.53", "10.0.2.53"));
}

TEST(FakeDNSHandlerTest, KeepsWhatWouldBeApplied) {
  FakeDNSHandler h;
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53")};
  cfg.SearchDomains = {"a.test"};
  ASSERT_FALSE(h.SetDNSConfig(cfg, Interface::FromIndex(4)));
  ASSERT_TRUE(h.Current(4));
  EXPECT_THAT(h.Current(4)->domains, ElementsAre("a.test"));
  // The injected failure is used up by one unset: the first returns it, the second succeeds and
  // leaves no interface recorded.
  h.FailNextUnset(rt::OsError("fake", EIO));
  EXPECT_EQ(h.UnsetDNSConfig(Interface::FromIndex(4)).text(),
            "luid flush dns: fake: input/output error");
  ASSERT_FALSE(h.UnsetDNSConfig(Interface::FromIndex(4)));
  EXPECT_EQ(h.Count(), 0u);
}

// Has one line of each kind the merge deals with: a comment, a server, a search list and options.
constexpr char kOriginal[] =
    "# from the DHCP client\nnameserver 192.168.1.1\nsearch home.lan\noptions edns0 trust-ad\n";

// Gives each test its own directory with path_ as the resolv.conf in it, so the names found there
// are exactly what the test and the handler created.
class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resolvconf-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/resolv.conf";
    opts_.path = path_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteOriginal(mode_t mode = 0644) {
    std::ofstream(path_) << kOriginal;
    // Set explicitly because the umask would otherwise narrow the mode of the new file.
    chmod(path_.c_str(), mode);
  }
  // As a DHCP client writes the file: a new one renamed over the path.
  void Rewrite(const char* content) {
    // The rename puts a different file at the path instead of editing the present one, which is
    // the case the handler has to recognise.
    std::ofstream(path_ + ".new") << content;
    ASSERT_EQ(rename((path_ + ".new").c_str(), path_.c_str()), 0);
  }
  // Without an argument it reads path_. A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& p = "") const {
    std::ifstream in(p.empty() ? path_ : p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every name left in the directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, and the tests compare the list in order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The IPv6 server must not reach the file. b.test appears in the search line just when all is
  // false, since routing all names leaves match domains out.
  static DNSConfig Cfg(bool all) {
    DNSConfig cfg;
    cfg.Servers = {MustParseAddr("10.0.0.53"), MustParseAddr("fd00::53"),
                   MustParseAddr("10.0.1.53")};
    cfg.SearchDomains = {"a.test"};
    cfg.MatchDomains = {"b.test"};
    cfg.RouteAllDomains = all;
    return cfg;
  }

  std::string dir_, path_;
  ResolvConfOptions opts_;
  const Interface tun_ = Interface::FromIndex(9);
};

TEST_F(ResolvConfTest, SetMergesAsResolvconfAndUnsetPutsTheOriginalBack) {
  // 0640 differs from the usual 0644, so a restore that created the file with default permissions
  // would fail the mode check below.
  WriteOriginal(0640);
  auto h = NewResolvConfDNSHandler(opts_);
  ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
  // The tunnel's servers and domains come ahead of the host's, and the host's options line is
  // kept. The host's comment line is not carried over.
  EXPECT_EQ(Read(),
            "# Written by the tunnel while it is connected; the previous file is put back when it "
            "ends.\n"
            "nameserver 10.0.0.53\nnameserver 10.0.1.53\nnameserver 192.168.1.1\n"
            "search a.test b.test home.lan\noptions edns0 trust-ad\n");
  // A second set replaces ours and still keeps the host's original underneath.
  ASSERT_FALSE(h->SetDNSConfig(Cfg(true), tun_));
  // With all names routed the host's server is left out, but home.lan is still searched.
  EXPECT_THAT(Read(),
              HasSubstr("nameserver 10.0.0.53\nnameserver 10.0.1.53\nsearch a.test home.lan\n"));
  EXPECT_THAT(Read(), ::testing::Not(HasSubstr("192.168.1.1")))
      << "all names go through the tunnel";

  ASSERT_FALSE(h->UnsetDNSConfig(tun_));
  EXPECT_EQ(Read(), kOriginal);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(Names(), ElementsAre("resolv.conf"));
  EXPECT_FALSE(h->UnsetDNSConfig(tun_)) << "unset with nothing in place succeeds";
}

TEST_F(ResolvConfTest, SymlinkAndMissingOriginalsComeBackAsTheyWere) {
  std::ofstream(dir_ + "/managed.conf") << kOriginal;
  // A relative target, so the later read_symlink comparison shows that the link itself came back
  // unchanged, not one rewritten to a full path.
  ASSERT_EQ(symlink("managed.conf", path_.c_str()), 0);
  {
    auto h = NewResolvConfDNSHandler(opts_);
    ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
    // While the settings are in place the path holds a regular file; managed.conf is not written
    // through the link.
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_THAT(Read(), HasSubstr("nameserver 192.168.1.1")) << "merged through the link";
    ASSERT_FALSE(h->UnsetDNSConfig(tun_));
  }
  ASSERT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "managed.conf");
  EXPECT_EQ(Read(), kOriginal);

  // Removes the link and not managed.conf, so the next handler starts with no file at the path.
  fs::remove(path_);
  {
    auto h = NewResolvConfDNSHandler(opts_);
    ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
    EXPECT_THAT(Read(), HasSubstr("nameserver 10.0.0.53"));
    // The destructor takes the settings back as unset would.
  }
  // A path that was absent before the set is absent again, rather than left as an empty file.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_THAT(Names(), ElementsAre("managed.conf"));
}

TEST_F(ResolvConfTest, TheNextRunPutsBackWhatAKilledOwnerLeft) {
  WriteOriginal();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child owns the settings until it is killed. It must not leave this block, or it would
    // run the rest of the test and the fixture's cleanup as a second process.
    auto h = NewResolvConfDNSHandler(opts_);
    char ok = h->SetDNSConfig(Cfg(false), tun_) ? 'n' : 'y';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  testing::ChildProcess owner(pid);
  // Once the parent's write end is closed, a child that dies early gives end of file on the read
  // below instead of blocking it forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_THAT(Read(), HasSubstr("nameserver 10.0.0.53"));

  // While the owner lives, another handler leaves its settings alone and cannot set its own.
  {
    // Construction alone must not restore anything here, since the living owner still holds the
    // lock; the set then fails with EWOULDBLOCK instead of waiting.
    auto other = NewResolvConfDNSHandler(opts_);
    EXPECT_THAT(Read(), HasSubstr("nameserver 10.0.0.53"));
    rt::Error err = other->SetDNSConfig(Cfg(false), tun_);
    EXPECT_THAT(err.text(), HasSubstr("luid set dns: lock "));
    EXPECT_EQ(rt::Errno(err), EWOULDBLOCK);
  }

  // A killed process runs no destructor, so nothing puts the file back at this point.
  owner.Kill();
  EXPECT_THAT(Read(), HasSubstr("nameserver 10.0.0.53")) << "a kill leaves the settings behind";

  // No set or unset follows: constructing the handler is what restores the original.
  auto next = NewResolvConfDNSHandler(opts_);
  EXPECT_EQ(Read(), kOriginal);
  EXPECT_THAT(Names(), ElementsAre("resolv.conf"));
}

TEST_F(ResolvConfTest, AFileThatReplacedOursMeanwhileIsTheHostsAndStays) {
  constexpr char kRenewed[] = "nameserver 192.168.1.254\nsearch home.lan\n";
  WriteOriginal();
  auto h = NewResolvConfDNSHandler(opts_);
  ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
  // The handler's own file is gone from the path now, so the copy saved at the first set is out of
  // date.
  Rewrite(kRenewed);
  // The next set merges with the renewed file, and unset puts that back, not the older one.
  ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
  EXPECT_THAT(Read(), HasSubstr("nameserver 10.0.1.53\nnameserver 192.168.1.254\n"));
  ASSERT_FALSE(h->UnsetDNSConfig(tun_));
  EXPECT_EQ(Read(), kRenewed);

  // Second case: the file is replaced and no set follows, so unset has to leave the newcomer
  // alone. Its content differs from kRenewed, which would show up if the saved copy were put back
  // over it.
  ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
  Rewrite(kOriginal);
  ASSERT_FALSE(h->UnsetDNSConfig(tun_));
  EXPECT_EQ(Read(), kOriginal);
  EXPECT_THAT(Names(), ElementsAre("resolv.conf"));
}

// A child process with a mount namespace of its own in which `file` is mounted over `over`, as
// `ip netns exec` mounts a network namespace's own resolv.conf over the host's. It writes 'm' to
// `report` when it cannot mount; `body`'s result is its exit code.
pid_t WithFileMountedOver(const std::string& file, const std::string& over, int report,
                          const std::function<int()>& body) {
  pid_t pid = fork();
  // A failed fork returns -1 to the caller by the same line.
  if (pid != 0) return pid;
  // The order matters: a private mount namespace first, then propagation switched off from the
  // root down, then the bind mount. Without the middle step the mount could spread back to the
  // host's namespace on systems where mounts are shared.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    (void)!write(report, "m", 1);
    _exit(90);
  }
  // _exit skips the exit handlers and static destructors inherited from the test process.
  _exit(body());
}

TEST_F(ResolvConfTest, AFileMountedOverThePathKeepsItsOwnCopyAndLock) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to mount (run as root; this test is not skipped)";
  constexpr char kNamespaces[] = "nameserver 10.1.1.1\n";
  const std::string ns_file = dir_ + "/ns.conf";
  std::ofstream(ns_file) << kNamespaces;
  WriteOriginal();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The owner sets DNS inside its mount namespace, where path_ is ns.conf. Its settings must land
  // in that very file, because a mount point cannot be replaced by renaming another file over it.
  testing::ChildProcess owner(WithFileMountedOver(ns_file, path_, ready[1], [&] {
    auto h = NewResolvConfDNSHandler(opts_);
    (void)!write(ready[1], h->SetDNSConfig(Cfg(false), tun_) ? "n" : "y", 1);
    for (;;) pause();
    return 0;
  }));
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  // 'm' is told apart from 'n' so that a failed mount is not mistaken for a failed set.
  ASSERT_NE(got, 'm') << "no mount namespaces here";
  ASSERT_EQ(got, 'y');
  EXPECT_THAT(Read(ns_file), HasSubstr("nameserver 10.0.0.53\nnameserver 10.0.1.53\n"));
  EXPECT_EQ(Read(), kOriginal) << "the file underneath is not the namespace's";

  // The host's own tunnel is not locked out by the namespace's.
  {
    // Succeeds while the namespace's owner is still alive under the same path name, so the path
    // alone must not decide which lock is taken.
    auto h = NewResolvConfDNSHandler(opts_);
    ASSERT_FALSE(h->SetDNSConfig(Cfg(true), tun_));
    ASSERT_FALSE(h->UnsetDNSConfig(tun_));
    EXPECT_EQ(Read(), kOriginal);
  }
  owner.Kill();

  // The host's next run must not take the namespace's copy for its own.
  NewResolvConfDNSHandler(opts_);
  // The killed owner's leftovers sit in the same directory, yet the host's file stays as it was.
  EXPECT_EQ(Read(), kOriginal);
  // The namespace's next run puts the namespace's file back.
  testing::ChildProcess next(WithFileMountedOver(ns_file, path_, -1, [&] {
    // The temporary is destroyed on the same line; its construction does the restoring.
    NewResolvConfDNSHandler(opts_);
    return 0;
  }));
  const int st = next.Wait();
  // A failed mount would exit with 90 and be caught here, as this child has no pipe to report
  // through.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(Read(ns_file), kNamespaces);
  EXPECT_THAT(Names(), ElementsAre("ns.conf", "resolv.conf"));
}

// A domain that would add a directive of its own is refused before the file, its saved copy or
// the lock are touched; the same handler sets a valid configuration afterwards.
TEST_F(ResolvConfTest, DomainsThatAreNotHostNamesChangeNothing) {
  WriteOriginal(0644);
  auto h = NewResolvConfDNSHandler(opts_);
  // A newline or a space could start a new directive or add words to the search line; the empty
  // name and the carriage return are refused as well.
  for (const char* bad :
       {"corp.example\nnameserver 203.0.113.66", "corp.example options ndots:15", "", "a\rb"}) {
    DNSConfig cfg = Cfg(false);
    // Added after the valid a.test, so one bad entry has to reject the whole configuration.
    cfg.SearchDomains.push_back(bad);
    rt::Error err = h->SetDNSConfig(cfg, tun_);
    EXPECT_THAT(err.text(), ::testing::StartsWith("luid set dns: invalid DNS domain ")) << bad;
    EXPECT_EQ(Read(), kOriginal) << bad;
    EXPECT_THAT(Names(), ElementsAre("resolv.conf")) << bad;
  }
  // The refusals must not have left the handler locked or half set, so the same one is used again.
  ASSERT_FALSE(h->SetDNSConfig(Cfg(false), tun_));
  EXPECT_THAT(Read(), HasSubstr("search a.test b.test home.lan\n"));
  ASSERT_FALSE(h->UnsetDNSConfig(tun_));
  EXPECT_EQ(Read(), kOriginal);
}

TEST_F(ResolvConfTest, AFailedSetLeavesNothingBehind) {
  // The parent directory does not exist, so nothing can be created next to the file; ENOENT has to
  // come through the wrapped error.
  opts_.path = dir_ + "/missing-dir/resolv.conf";
  auto h = NewResolvConfDNSHandler(opts_);
  rt::Error err = h->SetDNSConfig(Cfg(false), tun_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), ::testing::StartsWith("luid set dns: "));
  EXPECT_EQ(rt::Errno(err), ENOENT);
  // The handler must not create the directory itself or leave a file in dir_.
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace tunnel::network
