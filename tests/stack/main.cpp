// zelt-stack: the whole system at work on this machine, behind the README's run command.
//
// Builds the local stack (stack.h) with fixed namespace names ("<prefix>-device", "-router",
// "-gateway") so that people can look into it, starts zeltd in the device namespace, enrols it and
// prints, as it happens, what the tray application would see on the agent's UI stream and what the
// controller was asked; once the secure connection is up it pings and fetches a page from the
// service behind the gateway through the tunnel. With a display it starts the tray application
// against that zeltd. SIGINT, SIGTERM or SIGHUP tear everything down.
//
// Everything of one run lives in its work directory (/run/<prefix>-stack) and in its namespaces;
// both are removed on the way out, and at the start of the next run when a kill -9 left them.
//
// The signals are blocked before any thread starts (every thread inherits the mask) and taken with
// sigtimedwait on the main thread, which builds and destroys the stack: the programs it starts are
// killed when the thread that started them ends.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/message/ui/ui.h"
#include "pkg/zeltagent/texts.h"
#include "tests/stack/stack.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::json;

constexpr char kUsage[] =
    "usage: zelt-stack [--once] [--no-ui] [--prefix NAME]\n"
    "\n"
    "Runs the whole system on this machine in network namespaces: the fake controller, the\n"
    "reference Access Gateway with a service behind it and zeltd, which it enrols; once the\n"
    "secure connection is up it sends a ping and an HTTP request through the tunnel. Needs\n"
    "root.\n"
    "\n"
    "  --once         stop and remove everything once traffic went through the tunnel; the exit\n"
    "                 status tells whether it did, and whether zeltd stopped cleanly\n"
    "  --no-ui        do not start the tray application, even with a display\n"
    "  --prefix NAME  names of the namespaces (NAME-device, NAME-router, NAME-gateway) and of the\n"
    "                 work directory (/run/NAME-stack); default \"zelt\"\n"
    "\n"
    "SIGINT (Ctrl+C), SIGTERM or SIGHUP stops it and removes everything it made.\n";

// How long the secure connection may take to come up after enrolment.
constexpr auto kTunnelLimit = 90s;

struct Args {
  bool once = false;
  bool ui = true;
  std::string prefix = "zelt";
};

// Parses the command line; nullopt (after saying why) when it is not understood.
std::optional<Args> ParseArgs(int argc, char** argv, bool* help) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--once") {
      a.once = true;
    } else if (s == "--no-ui") {
      a.ui = false;
    } else if (s == "--prefix") {
      if (i + 1 == argc) {
        std::fprintf(stderr, "zelt-stack: --prefix needs a name\n");
        return std::nullopt;
      }
      a.prefix = argv[++i];
    } else if (s == "-h" || s == "--help") {
      *help = true;
      return a;
    } else {
      std::fprintf(stderr, "zelt-stack: unknown argument \"%s\"\n\n%s", s.c_str(), kUsage);
      return std::nullopt;
    }
  }
  // The prefix goes into namespace, file and directory names and into ip's command lines: plain
  // characters only, not a leading '-' (ip would take it for an option).
  bool plain = !a.prefix.empty() && a.prefix.size() <= 16 &&
               std::isalnum(static_cast<unsigned char>(a.prefix[0]));
  for (char c : a.prefix) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  }
  if (!plain) {
    std::fprintf(stderr,
                 "zelt-stack: --prefix takes 1 to 16 letters, digits or '-', starting with a "
                 "letter or digit\n");
    return std::nullopt;
  }
  return a;
}

// ---- Output ----

// One line at a time from any thread, each with the seconds since the start.
class Out {
 public:
  void Say(const std::string& who, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    const double t = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("%6.1fs  %-10s %s\n", t, who.c_str(), what.c_str());
    std::fflush(stdout);
  }
  void Text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  const Clock::time_point start_ = Clock::now();
};

// ---- The agent's numbers in words ----

enum class Field { kActivation, kSecConnStatus, kSecConnState };

struct Word {
  Field field;
  int value;
  const char* text;
};

