/*
 * Encodes an event as JSON text, with HTML escaping switched on.
 */
#include "pkg/common/message/ui/ui.h"

namespace ui {

std::string KaltoEvent::String() const { return jsonx::Encode(*this, {.escape_html = true}); }

}  // namespace ui
