/*
 * Writes an action and its map of extra values as log text, with the map in key order because
 * std::map iterates sorted.
 */
#include "cloudintf/orvanta-common/common.h"

#include <fmt/format.h>

namespace orvantacommon {

std::string MapString(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string ToString(const Action& a) {
  // Doubled braces print one literal brace; an empty map gives "map[]".
  return fmt::format("{{ID:{} ActionType:{} Status:{} AdditionalInfo:{}}}", a.ID, a.ActionType,
                     a.Status, MapString(a.AdditionalInfo));
}

}  // namespace orvantacommon
