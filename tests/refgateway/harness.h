// Two network namespaces joined by a veth pair (never linked to the root namespace), and the
// reference gateway (refgateway.py) run inside one of them with its control channel.
//
//   device namespace  192.0.2.1/24  2001:db8::1/64  --veth--  192.0.2.2/24  2001:db8::2/64  gateway
//
// Namespaces are named "zwire-<pid>-<n>"; those of a process that no longer runs (a crashed
// earlier run) are deleted before new ones are made. Everything is removed on destruction; the
// gateway process is killed with its parent (PR_SET_PDEATHSIG) if the test dies.
//
// These tests need root: `RequireNetns()` fails the test loudly when they cannot run here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace refgateway {

// Runs `argv` and gives its standard output and error together, and its exit status in `status`
// (-1 when a signal ended it). The output is read until the program ends, not until the end of the
// pipe, which a program it left in the background may hold open for ever. A program that is still
// running after `limit` is killed, and Run throws an error that names it (also written to standard
// error, for a caller that cannot show it).
inline std::string Run(const std::vector<std::string>& argv, int* status = nullptr,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // Everything the child needs is made before the fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls (no allocation).
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  int st = 0;
  bool ended = false, eof = false;
  for (;;) {
    if (!ended) ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended && std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(p[0]);
      std::string cmd;
      for (auto& arg : argv) cmd += (cmd.empty() ? "" : " ") + arg;
      const std::string what =
          "`" + cmd + "` still ran after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
          " s and was killed; its output: " + out;
      fprintf(stderr, "%s\n", what.c_str());
      throw std::runtime_error(what);
    }
    // What it wrote before it ended is in the pipe by then: after the end, the pipe is read
    // until it is empty, not until its end.
    pollfd pf{p[0], POLLIN, 0};
    if (!eof && poll(&pf, 1, ended ? 0 : 20) > 0) {
      char buf[4096];
      const ssize_t n = read(p[0], buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      eof = true;
    }
    if (ended) break;
    if (eof) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(p[0]);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The output without the complaints `ip` prints while another test's namespace that a peer link
// names is being deleted: they say nothing about the namespace asked about.
inline std::string WithoutPeerNetnsNoise(const std::string& out) {
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(pos, end - pos + 1);
    if (line.rfind("Error: Peer netns reference is invalid.", 0) != 0) kept += line;
    pos = end + 1;
  }
  return kept;
}

inline void Must(const std::vector<std::string>& argv) {
  int st = 0;
  std::string out = Run(argv, &st);
  if (st != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed: " + out);
  }
}

// Why these tests cannot run here ("" when they can).
inline std::string CannotRun() {
  if (geteuid() != 0) return "the network-namespace tests need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
  int st = 0;
  Run({"ip", "-V"}, &st);
  if (st != 0) return "no ip command (iproute2)";
  return "";
}

// Deletes the namespace `name` after killing every process still in it (a program that an earlier
// run left behind would keep its links and routes alive). Runs in destructors: a command that
// does not finish is reported on standard error (by Run), not thrown.
inline void RemoveNamespace(const std::string& name) try {
  std::string pids = Run({"ip", "netns", "pids", name});
  size_t pos = 0;
  while (pos < pids.size()) {
    size_t end = pids.find('\n', pos);
    if (end == std::string::npos) end = pids.size();
    pid_t pid = static_cast<pid_t>(std::atol(pids.substr(pos, end - pos).c_str()));
    if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
    pos = end + 1;
  }
  Run({"ip", "netns", "del", name});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name, ec);
} catch (const std::runtime_error&) {
}

// Deletes namespaces left by processes that no longer run.
inline void RemoveStaleNamespaces() {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string n = e.path().filename();
    if (n.rfind("zwire-", 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + 6));
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) RemoveNamespace(n);
  }
}

