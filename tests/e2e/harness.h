// What the end-to-end and black-box tests run and talk to: the real zeltd with its program data in
// a temporary directory, the fake controller (as its program, or in the test process when a test
// scripts its replies), and line clients on the agent's UI and CLI ports.
//
// Every agent listens on free loopback ports and reaches its controller on the port the test gives
// (through the agent's test overrides, cmd/zeltd/config/env.h), so the tests run beside an
// installed agent and in parallel; only a test that asks for the built-in addresses gets
// 127.0.0.1:8004 and 8005.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/zeltd/config/env.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/watchdog.h"

namespace e2e {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testsupport::Eventually;
using testsupport::Exists;
using testsupport::Process;
using testsupport::ReadFile;

inline std::string BinaryDir() {
  const char* dir = std::getenv("ZELT_BINARY_DIR");
  return dir ? dir : "";
}
inline std::string SourceDir() {
  const char* dir = std::getenv("ZELT_SOURCE_DIR");
  return dir ? dir : "";
}
// The zeltd program: below ZELT_BINARY_DIR (CTest sets it), else where the build put it.
inline std::string ZeltdBinary() {
  const std::string built = BinaryDir() + "/cmd/zeltd/zeltd";
#ifdef ZELTD_BINARY
  if (::access(built.c_str(), X_OK) != 0) return ZELTD_BINARY;
#endif
  return built;
}
// iproute2's ip, for programs started in a network namespace (`ip netns exec` replaces itself with
// the program, so the process is the program's own).
inline std::string IpBinary() {
  for (const char* p : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}
inline std::string FakeControllerBinary() {
  return BinaryDir() + "/tests/fakecontroller/fake-controller";
}
inline std::string ControllerKeyDir() { return SourceDir() + "/tests/testdata/controller"; }

// A temporary PROGRAMDATA and the paths below it.
struct ProgramData {
  // `prefix` names the temporary directory (a random part follows).
  explicit ProgramData(const std::string& prefix = "zeltd-e2e-") : dir(prefix) {
    // Without its own directory the agent would write below the file system's root.
    if (root.empty()) std::abort();
    // A test that hangs shows where its agent stood.
    testsupport::watchdog::ShowFile(logs + "/zeltd.log");
    testsupport::watchdog::ShowFile(logs + "/tunnel.log");
  }

  std::string MainLog() const { return ReadFile(logs + "/zeltd.log"); }
  std::string DataFile() const { return data + "/data.dat"; }
  std::string PidFile() const { return runtime + "/zeltd.pid"; }
  void WriteServerCode(const std::string& text) const {
    std::filesystem::create_directories(data);
    testsupport::WriteFile(data + "/servercode.txt", text);
  }

  testsupport::TempDir dir;
  std::string root = dir.path();
  std::string logs = root + "/VelmoQiro/logs/zeltd";
  std::string data = root + "/VelmoQiro/data/zeltd";
  std::string runtime = root + "/VelmoQiro/runtime-data/zeltd";
};

// A line client of one of the agent's loopback ports, which may still be opening.
class LineClient : public testsupport::LineClient {
 public:
  explicit LineClient(uint16_t port) : testsupport::LineClient(port, 20s) {}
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

// The enrolment QR code's text as the agent hands it to the UI ("" when no answer came).
inline std::string QRCode(LineClient& ui, bool regenerate = false) {
  ui.SendJSON(UIRequest(13, {{"act_qr_info_req", {{"regenerate_code", regenerate}}}}));
  auto reply = ui.ReadUntil([](const json& ev) { return ev.value("type", -1) == 13; });
  if (!reply) return "";
  return (*reply)["response"]["act_qr_info"]["code"].get<std::string>();
}
// The UI's enrolment request with that code.
inline json Activation(const std::string& code, const std::string& svc = "") {
  return UIRequest(
      2, {{"activation_req", {{"act_type", 1}, {"act_qr", {{"code", code}, {"svc_id", svc}}}}}});
}

// The line the agent logs once it serves.
inline std::string StartedLine(pid_t pid) {
  return "| zeltd started. PID:[" + std::to_string(pid) + "]\n";
}

// The controller domain suffix that leads the agent to a controller on loopback port `port`.
inline std::string ControllerSuffix(int port) { return ".localhost:" + std::to_string(port); }
// The agent's environment entry for that.
inline std::pair<const std::string, std::string> ControllerAt(int port) {
  return {std::string(config::env::kDomainSuffix), ControllerSuffix(port)};
}

enum class Addresses {
  kFree,     // free loopback ports; a controller suffix that nobody answers unless `env` names one
  kBuiltIn,  // the built-in 127.0.0.1:8004, 127.0.0.1:8005 and controller suffix
};

// The agent under test with PROGRAMDATA at `pd` and the fake controller's CA trusted, unless `env`
// names its own; no service-manager socket unless `env` names one. Its listen addresses and its
// controller suffix are those that `env` names, else as `addresses` says.
//
// A free port is found free a moment before the agent binds it, and another program may take it in
// between. WaitStarted starts an agent that failed on that alone again, on other free ports; the
// controller port that nobody answers is held bound (not listening) for the agent's life, so that
// it stays refused.
class Zeltd {
 public:
  // With `netns`, the agent runs in that named network namespace through `ip netns exec`, which
  // also gives it the namespace's own /etc/netns/<name>/resolv.conf (when there is one) in place
  // of the host's; its ports are then those of that namespace's loopback.
  // `freePorts` finds `n` free loopback ports, all different (the harness's own test hands in
  // ports that are taken).
  using PortFinder = std::function<std::vector<uint16_t>(size_t n)>;
  explicit Zeltd(const ProgramData& pd, std::map<std::string, std::string> env = {},
                 Addresses addresses = Addresses::kFree, const std::string& netns = "",
                 PortFinder freePorts = testsupport::FreeLoopbackPorts)
      : pd_(pd), netns_(netns), freePorts_(std::move(freePorts)) {
    env.emplace("PROGRAMDATA", pd.root);
    env.emplace("SSL_CERT_FILE", ControllerKeyDir() + "/ca.pem");
    const std::string suffix(config::env::kDomainSuffix);
    if (!env.count(suffix)) {
      if (addresses == Addresses::kFree) {
        refused_ = testsupport::BindLoopback(0, /*backlog=*/0);
        env[suffix] = ControllerSuffix(refused_.port);
      } else {
        // Empty: the agent keeps its built-in suffix, whatever the test's own environment holds.
        env[suffix] = "";
      }
    }
    ui_ = Named(env, std::string(config::env::kUIAddr), addresses, 8004);
    cli_ = Named(env, std::string(config::env::kCLIAddr), addresses, 8005);
    env_ = std::move(env);
    ChooseFreePorts();
    Launch();
  }
  ~Zeltd() {
    process_.reset();
    if (refused_.fd >= 0) ::close(refused_.fd);
  }
  Zeltd(const Zeltd&) = delete;
  Zeltd& operator=(const Zeltd&) = delete;

  uint16_t ui_port() const { return ui_.port; }
  uint16_t cli_port() const { return cli_.port; }
  pid_t pid() const { return process_->pid(); }
  void Signal(int sig) const { process_->Signal(sig); }
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s) {
    return process_->WaitExit(limit);
  }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }

  // Stops it with SIGTERM; the exit status.
  std::optional<int> Stop(std::chrono::milliseconds limit = 30s) {
    Signal(SIGTERM);
    return WaitExit(limit);
  }
  // Waits until it serves: false when it ended first or did not serve within the bound.
  bool WaitStarted() {
    for (int attempt = 1;; ++attempt) {
      bool ended = false;
      if (Eventually([&] {
            if (pd_.MainLog().find(StartedLine(pid())) != std::string::npos) return true;
            ended = WaitExit(0ms).has_value();
            return ended;
          }) &&
          !ended) {
        return true;
      }
      const std::string taken = TakenPortLine();
      if (!ended || taken.empty() || attempt == kStarts) return false;
      std::fprintf(stderr,
                   "zeltd: a port found free was taken before the agent bound it (%s); "
                   "starting it again on other ports\n",
                   taken.c_str());
      // The next agent's log is its own: the lines that the test reads are of one run.
      std::error_code ec;
      std::filesystem::remove(pd_.logs + "/zeltd.log", ec);
      std::filesystem::remove(pd_.logs + "/stderr.log", ec);
      ChooseFreePorts();
      Launch();
    }
  }

 private:
  static constexpr int kStarts = 5;

  // A listen address: the port in use, and whether the harness chooses it (a free port).
  struct ListenAddress {
    std::string variable;
    uint16_t port = 0;
    bool chosen = false;
  };
  // The address that `env` names for `variable`; else the built-in one (kBuiltIn) or one that
  // ChooseFreePorts chooses.
  static ListenAddress Named(std::map<std::string, std::string>& env, const std::string& variable,
                             Addresses addresses, uint16_t builtIn) {
    ListenAddress a{variable};
    if (auto it = env.find(variable); it != env.end() && !it->second.empty()) {
      a.port = static_cast<uint16_t>(std::stoi(it->second.substr(it->second.rfind(':') + 1)));
    } else if (addresses == Addresses::kBuiltIn) {
      // Empty: the built-in address, whatever the test's own environment holds.
      env[variable] = "";
      a.port = builtIn;
    } else {
      a.chosen = true;
    }
    return a;
  }
  // Free ports for the addresses the harness chooses, all different.
  void ChooseFreePorts() {
    const std::vector<uint16_t> free = freePorts_(2);
    if (ui_.chosen) ui_.port = free[0];
    if (cli_.chosen) cli_.port = free[1];
  }

  void Launch() {
    std::map<std::string, std::string> env = env_;
    for (const ListenAddress& a : {ui_, cli_}) {
      if (a.chosen) env[a.variable] = "127.0.0.1:" + std::to_string(a.port);
    }
    process_.reset();
    process_ = std::make_unique<Process>(
        netns_.empty() ? ZeltdBinary() : IpBinary(), netns_.empty() ? "zeltd" : "ip",
        netns_.empty() ? std::vector<std::string>{}
                       : std::vector<std::string>{"netns", "exec", netns_, ZeltdBinary()},
        env, pd_.root, "zeltd-" + std::to_string(++starts_));
    // Once it runs, the agent writes its standard error (a sanitizer's report) to its log folder.
    process_->AlsoReportsTo(pd_.logs + "/stderr.log");
  }

  // The agent's log line that says it could not listen on a port the harness chose, else "".
  std::string TakenPortLine() const {
    const std::string log = pd_.MainLog();
    for (const ListenAddress& a : {ui_, cli_}) {
      if (!a.chosen) continue;
      const std::string bind =
          "listen tcp 127.0.0.1:" + std::to_string(a.port) + ": bind: address already in use";
      const size_t at = log.find(bind);
      if (at == std::string::npos) continue;
      const size_t start = log.rfind('\n', at) + 1;  // 0 when it is the first line
      const size_t end = std::min(log.find('\n', at), log.size());
      return log.substr(start, end - start);
    }
    return "";
  }

  static inline int starts_ = 0;
  const ProgramData& pd_;
  const std::string netns_;
  const PortFinder freePorts_;
  std::map<std::string, std::string> env_;
  ListenAddress ui_, cli_;
  testsupport::BoundSocket refused_;
  std::unique_ptr<Process> process_;
};

}  // namespace e2e
