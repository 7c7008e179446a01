/*
 * Exercises the schedule manager against a fake store, script executor and YARA scanner, with a
 * clock that the test moves by hand. The usual path to a run is to start the manager, wait until
 * the scheduler has armed its timer, advance the clock, then take the run from the fake's call
 * channel. Errors convert to true when set, so EXPECT_FALSE on an operation asserts success. Tests
 * that need a manager build their own Fixture, so no stored entries or counters carry over between
 * them.
 */
#include <thread>

#include "pkg/rt/task.h"
#include "pkg/schedule/fakes_test.h"

namespace schedule {
namespace {

using namespace testing;

TEST(ScheduleManager, StoredFormRoundTrips) {
  StoredEntry e = YaraEntry(9, "0 3 * * *", {7, 12});
  e.Location = "Europe/Berlin";
  e.AllowedStartupDelay = 5min;
  e.LastScheduleTime = 1'714'557'600'000'000'000;
  const std::string text = jsonx::Encode(e);
  // The exact text is pinned because stored records must stay readable. Durations are in
  // nanoseconds, so 5min becomes 300000000000, and file IDs become string keys, which is why "12"
  // sorts before "7".
  EXPECT_EQ(text,
            R"({"id":9,"version":1,"spec":"0 3 * * *","loc":"Europe/Berlin","asd":300000000000,)"
            R"("rep":true,"JobType":2,"yara_job":{"yara_data":{"rules_metadatas":{)"
            R"("12":{"id":12,"name":"rule-12.yar","md5_sum":null},)"
            R"("7":{"id":7,"name":"rule-7.yar","md5_sum":null}},)"
            R"("res_upload_endpoint":"https://upload.example/yara"}},)"
            R"("last_scheduled":1714557600000000000})");
  auto back = jsonx::Decode<StoredEntry>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the re-encoded text covers every encoded field at once, without needing an equality
  // operator on the entry.
  EXPECT_EQ(jsonx::Encode(*back), text);
  // JobType is written even when zero; the other fields, last_scheduled among them, are left out
  // when empty.
  EXPECT_EQ(jsonx::Encode(StoredEntry{}), R"({"JobType":0})");

  // The record as the store keeps it: entries under their IDs in decimal.
  Data d;
  d.Entries[9] = jsonx::ToJson(e);
  auto data = jsonx::Decode<Data>(jsonx::Encode(d));
  ASSERT_TRUE(data);
  StoredEntry again;
  ASSERT_FALSE(jsonx::FromJson(data->Entries.at(9), again));
  EXPECT_EQ(jsonx::Encode(again), text);

  auto berlin = cron::LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(ToString(e, *berlin).substr(0, 20), "ScheduleEntry:[ID:[9");
  // 1714557600 seconds is 10:00:00 UTC on 1 May 2024; Berlin is on summer time then, so the same
  // instant prints as 12:00 with offset +02:00.
  EXPECT_NE(ToString(e, *berlin).find("] LastScheduleTime:[2024-05-01T12:00:00+02:00]"),
            std::string::npos);
}

// Five entries are stored and four are bad, each in its own way: unknown zone, minute out of
// range, ID that differs from its key, and JSON of the wrong type. One bad entry must neither fail
// Start nor take the good one with it.
TEST(ScheduleManager, StartDropsEntriesThatCannotBeScheduled) {
  Fixture f;
  StoredEntry good = ScriptEntry(1, "*/5 * * * *");
  good.Location = "Europe/Berlin";
  f.store->PutEntry(good);
  StoredEntry mars = ScriptEntry(2, "* * * * *");
  mars.Location = "Mars/Olympus";
  f.store->PutEntry(mars);
  f.store->PutEntry(ScriptEntry(3, "61 * * * *"));
  f.store->Put(4, jsonx::ToJson(ScriptEntry(5, "* * * * *")));  // stored under another ID
  // JobType is a number in the stored form, so a string there fails at decoding, before any
  // schedule is parsed.
  f.store->Put(6, jsonx::Json::parse(R"({"id":6,"JobType":"file"})"));

  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  auto versions = m->GetScheduleVersions({});
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::map<int64_t, int64_t>{{1, 1}}));
  EXPECT_EQ(f.store->Entries().size(), 1u);
  EXPECT_EQ(f.store->sets(), 1);  // the record is rewritten once
  EXPECT_EQ(f.logs.Count("Load Error"), 4u);
  EXPECT_EQ(f.logs.Count("Schedule Entry:[2:Mars/Olympus] Load Error:[load location: unknown time "
                         "zone \"Mars/Olympus\"]"),
            1u);
  EXPECT_EQ(f.logs.Count("Schedule Entry:[3:] Load Error:[new cron entry: parse spec: minute: 61 "
                         "is out of range 0-59]"),
            1u);
  EXPECT_EQ(f.logs.Count("Schedule Entry:[4:] Load Error:[entry ID:[5] stored under ID:[4]]"), 1u);
  EXPECT_TRUE(m->Stop({}).ok());
}

