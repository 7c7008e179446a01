// The systemd-resolved handler against a stand-in resolve1 service on a private D-Bus daemon.

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tunnel/network/dns.h"
#include "tunnel/network/netns_test_util.h"

// Runs the resolved handler against a real dbus-daemon, with the resolve1 service played by a
// thread of the test. The fixture starts the daemon on a socket in a temporary directory, and
// StartService claims the service name and records each accepted call as a line of text in calls_.
// Tests then build a handler on the same address, drive it and compare the recorded lines or the
// returned errors. The recording is shared between the service thread and the test thread, so it
// has its own lock.
extern char** environ;

namespace tunnel::network {
namespace {

namespace fs = std::filesystem;
using netaddr::MustParseAddr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The calls the stand-in received, one text each: "SetLinkDNS 7 10.0.0.53".
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so the caller can inspect it without the lock while the service thread goes on
  // adding.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Interface index 99 is refused, as resolved refuses a link it does not know.
int Refuse(sd_bus_message* m, int index) {
  // Zero tells the method handler to carry on; a nonzero result means the reply was dealt with and
  // the handler must return it at once, before anything is recorded.
  if (index != 99) return 0;
  return sd_bus_reply_method_errno(m, ENXIO, nullptr);
}

// Reads the message in the order of its signature i, a(iay), and writes each server as
// family:address. data is the Calls object registered with the vtable.
int OnSetLinkDNS(sd_bus_message* m, void* data, sd_bus_error*) {
  int index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  if (int refused = Refuse(m, index)) return refused;
  std::string text = "SetLinkDNS " + std::to_string(index);
  r = sd_bus_message_enter_container(m, 'a', "(iay)");
  // Entering a struct gives a positive value for an element, 0 at the end of the array and a
  // negative errno on failure, so the loop ends on either of the last two.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int family = 0;
    const void* bytes = nullptr;
    size_t len = 0;
    sd_bus_message_read(m, "i", &family);
    sd_bus_message_read_array(m, 'y', &bytes, &len);
    auto a =
        netaddr::AddrFromSlice(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), len));
    text += " " + std::to_string(family) + ":" + a.String();
    sd_bus_message_exit_container(m);
  }
  // Recorded before the reply goes out, so the line is already there when the handler's blocking
  // call returns.
  static_cast<Calls*>(data)->Add(text);
  return sd_bus_reply_method_return(m, nullptr);
}

int OnSetLinkDomains(sd_bus_message* m, void* data, sd_bus_error*) {
  int index = 0;
  sd_bus_message_read(m, "i", &index);
  std::string text = "SetLinkDomains " + std::to_string(index);
  int r = sd_bus_message_enter_container(m, 'a', "(sb)");
  const char* name = nullptr;
  int routing = 0;
  while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &name, &routing)) > 0) {
    // The "~" prefix marks a routing-only domain: c.test with true becomes "~c.test", a.test with
    // false stays "a.test".
    text += std::string(" ") + (routing ? "~" : "") + name;
  }
  static_cast<Calls*>(data)->Add(text);
  return sd_bus_reply_method_return(m, nullptr);
}

int OnSetLinkDefaultRoute(sd_bus_message* m, void* data, sd_bus_error*) {
  int index = 0, on = 0;
  sd_bus_message_read(m, "ib", &index, &on);
  static_cast<Calls*>(data)->Add("SetLinkDefaultRoute " + std::to_string(index) + " " +
                                 (on ? "yes" : "no"));
  return sd_bus_reply_method_return(m, nullptr);
}

int OnRevertLink(sd_bus_message* m, void* data, sd_bus_error*) {
  int index = 0;
  sd_bus_message_read(m, "i", &index);
  if (int refused = Refuse(m, index)) return refused;
  static_cast<Calls*>(data)->Add("RevertLink " + std::to_string(index));
  return sd_bus_reply_method_return(m, nullptr);
}

