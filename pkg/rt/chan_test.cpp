/*
 * Runs channels and Select with real threads. The blocking Send and Recv are themselves one-case
 * Selects, so their tests cover Wait as well, while TrySend and TryRecv go straight to the queue.
 * Short sleeps give the other thread time to block, but the expected results also hold if it
 * arrives late. Threads are joined before the locals they capture go away.
 */
#include "pkg/rt/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/rt/context.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(Chan, RendezvousSendReturnsOnlyOnceReceived) {
  Chan<int> ch;  // capacity 0
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
  });
  // No receiver yet: the sender must still be blocked after a while.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_FALSE(ch.TrySend(2));  // no receiver waiting
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  std::thread t([&] { EXPECT_TRUE(ch.Send(3)); });  // waits for room
  // Taking 1 makes room for 3 behind 2. If the sender is already waiting, this receive moves its
  // value into the buffer; if not, the sender finds the room itself. The order is the same.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
}

TEST(Chan, CloseWakesEveryWaiterAndDrainsBuffer) {
  Chan<int> ch;
  std::vector<std::thread> receivers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    receivers.emplace_back([&] {
      // A receiver that arrives after the close also gets nullopt, so the count reaches 4 either
      // way.
      EXPECT_EQ(ch.Recv(), std::nullopt);
      ++woke;
    });
  }
  std::thread sender_blocked([&, full = Chan<int>(0)]() mutable {
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      full.Close();
    });
    EXPECT_FALSE(full.Send(1));  // a waiting sender fails on close
    closer.join();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // idempotent
  for (auto& t : receivers) t.join();
  sender_blocked.join();
  EXPECT_EQ(woke.load(), 4);

  Chan<int> buffered(2);
  buffered.TrySend(5);
  buffered.Close();
  EXPECT_EQ(buffered.Recv(), 5);  // buffered values survive close
  // TryRecv gives nullopt both for an empty open channel and for a closed, drained one; only this
  // flag tells them apart.
  bool closed = false;
  EXPECT_EQ(buffered.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(buffered.Send(1));
}

TEST(Select, PicksTheReadyCaseAndRunsOnlyItsHandler) {
  Chan<int> a(1), b(1);
  b.TrySend(9);
  int got = 0, handlers = 0;
  // Channel `a` is open and empty, so case 0 cannot complete; case 1 does in Wait's first pass,
  // without sleeping.
  int idx = Select()
                .Recv(a, [&](std::optional<int>) { ++handlers; })
                .Recv(b,
                      [&](std::optional<int> v) {
                        ++handlers;
                        got = *v;
                      })
                .Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(handlers, 1);
}

TEST(Select, TimeoutAndDefault) {
  Chan<int> never;
  bool timed_out = false;
  EXPECT_EQ(Select()
                .Recv(never, [](std::optional<int>) { FAIL(); })
                .After(10ms, [&] { timed_out = true; })
                .Wait(),
            -1);
  EXPECT_TRUE(timed_out);

  bool defaulted = false;
  Select()
      .Recv(never, [](std::optional<int>) { FAIL(); })
      .Default([&] { defaulted = true; })
      .Wait();
  EXPECT_TRUE(defaulted);
  // A value that arrives after a time-out is not lost: it stays for the next receiver.
  Chan<int> late(1);
  Select().Recv(late, [](std::optional<int>) {}).After(1ms, [] {}).Wait();
  // The timed-out Select has removed its registration, so this send finds no receiver and puts 4
  // in the buffer's single slot.
  late.TrySend(4);
  EXPECT_EQ(late.Recv(), 4);
}

TEST(Select, CancellationWakesABlockedSelect) {
  auto [ctx, cancel] = WithCancel(Context());
  Chan<int> never;
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    // Cancelling closes the context's done channel, which completes the second case of the Select
    // below.
    c();
  });
  bool done = false;
  Select().Recv(never, [](std::optional<int>) { FAIL(); }).Done(ctx, [&] { done = true; }).Wait();
  EXPECT_TRUE(done);
  t.join();
}

TEST(Select, SendCaseCompletesAgainstAReceiverAndOnlyOnce) {
  // Two selects each offering a send to the same rendezvous channel, one receiver: exactly
  // one send completes, the other times out with its value untaken.
  Chan<int> ch;
  std::atomic<int> completed{0};
  auto offer = [&](int v) {
    // `ok` adds 1 for a value taken. The time-out frees the sender that finds no receiver, so that
    // both joins return.
    Select().Send(ch, v, [&](bool ok) { completed += ok; }).After(200ms, [] {}).Wait();
  };
  std::thread s1(offer, 1), s2(offer, 2);
  auto v = ch.Recv();
  s1.join();
  s2.join();
  // Either sender may win, so the value can be 1 or 2 and only its presence is checked.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(completed.load(), 1);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  // Room for 4 against 8000 values lets producers run into a full buffer and consumers into an
  // empty one.
  Chan<int> ch(4);
  constexpr int kPer = 2000, kProducers = 4, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ch.Send(i);
    });
  }
  std::vector<std::thread> cs;
  for (int c = 0; c < kConsumers; ++c) {
    cs.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Close must wait for the producers, since a send on a closed channel fails and its value would
  // be missing from the sum. The consumers still drain the buffer before nullopt ends their loops.
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(count.load(), kPer * kProducers);
  // Each producer sends 1 to 2000, which adds up to 2001000; four of them give 8004000.
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace rt
