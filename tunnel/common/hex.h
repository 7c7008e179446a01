// Lower-case hexadecimal text of byte strings, and back.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace tunnel::common {

// Two lower-case digits per byte.
std::string Hex(std::span<const uint8_t> b);

// Either case is accepted. Errors: "encoding/hex: invalid byte: U+%04X" (followed by the
// character in quotes when it is printable ASCII) for the first byte that is no digit, reported
// before "encoding/hex: odd length hex string" as far as the pairs reach.
rt::Result<std::vector<uint8_t>> DecodeHex(std::string_view s);

}  // namespace tunnel::common
