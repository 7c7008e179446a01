/*
 * Runs the heartbeat exchange as two cooperating loops over one socket, plus a periodic statistics
 * log. The ping loop repeats its current message type on a ticker; the read loop filters and
 * decodes datagrams, answers the peer's pings itself and moves the ping loop on through
 * `stateUpdate`. Results leave through two other channels, one for the tunnel-up time and one for
 * errors. The cancelled context releases whatever waits on a channel, while a blocked read needs
 * `Wake`, so a stop uses both before it joins the threads and drops the socket.
 */
#include "tunnel/heartbeat/client.h"

#include <atomic>
#include <thread>

#include "pkg/rt/context.h"
#include "pkg/rt/log_budget.h"
#include "pkg/rt/process.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/common/utils/duration.h"

namespace tunnel::heartbeat {

using proto::HeartBeatMsgType;

const rt::Error& errHeartbeatTimedout() {
  // A single object per process, because callers compare by identity; a second error with the same
  // text would not be recognised.
  static const rt::Error e = rt::NewError("heartbeat timedout");
  return e;
}

// Reads the peer's seed ID afresh for each message, so a rotated seed shows up in the next one
// sent. TxTime drops fractions: 100.9 s since the epoch becomes 100.
proto::HeartBeatMsg MsgData::createMsg(HeartBeatMsgType t, uint32_t transID,
                                       rt::SysTime now) const {
  proto::HeartBeatMsg m;
  m.EpID.push_back('1');  // epID "1" (push_back sidesteps a g++ 12 -Wrestrict false positive)
  m.DeviceID = DeviceUID;
  m.SeedID = SeedID;
  m.PeerDeviceID = PeerDeviceUID;
  m.PeerSeedID = PeerSeedID();
  m.TransID = transID;
  m.TxTime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  m.Msg = t;
  return m;
}

namespace {

class udpPacketConn final : public PacketConn {
 public:
  explicit udpPacketConn(std::unique_ptr<common::sock::UDPConn> c) : c_(std::move(c)) {}
  rt::Result<size_t> ReadFrom(std::span<uint8_t> buf, netaddr::AddrPort* from,
                              rt::SysTime deadline) override {
    // The deadline is on the system clock but the socket waits on the steady one, so the remaining
    // time is carried over: a deadline 30 s ahead becomes steady now plus 30 s. Once converted, a
    // change of the wall clock does not stretch or shorten this read.
    auto left = deadline - rt::SystemClock().Now();
    return c_->Recv(buf, from,
                    std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  rt::Error WriteTo(std::span<const uint8_t> d, const netaddr::AddrPort& to) override {
    return c_->SendTo(d, to);
  }
  void Wake() override { c_->Wake(); }

 private:
  std::unique_ptr<common::sock::UDPConn> c_;
};

}  // namespace

rt::Result<std::unique_ptr<PacketConn>> ListenUDP(const netaddr::AddrPort& local, int device) {
  common::sock::UDPOptions opts;
  opts.device = device;
  auto c = common::sock::UDPConn::Open(local, {}, std::move(opts));
  if (!c) return c.error();
  return std::unique_ptr<PacketConn>(new udpPacketConn(std::move(*c)));
}

struct Client::State {
  netaddr::AddrPort src, dst;
  std::chrono::nanoseconds timeout, pingInterval, sessionLogInterval;
  std::shared_ptr<MsgData> msgData;
  OnNewSeed onNewSeed;
  std::shared_ptr<common::Logger> logger;
  Options opts;
  rt::Clock* clock = nullptr;
  uint32_t transID = 0;  // of every message the client starts; set before the tasks start
  rt::LogBudget logBudget{kLogBurst, kLogInterval};

  std::unique_ptr<PacketConn> conn;
  // Room for two updates lets the read loop normally queue one without waiting for the ping loop.
  rt::Chan<HeartBeatMsgType> stateUpdate{2};
  rt::Chan<rt::Error> errChan{2};
  // No buffer: the read loop stays in its hand-off until someone receives the value or the client
  // stops.
  rt::Chan<rt::SysTime> tunUpChan{0};
  std::atomic<uint32_t> pingsSent{0}, pingsReceived{0};
  rt::SysTime tunnelUpTime{};
  std::mutex mu;  // lastMsgReceivedTime, statsThread
  rt::SysTime lastMsgReceivedTime{};
  // These flags only thin out the log, silencing routine PINGs once each direction has settled; no
  // protocol decision depends on them.
  std::atomic<bool> handshakeComplete{false}, peerHandshakeComplete{false};
  rt::Context ctx;
  rt::CancelFunc cancel;

