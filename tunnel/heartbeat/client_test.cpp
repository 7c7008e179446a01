// The heartbeat exchange on a fake clock and a fake socket: no test waits for a real period.
#include "tunnel/heartbeat/client.h"
#include "pkg/rt/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "tunnel/common/sock/sock.h"

namespace tunnel::heartbeat {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;
using proto::HeartBeatMsg;
using proto::HeartBeatMsgType;
using ::testing::HasSubstr;

const netaddr::AddrPort kSrc = MustParseAddrPort("198.51.100.2:40000");
const netaddr::AddrPort kGateway = MustParseAddrPort("198.51.100.1:4500");
// Same port as the gateway and a different host, so a source check on the port alone would let it
// pass.
const netaddr::AddrPort kStranger = MustParseAddrPort("198.51.100.9:4500");
// The client's own transaction ID, which the gateway's PONGs carry back.
constexpr uint32_t kOurs = 77;

// Stands in for the UDP socket between two threads: the client blocks in ReadFrom while the test
// fills in_ and takes what was sent from out_. One mutex and one condition variable serve both
// directions, so waiters are woken together and each tests its own predicate.
class FakeConn final : public PacketConn {
 public:
  explicit FakeConn(rt::FakeClock& clock) : clock_(clock) {}

  rt::Result<size_t> ReadFrom(std::span<uint8_t> buf, netaddr::AddrPort* from,
                              rt::SysTime deadline) override {
    // Armed before taking the lock: the clock runs its timers under a lock of its own.
    rt::Timer t = clock_.AfterFunc(deadline - clock_.Now(), [this] {
      // Nothing changes here, but the lock is needed: the reader holds mu_ from its check of the
      // predicate until it sleeps, and a notification between the two would be lost.
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // Counted on entry, before blocking, so a waiting test learns that the client has come back to
    // read.
    ++reads_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return woken_ || !in_.empty() || clock_.Now() >= deadline; });
    t.Stop();
    // A wake-up wins over queued data, and queued data wins over a deadline that has passed.
    if (woken_) return common::sock::ErrClosed();
    if (in_.empty()) return common::sock::ErrTimeout();
    auto [src, data] = std::move(in_.front());
    in_.pop_front();
    ++consumed_;
    // Remembers which read took the datagram. Once reads_ is higher than this, the client has
    // finished with the datagram and come back.
    consumedAtRead_ = reads_;
    *from = src;
    std::copy(data.begin(), data.end(), buf.begin());
    return data.size();
  }
  rt::Error WriteTo(std::span<const uint8_t> d, const netaddr::AddrPort& to) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(to, kGateway);
    HeartBeatMsg m;
    // What the client sends has to decode. It is kept decoded, so tests compare fields and not
    // bytes.
    EXPECT_FALSE(m.Unmarshal(d));
    out_.push_back(m);
    cv_.notify_all();
    return {};
  }
  void Wake() override {
    std::lock_guard lk(mu_);
    // Not reset, so later reads also return ErrClosed at once.
    woken_ = true;
    cv_.notify_all();
  }

  // Injects a datagram and waits until the client is reading again after it.
  void Deliver(std::vector<uint8_t> d, const netaddr::AddrPort& from = kGateway) {
    std::unique_lock lk(mu_);
    // The value consumed_ reaches once this datagram is taken. With 2 consumed and 1 still queued,
    // the new one is the fourth: 2 + 1 + 1.
    const int target = consumed_ + static_cast<int>(in_.size()) + 1;
    in_.emplace_back(from, std::move(d));
    cv_.notify_all();
    // Taken, handled, and the client reading again.
    EXPECT_TRUE(
        cv_.wait_for(lk, 5s, [&] { return consumed_ >= target && reads_ > consumedAtRead_; }));
  }
  // For a datagram after which the client may not read again at once, such as the first one it
  // accepts: its tunnel-up time has to be taken first, and Deliver would wait for a read that does
  // not come.
  void DeliverNoWait(std::vector<uint8_t> d) {
    std::lock_guard lk(mu_);
    in_.emplace_back(kGateway, std::move(d));
    cv_.notify_all();
  }
  // The limit is real time, not the fake clock's. Tests that expect silence pass a short one,
  // since they wait it out in full.
  std::optional<HeartBeatMsg> NextSent(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !out_.empty(); })) return std::nullopt;
    auto m = out_.front();
    out_.pop_front();
    return m;
  }
  // Counts reads since construction, so it returns at once if the client has already begun its nth
  // read.
  void WaitReading(int n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 5s, [&] { return reads_ >= n; }));
  }

 private:
  rt::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<netaddr::AddrPort, std::vector<uint8_t>>> in_;
  std::deque<HeartBeatMsg> out_;
  bool woken_ = false;
  int reads_ = 0;
  int consumed_ = 0;
  // Value of reads_ when the latest datagram was taken.
  int consumedAtRead_ = 0;
};

