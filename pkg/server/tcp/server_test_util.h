// Shared by the loopback servers' tests: a log captured in a temporary file, processors that
// record what reaches them, and request lines.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "pkg/rt/chan.h"
#include "pkg/server/tcp/server.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace tcp::testutil {

using namespace std::chrono_literals;

// Every read waits a bounded time, so a missing reply fails the test instead of hanging it.
using Client = testsupport::LineClient;

class LogCapture {
 public:
  LogCapture() {
    logger_ = *logging::NewLogger(dir_ / "zeltd.log", 5 << 20, 3);
    logging::SetProcessLogger(logger_);
  }
  ~LogCapture() { logging::SetProcessLogger(nullptr); }
  std::string Text() { return testsupport::ReadFile(dir_ / "zeltd.log"); }
  // Waits briefly for a text to show up (log lines are written by server tasks).
  bool Contains(std::string_view needle, std::chrono::milliseconds limit = 3s) {
    return testsupport::Eventually([&] { return Text().find(needle) != std::string::npos; }, limit);
  }
  // How many times a text occurs in the log now.
  size_t Count(std::string_view needle) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  testsupport::TempDir dir_{"tcp-test-"};
  std::shared_ptr<logging::Logger> logger_;
};

// Answers every deactivation request with the password it got, so the test sees what arrived.
class EchoCli : public AgentServerMessageProcessor {
 public:
  rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context& ctx, const message::Request& req) override {
    labels.push_back(common::MsgLabel(ctx));
    ++calls;
    if (block) {
      entered.TrySend(rt::Empty{});
      release.Recv();
    }
    if (req.Type != message::TypeDeactivationRequest) return std::optional<message::Response>();
    message::Response resp;
    resp.Type = message::TypeDeactivationResponse;
    resp.EndID = req.EndID;
    resp.DeactivationResponse = message::DeactivationResponse{
        req.DeactivationRequest ? req.DeactivationRequest->Password : "<none>", 0};
    return std::optional<message::Response>(resp);
  }
  std::vector<std::string> labels;
  std::atomic<int> calls{0};
  bool block = false;
  rt::Chan<rt::Empty> entered{1};
  rt::Chan<rt::Empty> release;
};

inline std::string CliLine(const std::string& password, uint32_t end_id = 9) {
  return R"({"Type":5,"EndID":)" + std::to_string(end_id) +
         R"(,"DeactivationRequest":{"Password":")" + password + R"("}})";
}

inline ServerOptions TestOptions() {
  ServerOptions o;
  o.cli_line_limit = 30s;
  o.on_fatal_accept = [] { ADD_FAILURE() << "accept failed for good"; };
  return o;
}

// Subscribes every connection and pushes from other threads on request.
class RecordingUI : public UIServerMessageProcessor {
 public:
  void HandleUIClientDisconnect(const rt::Context& ctx,
                                const std::shared_ptr<Conn>& conn) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(common::GetMsgCtx(ctx), nullptr);
    disconnected.insert(conn->id());
    // The server has not closed it yet: a peer that left is the only reason it ended.
    if (!conn->IsShutdown()) open_at_hook.insert(conn->id());
  }
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context& ctx, const std::shared_ptr<Conn>& conn,
      const ui::KaltoRequest& req) override {
    std::lock_guard lk(mu);
    labels.push_back(common::MsgLabel(ctx));
    last = conn;
    if (static_cast<int>(req.Type) != 1) return std::optional<ui::KaltoEvent>();
    ui::KaltoEvent ev;
    ev.Type = ui::EventType{};
    return std::optional<ui::KaltoEvent>(ev);
  }
  std::mutex mu;
  std::vector<std::string> labels;
  std::set<uint64_t> disconnected;
  std::set<uint64_t> open_at_hook;
  std::shared_ptr<Conn> last;
};

}  // namespace tcp::testutil