// A record that cannot be read must not keep the manager from starting: Start deletes it, logs the
// reason and still succeeds.
TEST(ScheduleManager, UnreadableRecordIsResetAtStart) {
  Fixture f;
  f.store->PutEntry(ScriptEntry(1, "* * * * *"));
  f.store->FailGet(true);
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  EXPECT_EQ(f.store->deletes(), 1);
  EXPECT_EQ(f.logs.Count("Schedule Data Load Error:[decrypt: bad tag] Resetting schedule data."),
            1u);
  f.store->FailGet(false);
  EXPECT_TRUE(f.store->Entries().empty());
}

TEST(ScheduleManager, OperationsBeforeStartWaitWithoutHoldingItUp) {
  Fixture f;
  f.store->PutEntry(ScriptEntry(1, "* * * * *"));
  auto m = f.NewManager();

  // A caller whose context ends first gets its error, and nothing changes.
  auto [ctx, cancel] = rt::WithCancel({});
  rt::Tasks t;
  rt::Chan<rt::Error> reset(1);
  // The init-capture copies ctx because it is a structured binding, which a lambda cannot capture
  // by default before C++20.
  t.Go([&, ctx = ctx] { reset.Send(m->Reset(ctx)); });
  // The cancel may land before or after Reset begins to wait; both orders must give the cancelled
  // error and leave the record alone.
  cancel();
  auto err = Within(reset);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(*err, rt::ErrCanceled())) << err->text();
  EXPECT_EQ(f.store->deletes(), 0);
  EXPECT_EQ(f.store->Entries().size(), 1u);

  // A caller that waits without a bound is served once Start has run; Start is not held up.
  rt::Chan<rt::Result<std::map<int64_t, int64_t>>> versions(1);
  t.Go([&] { versions.Send(m->GetScheduleVersions({})); });
  rt::Chan<rt::Error> add(1);
  t.Go([&] { add.Send(m->AddScheduleEntry({}, ScriptEntry(2, "@hourly"))); });
  ASSERT_FALSE(m->Start());
  auto v = Within(versions);
  ASSERT_TRUE(v && *v);
  // Only entry 1 is checked, since the add of entry 2 runs concurrently and may come before or
  // after this read.
  EXPECT_TRUE((*v)->count(1));
  auto a = Within(add);
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  EXPECT_TRUE(f.store->Entry(2));
  t.Wait();
}

TEST(ScheduleManager, OperationsAfterStopReturnAtOnce) {
  // Stop must work on a manager that was never started too; operations then return the stopped
  // error rather than wait for a Start that cannot come.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    Fixture f;
    auto m = f.NewManager();
    if (started) {
      ASSERT_FALSE(m->Start());
    }
    EXPECT_FALSE(m->Stop({}));
    EXPECT_TRUE(rt::Is(m->Reset({}), ErrManagerStopped()));
    EXPECT_TRUE(rt::Is(m->AddScheduleEntry({}, ScriptEntry(1, "* * * * *")), ErrManagerStopped()));
    EXPECT_TRUE(rt::Is(m->RemoveEntry({}, 1), ErrManagerStopped()));
    EXPECT_TRUE(rt::Is(m->UpdateFileMetadata({}, agent::FileMetadata{}), ErrManagerStopped()));
    EXPECT_TRUE(rt::Is(m->GetScheduleVersions({}).error(), ErrManagerStopped()));
    if (!started) {
      EXPECT_TRUE(rt::Is(m->Start(), ErrManagerStopped()));
    }
    EXPECT_TRUE(f.store->Entries().empty());
  }
}