// Keeps log lines in memory with a level prefix, "I " or "E ", so a test can match on the level
// too. The lock is there because the client logs from its own thread while the test searches.
class Lines final : public common::Logger {
 public:
  void Info(std::string_view m) override { Add("I " + std::string(m)); }
  void Error(std::string_view m) override { Add("E " + std::string(m)); }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one.
  int Count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Polls for up to 500 times 10 ms, 5 s of real time, because a log line signals nothing a test
  // could wait on. On failure it reports the collected lines to show what was logged instead.
  bool WaitFor(const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      if (Count(part) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    for (auto& l : lines_) ADD_FAILURE() << "logged: " << l;
    return false;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The default ID differs from kOurs, so a PONG built without an ID is one the client drops. An
// empty seed string still attaches a seed, with an empty Id; only nullopt leaves it out.
std::vector<uint8_t> Msg(HeartBeatMsgType t, uint32_t transID = 900,
                         std::optional<std::string> seed = std::nullopt) {
  HeartBeatMsg m;
  m.Msg = t;
  m.TransID = transID;
  if (seed) {
    m.NewSeed.emplace();
    m.NewSeed->Id = *seed;
    m.NewSeed->PublicSeed = "ab";
  }
  return m.Marshal();
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Brings the client to a known resting point: first ping checked and taken, reader blocked in
  // its first read, both timers armed. Tests may advance the clock only from there, since a timer
  // armed after an Advance would count from the later time.
  void Start(OnNewSeed cb = nullptr) {
    Options o;
    o.clock = &clock_;
    o.listen = [this](const netaddr::AddrPort& local) -> rt::Result<std::unique_ptr<PacketConn>> {
      EXPECT_EQ(local, kSrc);
      auto c = std::make_unique<FakeConn>(clock_);
      // A borrowed pointer: the return hands ownership to the client, so conn_ may be used only
      // while the client keeps the socket.
      conn_ = c.get();
      return std::unique_ptr<PacketConn>(std::move(c));
    };
    o.transID = [] { return kOurs; };
    msgData_ = std::make_shared<MsgData>("dev-1", "seed-L", "gw-1", "s1");
    // In order: 60 s without a datagram until the time-out, 10 s between pings, 300 s between
    // statistics lines.
    client_ =
        std::make_unique<Client>(kSrc, kGateway, 60s, 10s, 300s, msgData_, std::move(cb), log_, o);
    ASSERT_FALSE(client_->Start());
    auto first = conn_->NextSent();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Msg, HeartBeatMsgType::PING_INITIAL);
    EXPECT_EQ(first->TransID, 77u);
    EXPECT_EQ(first->EpID, "1");
    EXPECT_EQ(first->DeviceID, "dev-1");
    EXPECT_EQ(first->SeedID, "seed-L");
    EXPECT_EQ(first->PeerDeviceID, "gw-1");
    EXPECT_EQ(first->PeerSeedID, "s1");
    // The fake clock's starting time in Unix seconds, 2023-11-14T22:13:20Z, which the statistics
    // test expects again as text.
    EXPECT_EQ(first->TxTime, 1'700'000'000u);
    conn_->WaitReading(1);
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the ping ticker and the read deadline
  }
  // Delivers the first message and takes the tunnel-up hand-off.
  rt::SysTime Up(std::vector<uint8_t> first) {
    // Not Deliver: this same thread has to take the hand-off below before the client can be
    // expected to read again.
    conn_->DeliverNoWait(std::move(first));
    auto t = client_->TunnelUpEvent().Recv();
    EXPECT_TRUE(t);
    return t.value_or(rt::SysTime{});
  }
  // Moves time on by n ping intervals, taking each ping.
  void Tick(int n) {
    // One interval at a time, with its ping taken before the next step, so that each tick is seen
    // to produce a ping of its own.
    for (int i = 0; i < n; ++i) {
      clock_.Advance(10s);
      EXPECT_TRUE(conn_->NextSent()) << i;
    }
  }
  void TearDown() override {
    // Also runs after a test that has stopped the client itself, so Stop has to accept a second
    // call.
    if (client_) client_->Stop();
  }

  rt::FakeClock clock_;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::shared_ptr<MsgData> msgData_;
  FakeConn* conn_ = nullptr;
  // Declared last and so destroyed first, while the clock that it and its socket refer to still
  // exists.
  std::unique_ptr<Client> client_;
};

TEST_F(HeartbeatTest, SilentGatewayGetsPingInitialEveryIntervalThenTimesOut) {
  Start();
  // Ticks at 10 to 50 s. With no answer the type stays PING_INITIAL, and the sixth step reaches
  // the time-out.
  for (int i = 1; i <= 5; ++i) {
    clock_.Advance(10s);
    auto m = conn_->NextSent();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Msg, HeartBeatMsgType::PING_INITIAL);
    EXPECT_EQ(m->TransID, 77u);
  }
  clock_.Advance(10s);  // 60 s without a datagram
  EXPECT_TRUE(rt::Is(client_->Wait(), errHeartbeatTimedout()));
}

TEST_F(HeartbeatTest, HandshakeMovesToPingAndLogsOnlyTheFirstPing) {
  Start();
  rt::SysTime up = Up(Msg(HeartBeatMsgType::PONG_INITIAL, kOurs));
  EXPECT_EQ(up, clock_.Now());
  // The answer itself triggers this message: the clock has not moved since Start, so no tick can
  // have sent it.
  EXPECT_EQ(conn_->NextSent()->Msg, HeartBeatMsgType::PING_PORTCHAGE);
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_PORTCHANGE, kOurs));
  EXPECT_EQ(conn_->NextSent()->Msg, HeartBeatMsgType::PING);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10s);
    auto m = conn_->NextSent();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Msg, HeartBeatMsgType::PING);
    EXPECT_EQ(m->TransID, 77u);
  }
  // Four PINGs have gone out by now, one on the answer and three on ticks, yet one line is logged.
  EXPECT_EQ(log_->Count("Sending HB:[PING] TxnID:[77]"), 1);
  EXPECT_EQ(log_->Count("Received HB:[PONG_INITIAL] TxnID:[77]"), 1);

  // The moves do not depend on the current type.
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_INITIAL, kOurs));
  EXPECT_EQ(conn_->NextSent()->Msg, HeartBeatMsgType::PING_PORTCHAGE);
}

