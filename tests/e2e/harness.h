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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/zeltd/config/env.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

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
class Zeltd : public Process {
 public:
  // With `netns`, the agent runs in that named network namespace through `ip netns exec`, which
  // also gives it the namespace's own /etc/netns/<name>/resolv.conf (when there is one) in place
  // of the host's; its ports are then those of that namespace's loopback.
  explicit Zeltd(const ProgramData& pd, std::map<std::string, std::string> env = {},
                 Addresses addresses = Addresses::kFree, const std::string& netns = "")
      : Zeltd(pd, Plan(pd, std::move(env), addresses), netns, Planned{}) {}

  uint16_t ui_port() const { return ui_port_; }
  uint16_t cli_port() const { return cli_port_; }

  // Stops it with SIGTERM; the exit status.
  std::optional<int> Stop(std::chrono::milliseconds limit = 30s) {
    Signal(SIGTERM);
    return WaitExit(limit);
  }
  bool WaitStarted() const {
    return Eventually([&] { return pd_.MainLog().find(StartedLine(pid())) != std::string::npos; });
  }

 private:
  struct Setup {
    std::map<std::string, std::string> env;
    uint16_t ui = 0, cli = 0;
  };
  struct Planned {};
  Zeltd(const ProgramData& pd, Setup s, const std::string& netns, Planned)
      : Process(netns.empty() ? ZeltdBinary() : IpBinary(), netns.empty() ? "zeltd" : "ip",
                netns.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"netns", "exec", netns, ZeltdBinary()},
                s.env, pd.root, "zeltd-" + std::to_string(++starts_)),
        pd_(pd),
        ui_port_(s.ui),
        cli_port_(s.cli) {
    // Once it runs, the agent writes its standard error (a sanitizer's report) to its log folder.
    AlsoReportsTo(pd.logs + "/stderr.log");
  }

  // The port of an address variable that `env` sets; else `free` (kFree) or `builtIn`, set in
  // `env` either way (an empty value makes the agent keep its built-in address, whatever the
  // test's own environment holds).
  static uint16_t Port(std::map<std::string, std::string>& env, const std::string& name,
                       Addresses addresses, uint16_t free, uint16_t builtIn) {
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) {
      return static_cast<uint16_t>(std::stoi(it->second.substr(it->second.rfind(':') + 1)));
    }
    if (addresses == Addresses::kBuiltIn) {
      env[name] = "";
      return builtIn;
    }
    env[name] = "127.0.0.1:" + std::to_string(free);
    return free;
  }
  static Setup Plan(const ProgramData& pd, std::map<std::string, std::string> env,
                    Addresses addresses) {
    Setup s;
    env.emplace("PROGRAMDATA", pd.root);
    env.emplace("SSL_CERT_FILE", ControllerKeyDir() + "/ca.pem");
    const std::vector<uint16_t> free = testsupport::FreeLoopbackPorts(3);
    s.ui = Port(env, std::string(config::env::kUIAddr), addresses, free[0], 8004);
    s.cli = Port(env, std::string(config::env::kCLIAddr), addresses, free[1], 8005);
    const std::string suffix(config::env::kDomainSuffix);
    if (!env.count(suffix)) {
      // Free a moment ago and not listened on: an enrolment nobody scripted fails at once
      // instead of reaching whatever may serve the built-in controller port.
      env[suffix] = addresses == Addresses::kBuiltIn ? "" : ControllerSuffix(free[2]);
    }
    s.env = std::move(env);
    return s;
  }

  static inline int starts_ = 0;
  const ProgramData& pd_;
  uint16_t ui_port_;
  uint16_t cli_port_;
};

}  // namespace e2e
