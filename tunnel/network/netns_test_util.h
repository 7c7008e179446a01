// Test helpers for integration tests that need a network namespace of their own.
//
// `TestNetns` creates a uniquely named namespace with `ip netns add`, runs test bodies inside it on
// a dedicated thread (setns(2) changes only that thread's namespace, so nothing else of the test
// program touches it), and deletes it, with its /etc/netns/<name> directory, on destruction.
// `ChildProcess` makes sure a test's child process ends with the test.
// `CannotRun()` says why the integration tests cannot run here (not root, no /dev/net/tun, no
// namespace support); `ZELT_REQUIRE_NETNS` fails a test on it rather than skipping it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tunnel::network::testing {

struct CmdResult {
  int status = -1;  // exit code, or -1 when it could not run
  std::string out;  // standard output and error
};

// Runs a program (looked up in PATH) without a shell and collects its output.
inline CmdResult RunCmd(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  CmdResult res;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) res.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (rc != 0) return res;
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

// Kills and reaps a child process on every way out of a test, so that a failed assertion leaves
// no process behind (a paused child would hold the test's output open and hang the run).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child to end by itself; its wait status.
  int Wait() { return Reap(); }
  // SIGKILL, then waits; the wait status.
  int Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    return Reap();
  }

 private:
  int Reap() {
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  pid_t pid_;
};

class TestNetns {
 public:
  TestNetns() {
    static std::atomic<int> seq{0};
    name_ = "zelt-h6-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    CmdResult r = RunCmd({"ip", "netns", "add", name_});
    if (r.status != 0) {
      error_ = "cannot create a network namespace (ip netns add): " + r.out;
      return;
    }
    created_ = true;
    Ip({"link", "set", "lo", "up"});
  }
  ~TestNetns() {
    if (!created_) return;
    RunCmd({"ip", "netns", "del", name_});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name_, ec);
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // `ip -n <name> args...`
  CmdResult Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return RunCmd(args);
  }

  // Runs `body` on a new thread that has entered the namespace, and waits for it. Threads that
  // the body starts inherit the namespace.
  void Run(const std::function<void()>& body) const {
    std::string err;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        err = "setns failed";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      body();
    });
    t.join();
    if (!err.empty()) throw std::runtime_error(err);
  }

  // The namespace's own resolv.conf as `ip netns exec` shows it to programs run inside it.
  std::string ResolvConfPath() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;
};

// Why integration tests cannot run here, or "" when they can.
inline std::string CannotRun() {
  if (geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "no usable /dev/net/tun";
  close(fd);
  if (RunCmd({"ip", "-V"}).status != 0) return "no ip command (iproute2)";
  struct stat st;
  if (stat("/proc/self/ns/net", &st) != 0) return "no network namespace support";
  return "";
}

}  // namespace tunnel::network::testing

#define ZELT_REQUIRE_NETNS(ns)                                                          \
  do {                                                                                  \
    std::string why_ = ::tunnel::network::testing::CannotRun();                         \
    ASSERT_TRUE(why_.empty()) << why_ << " (run as root; these tests are not skipped)"; \
    ASSERT_TRUE((ns).ok()) << (ns).error();                                             \
  } while (0)
