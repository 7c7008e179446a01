// A placeholder agent manager: it runs, stops and answers no request (no reply, no error, so the
// servers write nothing). The service runs with it until the real agent manager is wired in; it
// keeps what the real one will be given (the tunnel's logger, the build line) so the wiring stays
// the same.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/zeltd/service/service.h"
#include "tunnel/common/logger.h"

namespace service {

class NullManager final : public Manager {
 public:
  struct Options {
    std::shared_ptr<tunnel::common::Logger> tunnel_logger;
    std::string build_info;
    // How long Stop takes (a test knob for the stop budget); 0 stops at once.
    std::chrono::milliseconds stop_delay{0};
  };
  explicit NullManager(Options opts) : opts_(std::move(opts)) {}

  rt::Error Run() override { return {}; }
  // Waits for the stop delay; the context's error when it ends first.
  rt::Error Stop(const rt::Context& ctx) override;

  rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context& ctx, const message::Request& req) override;
  void HandleUIClientDisconnect(const rt::Context& ctx,
                                const std::shared_ptr<tcp::Conn>& conn) override;
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context& ctx, const std::shared_ptr<tcp::Conn>& conn,
      const ui::KaltoRequest& req) override;

 private:
  const Options opts_;
};

}  // namespace service
