// The heartbeat's messages ("hb.proto", package "proto"): `HeartBeatMsg`, exchanged with the
// Access Gateway inside the tunnel, and `Seed`, the gateway's new key material that a heartbeat
// may carry. Encoding rules as in disc.h; `NewSeed` is written whenever present, even empty.
// The text forms leave out a seed's `Hash` (key material), so that a logged message leaks none.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/rt/error.h"

namespace tunnel::proto {

enum class HeartBeatMsgType : int32_t {
  INVALID_MSG = 0,
  PING_INITIAL = 1,
  PONG_INITIAL = 2,
  PING_PORTCHAGE = 3,
  PONG_PORTCHANGE = 4,
  PING = 5,
};

enum class SeedStatus : int32_t {
  SEEDSTATUS_INVALID = 0,
  Created = 1,
  Active = 2,
  Expired = 3,
  Disabled = 4,
};

// The value's name, or its decimal number when it has none.
std::string String(HeartBeatMsgType t);
std::string String(SeedStatus s);

struct Seed {
  std::string Id;               // 1 Id
  std::string PublicSeed;       // 2 publicSeed: X25519 public key, hexadecimal text
  uint64_t CreationTime = 0;    // 3 creationTime
  uint64_t ActivationTime = 0;  // 4 activationTime
  uint64_t ExpirationTime = 0;  // 5 expirationTime
  std::string Hash;             // 6 hash: key-derivation key
  SeedStatus Status = SeedStatus::SEEDSTATUS_INVALID;  // 7 status
  uint32_t SeedIDInEp = 0;                             // 8 seedIDInEp
  std::vector<uint8_t> XXX_unrecognized;

  size_t Size() const;
  std::vector<uint8_t> Marshal() const;
  rt::Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = Seed(); }
  std::string String() const;

  const std::string& GetId() const { return Id; }
  const std::string& GetPublicSeed() const { return PublicSeed; }
  uint64_t GetCreationTime() const { return CreationTime; }
  uint64_t GetActivationTime() const { return ActivationTime; }
  uint64_t GetExpirationTime() const { return ExpirationTime; }
  const std::string& GetHash() const { return Hash; }
  SeedStatus GetStatus() const { return Status; }
  uint32_t GetSeedIDInEp() const { return SeedIDInEp; }
};

struct HeartBeatMsg {
  std::string EpID;                                      // 1 epID
  std::string DeviceID;                                  // 2 deviceID
  std::string SeedID;                                    // 3 seedID
  std::string PeerDeviceID;                              // 4 peerDeviceID
  std::string PeerSeedID;                                // 5 peerSeedID
  uint32_t TransID = 0;                                  // 6 transID
  uint64_t TxTime = 0;                                   // 7 TxTime
  uint64_t RxTime = 0;                                   // 8 RxTime
  HeartBeatMsgType Msg = HeartBeatMsgType::INVALID_MSG;  // 9 msg
  std::string PeerEpID;                                  // 10 peerEpID
  std::optional<Seed> NewSeed;                           // 11 newSeed
  std::vector<uint8_t> XXX_unrecognized;

  size_t Size() const;
  std::vector<uint8_t> Marshal() const;
  rt::Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = HeartBeatMsg(); }
  std::string String() const;

  const std::string& GetEpID() const { return EpID; }
  const std::string& GetDeviceID() const { return DeviceID; }
  const std::string& GetSeedID() const { return SeedID; }
  const std::string& GetPeerDeviceID() const { return PeerDeviceID; }
  const std::string& GetPeerSeedID() const { return PeerSeedID; }
  uint32_t GetTransID() const { return TransID; }
  uint64_t GetTxTime() const { return TxTime; }
  uint64_t GetRxTime() const { return RxTime; }
  HeartBeatMsgType GetMsg() const { return Msg; }
  const std::string& GetPeerEpID() const { return PeerEpID; }
  // The seed, or an empty one (all fields zero) when absent, so that
  // msg.GetNewSeed().GetId() reads "" for a message without a seed.
  const Seed& GetNewSeed() const;
};

}  // namespace tunnel::proto