  std::mutex stopMu;
  bool started = false, stopped = false;
  std::thread pingThread, readThread, statsThread;

  // Called from both the ping and the read thread. The counter rises before the write, so it
  // includes PONGs and failed sends. A write error is logged and not returned; the ping loop
  // simply sends again at its next tick.
  void send(HeartBeatMsgType t, uint32_t transID) {
    if (!(t == HeartBeatMsgType::PING && handshakeComplete.load())) {
      logger->Infof("Sending HB:[%s] TxnID:[%d]", proto::String(t), transID);
    }
    pingsSent.fetch_add(1);
    auto bytes = msgData->createMsg(t, transID, clock->Now()).Marshal();
    if (auto err = conn->WriteTo(bytes, dst)) {
      logger->Errorf("Send HB Error:[%s]", rt::Errorf("conn write: %w", err));
    }
  }

  void pingLoop(uint32_t transID) {
    rt::Ticker ticker(*clock, pingInterval);
    HeartBeatMsgType cur = HeartBeatMsgType::PING_INITIAL;
    send(cur, transID);
    for (;;) {
      bool done = false;
      rt::Select()
          .Done(ctx, [&] { done = true; })
          .Recv(ticker.C(), [](std::optional<rt::SysTime>) {})
          .Recv(stateUpdate,
                [&](std::optional<HeartBeatMsgType> t) {
                  // A tick leaves `cur` alone, so the same type is resent until an update replaces
                  // it.
                  if (t) cur = *t;
                })
          .Wait();
      if (done) {
        ticker.Stop();
        return;
      }
      // Restarts the period so that a send triggered by an update is followed by a full interval,
      // not by a tick already almost due.
      ticker.Reset(pingInterval);
      send(cur, transID);
      // Set after the send, so the first PING is still logged and later ones are not.
      if (cur == HeartBeatMsgType::PING) handshakeComplete.store(true);
    }
  }

  // Hands a value over unless the client stops first; false when it stopped.
  template <typename T>
  bool handOff(const rt::Chan<T>& ch, T v) {
    bool ok = false;
    rt::Select().Send(ch, std::move(v), [&](bool sent) { ok = sent; }).Done(ctx, [] {}).Wait();
    return ok;
  }

  void sessionInfoLogLoop() {
    // A zero or negative interval turns the statistics off.
    if (sessionLogInterval.count() <= 0) return;
    rt::Ticker ticker(*clock, sessionLogInterval);
    for (;;) {
      bool done = false;
      rt::Select()
          .Done(ctx, [&] { done = true; })
          .Recv(ticker.C(), [](std::optional<rt::SysTime>) {})
          .Wait();
      if (done) return;
      rt::SysTime last;
      {
        std::lock_guard lk(mu);
        last = lastMsgReceivedTime;
      }
      logger->Infof("Pings Sent:[%d] Pings Received:[%d] ConnDuration:[%s] LastMsgReceivedAt:[%s]",
                    pingsSent.load(), pingsReceived.load(),
                    common::utils::DurationString(clock->Now() - tunnelUpTime),
                    common::utils::RFC3339UTC(last));
    }
  }

  // An error line that the far side caused, within the budget; `line` makes the text, and only
  // for a line that is written, so a flood costs no formatting.
  template <typename F>
  void logCaused(F&& line) {
    uint64_t dropped = 0;
    // `Take` reports through `dropped` how many lines were held back: after 15 lines at once with
    // a burst of 10, the next permitted line is preceded by a count of 5.
    if (!logBudget.Take(clock->Monotonic(), &dropped)) return;
    if (dropped > 0) logger->Errorf("HB Log Lines Suppressed:[%d]", dropped);
    logger->Error(line());
  }

