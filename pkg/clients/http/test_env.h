// Shared set-up of the client tests: a fake controller on free loopback ports and a controller
// client pointed at it (pinned test key, the fake's CA trusted through SSL_CERT_FILE).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clients/http/agentctl_client.h"
#include "pkg/common/msgctx.h"
#include "tests/fakecontroller/fake_controller.h"

namespace httpclient::testing {

inline constexpr uint32_t kEndID = 42;
inline constexpr const char* kUserAgent = "Kalto Agent/2.0 (windows: amd64) [msi]";

// The pin of the committed test server key.
utils::Pin TestPin();
std::string ReadTestFile(const std::string& name);

// A context carrying a request label with kEndID.
rt::Context LabelledCtx(const rt::Context& parent = rt::Context::Background());

// A device certificate signed by the fake's device CA, with `cn` as its common name.
CertData DeviceCerts(const fakecontroller::FakeController& fc, const std::string& cn);

// A TLS listener on 127.0.0.1 with the controller's test key that keeps each request's head as
// it came over the wire (the fake controller's HTTP library decodes header values and drops empty
// ones) and answers 204.
class RawTLSServer {
 public:
  RawTLSServer();
  ~RawTLSServer();
  int port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> Heads();

 private:
  void Serve();
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFake({}); }

  // Restarts the fake with `opts` (ports always 0) and builds a fresh client.
  void StartFake(fakecontroller::Options opts);
  AgentCtlClientOpts ClientOptions() const;
  std::shared_ptr<AgentCtlClient> NewClient(AgentCtlClientOpts opts) const;

  // The Host header the domain listener sees for `prefix`.
  std::string DomainHost(const std::string& prefix) const;

  std::unique_ptr<fakecontroller::FakeController> fake_;
  std::shared_ptr<AgentCtlClient> client_;
};

}  // namespace httpclient::testing