TEST(ScheduleManager, AddReplacesAndStores) {
  Fixture f;
  // Keeps the first run inside the executor, so it is still in progress when its entry is replaced
  // below.
  f.exec->hold = true;
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->AddScheduleEntry({}, ScriptEntry(1, "* * * * *")));
  auto stored = f.store->Entry(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastScheduleTime, Nanos(Utc(10, 0, 20)));  // the time it was added

  // The scheduler arms its timer on its own thread. Advancing before that could make it count from
  // the new time, 10:01:00, and wait for 10:02:00, which the clock would not reach here.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  // 10:00:20 plus 40s is 10:01:00, the next activation of "* * * * *".
  f.clock.Advance(40s);
  auto run = Within(f.exec->calls);
  ASSERT_TRUE(run);

  StoredEntry v2 = ScriptEntry(1, "*/5 * * * *");
  v2.Version = 2;
  ASSERT_FALSE(m->AddEntry({}, v2));
  EXPECT_TRUE(run->ctx.WaitFor(kWait));  // the replaced entry's run is cancelled
  // Released only after the cancellation was seen, so the run cannot simply have finished first.
  // The executor also no longer holds later runs.
  f.exec->release.Close();
  EXPECT_EQ(f.store->Entry(1)->Version, 2);
  EXPECT_EQ(*m->GetScheduleVersions({}), (std::map<int64_t, int64_t>{{1, 2}}));

  // Bad entries change nothing; a failed store write leaves the entry scheduled.
  auto bad = m->AddScheduleEntry({}, ScriptEntry(3, "* * *"));
  EXPECT_EQ(bad.text(),
            "create cron entry: new cron entry: parse spec: expected exactly 5 fields, found 3: "
            "\"* * *\"");
  StoredEntry nowhere = ScriptEntry(4, "* * * * *");
  nowhere.Location = "Nowhere/Town";
  EXPECT_EQ(m->AddEntry({}, nowhere).text(),
            "create cron entry: load location: unknown time zone \"Nowhere/Town\"");
  EXPECT_EQ(f.store->Entries().size(), 1u);

  f.store->FailSet(true);
  EXPECT_EQ(m->AddScheduleEntry({}, ScriptEntry(5, "@every 30s")).text(),
            "store schedule data: write data.dat: no space left on device");
  // Added at 10:01:00, entry 5 is due at 10:01:30, within this minute, while the replaced entry 1
  // is next due at 10:05.
  f.clock.Advance(60s);
  bool ran5 = false;
  // Skips runs of other entries; the file ID is the entry's ID plus 100, so 105 means entry 5. If
  // no call arrives in time the loop ends with ran5 still false.
  while (auto c = Within(f.exec->calls)) {
    if (c->data.FileMetadata.ID == 105) {
      ran5 = true;
      break;
    }
  }
  EXPECT_TRUE(ran5);
  EXPECT_FALSE(m->Stop({}));
}

TEST(ScheduleManager, RemoveAndReset) {
  Fixture f;
  f.store->PutEntry(ScriptEntry(1, "@every 10s"));
  f.store->PutEntry(ScriptEntry(2, "@every 10s"));
  f.store->PutEntry(ScriptEntry(3, "@every 10s"));
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());

  ASSERT_FALSE(m->RemoveScheduleEntry({}, 1));
  EXPECT_FALSE(f.store->Entry(1));
  ASSERT_FALSE(m->RemoveEntry({}, 99));  // unknown: nothing to unschedule
  f.store->FailSet(true);
  // Unscheduling comes before the store write, so a failed write leaves the entry on record
  // without a schedule.
  EXPECT_EQ(m->RemoveEntry({}, 2).text(),
            "remove data entry: store schedule data: write data.dat: no space left on device");
  f.store->FailSet(false);
  EXPECT_TRUE(f.store->Entry(2));  // still stored, no longer scheduled

  // Only entry 3 still runs.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  auto c = Within(f.exec->calls);
  ASSERT_TRUE(c);
  // Entries 1 and 2 had the same 10s interval and would be due at this moment as well, had they
  // stayed scheduled.
  EXPECT_EQ(c->data.FileMetadata.ID, 103);

  ASSERT_FALSE(m->Reset({}));
  EXPECT_EQ(f.store->deletes(), 1);
  EXPECT_TRUE(f.store->Entries().empty());
  // Reset also forgot which entries use which files.
  const int sets = f.store->sets();
  agent::FileMetadata meta;
  meta.ID = 103;
  EXPECT_FALSE(m->UpdateFileMetadata({}, meta));
  EXPECT_EQ(f.store->sets(), sets);
  // The scheduler drops its timer on its own thread, so the count may reach zero a little after
  // Reset returns.
  EXPECT_TRUE(testsupport::Eventually([&] { return f.clock.PendingTimers() == 0; }));
  EXPECT_FALSE(m->Stop({}));
}