  // A PONG answers our PINGs only with their transaction ID.
  bool answersUs(const proto::HeartBeatMsg& msg) {
    // Other types pass unchecked, since the peer's own pings carry a transaction ID that it chose.
    if (msg.Msg != HeartBeatMsgType::PONG_INITIAL && msg.Msg != HeartBeatMsgType::PONG_PORTCHANGE) {
      return true;
    }
    if (msg.TransID == transID) return true;
    logCaused([&] {
      return rt::Sprintf("Dropped HB:[%s] TxnID:[%d] Expected TxnID:[%d]", proto::String(msg.Msg),
                         msg.TransID, transID);
    });
    return false;
  }

  void handleMsg(const proto::HeartBeatMsg& msg) {
    pingsReceived.fetch_add(1);
    {
      std::lock_guard lk(mu);
      lastMsgReceivedTime = clock->Now();
    }
    // An ID equal to the current one is skipped, so a seed repeated in later messages does not
    // reach the callback again. The callback gets a pointer into the message being handled, valid
    // only during the call, and the ID is switched only after it returns.
    if (msg.NewSeed && !msg.NewSeed->Id.empty() && msg.NewSeed->Id != msgData->PeerSeedID()) {
      rt::Error err = onNewSeed ? onNewSeed(&*msg.NewSeed) : rt::Error();
      // Also after a failure: the same seed is never offered twice.
      msgData->SetPeerSeedID(msg.NewSeed->Id);
      if (err) handOff(errChan, rt::Errorf("on new seed: %w", err));
    }
    if (!(msg.Msg == HeartBeatMsgType::PING && peerHandshakeComplete.load())) {
      logger->Infof("Received HB:[%s] TxnID:[%d]", proto::String(msg.Msg), msg.TransID);
    }
    switch (msg.Msg) {
      case HeartBeatMsgType::PING_INITIAL:
        send(HeartBeatMsgType::PONG_INITIAL, msg.TransID);
        // The peer has begun a new handshake, so its next PING is logged again.
        peerHandshakeComplete.store(false);
        break;
      case HeartBeatMsgType::PONG_INITIAL:
        handOff(stateUpdate, HeartBeatMsgType::PING_PORTCHAGE);
        break;
      case HeartBeatMsgType::PING_PORTCHAGE:
        send(HeartBeatMsgType::PONG_PORTCHANGE, msg.TransID);
        break;
      case HeartBeatMsgType::PONG_PORTCHANGE:
        handOff(stateUpdate, HeartBeatMsgType::PING);
        break;
      case HeartBeatMsgType::PING:
        peerHandshakeComplete.store(true);
        break;
      default:
        break;
    }
  }

  rt::Error readLoop() {
    // Larger than any UDP payload, whose length field has 16 bits, so a datagram is not cut short.
    std::vector<uint8_t> buf(65536);
    bool first = true;
    for (;;) {
      // Renewed once per datagram from the peer, including one that then fails to decode or is
      // dropped as a wrong PONG. With a 30 s time-out, foreign traffic at 29 s still leaves only 1
      // s.
      const rt::SysTime deadline = clock->Now() + timeout;
      size_t n = 0;
      for (;;) {
        netaddr::AddrPort from;
        auto r = conn->ReadFrom(buf, &from, deadline);
        if (!r) {
          if (rt::Is(r.error(), common::sock::ErrTimeout())) return errHeartbeatTimedout();
          return rt::Errorf("conn read: %w", r.error());
        }
        if (from == dst ||
            (from.Addr().Unmap() == dst.Addr().Unmap() && from.Port() == dst.Port())) {
          n = *r;
          break;
        }
        // Not the gateway: dropped, and the time-out keeps running.
      }
      proto::HeartBeatMsg msg;
      if (auto err = msg.Unmarshal(std::span<const uint8_t>(buf.data(), n))) {
        logCaused([&] { return rt::Sprintf("HB Unmarshal Error:[%s]", err); });
        continue;
      }
      if (!answersUs(msg)) continue;
      if (first) {
        first = false;
        // Written before the statistics thread is created, which is what lets that thread read it
        // without a lock.
        tunnelUpTime = clock->Now();
        {
          std::lock_guard lk(mu);
          statsThread = std::thread([this] { sessionInfoLogLoop(); });
        }
        // The first message is handled only after this hand-off, so the owner must receive from
        // `TunnelUpEvent` or the handshake goes no further.
        if (!handOff(tunUpChan, tunnelUpTime)) return {};
      }
      handleMsg(msg);
      if (ctx.IsDone()) return {};
    }
  }

