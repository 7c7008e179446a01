// The real tunnel handler against the reference gateway (refgateway.py), end to end, across three
// network namespaces of the test's own:
//
//   device  zvd 192.0.2.1/24 --veth-- 192.0.2.254/24 router 203.0.113.254/24 --veth-- zvg
//   203.0.113.2/24  gateway (discovery, reachability, ESP, heartbeat on 198.51.100.1:4501 inside
//   its TUN zgt0 198.51.100.1/24, and a service address 198.51.100.130 behind it)
//
// The handler runs on a thread inside the device namespace (every thread it starts inherits it),
// with getters that register the device's local seed with the gateway over its control channel
// and build the profile from the answer. The test process has a mount namespace of its own in
// which /etc/resolv.conf is a bind mount of a file of the test, the way `ip netns exec` gives a
// namespace its own resolv.conf, so the handler's real DNS settings are seen and checked there.
//
// Needs root; fails (does not skip) otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <sstream>

#include "tests/refgateway/harness.h"
#include "tests/support/pattern.h"
#include "tests/support/squatter.h"
#include "tunnel/common/hex.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/esp/coder.h"
#include "tunnel/handler/handler.h"

namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddr;
using netaddr::MustParseAddrPort;
using netaddr::MustParsePrefix;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using tunnel::State;
using tunnel::common::sock::UDPConn;
using tunnel::esp::EncryptionAlgorithm;

constexpr char kOriginalResolvConf[] =
    "# the namespace's own resolver settings\nnameserver 192.0.2.53\nsearch host.example\n"
    "options ndots:2 timeout:1\n";
constexpr char kTunName[] = "zht0";
constexpr char kTunAddr[] = "198.51.100.2";
constexpr char kService[] = "198.51.100.130";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process's private mount namespace with /etc/resolv.conf mounted over, made before any
// thread exists (unshare refuses a mount namespace to a process with threads).
class ResolvConfMount : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!refgateway::CannotRun().empty()) return;
    char tmpl[] = "/tmp/zelt-handler-resolv-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return Fail("mkstemp");
    file_ = tmpl;
    ssize_t n = write(fd, kOriginalResolvConf, sizeof(kOriginalResolvConf) - 1);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(kOriginalResolvConf) - 1)) return Fail("write");
    if (unshare(CLONE_NEWNS) != 0) return Fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private /");
    if (mount(file_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return Fail("bind /etc/resolv.conf");
  }
  void TearDown() override {
    if (!file_.empty()) unlink(file_.c_str());
  }
  static std::string& Error() {
    static std::string e;
    return e;
  }

 private:
  void Fail(const char* what) { Error() = std::string(what) + ": " + strerror(errno); }
  std::string file_;
};
[[maybe_unused]] auto* const kMountEnv = ::testing::AddGlobalTestEnvironment(new ResolvConfMount());

class Lines final : public tunnel::common::Logger {
 public:
  void Info(std::string_view m) override { Add("I " + std::string(m)); }
  void Error(std::string_view m) override { Add("E " + std::string(m)); }
  int Count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the device namespace looks like: its links, every route, its resolv.conf.
struct HostState {
  std::string links, routes4, routes6, resolv;
};

// Every event, when it came, and a picture of the device at each `Failed` (taken on the run
// loop's task, which waits for the callback, so no next attempt has started yet).
class Events {
 public:
  explicit Events(const refgateway::Netns& dev) : dev_(dev) {}
  void On(const tunnel::Event& e);
  // Waits until `n` events of state `s` arrived; false after `limit`.
  bool WaitFor(State s, int n = 1, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(s) >= n; });
  }
  std::vector<State> States() {
    std::lock_guard lk(mu_);
    std::vector<State> out;
    for (auto& e : events_) out.push_back(e.State);
    return out;
  }
  tunnel::Event Last(State s) {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->State == s) return *it;
    return {};
  }
  // When the n-th (from 0) event of state s came.
  std::chrono::steady_clock::time_point When(State s, int n) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].State == s && n-- == 0) return times_[i];
    return {};
  }
  std::vector<HostState> AtFailed() {
    std::lock_guard lk(mu_);
    return atFailed_;
  }

 private:
  int CountLocked(State s) {
    int n = 0;
    for (auto& e : events_) n += e.State == s;
    return n;
  }
  const refgateway::Netns& dev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tunnel::Event> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<HostState> atFailed_;
};

// A command's output; the harness prepares everything before the fork, so it is safe while the
// handler's threads run.
std::string RunCmd(const std::vector<std::string>& argv, int* status = nullptr) {
  return refgateway::Run(argv, status);
}

HostState Snapshot(const refgateway::Netns& ns) {
  HostState s;
  s.links =
      refgateway::WithoutPeerNetnsNoise(RunCmd({"ip", "-n", ns.name(), "-o", "link", "show"}));
  s.routes4 = RunCmd({"ip", "-n", ns.name(), "-4", "route", "show", "table", "all"});
  s.routes6 = RunCmd({"ip", "-n", ns.name(), "-6", "route", "show", "table", "all"});
  s.resolv = ReadFile("/etc/resolv.conf");
  return s;
}

void Events::On(const tunnel::Event& e) {
  std::optional<HostState> snap;
  if (e.State == State::Failed) snap = Snapshot(dev_);
  std::lock_guard lk(mu_);
  events_.push_back(e);
  times_.push_back(std::chrono::steady_clock::now());
  if (snap) atFailed_.push_back(std::move(*snap));
  cv_.notify_all();
}

// The profile the test asks for.
struct WantedProfile {
  EncryptionAlgorithm algo = EncryptionAlgorithm::AEAD_AES_GCM256;
  bool createTunnel = true;
  bool fullTunnel = false;
  std::vector<std::string> inclusions = {"198.51.100.128/25"};
  std::vector<std::string> exclusions;
  std::vector<std::string> dnsServers;
  std::vector<std::string> searchDomains;
};

