// A placeholder agent manager: it runs, stops and answers no request (no reply, no error, so the
// servers write nothing). The service runs with it until the real agent manager is wired in; it
// holds what the real one will be given (store, controller client and its callbacks, the tunnel's
// logger, the build line) so that the service's wiring is already the real one.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/zeltd/service/service.h"
#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/zeltagent/data/data.h"
#include "tunnel/common/logger.h"

namespace service {

class NullManager final : public Manager {
 public:
  struct Options {
    std::string product;
    std::string product_tag;
    std::string serial;
    std::function<std::string(const rt::Context&)> ua_getter;
    std::shared_ptr<zeltagent::DataStore> data_store;
    std::function<void(const std::string&)> on_agent_ctl_domain_prefix_found;
    std::function<void(const std::string&)> on_atoken_update;
    std::function<rt::Error(const zeltagent::CertData&)> on_certs_found;
    // The controller operations client, in all its roles.
    std::shared_ptr<agentctl::ZeltAgentClient> controller;
    std::chrono::nanoseconds feature_audit_duration{};
    std::string ui_bin_path;
    std::shared_ptr<tunnel::common::Logger> tunnel_logger;
    std::string build_info;
    std::string agent_root_dir_path;
    std::string server_code_file;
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
