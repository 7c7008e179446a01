/*
 * Encodes, decodes and prints the two discovery messages on top of the shared `wire` helpers.
 * `Size`, `Marshal`, `Unmarshal` and `String` each spell out the fields on their own, so a new
 * field has to be added to all four with the same number.
 */
#include "tunnel/proto/disc.h"

#include "tunnel/proto/wire.h"

namespace tunnel::proto {

using wire::Decoder;
using wire::Key;

// Has to agree with `Marshal` field by field. For example, Version "1" takes 3 bytes (key, length,
// character) and TxTime 5 takes 2 (key, varint), 5 in all; a zero TxTime would add none.
size_t DiscRequest::Size() const {
  return wire::StringFieldSize(1, Version) + wire::UintFieldSize(2, TxTime) +
         XXX_unrecognized.size();
}

std::vector<uint8_t> DiscRequest::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  wire::PutString(out, 1, Version);
  wire::PutUint(out, 2, TxTime);
  out.insert(out.end(), XXX_unrecognized.begin(), XXX_unrecognized.end());
  return out;
}

rt::Error DiscRequest::Unmarshal(std::span<const uint8_t> data) {
  // The handlers write straight into the members, so a decode that fails halfway may leave earlier
  // fields already changed.
  return wire::DecodeMessage(data, "DiscRequest", [this](Decoder& d, const Key& k) {
    switch (k.field) {
      case 1:
        return d.String(k, "Version", &Version);
      case 2:
        return d.Uint64(k, "TxTime", &TxTime);
      default:
        return d.Unknown(k, &XXX_unrecognized);
    }
  });
}

std::string DiscRequest::String() const {
  wire::TextWriter w;
  if (!Version.empty()) w.Str("version", Version);
  if (TxTime != 0) w.Uint("txTime", TxTime);
  w.Unknown(XXX_unrecognized);
  return w.Take();
}

size_t DiscResponse::Size() const {
  return wire::StringFieldSize(1, Version) + wire::UintFieldSize(2, TxTime) +
         wire::StringFieldSize(3, PublicIP) + wire::UintFieldSize(4, PublicPort) +
         XXX_unrecognized.size();
}

std::vector<uint8_t> DiscResponse::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  wire::PutString(out, 1, Version);
  wire::PutUint(out, 2, TxTime);
  wire::PutString(out, 3, PublicIP);
  wire::PutUint(out, 4, PublicPort);
  out.insert(out.end(), XXX_unrecognized.begin(), XXX_unrecognized.end());
  return out;
}

rt::Error DiscResponse::Unmarshal(std::span<const uint8_t> data) {
  return wire::DecodeMessage(data, "DiscResponse", [this](Decoder& d, const Key& k) {
    switch (k.field) {
      case 1:
        return d.String(k, "Version", &Version);
      case 2:
        return d.Uint64(k, "TxTime", &TxTime);
      case 3:
        return d.String(k, "PublicIP", &PublicIP);
      case 4:
        // The port travels as a 32-bit number and is not held to 65535 here; code that narrows it
        // must check the range itself.
        return d.Uint32(k, "PublicPort", &PublicPort);
      default:
        return d.Unknown(k, &XXX_unrecognized);
    }
  });
}

std::string DiscResponse::String() const {
  wire::TextWriter w;
  if (!Version.empty()) w.Str("version", Version);
  if (TxTime != 0) w.Uint("txTime", TxTime);
  if (!PublicIP.empty()) w.Str("publicIP", PublicIP);
  if (PublicPort != 0) w.Uint("publicPort", PublicPort);
  w.Unknown(XXX_unrecognized);
  return w.Take();
}

}  // namespace tunnel::proto