// The Access Gateway information and the profile, the way the agent would get them from its
// controller: here the device's local seed is registered with the reference gateway directly.
class Getters final : public tunnel::PAGInfoGetter, public tunnel::ProfileGetter {
 public:
  Getters(refgateway::Gateway& gw, std::mutex& gwMu, WantedProfile profile)
      : gw_(gw), gwMu_(gwMu), profile_(std::move(profile)) {}

  rt::Result<tunnel::InitialPAGInfo> GetPAGInfo(const rt::Context&,
                                                tunnel::discovery::CombinedInfo) override {
    tunnel::InitialPAGInfo i;
    i.PAGInfo = Pag();
    i.RUPagURL = "http://203.0.113.2:" + std::to_string(gw_.Port("http")) + "/ru";
    return i;
  }

  rt::Result<tunnel::Profile> GetProfile(const rt::Context&, tunnel::discovery::CombinedInfo,
                                         tunnel::SeedData localSeed, bool reachable,
                                         bool direct) override {
    reachable_ = reachable;
    direct_ = direct;
    ++profiles_;
    tunnel::Profile p;
    p.CreateTunnel = profile_.createTunnel;
    p.LocalInfo.DeviceUID = "dev-uid";
    p.LocalInfo.TunnelIntfInfo.Name = kTunName;
    p.LocalInfo.TunnelIntfInfo.Address = MustParsePrefix(std::string(kTunAddr) + "/32");
    p.LocalInfo.TunnelIntfInfo.MTU = 1400;
    p.PAGInfo = Pag();
    auto& si = p.SeedInfo;
    si.EncryptionAlgorithm = profile_.algo;
    si.LocalSeed = localSeed;
    si.LocalSeed.Hash = Secret("device-hash-text");
    si.LocalSeed.SPIBase = 3;
    si.LocalSeed.SPIBufferSize = 256;
    si.LocalSeed.IDInEndpoint = 250;
    if (profile_.createTunnel) {
      nlohmann::json reply;
      {
        std::lock_guard lk(gwMu_);
        reply = gw_.Cmd({{"cmd", "sa"},
                         {"algo", static_cast<int>(profile_.algo)},
                         {"device_public", localSeed.PublicSeedHex},
                         {"device_hash", "device-hash-text"},
                         {"spi_base", 3},
                         {"spi_buffer_size", 256},
                         {"device_id_in_ep", 250},
                         {"gw_hash", "gateway-hash-1"},
                         {"gw_id_in_ep", 10},
                         {"gw_seed_id", "G1"},
                         {"gw_device_id", "gw-uid"},
                         {"device_id", "dev-uid"},
                         {"device_seed_id", localSeed.ID}});
      }
      si.PeerSeed.PublicSeedHex = reply["gw_public"].get<std::string>();
    }
    si.PeerSeed.ID = "G1";
    si.PeerSeed.Hash = Secret("gateway-hash-1");
    si.PeerSeed.SPIBase = 3;
    si.PeerSeed.SPIBufferSize = 256;
    si.PeerSeed.IDInEndpoint = 10;
    auto& r = p.RoutingInfo.RoutesInfo;
    r.EnableFullTunnel = profile_.fullTunnel;
    for (auto& s : profile_.inclusions) r.InclusionSubnets.push_back(MustParsePrefix(s));
    for (auto& s : profile_.exclusions) r.ExclusionSubnets.push_back(MustParsePrefix(s));
    for (auto& s : profile_.dnsServers)
      p.RoutingInfo.DNSInfo.DNSServers.push_back(MustParseAddr(s));
    p.RoutingInfo.DNSInfo.SearchDomains = profile_.searchDomains;
    return p;
  }

  std::atomic<bool> reachable_{false}, direct_{false};
  std::atomic<int> profiles_{0};

 private:
  static tunnel::common::SecretBytes Secret(const std::string& s) {
    return tunnel::common::ToSecret(std::vector<uint8_t>(s.begin(), s.end()));
  }
  tunnel::PAGInfo Pag() const {
    tunnel::PAGInfo p;
    p.DeviceUID = "gw-uid";
    p.DisplayName = "Reference Gateway";
    auto esp = netaddr::AddrPort(MustParseAddr("203.0.113.2"), gw_.Port("esp"));
    p.IPv4AddrPort.PrivateAddrPort = esp;
    p.IPv4AddrPort.PublicAddrPort = esp;
    p.HBAddrPort = MustParseAddrPort("198.51.100.1:4501");
    p.TryMeURL = "http://198.51.100.1/";
    return p;
  }
  refgateway::Gateway& gw_;
  std::mutex& gwMu_;
  WantedProfile profile_;
};

// What the adapter settled with the kernel, as the kernel shows it in the device namespace: the
// virtio header (the device's tun_flags) and the offloads switched on for it (its active
// features, by their ethtool names).
struct AdapterOffloads {
  bool vnetHdr = false;
  std::set<std::string> features;
};