TEST_F(HeartbeatTest, AnswersEchoTheGatewaysTransactionID) {
  Start();
  Up(Msg(HeartBeatMsgType::PING_INITIAL, 555));
  auto a = conn_->NextSent();
  EXPECT_EQ(a->Msg, HeartBeatMsgType::PONG_INITIAL);
  EXPECT_EQ(a->TransID, 555u);
  conn_->Deliver(Msg(HeartBeatMsgType::PING_PORTCHAGE, 556));
  auto b = conn_->NextSent();
  EXPECT_EQ(b->Msg, HeartBeatMsgType::PONG_PORTCHANGE);
  EXPECT_EQ(b->TransID, 556u);
  // PINGs are not answered; only the first is logged while the peer's handshake holds.
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 557));
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 558));
  EXPECT_FALSE(conn_->NextSent(50ms));
  EXPECT_EQ(log_->Count("Received HB:[PING]"), 1);
  // All four messages count, not just those of type PING: IDs 555 to 558.
  EXPECT_EQ(client_->PingsReceived(), 4u);
}

TEST_F(HeartbeatTest, AnyDecodableDatagramIsTheTunnelUpSignal) {
  Start();
  // Sets the hand-off apart from the start, so a client that reported its start time would fail
  // here.
  clock_.Advance(3s);
  EXPECT_EQ(Up({}), clock_.Now());  // empty: every field zero, INVALID_MSG
  EXPECT_TRUE(log_->WaitFor("Received HB:[INVALID_MSG] TxnID:[0]"));
}

