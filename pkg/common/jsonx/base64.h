// Standard base64 (RFC 4648, "+/" alphabet, "=" padding), the form in which the agent's JSON
// carries byte strings and the build carries key pins.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace jsonx {

std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}
inline std::string Base64Encode(std::string_view text) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Decodes padded standard base64. Carriage returns and line feeds are skipped; any other
// character outside the alphabet, or a missing or misplaced "=", gives "illegal base64 data at
// input byte N". Unused low bits of the last group are ignored, as the peers' decoders do.
rt::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace jsonx