AdapterOffloads ReadAdapterOffloads(const refgateway::Netns& dev) {
  AdapterOffloads a;
  const std::string flags = RunCmd({"ip", "netns", "exec", dev.name(), "cat",
                                    std::string("/sys/class/net/") + kTunName + "/tun_flags"});
  char* end = nullptr;
  const unsigned long bits = std::strtoul(flags.c_str(), &end, 16);
  if (end == flags.c_str()) ADD_FAILURE() << "the adapter's tun_flags: " << flags;
  a.vnetHdr = (bits & IFF_VNET_HDR) != 0;
  dev.RunIn([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
    auto ethtool = [&](void* data) {
      ifr.ifr_data = static_cast<char*>(data);
      return ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    };
    // The feature names, then their bits.
    std::vector<uint8_t> info(sizeof(ethtool_sset_info) + sizeof(uint32_t));
    auto* si = reinterpret_cast<ethtool_sset_info*>(info.data());
    si->cmd = ETHTOOL_GSSET_INFO;
    si->sset_mask = uint64_t{1} << ETH_SS_FEATURES;
    ASSERT_TRUE(ethtool(si)) << strerror(errno);
    const uint32_t count = si->data[0];
    std::vector<uint8_t> names(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
    auto* gs = reinterpret_cast<ethtool_gstrings*>(names.data());
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    gs->len = count;
    ASSERT_TRUE(ethtool(gs)) << strerror(errno);
    const uint32_t blocks = (count + 31) / 32;
    std::vector<uint8_t> bits(sizeof(ethtool_gfeatures) +
                              blocks * sizeof(ethtool_get_features_block));
    auto* gf = reinterpret_cast<ethtool_gfeatures*>(bits.data());
    gf->cmd = ETHTOOL_GFEATURES;
    gf->size = blocks;
    ASSERT_TRUE(ethtool(gf)) << strerror(errno);
    for (uint32_t i = 0; i < count; ++i) {
      if (gf->features[i / 32].active & (1u << (i % 32))) {
        const char* name = reinterpret_cast<const char*>(gs->data + i * ETH_GSTRING_LEN);
        a.features.insert(std::string(name, strnlen(name, ETH_GSTRING_LEN)));
      }
    }
    close(fd);
  });
  return a;
}

#ifndef TUN_F_USO4  // headers older than the kernel
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Whether this kernel segments UDP for a TUN device (USO, Linux 6.2 and later): asked of a
// scratch device in the device namespace, which goes with its descriptor.
bool KernelOffersUso(const refgateway::Netns& dev) {
  bool uso = false;
  dev.RunIn([&] {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "zhprobe0", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0) << strerror(errno);
    uso = ioctl(fd, TUNSETOFFLOAD,
                TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6) == 0;
    close(fd);
  });
  return uso;
}

// The adapter has the virtio header, checksum offload and TCP segmentation (and UDP segmentation
// where the kernel has it) when `on`, and none of them otherwise.
void ExpectAdapterOffloads(const refgateway::Netns& dev, bool on) {
  const AdapterOffloads a = ReadAdapterOffloads(dev);
  EXPECT_EQ(a.vnetHdr, on) << "the adapter's virtio header";
  std::vector<std::string> want = {"tx-checksum-ip-generic", "tx-tcp-segmentation",
                                   "tx-tcp6-segmentation"};
  if (KernelOffersUso(dev)) want.push_back("tx-udp-segmentation");
  for (const auto& f : want) EXPECT_EQ(a.features.count(f), on ? 1u : 0u) << f;
}

// How this program was started: the whole fast path switched off (the plain run) or as it is.
bool PlainRun() {
  const char* off = std::getenv("ZELT_TUNNEL_FASTPATH_OFF");
  if (off == nullptr) return false;
  EXPECT_STREQ(off, "all") << "this program runs with the fast path as it is or all of it off";
  return true;
}