TEST_F(HeartbeatTest, UndecodableDatagramsFromTheGatewayKeepItAlive) {
  Start();
  // Four rounds of 30 s make 120 s, twice the time-out, with nothing but undecodable bytes from
  // the gateway.
  for (int i = 0; i < 4; ++i) {
    Tick(3);
    conn_->Deliver({0xff});
  }
  EXPECT_EQ(log_->Count("E HB Unmarshal Error:[unexpected EOF]"), 4);
  // Wait blocks, so it runs on another thread while this one moves the clock up to the last
  // second.
  auto wait = std::async(std::launch::async, [&] { return client_->Wait(); });
  clock_.Advance(59s);
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);  // 60 s after the last datagram
  EXPECT_TRUE(rt::Is(wait.get(), errHeartbeatTimedout()));
}

// A PONG answers our PINGs only with their transaction ID: any other, forged or stale, moves
// nothing, is not the tunnel-up signal, and is logged as dropped.
TEST_F(HeartbeatTest, PongsWithAnotherTransactionIDAreDropped) {
  int seeds = 0;
  Start([&](const proto::Seed*) {
    ++seeds;
    return rt::Error();
  });
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_INITIAL, 900, "forged"));
  EXPECT_FALSE(conn_->NextSent(50ms)) << "no move to PING_PORTCHAGE";
  EXPECT_FALSE(client_->TunnelUpEvent().TryRecv());
  EXPECT_EQ(seeds, 0);
  EXPECT_EQ(client_->PingsReceived(), 0u);
  EXPECT_EQ(log_->Count("E Dropped HB:[PONG_INITIAL] TxnID:[900] Expected TxnID:[77]"), 1);

  Up(Msg(HeartBeatMsgType::PONG_INITIAL, kOurs));
  EXPECT_EQ(conn_->NextSent()->Msg, HeartBeatMsgType::PING_PORTCHAGE);
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_PORTCHANGE, kOurs + 1));
  EXPECT_FALSE(conn_->NextSent(50ms)) << "no move to PING";
  EXPECT_EQ(log_->Count("E Dropped HB:[PONG_PORTCHANGE] TxnID:[78] Expected TxnID:[77]"), 1);
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_PORTCHANGE, kOurs));
  EXPECT_EQ(conn_->NextSent()->Msg, HeartBeatMsgType::PING);
  // The two PONGs with the client's own ID; the two dropped ones are not counted.
  EXPECT_EQ(client_->PingsReceived(), 2u);
}

// A flood of datagrams that do not decode writes the budget's burst, then one line per interval
// that first reports how many were left out.
TEST_F(HeartbeatTest, UndecodableDatagramsAreLoggedWithinABudget) {
  Start();
  for (int i = 0; i < 100; ++i) conn_->Deliver({0xff});
  EXPECT_EQ(log_->Count("E HB Unmarshal Error:"), kLogBurst);
  EXPECT_EQ(log_->Count("Suppressed"), 0);
  // One a ping interval keeps the tunnel alive; the budget has room again after kLogInterval.
  for (auto t = 10s; t <= kLogInterval; t += 10s) {
    Tick(1);
    conn_->Deliver({0xff});
  }
  EXPECT_EQ(log_->Count("E HB Unmarshal Error:"), kLogBurst + 1);
  // Left out are the 100 of the flood plus one per round of the loop, less the kLogBurst + 1 that
  // were written.
  EXPECT_EQ(log_->Count("E HB Log Lines Suppressed:[95]"), 1);
}

