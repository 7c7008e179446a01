/*
 * Builds three network namespaces, device, router and gateway, joined by two veth pairs, and runs
 * a gateway, a web server, a controller and the agent in them. The constructor lays links,
 * addresses and routes first, then starts the gateway, the web server and the controller. The
 * agent waits for StartAgent, because its environment needs the controller's port. Sockets that
 * this process itself must own inside a namespace are opened through InNamespace, while commands
 * run there through `ip netns exec`.
 */
#include "tests/stack/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "tests/support/files.h"

namespace localstack {

namespace {

// Runs `fn` on a thread inside `ns`, turning what it throws into the caller's exception.
template <typename F>
auto InNamespace(const refgateway::Netns& ns, F fn) {
  // The result leaves the lambda by assignment, so `fn` must return a default-constructible,
  // assignable type, not void.
  decltype(fn()) out{};
  ns.RunIn([&] { out = fn(); });
  return out;
}

std::unique_ptr<e2e::LineClient> ConnectIn(const refgateway::Netns& ns, uint16_t port) {
  // A socket stays in the namespace it was created in, so the client still reaches that loopback
  // when used from the caller's thread.
  return InNamespace(ns, [port] { return std::make_unique<e2e::LineClient>(port); });
}

// Whether a TCP listener at addr:port in `ns` accepts within a few seconds.
bool WaitListening(const refgateway::Netns& ns, const char* addr, uint16_t port) {
  return InNamespace(ns, [&] {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return testsupport::Eventually([&] {
      // Each attempt takes a new socket, since one whose connect failed cannot portably be used to
      // connect again.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      return ok;
    });
  });
}

}  // namespace

Stack::Stack(Options opts) : opts_(std::move(opts)) {
  // Checked before anything is created. A throw in this constructor skips ~Stack, and the members
  // built so far go in reverse order of declaration: processes before the namespaces they run in.
  std::string why = refgateway::CannotRun();
  if (!why.empty()) throw std::runtime_error(why);
  if (opts_.namePrefix.empty()) {
    refgateway::RemoveStaleNamespaces();
    dev_ = std::make_unique<refgateway::Netns>();
    router_ = std::make_unique<refgateway::Netns>();
    gwns_ = std::make_unique<refgateway::Netns>();
  } else {
    dev_ = std::make_unique<refgateway::Netns>(opts_.namePrefix + "-device");
    router_ = std::make_unique<refgateway::Netns>(opts_.namePrefix + "-router");
    gwns_ = std::make_unique<refgateway::Netns>(opts_.namePrefix + "-gateway");
  }

  // The peer end is created directly in the router's namespace, which must therefore exist
  // already; neither end passes through the root namespace.
  dev_->Ip({"link", "add", "zsd", "type", "veth", "peer", "name", "zr0", "netns", router_->name()});
  router_->Ip(
      {"link", "add", "zr1", "type", "veth", "peer", "name", "zsg", "netns", gwns_->name()});
  dev_->Ip({"addr", "add", std::string(kDeviceAddr) + "/24", "dev", "zsd"});
  dev_->Ip({"link", "set", "zsd", "address", kDeviceHwAddr});
  // No IPv6 link-local address: it would come a moment after the link, in the middle of whatever
  // a test compares.
  dev_->Ip({"link", "set", "zsd", "addrgenmode", "none"});
  dev_->Ip({"link", "set", "zsd", "up"});
  // Has to follow the address and the link coming up: the kernel refuses a next hop that it cannot
  // reach on a connected network.
  dev_->Ip({"route", "add", "default", "via", "192.0.2.254"});
  router_->Ip({"addr", "add", "192.0.2.254/24", "dev", "zr0"});
  router_->Ip({"addr", "add", "203.0.113.254/24", "dev", "zr1"});
  router_->Ip({"link", "set", "zr0", "up"});
  router_->Ip({"link", "set", "zr1", "up"});
  // Forwarding is set per namespace; without it the router would drop what arrives on zr0 for zr1.
  refgateway::Must(
      {"ip", "netns", "exec", router_->name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
  gwns_->Ip({"addr", "add", std::string(kGatewayAddr) + "/24", "dev", "zsg"});
  gwns_->Ip({"addr", "add", std::string(kSecondDiscoveryAddr) + "/24", "dev", "zsg"});
  gwns_->Ip({"link", "set", "zsg", "up"});
  gwns_->Ip({"route", "add", "default", "via", "203.0.113.254"});
  // The service behind the gateway (not every kernel has dummy links: the loopback holds it).
  gwns_->Ip({"addr", "add", std::string(kServiceAddr) + "/32", "dev", "lo"});

  // The device's own resolver settings, which `ip netns exec` mounts over /etc/resolv.conf for
  // every program started in it: the agent's DNS changes stay there.
  std::filesystem::create_directories("/etc/netns/" + dev_->name());
  // Must exist before a program is started in the device namespace, because the mount is made at
  // that start.
  testsupport::WriteFile("/etc/netns/" + dev_->name() + "/resolv.conf", kDeviceResolvConf);

  const std::string gw(kGatewayAddr);
  gw_ = std::make_unique<refgateway::Gateway>(
      *gwns_, refgateway::ScriptPath(),
      std::vector<std::string>{"--disc", gw + ":3478", "--disc-also",
                               std::string(kSecondDiscoveryAddr) + ":3478", "--http", gw + ":8080",
                               "--esp", gw + ":4500", "--tun", "zgt0", "--tun-addr",
                               "198.51.100.1/24", "--hb-port", "4501", "--hb-interval",
                               std::to_string(opts_.heartbeatInterval), "--enterprise",
                               fakecontroller::Enrolment{}.enterpriseName});

  const std::string site = pd_.root + "/site";
  std::filesystem::create_directories(site);
  testsupport::WriteFile(site + "/index.html", kServicePage);
  web_ = std::make_unique<testsupport::Process>(
      e2e::IpBinary(), "ip",
      std::vector<std::string>{"netns", "exec", gwns_->name(), "python3", "-m", "http.server",
                               "--bind", kServiceAddr, "--directory", site, "80"},
      std::map<std::string, std::string>{}, pd_.root, "service-web");

  // The process exists before python3 has bound its port, so a fetch made at once could be
  // refused.
  if (!WaitListening(*gwns_, kServiceAddr, 80)) {
    throw std::runtime_error("the service's web server did not start: " + web_->Stderr());
  }

  fakecontroller::Options o;
  o.keyDir = e2e::ControllerKeyDir();
  o.autoScan = true;
  // Started inside the device namespace so that its listening sockets are on the loopback the
  // agent uses.
  auto fc = InNamespace(*dev_, [&] { return fakecontroller::FakeController::Start(o); });
  if (!fc) throw std::runtime_error("fake controller: " + fc.error().text());
  fc_ = std::move(*fc);
  gwInfo_ = fakecontroller::ReferenceGateway(gw, gw_->ControlPath());
  fc_->SetGateway(gwInfo_);
}

// The agent stops first, while its controller and gateway still run; the namespaces go last, after
// the processes in them.
Stack::~Stack() {
  if (zeltd_) StopAgent();
  zeltd_.reset();
  if (fc_) fc_->Stop();
  fc_.reset();
  web_.reset();
  gw_.reset();
  gwns_.reset();
  router_.reset();
  dev_.reset();
}

void Stack::SetGateway(fakecontroller::Gateway g) {
  // Copied before the move below, which may leave `g` empty.
  gwInfo_ = g;
  fc_->SetGateway(std::move(g));
}

void Stack::StartAgent() {
  std::map<std::string, std::string> env = opts_.agentEnv;
  // emplace keeps an existing key, so opts_.agentEnv wins: with ZELTD_TEST_AUDIT_PERIOD_MS=500
  // there and an auditPeriod of 2 s, the agent gets 500.
  env.emplace(std::string(config::env::kDomainSuffix), e2e::ControllerSuffix(fc_->DomainPort()));
  if (opts_.auditPeriod.count() > 0) {
    env.emplace("ZELTD_TEST_AUDIT_PERIOD_MS", std::to_string(opts_.auditPeriod.count()));
  }
  zeltd_ =
      std::make_unique<e2e::Zeltd>(pd_, std::move(env), e2e::Addresses::kBuiltIn, dev_->name());
  if (!zeltd_->WaitStarted()) {
    throw std::runtime_error("zeltd did not start: " + pd_.MainLog() + zeltd_->Stderr());
  }
}

// Gives nullopt also when no agent was started. zeltd_ is kept, so after a test's own call ~Stack
// calls Stop a second time.
std::optional<int> Stack::StopAgent(std::chrono::milliseconds limit) {
  if (!zeltd_) return std::nullopt;
  return zeltd_->Stop(limit);
}

std::unique_ptr<e2e::LineClient> Stack::ConnectUI() const {
  // Before StartAgent there is no object to ask, so the built-in port is tried.
  return ConnectIn(*dev_, zeltd_ ? zeltd_->ui_port() : 8004);
}
std::unique_ptr<e2e::LineClient> Stack::ConnectCLI() const {
  return ConnectIn(*dev_, zeltd_ ? zeltd_->cli_port() : 8005);
}

bool Stack::Subscribe(e2e::LineClient& ui) {
  ui.SendJSON(e2e::UIRequest(1));
  return ui.ReadJSON().has_value();
}

bool Stack::Enrol(e2e::LineClient& ui) {
  const std::string code = e2e::QRCode(ui);
  if (code.empty()) return false;
  ui.SendJSON(e2e::Activation(code));
  return ui.ReadUntil(e2e::IsActivated).has_value();
}

int Stack::InDevice(const std::vector<std::string>& argv, std::string* out) const {
  std::vector<std::string> cmd = {"ip", "netns", "exec", dev_->name()};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  int status = 0;
  std::string o = refgateway::Run(cmd, &status);
  if (out) *out = std::move(o);
  return status;
}

bool Stack::DeviceHasLink(const std::string& name) const {
  std::string out;
  InDevice({"ip", "-o", "link", "show", "dev", name}, &out);
  // ip prints a link as "7: tun0: <...", so the colons on both sides make the whole name match,
  // and the error for a missing device does not.
  return out.find(": " + name + ":") != std::string::npos;
}

bool Stack::PingService(std::string* out) const {
  return InDevice({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-n", kServiceAddr}, out) == 0;
}

bool Stack::FetchService(int* status, std::string* body) const {
  std::string out;
  const int rc = InDevice({"python3", "-c",
                           "import urllib.request,sys\n"
                           "r=urllib.request.urlopen('http://" +
                               std::string(kServiceAddr) +
                               "/',timeout=5)\n"
                               "sys.stdout.write('%d %s' % (r.status, r.read().decode()))"},
                          &out);
  // "200 hello" has its space at index 3, giving status 200 and body "hello". urlopen raises on an
  // HTTP error such as 404, so rc is not 0, the status becomes 0 and the body is the raw output.
  const bool ok = rc == 0 && out.size() >= 4 && out[3] == ' ';
  if (status) *status = ok ? std::atoi(out.substr(0, 3).c_str()) : 0;
  if (body) *body = ok ? out.substr(4) : out;
  return ok;
}

std::string Stack::DeviceNetworkState() const {
  std::string s;
  // All route tables and the IPv4 rules are listed, so policy routing shows up too, not just
  // changes to the main table.
  for (std::vector<std::string> args : {std::vector<std::string>{"-o", "link", "show"},
                                        {"-4", "route", "show", "table", "all"},
                                        {"-6", "route", "show", "table", "all"},
                                        {"-4", "rule", "show"}}) {
    args.insert(args.begin(), {"ip", "-n", dev_->name()});
    s += refgateway::WithoutPeerNetnsNoise(refgateway::Run(args));
  }
  return s + DeviceResolvConf();
}

std::string Stack::DeviceResolvConf() const {
  // Read from outside the namespace: this is the file mounted there, so writes to /etc/resolv.conf
  // inside it land here.
  return testsupport::ReadFile("/etc/netns/" + dev_->name() + "/resolv.conf");
}

}  // namespace localstack