constexpr Word kWords[] = {
    {Field::kActivation, ui::ActivationStateNotActivated, "not activated"},
    {Field::kActivation, ui::ActivationStateActivated, "activated"},
    {Field::kActivation, ui::ActivationStatePending, "pending"},
    {Field::kSecConnStatus, ui::SecConnStatusConnecting, "connecting"},
    {Field::kSecConnStatus, ui::SecConnStatusConnected, "connected"},
    {Field::kSecConnStatus, ui::SecConnStatusDisconnecting, "disconnecting"},
    {Field::kSecConnStatus, ui::SecConnStatusDisconnected, "disconnected"},
    {Field::kSecConnStatus, ui::SecConnStatusAlreadyInNetwork, "already in the network"},
    {Field::kSecConnState, ui::SecConnStateDiscovery, "discovery"},
    {Field::kSecConnState, ui::SecConnStateFetchingPAGInfo, "fetching the gateway's information"},
    {Field::kSecConnState, ui::SecConnStateCheckingPAGReachability,
     "checking that the gateway is reachable"},
    {Field::kSecConnState, ui::SecConnStateFetchingProfile, "fetching the tunnel profile"},
    {Field::kSecConnState, ui::SecConnStateAlreadyInNetwork, "already in the network"},
    {Field::kSecConnState, ui::SecConnStateCreatingSession, "creating the session"},
    {Field::kSecConnState, ui::SecConnStateSessionTimeout, "session timed out"},
    {Field::kSecConnState, ui::SecConnStateConnected, "tunnel up"},
};

std::string WordFor(Field f, int value) {
  for (const Word& w : kWords) {
    if (w.field == f && w.value == value) return w.text;
  }
  return "state " + std::to_string(value);
}

// What the controller was asked, in words; nullptr for requests not worth a line.
const char* RequestWords(const std::string& path) {
  struct Entry {
    const char* path;
    const char* text;
  };
  static constexpr Entry kRequests[] = {
      {"/v2/qract", "enrolment request (the QR scan counts as registered)"},
      {"/v1/mtcsr", "certificate request: signed the device's certificate"},
      {"/v3/audit", "feature audit over mutual TLS: secure connection enabled"},
      {"/v3/sc/paginfo", "gateway information"},
      {"/v3/sc/profile", "tunnel profile: security association installed in the gateway"},
      {"/v2/sc/paglist", "gateway list"},
      {"/v2/dact", "deactivation"},
      {"/v3/feedback", "feedback upload"},
  };
  for (const Entry& e : kRequests) {
    if (path == e.path) return e.text;
  }
  return nullptr;
}

// ---- What the agent and the controller do ----

// The parts of the agent's state worth a line when they change.
struct Seen {
  int activation = -1;
  std::string enterprise, device;
  bool dataAvailable = false;
  bool secconnEnabled = false;
  int status = 0, state = 0;
  std::string tunnelIP, gateway;
};

