// The whole system on one machine: three network namespaces, the reference gateway with a small
// enterprise network behind it, the fake controller, and the real zeltd in the device namespace.
//
//   device   zsd 192.0.2.1/24 --veth-- zr0 192.0.2.254/24   router   203.0.113.254/24 zr1
//            --veth-- zsg 203.0.113.2/24   gateway
//
//   device:  the fake controller on its loopback (https://<prefix>.localhost:<port>, the
//            mutual-TLS listener beside it), zeltd with its UI at 127.0.0.1:8004 and its CLI at
//            127.0.0.1:8005 (the built-in addresses: the namespace's loopback is its own), and
//            its own resolv.conf (/etc/netns/<device>/resolv.conf, which `ip netns exec` mounts);
//            zsd has the hardware address 02:00:5e:00:53:01.
//   gateway: the reference gateway (discovery 203.0.113.2:3478 and 203.0.113.3:3478, reachability
//            http://203.0.113.2:8080/ru, ESP 203.0.113.2:4500, its TUN zgt0 198.51.100.1/24 with
//            the heartbeat on 198.51.100.1:4501) and a service at 198.51.100.130 with a web
//            server on port 80.
//
// Nothing is linked to the root namespace and every address is a documentation one, so the stack
// cannot reach or disturb any real network. Everything goes with the Stack: the agent is stopped,
// the processes killed and the namespaces (with anything still in them) deleted.
//
// Needs root. Construct and destroy it on one long-lived thread (the main one): the programs it
// starts are killed when the thread that started them ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fakecontroller/fake_controller.h"
#include "tests/refgateway/harness.h"

namespace localstack {

inline constexpr char kServiceAddr[] = "198.51.100.130";
inline constexpr char kGatewayAddr[] = "203.0.113.2";
inline constexpr char kDeviceAddr[] = "192.0.2.1";
// The hardware address of the device's network interface, as the profile request carries it.
inline constexpr char kDeviceHwAddr[] = "02:00:5e:00:53:01";
// A second address of the gateway where its discovery server answers too.
inline constexpr char kSecondDiscoveryAddr[] = "203.0.113.3";
// What the service's web server answers at "/".
inline constexpr char kServicePage[] = "hello from behind the Access Gateway\n";
// The device namespace's resolver settings before the agent changes them.
inline constexpr char kDeviceResolvConf[] = "# the device's own resolver\nnameserver 192.0.2.53\n";

struct Options {
  // The namespaces are "<prefix>-device", "<prefix>-router" and "<prefix>-gateway" (left-overs of
  // an earlier run are removed first); empty: names of this process's own ("zwire-<pid>-<n>").
  std::string namePrefix;
  // Added to (and overriding) the agent's environment.
  std::map<std::string, std::string> agentEnv;
  // The agent's feature-audit period; 0 keeps the agent's own.
  std::chrono::milliseconds auditPeriod{0};
  // Seconds between the gateway's own heartbeat PINGs.
  double heartbeatInterval = 20;
};

class Stack {
 public:
  // Builds the namespaces and starts the gateway, the web server and the controller; throws
  // std::runtime_error when something cannot be set up.
  explicit Stack(Options opts = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const refgateway::Netns& device() const { return *dev_; }
  const refgateway::Netns& router() const { return *router_; }
  const refgateway::Netns& gatewayNamespace() const { return *gwns_; }
  refgateway::Gateway& gateway() { return *gw_; }
  fakecontroller::FakeController& controller() { return *fc_; }
  const e2e::ProgramData& programData() const { return pd_; }
  // What the controller says about the gateway; change a copy and hand it to SetGateway.
  const fakecontroller::Gateway& gatewayInfo() const { return gwInfo_; }
  void SetGateway(fakecontroller::Gateway g);

  // Starts zeltd in the device namespace and waits until it serves; throws when it does not.
  void StartAgent();
  // Stops it with SIGTERM: its exit status, nullopt when it did not end within `limit`.
  std::optional<int> StopAgent(std::chrono::milliseconds limit = std::chrono::seconds(40));
  e2e::Zeltd* agent() { return zeltd_.get(); }

  // A line client of the agent's UI (or CLI) port, connected from inside the device namespace.
  std::unique_ptr<e2e::LineClient> ConnectUI() const;
  std::unique_ptr<e2e::LineClient> ConnectCLI() const;
  // Subscribes `ui` to the agent's events and reads the snapshot; false when none came.
  static bool Subscribe(e2e::LineClient& ui);
  // Enrols through a subscribed UI client (the controller registers every scan) and waits for the
  // activation push; false when it did not come.
  static bool Enrol(e2e::LineClient& ui);

  // Runs a command in the device namespace (with its own resolv.conf, as `ip netns exec` gives
  // it); its exit status, and its output in `out`.
  int InDevice(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // Whether the device namespace has a link named `name` (the agent's tunnel adapter, say).
  bool DeviceHasLink(const std::string& name) const;
  // Three pings from the device to the service behind the gateway: true when one was answered;
  // ping's output in `out`.
  bool PingService(std::string* out = nullptr) const;
  // The service's page fetched over HTTP from the device: true when it answered; its status in
  // `status` and its body (or why it failed) in `body`.
  bool FetchService(int* status, std::string* body) const;
  // The device's links, routes and resolver settings, to compare before and after.
  std::string DeviceNetworkState() const;
  // The device namespace's resolv.conf as its programs see it.
  std::string DeviceResolvConf() const;

 private:
  Options opts_;
  e2e::ProgramData pd_{"agent-"};
  std::unique_ptr<refgateway::Netns> dev_, router_, gwns_;
  std::unique_ptr<refgateway::Gateway> gw_;
  std::unique_ptr<testsupport::Process> web_;
  std::unique_ptr<fakecontroller::FakeController> fc_;
  fakecontroller::Gateway gwInfo_;
  std::unique_ptr<e2e::Zeltd> zeltd_;
};

}  // namespace localstack
