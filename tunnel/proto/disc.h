// The discovery exchange's messages ("disc.proto", package "proto"): the device's request and the
// discovery server's answer with the public address it saw. Each travels alone in one datagram.
//
// Encoding is proto3: fields in ascending number order, zero values left out, unknown fields kept
// in `XXX_unrecognized` and written back after the known ones. `Unmarshal` does not clear the
// record first (a later occurrence of a field replaces the earlier one).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/rt/error.h"

namespace tunnel::proto {

struct DiscRequest {
  std::string Version;  // 1 version
  uint64_t TxTime = 0;  // 2 txTime
  std::vector<uint8_t> XXX_unrecognized;

  size_t Size() const;
  std::vector<uint8_t> Marshal() const;
  rt::Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = DiscRequest(); }
  // The text format's one-line form.
  std::string String() const;

  const std::string& GetVersion() const { return Version; }
  uint64_t GetTxTime() const { return TxTime; }
};

struct DiscResponse {
  std::string Version;      // 1 version
  uint64_t TxTime = 0;      // 2 txTime
  std::string PublicIP;     // 3 publicIP
  uint32_t PublicPort = 0;  // 4 publicPort
  std::vector<uint8_t> XXX_unrecognized;

  size_t Size() const;
  std::vector<uint8_t> Marshal() const;
  rt::Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = DiscResponse(); }
  std::string String() const;

  const std::string& GetVersion() const { return Version; }
  uint64_t GetTxTime() const { return TxTime; }
  const std::string& GetPublicIP() const { return PublicIP; }
  uint32_t GetPublicPort() const { return PublicPort; }
};

}  // namespace tunnel::proto