// A listening TCP socket at the service's address in the gateway's namespace, on a free port;
// returns the port (0 on failure) and the socket in `lfd`.
uint16_t ListenAtService(const refgateway::Netns& gwns, int* lfd) {
  uint16_t port = 0;
  gwns.RunIn([&] {
    *lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kService, &a.sin_addr);
    ASSERT_EQ(bind(*lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    ASSERT_EQ(listen(*lfd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(*lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  });
  return port;
}

// A TCP connection from the device's namespace to the service's `port`, with 10 s time-outs
// on both directions; -1 (and a test failure) when it cannot connect.
int ConnectToService(const refgateway::Netns& devns, uint16_t port) {
  int fd = -1;
  devns.RunIn([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kService, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ADD_FAILURE() << "connect to the service: " << strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// What the receiving end of a transfer saw: how many bytes, and where the first one that was not
// the sender's arrived (npos when none).
struct Received {
  uint64_t bytes = 0;
  uint64_t firstWrong = std::string::npos;
};

// Reads `fd` to its end, checking every byte against the pattern stream `seed`.
Received ReceivePattern(int fd, uint64_t seed) {
  Received r;
  std::vector<uint8_t> buf(65536);
  ssize_t n;
  while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) {
    const auto got = std::span<const uint8_t>(buf.data(), n);
    const size_t bad = testsupport::PatternMismatch(seed, r.bytes, got);
    if (bad < got.size() && r.firstWrong == std::string::npos) r.firstWrong = r.bytes + bad;
    r.bytes += n;
  }
  return r;
}

// Sends `bytes` of the pattern stream `seed` on `fd`; how many went.
size_t SendPattern(int fd, uint64_t seed, size_t bytes) {
  std::vector<uint8_t> chunk(65536);
  size_t sent = 0;
  while (sent < bytes) {
    const size_t len = std::min(chunk.size(), bytes - sent);
    testsupport::FillPattern(seed, sent, std::span(chunk).first(len));
    ssize_t n = send(fd, chunk.data(), len, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  return sent;
}

// Different transfers carry different streams: a segment of an earlier one cannot pass.
uint64_t NextSeed() {
  static std::atomic<uint64_t> seed{1};
  return seed++;
}

void ExpectReceived(const Received& r, size_t bytes) {
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_TRUE(r.firstWrong == std::string::npos)
      << "the bytes that arrived differ from what was sent from offset " << r.firstWrong << " on";
}

// Bytes across a TCP connection from the device to the service behind the gateway, the direction
// in which the adapter's large packets are segmented (and their checksums written) by the tunnel;
// the service checks every byte and answers with what it saw. Bounded by socket time-outs.
void TcpTransfer(const refgateway::Netns& devns, const refgateway::Netns& gwns, size_t bytes) {
  int lfd = -1;
  const uint16_t port = ListenAtService(gwns, &lfd);
  ASSERT_NE(port, 0);
  const uint64_t seed = NextSeed();
  std::thread server([lfd, seed] {
    pollfd pf{lfd, POLLIN, 0};
    if (poll(&pf, 1, 10000) != 1) return;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const Received r = ReceivePattern(c, seed);
    const uint64_t answer[2] = {r.bytes, r.firstWrong};
    (void)send(c, answer, sizeof(answer), MSG_NOSIGNAL);
    close(c);
  });
  const int fd = ConnectToService(devns, port);
  uint64_t answer[2] = {0, 0};
  if (fd >= 0) {
    SendPattern(fd, seed, bytes);
    shutdown(fd, SHUT_WR);
    (void)recv(fd, answer, sizeof(answer), MSG_WAITALL);
    close(fd);
  }
  server.join();
  close(lfd);
  ExpectReceived({answer[0], answer[1]}, bytes);
}

// Bytes across a TCP connection from the service behind the gateway to the device, the
// direction in which received segments are merged before they reach the device's stack; the
// device checks every byte.
void TcpDownload(const refgateway::Netns& devns, const refgateway::Netns& gwns, size_t bytes) {
  int lfd = -1;
  const uint16_t port = ListenAtService(gwns, &lfd);
  ASSERT_NE(port, 0);
  const uint64_t seed = NextSeed();
  std::thread server([lfd, bytes, seed] {
    pollfd pf{lfd, POLLIN, 0};
    if (poll(&pf, 1, 10000) != 1) return;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SendPattern(c, seed, bytes);
    close(c);
  });
  const int fd = ConnectToService(devns, port);
  Received r;
  if (fd >= 0) {
    r = ReceivePattern(fd, seed);
    close(fd);
  }
  server.join();
  close(lfd);
  ExpectReceived(r, bytes);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class HandlerNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!refgateway::CannotRun().empty() || !ResolvConfMount::Error().empty()) return;
    refgateway::RemoveStaleNamespaces();
    dev_ = new refgateway::Netns();
    router_ = new refgateway::Netns();
    gwns_ = new refgateway::Netns();
    dev_->Ip(
        {"link", "add", "zvd", "type", "veth", "peer", "name", "zr0", "netns", router_->name()});
    router_->Ip(
        {"link", "add", "zr1", "type", "veth", "peer", "name", "zvg", "netns", gwns_->name()});
    dev_->Ip({"addr", "add", "192.0.2.1/24", "dev", "zvd"});
    dev_->Ip({"link", "set", "zvd", "up"});
    dev_->Ip({"route", "add", "default", "via", "192.0.2.254"});
    router_->Ip({"addr", "add", "192.0.2.254/24", "dev", "zr0"});
    router_->Ip({"addr", "add", "203.0.113.254/24", "dev", "zr1"});
    router_->Ip({"link", "set", "zr0", "up"});
    router_->Ip({"link", "set", "zr1", "up"});
    refgateway::Must(
        {"ip", "netns", "exec", router_->name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    gwns_->Ip({"addr", "add", "203.0.113.2/24", "dev", "zvg"});
    gwns_->Ip({"link", "set", "zvg", "up"});
    gwns_->Ip({"route", "add", "default", "via", "203.0.113.254"});
    // The service behind the gateway (no dummy links on every kernel: the loopback holds it).
    gwns_->Ip({"addr", "add", std::string(kService) + "/32", "dev", "lo"});
    gw_ = new refgateway::Gateway(
        *gwns_, refgateway::ScriptPath(),
        {"--disc", "203.0.113.2:0", "--http", "203.0.113.2:0", "--esp", "203.0.113.2:0", "--tun",
         "zgt0", "--tun-addr", "198.51.100.1/24", "--hb-port", "4501", "--hb-interval", "0.2",
         "--enterprise", "Acme Corp"});
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete gwns_;
    delete router_;
    delete dev_;
    gw_ = nullptr;
    gwns_ = router_ = dev_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_EQ(ResolvConfMount::Error(), "") << "the test's private resolv.conf";
    ASSERT_TRUE(gw_ && dev_) << "the namespaces or the reference gateway could not be set up";
    Cmd({{"cmd", "fault"}, {"service", "hb"}, {"mode", "none"}});
    Cmd({{"cmd", "fault"}, {"service", "esp"}, {"mode", "none"}});
    before_ = Snapshot(*dev_);
    ASSERT_EQ(before_.resolv, kOriginalResolvConf);
  }

  nlohmann::json Cmd(const nlohmann::json& c) {
    std::lock_guard lk(gwMu_);
    return gw_->Cmd(c);
  }

  // A handler with short periods, built and started in the device namespace.
  struct Running {
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::unique_ptr<Events> events;
    std::shared_ptr<Getters> getters;
    std::unique_ptr<tunnel::Handler> handler;
  };
  std::unique_ptr<Running> Start(WantedProfile profile, tunnel::HandlerOptions o = Short()) {
    auto r = std::make_unique<Running>();
    r->events = std::make_unique<Events>(*dev_);
    r->getters = std::make_shared<Getters>(*gw_, gwMu_, std::move(profile));
    tunnel::HandlerConfig cfg;
    cfg.Logger = r->log;
    cfg.V4DiscoveryServerAddr = "203.0.113.2:" + std::to_string(gw_->Port("disc"));
    cfg.V6DiscoveryServerAddr = "[2001:db8::2]:9";  // no IPv6 here: that probe fails at once
    cfg.EnterpriseName = "Acme Corp";
    cfg.PAGInfoGetter = r->getters;
    cfg.ProfileGetter = r->getters;
    Events* ev = r->events.get();
    cfg.EventHandler = [ev](const tunnel::Event& e) { ev->On(e); };
    dev_->RunIn([&] {
      r->handler = tunnel::NewHandler(std::move(cfg), std::move(o));
      rt::Error err = r->handler->Start();
      EXPECT_FALSE(err) << err.text();
    });
    return r;
  }
  static tunnel::HandlerOptions Short() {
    tunnel::HandlerOptions o;
    o.RetrySpacing = 2s;
    o.HeartbeatTimeout = 3s;
    o.PingInterval = 300ms;
    return o;
  }
  void Stop(Running& r) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), 15s);
    rt::Error err;
    dev_->RunIn([&] { err = r.handler->Stop(ctx); });
    cancel();
    EXPECT_FALSE(err) << err.text();
    r.handler.reset();
  }
  // Nothing of the session is left: the device looks as it did before the handler.
  void ExpectAsBefore(const HostState& now) {
    EXPECT_EQ(now.links, before_.links);
    EXPECT_EQ(now.routes4, before_.routes4);
    EXPECT_EQ(now.routes6, before_.routes6);
    EXPECT_EQ(now.resolv, before_.resolv);  // byte for byte
  }

  // A UDP round trip through the tunnel to the service behind the gateway, retried a few times
  // (a datagram may be lost while keys change).
  bool UdpRoundTrip(const std::string& text) {
    std::unique_ptr<UDPConn> server;
    gwns_->RunIn([&] {
      auto c = UDPConn::Open(MustParseAddrPort(std::string(kService) + ":0"), {});
      if (c) server = std::move(*c);
    });
    if (!server) return false;
    rt::Result<std::unique_ptr<UDPConn>> dev = rt::NewError("not opened");
    dev_->RunIn([&] {
      dev = UDPConn::Open(MustParseAddrPort(std::string(kTunAddr) + ":0"),
                          netaddr::AddrPort(MustParseAddr(kService), server->LocalAddr().Port()));
    });
    if (!dev) return false;
    std::vector<uint8_t> buf(2048);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if ((*dev)->Send(Bytes(text))) continue;
      netaddr::AddrPort from;
      auto n = server->Recv(buf, &from, std::chrono::steady_clock::now() + 1s);
      if (!n || std::string(buf.begin(), buf.begin() + *n) != text) continue;
      if (server->SendTo(Bytes("re:" + text), from)) continue;
      n = (*dev)->Recv(buf, nullptr, std::chrono::steady_clock::now() + 1s);
      if (n && std::string(buf.begin(), buf.begin() + *n) == "re:" + text) return true;
    }
    return false;
  }

  std::string Routes() { return RunCmd({"ip", "-n", dev_->name(), "-4", "route"}); }

  static refgateway::Netns* dev_;
  static refgateway::Netns* router_;
  static refgateway::Netns* gwns_;
  static refgateway::Gateway* gw_;
  std::mutex gwMu_;
  HostState before_;
};

refgateway::Netns* HandlerNetnsTest::dev_ = nullptr;
refgateway::Netns* HandlerNetnsTest::router_ = nullptr;
refgateway::Netns* HandlerNetnsTest::gwns_ = nullptr;
refgateway::Gateway* HandlerNetnsTest::gw_ = nullptr;

const std::vector<State> kUpInOrder = {
    State::Initialised,
    State::DiscoveryInProgress,
    State::FetchingPAGInfo,
    State::CheckingPAGReachability,
    State::FetchingConnectionProfile,
    State::TunnelInterfaceCreationInitiated,
    State::TunnelSessionCreationInitiated,
    State::TunnelHBSessionInitiated,
    State::TunnelActive,
};

TEST_F(HandlerNetnsTest, ComesUpCarriesTrafficAndStopLeavesNothingBehind) {
  WantedProfile profile;
  profile.dnsServers = {"198.51.100.53", "198.51.100.54", "198.51.100.53"};
  profile.searchDomains = {"corp.example"};
  auto r = Start(profile);
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
  EXPECT_THAT(r->events->States(), ElementsAreArray(kUpInOrder));
  EXPECT_TRUE(r->getters->reachable_);
  EXPECT_TRUE(r->getters->direct_);  // the gateway saw the device's own address: no NAT here

  tunnel::Event up = r->events->Last(State::TunnelActive);
  EXPECT_EQ(up.LocalWANDetails.PrivateAddrPort.Addr(), MustParseAddr("192.0.2.1"));
  EXPECT_EQ(up.LocalWANDetails.InterfaceName, "zvd");
  EXPECT_EQ(up.PAGDetails.DeviceUID, "gw-uid");
  EXPECT_EQ(up.PAGDetails.ESPAddressPort.String(),
            "203.0.113.2:" + std::to_string(gw_->Port("esp")));
  EXPECT_EQ(up.SessionDetails.TunnelIP, MustParseAddr(kTunAddr));
  EXPECT_NE(up.SessionDetails.TunnelUpTime, rt::SysTime{});
  EXPECT_FALSE(up.NetworkStabilityInfo.Offline);
  EXPECT_FALSE(up.NetworkStabilityInfo.Unstable);

  // While up: the adapter, the subnet route, the heartbeat route and the DNS servers' routes.
  EXPECT_THAT(RunCmd({"ip", "-n", dev_->name(), "link", "show", kTunName}), HasSubstr("UP"));
  // The adapter's offloads, unless this is the plain run (which must have none).
  ExpectAdapterOffloads(*dev_, !PlainRun());
  const std::string routes = Routes();
  EXPECT_THAT(routes, HasSubstr("198.51.100.128/25 dev zht0"));
  EXPECT_THAT(routes, HasSubstr("198.51.100.1 dev zht0"));
  EXPECT_THAT(routes, HasSubstr("198.51.100.53 dev zht0"));
  EXPECT_THAT(routes, HasSubstr("198.51.100.54 dev zht0"));
  EXPECT_THAT(routes, HasSubstr("default via 192.0.2.254 dev zvd"));
  // DNS: the session's servers first, each once, its domain first, the host's options kept.
  const std::string resolv = ReadFile("/etc/resolv.conf");
  EXPECT_THAT(resolv, HasSubstr("nameserver 198.51.100.53\nnameserver 198.51.100.54\n"));
  EXPECT_EQ(resolv.find("nameserver 198.51.100.53"), resolv.rfind("nameserver 198.51.100.53"));
  EXPECT_LT(resolv.find("198.51.100.54"), resolv.find("192.0.2.53"));
  EXPECT_THAT(resolv, HasSubstr("corp.example"));
  EXPECT_THAT(resolv, HasSubstr("options ndots:2 timeout:1"));

  // Traffic to the service behind the gateway goes through the tunnel.
  int st = -1;
  std::string out = RunCmd(
      {"ip", "netns", "exec", dev_->name(), "ping", "-n", "-c", "3", "-W", "2", kService}, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_THAT(out, HasSubstr("3 received"));
  TcpTransfer(*dev_, *gwns_, 512 * 1024);
  auto stats = Cmd({{"cmd", "stats"}});
  EXPECT_GT(stats["esp_in"].get<int>(), 300);
  EXPECT_EQ(stats["esp_bad"].get<int>(), 0);

  Stop(*r);
  ExpectAsBefore(Snapshot(*dev_));
  EXPECT_EQ(r->log->Count("Unset DNS Config Error"), 0);
  EXPECT_EQ(r->log->Count(" ----------- Tunnel Stopped. ----------- "), 1);
}

// The data path with everything the kernel offers and with each feature switched off: TCP both
// ways (segmentation of the adapter's large packets one way, merging of received segments the
// other), with no packet refused on the way. Each case also says whether the adapter's offloads
// must be on: the kernel here has them, so a case that ran the plain path instead fails.
struct DataPathCase {
  const char* name;
  std::function<void(tunnel::DataPathOptions&)> off;
  bool tunOffloads;
};
const DataPathCase kDataPaths[] = {
    {"AllOn", [](tunnel::DataPathOptions&) {}, true},
    {"NoTunOffload", [](tunnel::DataPathOptions& o) { o.TunOffloads = false; }, false},
    {"NoUdpGso", [](tunnel::DataPathOptions& o) { o.Session.UdpGso = false; }, true},
    {"NoUdpGro", [](tunnel::DataPathOptions& o) { o.Session.UdpGro = false; }, true},
    {"NoBatching", [](tunnel::DataPathOptions& o) { o.Session.Batching = false; }, true},
    {"NoPipeline", [](tunnel::DataPathOptions& o) { o.Session.Pipeline = false; }, true},
    {"AllOff",
     [](tunnel::DataPathOptions& o) {
       o = {};
       o.TunOffloads = false;
       o.Session = {false, false, false, false};
     },
     false},
};

TEST_F(HandlerNetnsTest, DataPathCarriesTcpBothWaysWithAndWithoutEachOffload) {
  for (const DataPathCase& c : kDataPaths) {
    SCOPED_TRACE(c.name);
    auto o = Short();
    c.off(o.DataPath);
    auto r = Start(WantedProfile{}, o);
    ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
    ExpectAdapterOffloads(*dev_, c.tunOffloads);
    const int badBefore = Cmd({{"cmd", "stats"}})["esp_bad"].get<int>();
    TcpTransfer(*dev_, *gwns_, 2 * 1024 * 1024);
    TcpDownload(*dev_, *gwns_, 2 * 1024 * 1024);
    EXPECT_TRUE(UdpRoundTrip(testsupport::PatternString(NextSeed(), 1300)));
    EXPECT_EQ(Cmd({{"cmd", "stats"}})["esp_bad"].get<int>(), badBefore);
    for (const char* e : {"Tun Interface Write Error", "UDP Write Error", "Packet Decode Error",
                          "Packet Encode Error"}) {
      EXPECT_EQ(r->log->Count(e), 0) << r->log->All();
    }
    Stop(*r);
    ExpectAsBefore(Snapshot(*dev_));
  }
}

TEST_F(HandlerNetnsTest, EveryAlgorithmCarriesTraffic) {
  for (auto algo : tunnel::esp::GetSupportedAlgos()) {
    SCOPED_TRACE(tunnel::esp::String(algo));
    WantedProfile profile;
    profile.algo = algo;
    auto r = Start(profile);
    ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
    const int badBefore = Cmd({{"cmd", "stats"}})["esp_bad"].get<int>();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(UdpRoundTrip("hello " + std::to_string(i)));
    // Close to the adapter's MTU.
    EXPECT_TRUE(UdpRoundTrip(testsupport::PatternString(NextSeed(), 1300)));
    EXPECT_EQ(Cmd({{"cmd", "stats"}})["esp_bad"].get<int>(), badBefore);
    EXPECT_EQ(r->log->Count("Packet Decode Error"), 0);
    Stop(*r);
    ExpectAsBefore(Snapshot(*dev_));
  }
}

TEST_F(HandlerNetnsTest, RotationKeepsTrafficFlowing) {
  WantedProfile profile;
  profile.algo = EncryptionAlgorithm::AES_CBC256_SHA256;
  auto r = Start(profile);
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
  ASSERT_TRUE(UdpRoundTrip("before"));

  Cmd({{"cmd", "rotate"}, {"seed_id", "G2"}, {"hash", "gateway-hash-2"}, {"id_in_ep", 11}});
  for (int i = 0; i < 250 && r->log->Count("Updated SA Params") == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r->log->Count("Updated SA Params"), 1) << r->log->All();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(UdpRoundTrip("after " + std::to_string(i)));
  TcpTransfer(*dev_, *gwns_, 128 * 1024);
  // The session went on: no failure, no second attempt.
  EXPECT_THAT(r->events->States(), Not(::testing::Contains(State::Failed)));
  EXPECT_EQ(r->getters->profiles_.load(), 1);
  Stop(*r);
  ExpectAsBefore(Snapshot(*dev_));
}

TEST_F(HandlerNetnsTest, HeartbeatSilenceFailsReleasesEverythingAndTriesAgain) {
  WantedProfile profile;
  profile.dnsServers = {"198.51.100.53"};
  auto o = Short();
  o.RetrySpacing = 6s;  // longer than the session lasts below: the spacing shows
  o.HeartbeatTimeout = 1500ms;
  auto r = Start(profile, o);
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
  ASSERT_THAT(ReadFile("/etc/resolv.conf"), HasSubstr("198.51.100.53"));

  Cmd({{"cmd", "fault"}, {"service", "hb"}, {"mode", "silent"}});
  ASSERT_TRUE(r->events->WaitFor(State::Failed)) << r->log->All();
  Cmd({{"cmd", "fault"}, {"service", "hb"}, {"mode", "none"}});
  EXPECT_EQ(r->log->Count("hb session wait: heartbeat timedout"), 1) << r->log->All();
  // At the Failed event everything of the session is gone already.
  auto atFailed = r->events->AtFailed();
  ASSERT_EQ(atFailed.size(), 1u);
  ExpectAsBefore(atFailed[0]);
  tunnel::Event failed = r->events->Last(State::Failed);
  EXPECT_FALSE(failed.SessionDetails.TunnelIP.IsValid());
  EXPECT_EQ(failed.LocalWANDetails.InterfaceName, "");

  // The next attempt starts at the spacing from the start of the last one, and comes up.
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive, 2, 30s)) << r->log->All();
  // The first attempt started after Initialised.
  const auto first = r->events->When(State::Initialised, 0);
  const auto second = r->events->When(State::DiscoveryInProgress, 1);
  EXPECT_GE(second - first, o.RetrySpacing);
  EXPECT_TRUE(UdpRoundTrip("again"));
  Stop(*r);
  ExpectAsBefore(Snapshot(*dev_));
}

TEST_F(HandlerNetnsTest, ProfileWithoutTunnelTouchesNothing) {
  WantedProfile profile;
  profile.createTunnel = false;
  profile.dnsServers = {"198.51.100.53"};
  auto r = Start(profile);
  ASSERT_TRUE(r->events->WaitFor(State::AlreadyInEnterpriseNetwork)) << r->log->All();
  ExpectAsBefore(Snapshot(*dev_));
  // The run loop logs it once it has the attempt's result, just after the event.
  for (int i = 0; i < 250 && r->log->Count("Already in Enterprise Network.") == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r->log->Count("Already in Enterprise Network."), 1);
  Stop(*r);
  std::vector<State> want(kUpInOrder.begin(), kUpInOrder.begin() + 5);
  want.push_back(State::AlreadyInEnterpriseNetwork);
  EXPECT_THAT(r->events->States(), ElementsAreArray(want));
  EXPECT_EQ(r->getters->profiles_.load(), 1);
  ExpectAsBefore(Snapshot(*dev_));
}

TEST_F(HandlerNetnsTest, FullTunnelBesideTheDefaultRouteWithAnExclusion) {
  WantedProfile profile;
  profile.fullTunnel = true;
  profile.inclusions = {};
  profile.exclusions = {"203.0.113.128/25"};
  auto r = Start(profile);
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
  EXPECT_TRUE(r->events->Last(State::TunnelActive).SessionDetails.FullTunnelEnabled);
  auto get = [&](const char* to) {
    return RunCmd({"ip", "-n", dev_->name(), "-4", "route", "get", to});
  };
  // Everything else goes into the tunnel; the gateway itself and the exclusion do not.
  EXPECT_THAT(get("198.51.100.200"), HasSubstr("dev zht0"));
  EXPECT_THAT(get("203.0.113.2"), HasSubstr("via 192.0.2.254 dev zvd"));
  EXPECT_THAT(get("203.0.113.200"), HasSubstr("via 192.0.2.254 dev zvd"));
  EXPECT_TRUE(UdpRoundTrip("full"));
  Stop(*r);
  ExpectAsBefore(Snapshot(*dev_));
}

// A local user of the device (nobody) against the tunnel's two fixed ports, the heartbeat's and
// the ESP session's: while the tunnel is up it can neither bind them nor share them, and one that
// holds the heartbeat port first fails the attempt, whose log names it.
TEST_F(HandlerNetnsTest, AnotherUserCanNeitherTakeNorShareTheTunnelsPorts) {
  const uid_t nobody = testsupport::NobodyUid();
  auto r = Start(WantedProfile{});
  ASSERT_TRUE(r->events->WaitFor(State::TunnelActive)) << r->log->All();
  const netaddr::AddrPort esp =
      r->events->Last(State::TunnelActive).LocalWANDetails.PrivateAddrPort;
  const std::pair<std::string, uint16_t> ports[] = {{"0.0.0.0", 40000},
                                                    {kTunAddr, 40000},
                                                    {"0.0.0.0", esp.Port()},
                                                    {esp.Addr().String(), esp.Port()}};
  dev_->RunIn([&] {
    for (const auto& [ip, port] : ports) {
      testsupport::ForeignUDPSocket squatter(nobody, ip, port);
      EXPECT_EQ(squatter.error(), EADDRINUSE) << ip << ":" << port;
    }
  });
  EXPECT_TRUE(UdpRoundTrip("still ours"));
  Stop(*r);

  std::unique_ptr<testsupport::ForeignUDPSocket> squatter;
  dev_->RunIn([&] {
    squatter = std::make_unique<testsupport::ForeignUDPSocket>(nobody, "0.0.0.0", 40000);
  });
  ASSERT_EQ(squatter->error(), 0);
  r = Start(WantedProfile{});
  const std::string held = std::string("bind ") + kTunAddr +
                           ":40000: bind: address already in use (held by uid " +
                           std::to_string(nobody) + " pid " + std::to_string(squatter->pid()) + ")";
  EXPECT_TRUE(r->events->WaitFor(State::Failed)) << r->log->All();
  EXPECT_GE(r->log->Count(held), 1) << r->log->All();
  Stop(*r);
  squatter->Stop();
  ExpectAsBefore(Snapshot(*dev_));
}

// The harness program (tests/tunnelharness), started in the device namespace by `ip netns exec`,
// which mounts the namespace's own resolv.conf (/etc/netns/NAME/resolv.conf) over the host's.
class HarnessProgram {
 public:
  HarnessProgram(const refgateway::Netns& dev, const std::vector<std::string>& args) {
    // Made before fork: the child of a threaded process may only exec.
    std::vector<std::string> argv = {"ip", "netns", "exec", dev.name(), TUNNEL_HARNESS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(p[1], 1);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }
  ~HarnessProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // Reads event lines until one has the state; false after `limit` or at the end of output.
  bool WaitFor(const std::string& state, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        auto j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        states_.push_back(j.value("state", ""));
        if (states_.back() == state) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd pf{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[4096];
      ssize_t n = read(out_, b, sizeof(b));
      if (n <= 0) return false;
      buf_.append(b, n);
    }
  }
  // Sends the signal and waits (bounded) for the exit status; -1 when it did not end.
  int SignalAndWait(int sig, std::chrono::seconds limit = 30s) {
    kill(pid_, sig);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  const std::vector<std::string>& States() const { return states_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> states_;
};

TEST_F(HandlerNetnsTest, HarnessProgramStopsCleanlyAndRecoversFromAKill) {
  // The namespace's own resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf.
  const std::string dir = "/etc/netns/" + dev_->name();
  std::filesystem::create_directories(dir);
  const std::string nsResolv = dir + "/resolv.conf";
  const std::string original = "nameserver 192.0.2.99\nsearch ns.example\n";
  std::ofstream(nsResolv, std::ios::binary | std::ios::trunc) << original;

  char tmpl[] = "/tmp/zelt-harness-profile-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string profile = tmpl;
  nlohmann::json cfg = {
      {"pag",
       {{"device_uid", "gw-uid"},
        {"esp", "203.0.113.2:" + std::to_string(gw_->Port("esp"))},
        {"hb", "198.51.100.1:4501"},
        {"ru_url", "http://203.0.113.2:" + std::to_string(gw_->Port("http")) + "/ru"}}},
      {"profile",
       {{"device_uid", "dev-uid"},
        {"tun_name", kTunName},
        {"tun_addr", std::string(kTunAddr) + "/32"},
        {"mtu", 1400},
        {"algo", 1},
        {"local_seed",
         {{"hash", "device-hash-text"},
          {"spi_base", 3},
          {"spi_buffer_size", 256},
          {"id_in_endpoint", 250}}},
        {"peer_seed",
         {{"id", "G1"},
          {"hash", "gateway-hash-1"},
          {"spi_base", 3},
          {"spi_buffer_size", 256},
          {"id_in_endpoint", 10}}},
        {"inclusions", {"198.51.100.128/25"}},
        {"dns_servers", {"198.51.100.53"}},
        {"search_domains", {"corp.example"}}}}};
  std::ofstream(profile, std::ios::trunc) << cfg.dump();
  const std::vector<std::string> args = {
      "--config",        profile,
      "--control",       "/tmp/" + gwns_->name() + "-ctl.sock",
      "--disc",          "203.0.113.2:" + std::to_string(gw_->Port("disc")),
      "--disc6",         "[2001:db8::2]:9",
      "--enterprise",    "Acme Corp",
      "--retry-spacing", "2",
      "--ping-interval", "0.3"};

  {
    // Killed outright: the adapter and its routes go with the process; the DNS settings stay
    // until the next start puts the original back.
    HarnessProgram h(*dev_, args);
    ASSERT_TRUE(h.WaitFor("TunnelActive"));
    EXPECT_THAT(ReadFile(nsResolv), HasSubstr("nameserver 198.51.100.53"));
    EXPECT_EQ(h.SignalAndWait(SIGKILL), 128 + SIGKILL);
    EXPECT_THAT(RunCmd({"ip", "-n", dev_->name(), "-o", "link", "show"}), Not(HasSubstr(kTunName)));
  }
  {
    HarnessProgram h(*dev_, args);
    ASSERT_TRUE(h.WaitFor("TunnelActive"));
    EXPECT_THAT(
        h.States(),
        ElementsAreArray({"Initialised", "DiscoveryInProgress", "FetchingPAGInfo",
                          "CheckingPAGReachability", "FetchingConnectionProfile",
                          "TunnelInterfaceCreationInitiated", "TunnelSessionCreationInitiated",
                          "TunnelHBSessionInitiated", "TunnelActive"}));
    const std::string resolv = ReadFile(nsResolv);
    EXPECT_THAT(resolv, HasSubstr("nameserver 198.51.100.53\nnameserver 192.0.2.99"));
    EXPECT_EQ(resolv.find("198.51.100.53"), resolv.rfind("198.51.100.53"));  // set once
    EXPECT_THAT(Routes(), HasSubstr("198.51.100.128/25 dev zht0"));
    int st = -1;
    std::string out = RunCmd(
        {"ip", "netns", "exec", dev_->name(), "ping", "-n", "-c", "2", "-W", "2", kService}, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(h.SignalAndWait(SIGTERM), 0);
  }
  EXPECT_EQ(ReadFile(nsResolv), original);  // byte for byte
  auto now = Snapshot(*dev_);
  EXPECT_EQ(now.links, before_.links);
  EXPECT_EQ(now.routes4, before_.routes4);
  EXPECT_EQ(now.routes6, before_.routes6);
  unlink(profile.c_str());
}

}  // namespace