// The input signatures are part of the test: sd-bus rejects a call whose arguments do not match
// them, so a wrongly built message comes back to the handler as an error.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", OnSetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", OnSetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", OnSetLinkDefaultRoute,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", OnRevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Whether a listener at the unix socket `path` takes a connection.
bool Accepts(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for the terminating NUL that the copy below includes; a path that fills sun_path
  // completely is refused.
  if (path.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

class ResolvedTest : public ::testing::Test {
 protected:
  // Starts the private bus and returns once it accepts connections, without the resolve1 service;
  // a test that needs the service calls StartService.
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/dbus-daemon", X_OK), 0) << "no dbus-daemon to host the bus";
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/resolved-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    address_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string conf = "--config-file=" + dir_ + "/bus.conf";
    // With --nofork the spawned process stays the daemon, so daemon_ is the pid that TearDown has
    // to stop and reap.
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // its warnings
    ASSERT_EQ(posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The socket file appears at bind(), before the daemon listens on it: the bus is up once a
    // connection is accepted.
    bool up = false;
    // Up to 500 tries 10 ms apart, about five seconds before the test gives up.
    for (int i = 0; i < 500 && !up; ++i) {
      up = Accepts(dir_ + "/bus");
      if (!up) usleep(10 * 1000);
    }
    ASSERT_TRUE(up) << "the bus did not come up";
  }
  void TearDown() override {
    // The service thread goes first, while its bus is still running.
    StopService();
    // daemon_ is still 0 when SetUp failed before the spawn, and kill(0, ...) would signal the
    // test's own process group.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Serves org.freedesktop.resolve1 on the bus from a thread of the test.
  void StartService() {
    ASSERT_GE(sd_bus_new(&svc_), 0);
    sd_bus_set_address(svc_, address_.c_str());
    sd_bus_set_bus_client(svc_, 1);
    ASSERT_GE(sd_bus_start(svc_), 0);
    // The object is registered before the name is requested, so whoever finds the name owned can
    // already call its methods.
    ASSERT_GE(sd_bus_add_object_vtable(svc_, nullptr, "/org/freedesktop/resolve1",
                                       "org.freedesktop.resolve1.Manager", kManager, &calls_),
              0);
    // Done on the test's thread, so the name is owned when StartService returns and a handler
    // built next finds it. After this the loop thread has svc_ to itself until StopService joins
    // it.
    ASSERT_GE(sd_bus_request_name(svc_, "org.freedesktop.resolve1", 0), 0);
    loop_ = std::thread([this] {
      while (!stop_) {
        // A positive result means something was processed and more may be queued, so it tries
        // again before waiting.
        if (sd_bus_process(svc_, nullptr) > 0) continue;
        // Waits at most 50 ms (the unit is microseconds), which bounds how long a stop goes
        // unnoticed.
        sd_bus_wait(svc_, 50 * 1000);
      }
    });
  }
  // Sets the flag, joins, and only then closes the connection, since the loop uses svc_ until it
  // ends. Does nothing harmful when the service was never started.
  void StopService() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (svc_ != nullptr) svc_ = sd_bus_flush_close_unref(svc_);
  }

  std::string dir_, address_;
  pid_t daemon_ = 0;
  sd_bus* svc_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  Calls calls_;
};

// The bus runs but StartService is not called, so the connection succeeds and the failure comes
// from the ownership check.
TEST_F(ResolvedTest, NotChosenWhenResolvedIsNotOnTheBus) {
  auto h = NewResolvedDNSHandler({address_});
  ASSERT_FALSE(h);
  EXPECT_EQ(rt::Errno(h.error()), ENOENT);
}

TEST_F(ResolvedTest, SetsLinkServersAndDomainsAndRevertsTheLink) {
  StartService();
  auto h = NewResolvedDNSHandler({address_});
  ASSERT_TRUE(h) << h.error().text();
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53"), MustParseAddr("fd00::53"), MustParseAddr("10.0.1.53")};
  cfg.SearchDomains = {"a.test", "b.test"};
  cfg.MatchDomains = {"b.test", "c.test"};
  ASSERT_FALSE((*h)->SetDNSConfig(cfg, Interface::FromIndex(7)));
  // Sent again with all names routed: "~." takes the place of "~c.test" and the default route
  // turns to yes, while the search domains stay.
  cfg.RouteAllDomains = true;
  ASSERT_FALSE((*h)->SetDNSConfig(cfg, Interface::FromIndex(7)));
  ASSERT_FALSE((*h)->UnsetDNSConfig(Interface::FromIndex(7)));
  EXPECT_THAT(
      calls_.Get(),
      ElementsAre("SetLinkDNS 7 2:10.0.0.53 2:10.0.1.53", "SetLinkDomains 7 a.test b.test ~c.test",
                  "SetLinkDefaultRoute 7 no", "SetLinkDNS 7 2:10.0.0.53 2:10.0.1.53",
                  "SetLinkDomains 7 a.test b.test ~.", "SetLinkDefaultRoute 7 yes",
                  "RevertLink 7"));
}

// Index 99 makes the service answer ENXIO. The errno has to survive the wrapping for callers, and
// the text is matched by its start because the bus's own message may follow in brackets.
TEST_F(ResolvedTest, RefusalsKeepTheSystemErrorInnermost) {
  StartService();
  auto h = NewResolvedDNSHandler({address_});
  ASSERT_TRUE(h) << h.error().text();
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53")};
  rt::Error err = (*h)->SetDNSConfig(cfg, Interface::FromIndex(99));
  EXPECT_THAT(err.text(),
              ::testing::StartsWith("luid set dns: SetLinkDNS: no such device or address"));
  EXPECT_EQ(rt::Errno(err), ENXIO);
  err = (*h)->UnsetDNSConfig(Interface::FromIndex(99));
  EXPECT_THAT(err.text(), ::testing::StartsWith("luid flush dns: RevertLink: "));
  EXPECT_EQ(rt::Errno(err), ENXIO);
}

TEST_F(ResolvedTest, DomainsThatAreNotHostNamesAreNotSent) {
  StartService();
  auto h = NewResolvedDNSHandler({address_});
  ASSERT_TRUE(h) << h.error().text();
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53")};
  // The valid b.test comes first, so the refusal has to cover the whole set and not just the bad
  // entry.
  cfg.MatchDomains = {"b.test", "c.test\nd.test"};
  rt::Error err = (*h)->SetDNSConfig(cfg, Interface::FromIndex(7));
  EXPECT_EQ(err.text(),
            "luid set dns: invalid DNS domain \"c.test\\x0ad.test\": character not allowed in a "
            "host name");
  EXPECT_TRUE(calls_.Get().empty()) << "nothing of the set reached resolved";
}

// Link indexes name links of one network namespace: resolved, serving the host's, would set the
// servers on whatever host link has the adapter's index, so a tunnel in a namespace of its own
// must manage its DNS by other means.
TEST_F(ResolvedTest, NotChosenFromAnotherNetworkNamespace) {
  // The service runs in this test process, so the pid reported by the bus is the test's own; the
  // check then compares that process's namespace with the one ns.Run calls from.
  testing::TestNetns ns;
  ZELT_REQUIRE_NETNS(ns);
  StartService();
  ns.Run([&] {
    auto h = NewResolvedDNSHandler({address_});
    // A failed ASSERT leaves just the lambda, so the check after ns.Run still executes.
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().text(), HasSubstr("another network namespace"));
  });
  EXPECT_TRUE(NewResolvedDNSHandler({address_})) << "the service's own namespace";
}

}  // namespace
}  // namespace tunnel::network
