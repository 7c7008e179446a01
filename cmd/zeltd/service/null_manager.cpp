/*
 * Answers each server request with a success that holds no reply, and stops at once or after a
 * configured delay.
 */
#include "cmd/zeltd/service/null_manager.h"

namespace service {

rt::Error NullManager::Stop(const rt::Context& ctx) {
  // A delay of 6 s would outlast the service's 5 s budget and end with the context's error.
  if (opts_.stop_delay.count() > 0) return rt::SleepCtx(ctx, opts_.stop_delay);
  return {};
}

rt::Result<std::optional<message::Response>> NullManager::ProcessAgentServerMessage(
    const rt::Context&, const message::Request&) {
  return std::optional<message::Response>();
}

void NullManager::HandleUIClientDisconnect(const rt::Context&, const std::shared_ptr<tcp::Conn>&) {}

rt::Result<std::optional<ui::KaltoEvent>> NullManager::ProcessUIServerMessage(
    const rt::Context&, const std::shared_ptr<tcp::Conn>&, const ui::KaltoRequest&) {
  return std::optional<ui::KaltoEvent>();
}

}  // namespace service
