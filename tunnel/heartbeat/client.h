// The heartbeat client: a small exchange of `HeartBeatMsg` datagrams with the Access Gateway's
// heartbeat address through the tunnel. It shows the tunnel up (the first valid message from the
// gateway is handed over on `TunnelUpEvent`), detects a dead tunnel (no datagram from the
// gateway for `timeout` ends it with "heartbeat timedout") and carries key rotation (a new seed
// announced by the gateway is handed to `onNewSeed`, once per seed ID).
//
// Exchange: the client sends PING_INITIAL, then PING_PORTCHAGE after the gateway's PONG_INITIAL,
// then PING after its PONG_PORTCHANGE, resending its current type every `pingInterval`; it
// answers the gateway's PING_INITIAL and PING_PORTCHAGE with PONG_INITIAL and PONG_PORTCHANGE
// carrying the gateway's transaction ID.
//
// Only datagrams whose source is the gateway's heartbeat address and port are read; anything
// else reaching the local port is dropped without restarting the time-out, so no local process
// can keep a dead tunnel alive or announce a seed. The source address alone proves nothing on a
// network that does not filter by reverse path, so the socket is also bound to the tunnel's
// adapter (`Options::device`): a datagram that claims the gateway's address but arrives on the
// physical link is never read. A PONG counts only when it carries the transaction ID of the
// client's PINGs; any other is logged and dropped ("Dropped HB:[%s] TxnID:[%d] Expected
// TxnID:[%d]"), so a forged or stale answer cannot move the handshake on.
//
// Log lines that the far side causes (datagrams that do not decode, dropped PONGs) share one
// budget: `kLogBurst` at once, then one per `kLogInterval` on the client's monotonic clock, each
// one that follows dropped lines preceded by "HB Log Lines Suppressed:[%d]".
//
// Tasks: `Start` opens the socket and starts a ping task and a reading task; the reading task
// starts a statistics task at the first valid message and is the only caller of `onNewSeed`.
// Every hand-off from the reading task gives up once the client is stopped.
//
// Stop and ownership: `Stop` ends the client's context, wakes the socket, joins all three tasks
// and then closes the socket; it must not be called from `onNewSeed`. `Wait` returns the first
// error put on the client's error queue: errHeartbeatTimedout(), "conn read: %w",
// "on new seed: %w" (the client keeps running after that one), or none after `Stop`.
//
// Periods and the socket come in through `Options`, so tests run the exchange on a fake clock
// and a fake socket.
//
// Thread-safety: `Start` once; then `Stop`, `Wait` and `TunnelUpEvent` from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "tunnel/common/logger.h"
#include "tunnel/proto/hb.h"

namespace tunnel::heartbeat {

// "heartbeat timedout"; recognised by identity.
const rt::Error& errHeartbeatTimedout();

// The identities every message carries. Only PeerSeedID changes while the client runs.
class MsgData {
 public:
  MsgData(std::string deviceUID, std::string seedID, std::string peerDeviceUID,
          std::string peerSeedID)
      : DeviceUID(std::move(deviceUID)),
        SeedID(std::move(seedID)),
        PeerDeviceUID(std::move(peerDeviceUID)),
        peerSeedID_(std::move(peerSeedID)) {}

  const std::string DeviceUID;
  const std::string SeedID;
  const std::string PeerDeviceUID;

  std::string PeerSeedID() const {
    std::lock_guard lk(mu_);
    return peerSeedID_;
  }
  void SetPeerSeedID(std::string id) {
    std::lock_guard lk(mu_);
    peerSeedID_ = std::move(id);
  }
  // epID "1", the identities, transID, TxTime (Unix seconds of `now`) and the type.
  proto::HeartBeatMsg createMsg(proto::HeartBeatMsgType t, uint32_t transID, rt::SysTime now) const;

 private:
  mutable std::mutex mu_;
  std::string peerSeedID_;
};

// The client's socket. `ReadFrom` returns common::sock::ErrTimeout() when `deadline` (on the
// client's clock) passes and common::sock::ErrClosed() once `Wake` was called.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual rt::Result<size_t> ReadFrom(std::span<uint8_t> buf, netaddr::AddrPort* from,
                                      rt::SysTime deadline) = 0;
  virtual rt::Error WriteTo(std::span<const uint8_t> data, const netaddr::AddrPort& to) = 0;
  virtual void Wake() = 0;
};

// A UDP socket bound to `local` (not connected) and, with `device` (an interface index), to that
// interface; deadlines on the system clock. Linux tells only a connected UDP socket of ICMP errors
// from the path, so none reaches this one; its reads would go past one (tunnel/common/sock).
rt::Result<std::unique_ptr<PacketConn>> ListenUDP(const netaddr::AddrPort& local, int device = 0);

// The budget of the log lines that the far side causes.
inline constexpr int kLogBurst = 10;
inline constexpr std::chrono::seconds kLogInterval{60};

struct Options {
  rt::Clock* clock = nullptr;  // the system clock
  // The interface index of the tunnel's adapter, for the default `listen` (0: any interface).
  int device = 0;
  // UDP through ListenUDP(local, device)
  std::function<rt::Result<std::unique_ptr<PacketConn>>(const netaddr::AddrPort&)> listen;
  std::function<uint32_t()> transID;  // the top 32 bits of a 63-bit draw of rt::RandInt63
};

using OnNewSeed = std::function<rt::Error(const proto::Seed* seed)>;

class Client {
 public:
  Client(netaddr::AddrPort src, netaddr::AddrPort dst, std::chrono::nanoseconds timeout,
         std::chrono::nanoseconds pingInterval, std::chrono::nanoseconds sessionLogInterval,
         std::shared_ptr<MsgData> msgData, OnNewSeed onNewSeed,
         std::shared_ptr<common::Logger> logger, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Logs "Starting Heartbeat Session. [%s]--[%s]". Errors: "listen udp: %w".
  rt::Error Start();
  rt::Error Stop();
  rt::Error Wait();
  // The time of the first valid message, handed over once (no buffer).
  rt::Chan<rt::SysTime> TunnelUpEvent() const;

  uint32_t PingsSent() const;
  uint32_t PingsReceived() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tunnel::heartbeat
