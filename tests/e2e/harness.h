// What the end-to-end tests run and talk to: the real zeltd with its program data in a temporary
// directory, the fake controller (as its program, or in the test process when a test scripts its
// replies), and line clients on the UI (8004) and CLI (8005) ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

inline std::string BinaryDir() {
  const char* dir = std::getenv("ZELT_BINARY_DIR");
  return dir ? dir : "";
}
inline std::string SourceDir() {
  const char* dir = std::getenv("ZELT_SOURCE_DIR");
  return dir ? dir : "";
}
inline std::string ZeltdBinary() { return BinaryDir() + "/cmd/zeltd/zeltd"; }
inline std::string FakeControllerBinary() {
  return BinaryDir() + "/tests/fakecontroller/fake-controller";
}
inline std::string ControllerKeyDir() { return SourceDir() + "/tests/testdata/controller"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Polls `cond` until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A temporary PROGRAMDATA and the paths below it.
struct ProgramData {
  ProgramData() {
    char tmpl[] = "/tmp/zeltd-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    const std::string p = root + "/VelmoQiro";
    logs = p + "/logs/zeltd";
    data = p + "/data/zeltd";
  }
  ~ProgramData() { std::filesystem::remove_all(root); }
  ProgramData(const ProgramData&) = delete;
  ProgramData& operator=(const ProgramData&) = delete;

  std::string MainLog() const { return ReadFile(logs + "/zeltd.log"); }
  std::string DataFile() const { return data + "/data.dat"; }
  void WriteServerCode(const std::string& text) const {
    std::filesystem::create_directories(data);
    std::ofstream(data + "/servercode.txt") << text;
  }

  std::string root, logs, data;
};

// A child process with its standard output and error in files and, optionally, a pipe to its
// standard input.
class Process {
 public:
  // `argv0` is the program's name as it sees it; `label` names its output files in `outDir`.
  Process(const std::string& bin, const std::string& argv0, std::vector<std::string> args,
          const std::map<std::string, std::string>& env, const std::string& outDir,
          const std::string& label, bool stdinPipe = false)
      : out_(outDir + "/" + label + ".stdout"), err_(outDir + "/" + label + ".stderr") {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      const std::string key = v.substr(0, v.find('='));
      if (key == "NOTIFY_SOCKET" || env.count(key) != 0) continue;
      vars.push_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1};
    if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave an agent holding the fixed ports.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int i = stdinPipe ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (stdinPipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  void WriteStdin(const std::string& s) const {
    ASSERT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The exit status, or nullopt while it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s) {
    Eventually(
        [this] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

// A line client of one of the agent's loopback ports.
class LineClient {
 public:
  explicit LineClient(uint16_t port) {
    Eventually(
        [&] {
          fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd_);
          fd_ = -1;
          return false;
        },
        20s);
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::send(fd_, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  void Send(const json& j) { Send(j.dump()); }

  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) {
        return std::nullopt;
      }
      char b[8192];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::optional<json> ReadJSON(std::chrono::milliseconds limit = 20s) {
    auto line = ReadLine(limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // Reads lines until one satisfies `pred`; nullopt when none does in time.
  std::optional<json> ReadUntil(const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto j = ReadJSON(left);
      if (!j) return std::nullopt;
      if (pred(*j)) return j;
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

inline bool IsPush(const json& ev, int updateType) {
  return ev.value("type", -1) == 0 && ev.value("update_type", 0) == updateType;
}
inline bool IsActivated(const json& ev) {
  return IsPush(ev, 4) && ev["agentinfo"].value("activation_state", 0) == 1;
}
inline bool IsDeactivated(const json& ev) {
  return IsPush(ev, 4) && !ev["agentinfo"].contains("activation_state");
}
inline bool IsDataAvailable(const json& ev) {
  return ev.value("type", -1) == 0 && !ev.contains("update_type") &&
         ev["agentinfo"]["features"].value("data_available", false);
}

inline json UIRequest(int type, json body = json::object()) {
  json j = {{"type", type}};
  for (auto& [k, v] : body.items()) j[k] = v;
  return j;
}
inline json CLIDeactivation(uint32_t endID, const std::string& password) {
  return {{"Type", 5},
          {"EndID", endID},
          {"ActivationRequest", nullptr},
          {"DeactivationRequest", {{"Password", password}}},
          {"DiagnosticsRequest", nullptr}};
}

// The agent under test, trusting the fake controller's CA.
class Zeltd {
 public:
  explicit Zeltd(const ProgramData& pd, std::map<std::string, std::string> env = {})
      : pd_(pd),
        proc_(ZeltdBinary(), "zeltd", {}, WithDefaults(pd, std::move(env)), pd.root,
              "zeltd-" + std::to_string(++starts_)) {}

  Process& proc() { return proc_; }
  // Stops it with SIGTERM; the exit status.
  std::optional<int> Stop(std::chrono::milliseconds limit = 30s) {
    proc_.Signal(SIGTERM);
    return proc_.WaitExit(limit);
  }
  bool WaitStarted() {
    const std::string started = "| zeltd started. PID:[" + std::to_string(proc_.pid()) + "]\n";
    return Eventually([&] { return pd_.MainLog().find(started) != std::string::npos; });
  }

 private:
  static std::map<std::string, std::string> WithDefaults(const ProgramData& pd,
                                                         std::map<std::string, std::string> env) {
    env["PROGRAMDATA"] = pd.root;
    env.emplace("SSL_CERT_FILE", ControllerKeyDir() + "/ca.pem");
    return env;
  }
  const ProgramData& pd_;
  static inline int starts_ = 0;
  Process proc_;
};

}  // namespace e2e