TEST_F(HeartbeatTest, DatagramsFromAnyoneElseAreDroppedAndDoNotDelayTheTimeOut) {
  int seeds = 0;
  Start([&](const proto::Seed*) {
    ++seeds;
    return rt::Error();
  });
  Tick(3);
  conn_->Deliver(Msg(HeartBeatMsgType::PONG_INITIAL, 1, "evil"), kStranger);
  EXPECT_FALSE(conn_->NextSent(50ms));  // no move to PING_PORTCHAGE
  EXPECT_FALSE(client_->TunnelUpEvent().TryRecv());
  EXPECT_EQ(seeds, 0);
  // The stranger's datagram came at 30 s. Had it counted, the time-out would fall at 90 s and not
  // at the 60 s reached here.
  Tick(3);
  EXPECT_TRUE(rt::Is(client_->Wait(), errHeartbeatTimedout()));
}

TEST_F(HeartbeatTest, EachNewSeedIsOfferedOnceEvenAfterAFailedRotation) {
  // Compared only after the last Deliver has returned, when the client has handled the messages
  // and is reading again.
  std::vector<std::string> offered;
  Start([&](const proto::Seed* s) {
    offered.push_back(s->Id);
    return s->Id == "s3" ? rt::NewError("boom") : rt::Error();
  });
  Up(Msg(HeartBeatMsgType::PING, 1, "s1"));  // the profile's peer seed: not new
  // A seed with an empty ID is not offered either, as the list at the end shows.
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 2, ""));
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 3, "s2"));
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 4, "s2"));
  EXPECT_EQ(msgData_->PeerSeedID(), "s2");
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 5, "s3"));
  // Wait reports the callback's error, but the client keeps reading: the deliveries below are
  // still handled.
  EXPECT_EQ(client_->Wait().text(), "on new seed: boom");
  // The failed ID is the one compared with from now on.
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 6, "s3"));
  conn_->Deliver(Msg(HeartBeatMsgType::PING, 7, "s4"));
  EXPECT_EQ(offered, (std::vector<std::string>{"s2", "s3", "s4"}));
  clock_.Advance(10s);
  auto m = conn_->NextSent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PeerSeedID, "s4");
}

TEST_F(HeartbeatTest, StatisticsLineEverySessionLogInterval) {
  Start();
  Up(Msg(HeartBeatMsgType::PONG_INITIAL, kOurs));
  // Takes the PING_PORTCHAGE sent on the answer. Left in the queue, it would put Tick one message
  // behind the clock.
  conn_->NextSent();
  ASSERT_TRUE(clock_.WaitForTimers(3));  // ticker, deadline, statistics
  // 30 ticks of 10 s make the 300 s interval, hence 5m0s. Nothing arrives meanwhile, so the
  // last-message time is still the clock's start, and pings continue past the 60 s time-out.
  Tick(30);
  EXPECT_TRUE(
      log_->WaitFor("Pings Received:[1] ConnDuration:[5m0s] "
                    "LastMsgReceivedAt:[2023-11-14T22:13:20Z]"));
}

TEST_F(HeartbeatTest, StopEndsWaitWithoutAnErrorAlsoWhileTheUpHandOffIsPending) {
  Start();
  conn_->DeliverNoWait(Msg(HeartBeatMsgType::PING));  // nobody takes the tunnel-up time
  conn_->WaitReading(1);
  // Real time for the client to take the datagram and reach the hand-off. Start has already
  // satisfied WaitReading(1), so that call does not show it.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(client_->Stop());
  EXPECT_FALSE(client_->Wait());
}

TEST(HeartbeatStart, ListenFailure) {
  Options o;
  o.listen = [](const netaddr::AddrPort&) -> rt::Result<std::unique_ptr<PacketConn>> {
    return rt::NewError("bind: address in use");
  };
  // The callback and logger are null and the statistics interval is zero; Start still has to get
  // as far as listen and return its error with the prefix.
  Client c(kSrc, kGateway, 60s, 10s, 0s, std::make_shared<MsgData>("a", "b", "c", "d"), nullptr,
           nullptr, o);
  EXPECT_EQ(c.Start().text(), "listen udp: bind: address in use");
}

}  // namespace
}  // namespace tunnel::heartbeat
