/*
 * Builds the request label that travels in a context and the error value that carries a
 * controller's code and description. Labels are shared immutable records, stored and found in the
 * context by their type; a context without one gives nullptr, and MsgLabel then gives an empty
 * text.
 */
#include <fmt/format.h>

#include "pkg/common/controller_error.h"
#include "pkg/common/msgctx.h"
#include "pkg/rt/process.h"

namespace common {

std::shared_ptr<const MessageCtx> MsgCtxFromEndID(uint32_t end_id) {
  return std::make_shared<const MessageCtx>(MessageCtx{end_id, fmt::format("EndID:[{}]", end_id)});
}

std::shared_ptr<const MessageCtx> NewMsgCtx() {
  // A 63-bit draw shifted right by 31 leaves 32 bits: every value, 0 included, is possible.
  return MsgCtxFromEndID(static_cast<uint32_t>(rt::RandInt63() >> 31));
}

rt::Context WithMsgCtx(const rt::Context& parent, std::shared_ptr<const MessageCtx> label) {
  return rt::WithValue<MessageCtx>(parent, std::move(label));
}

std::shared_ptr<const MessageCtx> GetMsgCtx(const rt::Context& ctx) {
  return ctx.Value<MessageCtx>();
}

std::string MsgLabel(const rt::Context& ctx) {
  auto m = GetMsgCtx(ctx);
  return m ? m->MsgLabel : std::string();
}

std::string ControllerError::Error() const {
  if (Desc.empty()) return fmt::format("Error Code:[{}]", Code);
  return fmt::format("Error Code:[{}] Desc:[{}]", Code, Desc);
}

rt::Error NewControllerError(int32_t code, std::string desc) {
  ControllerError ce{code, std::move(desc)};
  // The text must be built before the move below, which leaves ce's description unspecified. The
  // payload keeps code and description readable after wrapping.
  std::string text = ce.Error();
  return rt::Error::WithPayload(std::move(text), std::move(ce));
}

const ControllerError* AsControllerError(const rt::Error& err) {
  return rt::As<ControllerError>(err);
}

}  // namespace common