TEST(ScheduleManager, FileMetadataUpdates) {
  Fixture f;
  f.store->PutEntry(YaraEntry(1, "@every 10s", {7, 12}));
  f.store->PutEntry(YaraEntry(2, "@every 10s", {7}));
  f.store->PutEntry(ScriptEntry(3, "@hourly"));
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  // Taken after Start, so that a write made while loading does not count against the updates.
  int sets = f.store->sets();

  agent::FileMetadata unused;
  unused.ID = 555;
  EXPECT_FALSE(m->UpdateFileMetadata({}, unused));
  EXPECT_EQ(f.store->sets(), sets);  // no entry uses it: no write

  agent::FileMetadata rule;
  rule.ID = 7;
  rule.Name = "rule-7-v2.yar";
  rule.MD5Sum = {1, 2, 3};
  ASSERT_FALSE(m->UpdateFileMetadata({}, rule));
  EXPECT_EQ(f.store->sets(), sets + 1);  // both entries, one write
  for (int64_t id : {1, 2}) {
    auto e = f.store->Entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->YaraJob->YaraData.RuleFilesMeta.at(7).Name, "rule-7-v2.yar");
  }
  // Entry 1 also uses file 12; updating file 7 must leave that one as it was.
  EXPECT_EQ(f.store->Entry(1)->YaraJob->YaraData.RuleFilesMeta.at(12).Name, "rule-12.yar");

  agent::FileMetadata script;
  script.ID = 103;
  script.Name = "run-v2.sh";
  ASSERT_FALSE(m->UpdateFileMetadata({}, script));
  EXPECT_EQ(f.store->Entry(3)->ScriptJob->FileExecData.FileMetadata.Name, "run-v2.sh");

  // The scheduled entries run with the new metadata.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  // Entries 1 and 2 are both due after 10s and entry 3 is hourly, so two scans are expected. They
  // may come in either order, and both use file 7.
  for (int i = 0; i < 2; ++i) {
    auto scan = Within(f.yara->calls);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->rules.at(7).Name, "rule-7-v2.yar");
  }
  EXPECT_FALSE(m->Stop({}));
}

TEST(ScheduleManager, LastScheduleTimeNeverMovesBack) {
  Fixture f;
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->AddScheduleEntry({}, ScriptEntry(1, "@every 10s")));
  // Something later is already on record.
  StoredEntry later = *f.store->Entry(1);
  later.LastScheduleTime = Nanos(Utc(11, 0, 0));
  // Written straight to the store, so the manager has to compare against the record and not
  // against the time it set itself at the add.
  f.store->PutEntry(later);
  const int sets = f.store->sets();

  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  ASSERT_TRUE(Within(f.exec->calls));
  // The run's activation is 10:00:30, earlier than the 11:00:00 on record, so the later time
  // stays. No extra wait is needed, because a run records its activation before it calls the
  // executor.
  EXPECT_EQ(f.store->Entry(1)->LastScheduleTime, Nanos(Utc(11, 0, 0)));
  EXPECT_EQ(f.store->sets(), sets + 1);  // written all the same
  EXPECT_FALSE(m->Stop({}));
}

// Metadata updates, additions and removals while runs read their entries: run under
// ThreadSanitizer.
TEST(ScheduleManager, ConcurrentUpdatesAndRuns) {
  Fixture f;
  f.exec->output.clear();
  f.store->PutEntry(YaraEntry(1, "@every 1s", {7}));
  f.store->PutEntry(ScriptEntry(2, "@every 1s"));
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  std::atomic<bool> done{false};
  rt::Tasks ticker;
  ticker.Go([&] {
    // Bounded at 200 simulated seconds, and ends sooner once the main thread sets done.
    for (int i = 0; i < 200 && !done.load(); ++i) {
      f.clock.Advance(1s);
      std::this_thread::yield();
    }
  });
  {
    rt::Tasks writers;
    writers.Go([&] {
      for (int i = 0; i < 100; ++i) {
        agent::FileMetadata meta;
        // Even rounds update the rule file of YARA entry 1, odd rounds the script file of entry 2,
        // so both kinds of job are changed while they run.
        meta.ID = i % 2 == 0 ? 7 : 102;
        meta.Name = "v" + std::to_string(i);
        EXPECT_FALSE(m->UpdateFileMetadata({}, meta));
      }
    });
    writers.Go([&] {
      for (int i = 0; i < 30; ++i) {
        // IDs cycle through 10, 11 and 12, so from the fourth round on an add may replace an entry
        // that is still scheduled or running.
        EXPECT_FALSE(m->AddScheduleEntry({}, ScriptEntry(10 + i % 3, "@every 1s", i % 2 == 0)));
        // Removes the entry just added in rounds 0, 4, 8 and so on, which hits IDs 10, 11 and 12
        // in turn.
        if (i % 4 == 0) {
          EXPECT_FALSE(m->RemoveEntry({}, 10 + i % 3));
        }
      }
    });
  }
  ASSERT_TRUE(Within(f.yara->calls));
  done.store(true);
  // The ticker has to finish before Stop, so the clock no longer moves while the scheduler shuts
  // down.
  ticker.Wait();
  EXPECT_FALSE(m->Stop({}));
}

}  // namespace
}  // namespace schedule
