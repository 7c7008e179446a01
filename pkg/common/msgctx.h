// The request label: names one piece of work (a UI or CLI request, or one of the agent's own
// activities), travels with it in its context, starts every log line of that work, and gives the
// controller request its "Request-ID".
//
// Thread-safety: a label is immutable once made; NewMsgCtx may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/rt/context.h"

namespace common {

struct MessageCtx {
  uint32_t EndID = 0;
  std::string MsgLabel;  // "EndID:[%d]"
};

// A label with the given number.
std::shared_ptr<const MessageCtx> MsgCtxFromEndID(uint32_t end_id);
// A label for the agent's own activities, numbered from the process-wide generator (every 32-bit
// value, 0 included, can occur).
std::shared_ptr<const MessageCtx> NewMsgCtx();

// A child context carrying the label.
rt::Context WithMsgCtx(const rt::Context& parent, std::shared_ptr<const MessageCtx> label);
// The label the context carries, or nullptr.
std::shared_ptr<const MessageCtx> GetMsgCtx(const rt::Context& ctx);
// The label's text, or "" when the context carries none: a missing label never fails the work.
std::string MsgLabel(const rt::Context& ctx);

}  // namespace common