  void runReadLoop() {
    rt::Error err = readLoop();
    // After a stop the read error is just the effect of `Wake`, so an empty error is queued to
    // release `Wait`. `TrySend` does not block when the queue is full, which would hold up the
    // join.
    if (ctx.IsDone()) {
      errChan.TrySend(rt::Error());
      return;
    }
    if (!handOff(errChan, err)) errChan.TrySend(rt::Error());
  }
};

Client::Client(netaddr::AddrPort src, netaddr::AddrPort dst, std::chrono::nanoseconds timeout,
               std::chrono::nanoseconds pingInterval, std::chrono::nanoseconds sessionLogInterval,
               std::shared_ptr<MsgData> msgData, OnNewSeed onNewSeed,
               std::shared_ptr<common::Logger> logger, Options opts)
    : s_(std::make_shared<State>()) {
  s_->src = std::move(src);
  s_->dst = std::move(dst);
  s_->timeout = timeout;
  s_->pingInterval = pingInterval;
  s_->sessionLogInterval = sessionLogInterval;
  s_->msgData = std::move(msgData);
  s_->onNewSeed = std::move(onNewSeed);
  s_->logger = logger ? std::move(logger) : std::make_shared<common::NullLogger>();
  s_->clock = opts.clock ? opts.clock : &rt::SystemClock();
  if (!opts.listen) {
    // Captures the index by value because `opts` is moved away below.
    opts.listen = [device = opts.device](const netaddr::AddrPort& local) {
      return ListenUDP(local, device);
    };
  }
  // Shifting a 63-bit value right by 31 leaves 32 bits, so the cast loses nothing.
  if (!opts.transID) opts.transID = [] { return static_cast<uint32_t>(rt::RandInt63() >> 31); };
  s_->opts = std::move(opts);
}

Client::~Client() { Stop(); }

rt::Error Client::Start() {
  std::lock_guard lk(s_->stopMu);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  s_->ctx = ctx;
  s_->cancel = cancel;
  s_->logger->Infof("Starting Heartbeat Session. [%s]--[%s]", s_->src.String(), s_->dst.String());
  auto conn = s_->opts.listen(s_->src);
  if (!conn) {
    // `started` is still false here, so a later `Stop` returns early and does not touch the absent
    // socket.
    cancel();
    return rt::Errorf("listen udp: %w", conn.error());
  }
  s_->conn = std::move(*conn);
  s_->started = true;
  s_->transID = s_->opts.transID();
  // The threads hold a plain pointer to the state; this holds because the destructor calls `Stop`,
  // which joins them before the state can go.
  s_->pingThread = std::thread([s = s_.get()] { s->pingLoop(s->transID); });
  s_->readThread = std::thread([s = s_.get()] { s->runReadLoop(); });
  return {};
}

rt::Error Client::Stop() {
  std::lock_guard lk(s_->stopMu);
  if (!s_->started || s_->stopped) return {};
  s_->stopped = true;
  // Cancelling comes before waking, so the read loop sees the stop when its read fails and reports
  // no error.
  s_->cancel();
  s_->conn->Wake();
  s_->pingThread.join();
  s_->readThread.join();
  // Checked after the read thread has ended, since that thread creates this one; afterwards the
  // member can no longer change.
  if (s_->statsThread.joinable()) s_->statsThread.join();
  s_->conn.reset();
  return {};
}

// Takes one entry per call and blocks while the queue is empty. It does not take `stopMu`, so a
// waiting caller does not hold up `Stop`.
rt::Error Client::Wait() {
  auto e = s_->errChan.Recv();
  return e ? *e : rt::Error();
}

rt::Chan<rt::SysTime> Client::TunnelUpEvent() const { return s_->tunUpChan; }
uint32_t Client::PingsSent() const { return s_->pingsSent.load(); }
uint32_t Client::PingsReceived() const { return s_->pingsReceived.load(); }

}  // namespace tunnel::heartbeat