class Netns {
 public:
  Netns() {
    static std::atomic<int> seq{0};
    name_ = "zwire-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    Must({"ip", "netns", "add", name_});
    Ip({"link", "set", "lo", "up"});
  }
  // A namespace of a fixed name, for a stack that people look into by name; one left by an earlier
  // run is removed first.
  explicit Netns(std::string name) : name_(std::move(name)) {
    if (std::filesystem::exists("/var/run/netns/" + name_)) RemoveNamespace(name_);
    Must({"ip", "netns", "add", name_});
    Ip({"link", "set", "lo", "up"});
  }
  ~Netns() { RemoveNamespace(name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  void Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    Must(args);
  }
  // Enters the namespace on the calling thread (only that thread).
  void Enter() const {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("setns " + name_ + " failed");
    }
    close(fd);
  }
  // Runs fn on a thread inside the namespace and waits for it. Threads it starts inherit it.
  template <typename F>
  void RunIn(F fn) const {
    std::exception_ptr ex;
    std::thread t([&] {
      try {
        Enter();
        fn();
      } catch (...) {
        ex = std::current_exception();
      }
    });
    t.join();
    if (ex) std::rethrow_exception(ex);
  }

 private:
  std::string name_;
};

struct Topology {
  Topology() {
    RemoveStaleNamespaces();
    dev.Ip({"link", "add", "zvd", "type", "veth", "peer", "name", "zvg", "netns", gw.name()});
    dev.Ip({"addr", "add", "192.0.2.1/24", "dev", "zvd"});
    dev.Ip({"addr", "add", "2001:db8::1/64", "dev", "zvd", "nodad"});
    dev.Ip({"link", "set", "zvd", "up"});
    gw.Ip({"addr", "add", "192.0.2.2/24", "dev", "zvg"});
    gw.Ip({"addr", "add", "2001:db8::2/64", "dev", "zvg", "nodad"});
    gw.Ip({"link", "set", "zvg", "up"});
  }
  Netns dev, gw;
};

// The reference gateway, run in `ns` with the given arguments.
class Gateway {
 public:
  Gateway(const Netns& ns, const std::string& script, std::vector<std::string> args) {
    ctl_ = "/tmp/" + ns.name() + "-ctl.sock";
    // Prepared before the fork: the child of a threaded process may only make
    // async-signal-safe calls until it execs.
    std::vector<std::string> argv = {"python3", script, "--control", ctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int nsfd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) throw std::runtime_error("open netns " + ns.name());
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      close(nsfd);
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(p[1], 1);
      if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(nsfd);
    close(p[1]);
    out_ = p[0];
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      pollfd pf{out_, POLLIN, 0};
      if (poll(&pf, 1, 200) > 0) {
        char buf[512];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) throw std::runtime_error("the reference gateway ended: " + line);
        line.append(buf, n);
      }
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("the reference gateway did not start");
      }
    }
    ready = nlohmann::json::parse(line.substr(0, line.find('\n')))["ready"];
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", ctl_.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      throw std::runtime_error("control connect failed");
    }
  }
  ~Gateway() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    unlink(ctl_.c_str());
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  nlohmann::json Cmd(const nlohmann::json& c) {
    std::string line = c.dump() + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("control write failed");
    }
    // Bounded: a gateway that stopped answering fails the test that asked, naming the request.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string reply;
    for (char ch = 0; ch != '\n';) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd pf{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("gateway control: no reply to " + c.dump() + " within 20 s");
      }
      if (read(fd_, &ch, 1) != 1) {
        throw std::runtime_error("gateway control: closed before the reply to " + c.dump());
      }
      if (ch != '\n') reply.push_back(ch);
    }
    auto j = nlohmann::json::parse(reply);
    if (j.contains("error")) throw std::runtime_error("gateway: " + j["error"].get<std::string>());
    return j;
  }
  void Fault(const std::string& service, const std::string& mode) {
    Cmd({{"cmd", "fault"}, {"service", service}, {"mode", mode}});
  }
  int Port(const std::string& service) const { return ready.at(service).get<int>(); }
  const std::string& ControlPath() const { return ctl_; }

  nlohmann::json ready;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int fd_ = -1;
  std::string ctl_;
};

inline std::string ScriptPath() {
  const char* src = getenv("ZELT_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/refgateway/refgateway.py";
}

}  // namespace refgateway

#define REQUIRE_NETNS()                                                                 \
  do {                                                                                  \
    std::string why_ = ::refgateway::CannotRun();                                       \
    ASSERT_TRUE(why_.empty()) << why_ << " (run as root; these tests are not skipped)"; \
  } while (0)