// Follows the agent's UI stream and the controller's request log on a thread of its own and prints
// each change; tells the main thread when the secure connection is up. Stopped and joined on
// destruction, before the stack goes.
class Watcher {
 public:
  Watcher(localstack::Stack& stack, Out& out) : stack_(stack), out_(out), ui_(stack.ConnectUI()) {
    if (!ui_->connected() || !localstack::Stack::Subscribe(*ui_)) {
      throw std::runtime_error("could not subscribe to zeltd's UI stream");
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits up to `limit` for the secure connection to be up, giving up early when `interrupted`
  // says so.
  template <typename F>
  bool WaitConnected(Clock::duration limit, F interrupted) {
    const auto until = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mu_);
    while (!connected_) {
      if (Clock::now() >= until) return false;
      lock.unlock();
      if (interrupted()) return false;
      lock.lock();
      cv_.wait_for(lock, 200ms);
    }
    return true;
  }

 private:
  void Run() {
    bool closed = false;
    size_t requests = 0;
    while (!stop_) {
      if (!closed) {
        const auto before = Clock::now();
        if (auto line = ui_->ReadLine(200ms)) {
          json ev = json::parse(*line, nullptr, false);
          if (!ev.is_discarded()) Show(ev);
        } else if (Clock::now() - before < 100ms && !stop_) {
          // Nothing and no wait: the agent closed the stream.
          closed = true;
          out_.Say("ui", "zeltd closed the UI connection");
        }
      } else {
        std::this_thread::sleep_for(200ms);
      }
      const auto recorded = stack_.controller().Requests();
      for (; requests < recorded.size(); ++requests) {
        if (const char* words = RequestWords(recorded[requests].path)) {
          out_.Say("controller", words);
        }
      }
      FollowLog();
    }
  }

  // The UI stream does not tell when the agent has its certificate; its log does.
  void FollowLog() {
    static const std::string certified =
        std::string(zeltagent::text::kCertificatesGetSuccessful).substr(2);
    const std::string log = testsupport::ReadFile(stack_.programData().logs + "/zeltd.log");
    // A rotation starts the file again.
    if (log.size() < logRead_) logRead_ = 0;
    for (size_t end; (end = log.find('\n', logRead_)) != std::string::npos; logRead_ = end + 1) {
      if (end - logRead_ >= certified.size() &&
          log.compare(end - certified.size(), certified.size(), certified) == 0) {
        out_.Say("zeltd", "has its device certificate (in its encrypted store)");
      }
    }
  }

  void Show(const json& ev) {
    if (ev.value("type", -1) != ui::EventTypeUpdate || !ev.contains("agentinfo")) return;
    const json& info = ev["agentinfo"];
    Seen now = seen_;
    now.activation = info.value("activation_state", 0);
    now.enterprise = info.value("ent_name", "");
    now.device = info.value("dev_name", "");
    const json features = info.value("features", json::object());
    now.dataAvailable = features.value("data_available", false);
    const json sc = features.value("secconn", json::object());
    now.secconnEnabled = sc.value("enabled", false);
    now.status = sc.value("status", 0);
    now.state = sc.value("state", 0);
    const json session = sc.value("session", json::object());
    now.tunnelIP = session.value("tunnel_ip", "");
    const json pag = sc.value("pag", json::object());
    const json addr = pag.value("addr", json::object());
    now.gateway = pag.value("name", "");
    if (!addr.value("ip", "").empty()) {
      now.gateway += (now.gateway.empty() ? "" : " at ") + addr.value("ip", "");
      if (addr.value("port", 0) != 0) now.gateway += ":" + std::to_string(addr.value("port", 0));
    }

    if (now.activation != seen_.activation) {
      std::string s = "device " + WordFor(Field::kActivation, now.activation);
      if (!now.enterprise.empty()) s += " in enterprise \"" + now.enterprise + "\"";
      if (!now.device.empty()) s += " as \"" + now.device + "\"";
      out_.Say("ui", s);
    }
    if (now.dataAvailable != seen_.dataAvailable) {
      out_.Say("ui", now.dataAvailable ? "feature audit done: the agent's data is available"
                                       : "the agent's data is no longer available");
    }
    if (now.secconnEnabled != seen_.secconnEnabled) {
      out_.Say("ui", now.secconnEnabled ? "secure connection enabled for this device"
                                        : "secure connection not enabled");
    }
    // The state names the step of a connection under way; after that it is stale.
    const bool underWay =
        now.status == ui::SecConnStatusConnecting || now.status == ui::SecConnStatusConnected;
    if (now.status == 0) {
      if (seen_.status != 0) out_.Say("ui", "secure connection off");
    } else if (now.status != seen_.status || (underWay && now.state != seen_.state)) {
      std::string s = "secure connection " + WordFor(Field::kSecConnStatus, now.status);
      if (underWay && now.state != 0) s += ": " + WordFor(Field::kSecConnState, now.state);
      if (now.status == ui::SecConnStatusConnected) {
        if (!now.tunnelIP.empty()) s += ", tunnel address " + now.tunnelIP;
        if (!now.gateway.empty()) s += ", gateway " + now.gateway;
      }
      out_.Say("ui", s);
    }
    seen_ = now;
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = now.status == ui::SecConnStatusConnected;
    cv_.notify_all();
  }

  localstack::Stack& stack_;
  Out& out_;
  std::unique_ptr<e2e::LineClient> ui_;
  Seen seen_;
  size_t logRead_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::thread thread_;
};

// ---- Signals ----

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Whether a stop signal came (waiting up to `wait` for one); once true, always true.
bool StopRequested(std::chrono::milliseconds wait = 0ms) {
  static int signal = 0;
  if (signal != 0) return true;
  const sigset_t set = StopSignals();
  timespec ts{static_cast<time_t>(wait.count() / 1000),
              static_cast<long>((wait.count() % 1000) * 1000000)};
  const int s = sigtimedwait(&set, nullptr, &ts);
  if (s > 0) signal = s;
  return signal != 0;
}

// ---- The work directory and leftovers ----

// Holds the run's claim on its prefix and its work directory. The claim is an abstract socket
// name: the kernel drops it however the process ends, and it leaves no file behind.
class WorkDir {
 public:
  explicit WorkDir(const std::string& prefix) : path_("/run/" + prefix + "-stack") {
    claim_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "zelt-stack/" + prefix;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    if (::bind(claim_, reinterpret_cast<sockaddr*>(&sa),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
      const int err = errno;
      ::close(claim_);
      if (err == EADDRINUSE) {
        throw std::runtime_error("another zelt-stack with prefix \"" + prefix +
                                 "\" runs; stop it first");
      }
      throw std::runtime_error(std::string("bind: ") + strerror(err));
    }
    // Whatever is there was left by a run that did not end cleanly (kill -9): no other run of
    // this prefix writes below it while we hold the claim.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::remove("/tmp/" + prefix + "-gateway-ctl.sock", ec);
    if (!std::filesystem::create_directory(path_, ec) || ec) {
      ::close(claim_);
      throw std::runtime_error("cannot make " + path_ + ": " + ec.message());
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::close(claim_);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int claim_ = -1;
};

// ---- Traffic ----

std::string FirstLineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos
                                              : end - (begin == std::string::npos ? 0 : begin + 1));
}

// Pings and fetches the service's page from the device namespace; true when both went through.
bool TryTraffic(const localstack::Stack& stack, Out& out) {
  const std::string service = localstack::kServiceAddr;
  std::string route;
  stack.InDevice({"ip", "route", "get", service}, &route);
  route = FirstLineWith(route, service);
  while (!route.empty() && route.back() == ' ') route.pop_back();
  out.Say("device", "route to " + service + ": " + route);

  std::string ping;
  const bool pinged = stack.PingService(&ping);
  std::string summary = FirstLineWith(ping, "packets transmitted");
  const std::string rtt = FirstLineWith(ping, "rtt ");
  if (!rtt.empty()) summary += "; " + rtt;
  out.Say("device", "ping " + service + ": " + (summary.empty() ? ping : summary));

  int status = 0;
  std::string page;
  const bool ok = stack.FetchService(&status, &page) &&
                  page.find(localstack::kServicePage) != std::string::npos;
  while (!page.empty() && page.back() == '\n') page.pop_back();
  out.Say("device", "HTTP GET http://" + service + "/: " +
                        (ok ? std::to_string(status) + " \"" + page + "\"" : "failed: " + page));
  return pinged && ok;
}

// The processes of the stack's namespaces, for the record (a test checks they are gone).
std::string NamespacePids(const localstack::Stack& stack) {
  std::string pids;
  for (const refgateway::Netns* ns :
       {&stack.device(), &stack.router(), &stack.gatewayNamespace()}) {
    std::string out = refgateway::Run({"ip", "netns", "pids", ns->name()});
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    pids += out;
  }
  while (!pids.empty() && pids.back() == ' ') pids.pop_back();
  return pids;
}

// The tray application in the device namespace, when there is a display to show it on.
std::unique_ptr<testsupport::Process> StartTray(const localstack::Stack& stack,
                                                const std::string& workDir, Out& out) {
  const char* display = std::getenv("DISPLAY");
  const std::string bin = e2e::BinaryDir() + "/desktop/kaltoui";
  if (!display || !*display) {
    out.Say("tray", "no display (DISPLAY is not set): the tray application does not start");
    return nullptr;
  }
  if (::access(bin.c_str(), X_OK) != 0) {
    out.Say("tray", bin + " is not built: the tray application does not start");
    return nullptr;
  }
  // "-a true": an installed tray application of the same user must not swallow this one.
  auto p = std::make_unique<testsupport::Process>(
      e2e::IpBinary(), "ip",
      std::vector<std::string>{"netns", "exec", stack.device().name(), bin, "-a", "true"},
      std::map<std::string, std::string>{}, workDir, "kaltoui");
  if (auto status = p->WaitExit(2s)) {
    out.Say("tray", "kaltoui ended at once (status " + std::to_string(*status) +
                        "); its output: " + workDir + "/kaltoui.stderr");
    std::string err = p->Stderr();
    if (!err.empty()) out.Text(err + (err.back() == '\n' ? "" : "\n"));
    return nullptr;
  }
  out.Say("tray", "kaltoui started on display " + std::string(display) + " (pid " +
                      std::to_string(p->pid()) + "), connected to this zeltd");
  return p;
}

std::string LookAround(const localstack::Stack& stack, const std::string& workDir) {
  const std::string dev = stack.device().name();
  const std::string exec = "ip netns exec " + dev + " ";
  const std::string logs = stack.programData().logs;
  const std::string bin = e2e::BinaryDir();
  return "\n"
         "The stack is up. Look around from another terminal (as root):\n"
         "  zeltd's log          tail -f " +
         logs + "/zeltd.log\n" + "  the tunnel's log     tail -f " + logs + "/tunnel.log\n" +
         "  zeltd's data         " + stack.programData().root + "/VelmoQiro\n" +
         "  the device's network " + exec + "ip addr; " + exec + "ip route\n" +
         "  traffic              " + exec + "ping " + localstack::kServiceAddr + "\n" +
         "  the tray application " + exec + bin + "/desktop/kaltoui -a true  (needs a display)\n" +
         "  the CLI              " + exec + bin + "/cmd/kalto/kalto deactivate\n" +
         "  the UI stream        " + exec +
         "python3 -c 'import socket;s=socket.create_connection((\"127.0.0.1\",8004));"
         "s.sendall(b\"{\\\"type\\\":1}\\n\");[print(l.decode().rstrip()) for l in "
         "s.makefile(\"rb\")]'\n" +
         "  the gateway          ip netns exec " + stack.gatewayNamespace().name() +
         " ip addr  (the enterprise network: 198.51.100.0/24)\n" + "  everything else      " +
         workDir + "\n" + "Ctrl+C stops the stack and removes all of it.\n\n";
}

// ---- The run ----

int Run(const Args& args) {
  Out out;
  WorkDir work(args.prefix);
  // Every temporary file of the stack and of the programs it starts goes below the work directory.
  ::setenv("TMPDIR", work.path().c_str(), 1);

  out.Say("stack", "making namespaces " + args.prefix + "-device, " + args.prefix + "-router and " +
                       args.prefix +
                       "-gateway; starting the gateway and the controller (a few seconds)");
  localstack::Options opts;
  opts.namePrefix = args.prefix;
  auto stack = std::make_unique<localstack::Stack>(opts);
  out.Say("gateway", std::string("reference Access Gateway at ") + localstack::kGatewayAddr +
                         " in " + stack->gatewayNamespace().name() +
                         "; behind it 198.51.100.0/24 with a web server at http://" +
                         localstack::kServiceAddr + "/");
  out.Say("controller",
          "fake controller on 127.0.0.1:" + std::to_string(stack->controller().DomainPort()) +
              " (mutual TLS on " + std::to_string(stack->controller().MTLSPort()) + ") in " +
              stack->device().name() + ", registering every QR scan");

  // 0 once traffic went through the tunnel, 1 when it did not, 130 when stopped before either; 1
  // also when a program of ours did not end cleanly (a stop that failed, a sanitizer's finding).
  int status = 130;
  if (!StopRequested()) {
    stack->StartAgent();
    out.Say("zeltd", "started in " + stack->device().name() + " (pid " +
                         std::to_string(stack->agent()->pid()) +
                         "), its data in a fresh directory: " + stack->programData().root +
                         "/VelmoQiro");
    Watcher watcher(*stack, out);

    auto enrolment = stack->ConnectUI();
    if (!localstack::Stack::Subscribe(*enrolment)) throw std::runtime_error("UI subscription");
    out.Say("stack", "enrolling the device with the QR code zeltd shows");
    bool traffic = false;
    if (!localstack::Stack::Enrol(*enrolment)) {
      out.Say("stack",
              "enrolment did not complete; see " + stack->programData().logs + "/zeltd.log");
    } else if (!watcher.WaitConnected(kTunnelLimit, [] { return StopRequested(); })) {
      if (!StopRequested()) {
        out.Say("stack", "the secure connection did not come up; see " + stack->programData().logs +
                             "/zeltd.log and tunnel.log");
      }
    } else {
      traffic = TryTraffic(*stack, out);
      out.Say("stack", traffic ? "traffic flows through the tunnel"
                               : "traffic did not go through the tunnel");
      out.Say("stack", "processes: " + NamespacePids(*stack));
    }
    if (traffic || !StopRequested()) status = traffic ? 0 : 1;

    std::unique_ptr<testsupport::Process> tray;
    if (!args.once && !StopRequested()) {
      if (args.ui) tray = StartTray(*stack, work.path(), out);
      out.Text(LookAround(*stack, work.path()));
      while (!StopRequested(500ms)) {
      }
    }
    out.Say("stack", "stopping");
    if (tray) {
      tray->Signal(SIGTERM);
      // The tray application has no stop of its own: the signal ends it, unless the user quit it
      // meanwhile. Any other end is a fault (a crash, a sanitizer's finding).
      const std::optional<int> trayStatus = tray->WaitExit(3s);
      if (!trayStatus) {
        tray->Signal(SIGKILL);
      } else if (*trayStatus != 0 && *trayStatus != 128 + SIGTERM) {
        out.Say("tray", "kaltoui had ended with exit status " + std::to_string(*trayStatus) +
                            "; its output:");
        const std::string err = tray->Stderr();
        if (!err.empty()) out.Text(err + (err.back() == '\n' ? "" : "\n"));
        status = 1;
      }
      tray.reset();
    }
    enrolment.reset();
  }
  if (stack->agent()) {
    const std::optional<int> agentStatus = stack->StopAgent();
    out.Say("zeltd", agentStatus ? "stopped (exit status " + std::to_string(*agentStatus) + ")"
                                 : "did not stop in time: killed");
    if (agentStatus != 0) status = 1;
  }
  stack.reset();
  out.Say("stack", "namespaces, processes and files removed");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  const std::optional<Args> args = ParseArgs(argc, argv, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args) return 2;
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "zelt-stack: needs root: it makes network namespaces and runs the agent service "
                 "(try: sudo %s)\n",
                 argv[0]);
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask and only sigtimedwait takes
  // the signals.
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The doubles find their scripts, keys and programs through these, as under CTest.
  ::setenv("ZELT_SOURCE_DIR", ZELT_STACK_SOURCE_DIR, 0);
  ::setenv("ZELT_BINARY_DIR", ZELT_STACK_BINARY_DIR, 0);

  try {
    return Run(*args);
  } catch (const std::exception& e) {
    // Ctrl+C reaches the whole process group: a program of the stack that it ended while the stack
    // was starting is no fault of the stack's.
    if (StopRequested()) {
      std::fprintf(stderr, "zelt-stack: stopped while starting; everything it made is removed\n");
      return 130;
    }
    std::fprintf(stderr, "zelt-stack: %s\n", e.what());
    return 1;
  }
}
