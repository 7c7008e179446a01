/*
 * Drives Handler against real files in a temporary directory and checks what lands on disk, what
 * the cache answers and how errors are told apart. TestFiles sits between the handler and the file
 * system, counting reads and failing a chosen step with a chosen errno. The tests lean on one
 * distinction: a get through a handler that has already loaded or stored its record shows the
 * cache, while a get through a newly opened one shows the file. Most of the work goes through the
 * device record, the one path the fixture sets.
 */
#include "pkg/store/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/store/gcm.h"
#include "tests/support/files.h"

namespace store {
namespace {

namespace fs = std::filesystem;
const rt::Context kCtx;

// The real file system, counting reads and failing the steps a test names.
class TestFiles final : public Files {
 public:
  // Counts attempts, including those that read_errno makes fail. It is atomic so that handlers
  // used from several threads could share it.
  std::atomic<int> reads{0};
  int read_errno = 0;
  int write_errno = 0;
  int rename_errno = 0;
  int remove_errno = 0;

  rt::Result<std::string> ReadFile(const std::string& path) override {
    ++reads;
    if (read_errno) return rt::OsError("read", path, read_errno);
    return SystemFiles().ReadFile(path);
  }
  rt::Result<std::string> WriteTemp(const std::string& path, std::string_view data) override {
    // Returns before the real call, so a failed write leaves nothing on disk.
    if (write_errno) return rt::OsError("write", path + ".tmp", write_errno);
    return SystemFiles().WriteTemp(path, data);
  }
  rt::Error Rename(const std::string& from, const std::string& to) override {
    // By this point WriteTemp has really run, so the temporary file exists and setData has
    // something to clean up.
    if (rename_errno) return rt::OsError("rename", from + " " + to, rename_errno);
    return SystemFiles().Rename(from, to);
  }
  rt::Error SyncDir(const std::string& dir) override { return SystemFiles().SyncDir(dir); }
  rt::Error Remove(const std::string& path) override {
    // Aimed at the record alone: removing a ".tmp" file still works while deletes of the record
    // fail.
    if (remove_errno && !path.ends_with(".tmp")) return rt::OsError("remove", path, remove_errno);
    return SystemFiles().Remove(path);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  // Each call builds a handler with an empty cache over the same path_ and files_. Only the device
  // record gets a path, so the other four record types stay in memory.
  std::unique_ptr<Handler> Open(std::string serial = "SER-1") {
    HandlerOpts opts;
    opts.ZeltAgentDataFilePath = path_;
    opts.KeyMaterial = std::move(serial);
    opts.files = &files_;
    auto h = NewHandler(std::move(opts));
    EXPECT_TRUE(h) << h.error().text();
    return std::move(*h);
  }
  // ReadRaw and WriteRaw go around files_, so they neither raise the read count nor meet the
  // planted errors.
  std::string ReadRaw() { return testsupport::ReadFile(path_); }
  void WriteRaw(const std::string& bytes) { testsupport::WriteFile(path_, bytes); }

  // The token tells one version of the record from another; the remaining fields are the same in
  // each sample.
  static zeltagent::Data Sample(std::string token = "tok-1") {
    zeltagent::Data d;
    d.ActToken = std::move(token);
    d.DeviceUID = "uid";
    d.PAGPreference = {"pag", "edge"};
    // The zero byte in the middle would cut the key short if it were handled as a C string on the
    // way through JSON.
    d.CertData.Key = {'k', 0, 'y'};
    return d;
  }

  // tmp_ has to come first, since dir_ and path_ are initialised from it.
  testsupport::TempDir tmp_{"store-test-"};
  fs::path dir_ = tmp_.path();
  std::string path_ = tmp_ / "data.dat";
  TestFiles files_;
};

TEST_F(StoreTest, WriteThenReadBackInAFreshHandler) {
  auto h = Open();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample()));
  const std::string raw = ReadRaw();
  // 28 is the 12-byte nonce plus the 16-byte tag; GCM ciphertext is as long as its plaintext.
  EXPECT_EQ(raw.size(), 28 + jsonx::Encode(Sample()).size());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  auto again = Open()->GetZeltAgentData(kCtx);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, Sample());

  // Another machine's serial cannot open it.
  auto foreign = Open("SER-2")->GetZeltAgentData(kCtx);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "decrypt: cipher: message authentication failed");
  EXPECT_TRUE(IsUnreadable(foreign.error()));
}

TEST_F(StoreTest, SameRecordTwiceGivesTwoFilesBothReadable) {
  auto h = Open();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample()));
  const std::string first = ReadRaw();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample()));
  const std::string second = ReadRaw();
  EXPECT_EQ(first.size(), second.size());
  // The first 12 bytes are the nonce. A fresh one per write makes the whole file differ even
  // though the record is the same.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(*Open()->GetZeltAgentData(kCtx), Sample());
  // The older file still opens after being put back: its nonce travels with it, and the handler
  // keeps no count or version to compare against.
  WriteRaw(first);
  EXPECT_EQ(*Open()->GetZeltAgentData(kCtx), Sample());
}

TEST_F(StoreTest, ReadsAreCachedOnce) {
  auto h = Open();
  // No file: the empty record, and a file that appears later is not read.
  auto empty = h->GetZeltAgentData(kCtx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, zeltagent::Data{});
  Open()->SetZeltAgentData(kCtx, Sample());
  EXPECT_EQ(*h->GetZeltAgentData(kCtx), zeltagent::Data{});
  // The one read is the first get of h, which found no file. The write by the second handler read
  // nothing, and the second get of h came from its cached empty record.
  EXPECT_EQ(files_.reads, 1);

  auto reader = Open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*reader->GetZeltAgentData(kCtx), Sample());
  // Three gets through the new handler add a single read, taking the count from 1 to 2.
  EXPECT_EQ(files_.reads, 2);

  // A write and a delete leave the cache loaded: no more reads.
  auto writer = Open();
  ASSERT_FALSE(writer->SetZeltAgentData(kCtx, Sample("tok-2")));
  EXPECT_EQ(writer->GetZeltAgentData(kCtx)->ActToken, "tok-2");
  ASSERT_FALSE(writer->DeleteZeltAgentData(kCtx));
  EXPECT_EQ(*writer->GetZeltAgentData(kCtx), zeltagent::Data{});
  EXPECT_EQ(files_.reads, 2);
}

TEST_F(StoreTest, UnreadableFilesAreToldApartFromIOFailures) {
  // Repeats the key derivation of NewHandler, so the test can seal contents of its own that a
  // handler for the same serial will accept.
  auto key_of = [](const std::string& serial) {
    std::array<uint8_t, 32> k;
    SHA256(reinterpret_cast<const unsigned char*>(serial.data()), serial.size(), k.data());
    return k;
  };
  auto gcm = GCM::New(key_of("SER-1"));
  ASSERT_TRUE(gcm);
  const std::string nonce(12, '\x07');
  // Same layout as setData writes: nonce, then ciphertext and tag.
  auto sealed = [&](const std::string& plain) { return nonce + *(*gcm)->Seal(nonce, plain); };

  struct Case {
    std::string name;
    std::string file;
    // Left empty where the decoder words the error; the loop then checks just the "json unmarshal:
    // " prefix.
    std::string error;
    bool unreadable;
  };
  // The lengths sit on the borders. 11 bytes cannot hold a nonce; 12 hold one and nothing else; 27
  // leave 15 bytes after it, one short of a tag. The last two cases are sealed properly, so they
  // pass authentication and fail in the decoder.
  const Case cases[] = {
      {"empty file", "", "invalid file.", true},
      {"11 bytes", std::string(11, 'x'), "invalid file.", true},
      {"12 bytes", std::string(12, 'x'), "decrypt: cipher: message authentication failed", true},
      {"27 bytes", std::string(27, 'x'), "decrypt: cipher: message authentication failed", true},
      {"altered",
       [&] {
         std::string f = sealed(jsonx::Encode(Sample()));
         // Byte 20 lies past the nonce, at index 8 of the ciphertext. One flipped bit there is
         // enough for the tag to mismatch.
         f[20] ^= 1;
         return f;
       }(),
       "decrypt: cipher: message authentication failed", true},
      {"not JSON", sealed("not json"), "", true},
      {"wrong kind", sealed(R"({"ActToken":5})"), "", true},
  };
  for (const Case& c : cases) {
    WriteRaw(c.file);
    // A new handler per case, so that the answer comes from the file just written.
    auto got = Open()->GetZeltAgentData(kCtx);
    ASSERT_FALSE(got) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(got.error().text().starts_with("json unmarshal: ")) << got.error().text();
    }
    EXPECT_EQ(IsUnreadable(got.error()), c.unreadable) << c.name;
  }

  // A failing read is not a bad record, and the next get tries the disk again.
  ASSERT_FALSE(Open()->SetZeltAgentData(kCtx, Sample()));
  // Nothing is cached in h yet, so its get has to reach the failing read.
  auto h = Open();
  files_.read_errno = EIO;
  auto io = h->GetZeltAgentData(kCtx);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().text(), "file read: read " + path_ + ": input/output error");
  EXPECT_FALSE(IsUnreadable(io.error()));
  files_.read_errno = 0;
  // The same handler recovers, which shows that the failed read was not remembered as a loaded
  // record.
  EXPECT_EQ(*h->GetZeltAgentData(kCtx), Sample());

  // The same through the real file system: a directory where the file should be.
  fs::remove(path_);
  fs::create_directory(path_);
  auto isdir = Open()->GetZeltAgentData(kCtx);
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().text(), "file read: read " + path_ + ": is a directory");
  EXPECT_FALSE(IsUnreadable(isdir.error()));
}

TEST_F(StoreTest, InterruptedWriteKeepsThePreviousRecord) {
  auto h = Open();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample("old")));
  const std::string before = ReadRaw();

  struct Step {
    std::string name;
    // Points at the TestFiles field to set, so one loop body can fail either step.
    int* errno_field;
    std::string error_prefix;
  };
  for (const Step& s : {Step{"write", &files_.write_errno, "file write: write "},
                        Step{"rename", &files_.rename_errno, "file write: rename "}}) {
    *s.errno_field = ENOSPC;
    rt::Error err = h->SetZeltAgentData(kCtx, Sample("new"));
    *s.errno_field = 0;
    // An rt::Error is true when it holds a failure, hence ASSERT_TRUE here and ASSERT_FALSE around
    // calls that should succeed.
    ASSERT_TRUE(err) << s.name;
    EXPECT_TRUE(err.text().starts_with(s.error_prefix)) << err.text();
    // The old record is checked in three places: the cache of h, the raw bytes on disk and a
    // handler that has to decrypt them.
    EXPECT_EQ(h->GetZeltAgentData(kCtx)->ActToken, "old") << s.name;
    EXPECT_EQ(ReadRaw(), before) << s.name;
    EXPECT_EQ(Open()->GetZeltAgentData(kCtx)->ActToken, "old") << s.name;
    // In the write step no temporary file was made; in the rename step setData removed it.
    EXPECT_FALSE(fs::exists(path_ + ".tmp")) << s.name;
  }

  // A crash after the temporary file was written: the record is the old one, and the next write
  // takes the leftover's place.
  std::ofstream(path_ + ".tmp") << "half a record";
  EXPECT_EQ(Open()->GetZeltAgentData(kCtx)->ActToken, "old");
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample("new")));
  EXPECT_EQ(Open()->GetZeltAgentData(kCtx)->ActToken, "new");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(StoreTest, Delete) {
  auto h = Open();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample()));

  // Any errno but ENOENT would do, since deleteData treats that one as success.
  files_.remove_errno = EACCES;
  rt::Error err = h->DeleteZeltAgentData(kCtx);
  files_.remove_errno = 0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "file remove: remove " + path_ + ": permission denied");
  // The refused delete changed neither side: the cache still answers and the file is still there.
  EXPECT_EQ(*h->GetZeltAgentData(kCtx), Sample());
  EXPECT_TRUE(fs::exists(path_));

  ASSERT_FALSE(h->DeleteZeltAgentData(kCtx));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(*h->GetZeltAgentData(kCtx), zeltagent::Data{});
  EXPECT_FALSE(h->DeleteZeltAgentData(kCtx));  // already gone

  // A record still cached but whose file went away reads as empty after a delete, too.
  auto cached = Open();
  ASSERT_FALSE(cached->SetZeltAgentData(kCtx, Sample()));
  // Takes the file away behind the handler's back. The delete then meets ENOENT and must still
  // empty the cache.
  fs::remove(path_);
  ASSERT_FALSE(cached->DeleteZeltAgentData(kCtx));
  EXPECT_EQ(*cached->GetZeltAgentData(kCtx), zeltagent::Data{});
}

// Open sets just the device path, so the contexts used here have an empty one and take the
// memory-only branches of getData, setData and deleteData.
TEST_F(StoreTest, ContextsWithoutAFileLiveInMemory) {
  auto h = Open();
  EXPECT_EQ(h->GetScheduleData(kCtx)->Entries.size(), 0u);
  schedule::Data s;
  s.Entries[7] = jsonx::Json::object();
  ASSERT_FALSE(h->SetScheduleData(kCtx, s));
  EXPECT_EQ(h->GetScheduleData(kCtx)->Entries.size(), 1u);
  ASSERT_FALSE(h->DeleteScheduleData(kCtx));
  EXPECT_EQ(h->GetScheduleData(kCtx)->Entries.size(), 0u);
  agent::Data a;
  a.ActToken = "x";
  ASSERT_FALSE(h->SetAgentData(kCtx, a));
  EXPECT_EQ(h->GetAgentData(kCtx)->ActToken, "x");
  EXPECT_EQ(*h->GetPostureData(kCtx), posture::Data{});
  ASSERT_FALSE(h->SetPostureData(kCtx, posture::Data{5, {"10.0.0.1"}, {}}));
  EXPECT_EQ(h->GetPostureData(kCtx)->NetAccessBlockAt, 5);
  EXPECT_EQ(*h->GetSysmonData(kCtx), sysmon::Data{});
  sysmon::Data m;
  m.ConfAltered = true;
  ASSERT_FALSE(h->SetSysmonData(kCtx, m));
  EXPECT_TRUE(h->GetSysmonData(kCtx)->ConfAltered);
  ASSERT_FALSE(h->DeleteSysmonData(kCtx));
  EXPECT_EQ(*h->GetSysmonData(kCtx), sysmon::Data{});
  // No read and no directory entry: the device context has a path but was not used, and building a
  // handler touches no file.
  EXPECT_EQ(files_.reads, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// Every record type keeps its own file under its own path: a record written through one context
// comes back through that context in a fresh handler, and deleting one leaves the others.
TEST_F(StoreTest, EachRecordTypeHasItsOwnFile) {
  auto path = [&](const char* name) { return (dir_ / name).string(); };
  auto open = [&] {
    // Filled by position, in the order HandlerOpts declares its members: five paths, the key
    // material, then the Files.
    auto h = NewHandler({path("agent.dat"), path("schedule.dat"), path("posture.dat"),
                         path("data.dat"), path("sysmon.dat"), "SER-1", &files_});
    EXPECT_TRUE(h) << h.error().text();
    return std::move(*h);
  };
  agent::Data a;
  a.DeviceUID = "agent-uid";
  schedule::Data s;
  s.Entries[1] = jsonx::Json::object();
  posture::Data p{1716868083, {"10.0.0.1"}, {"10.0.0.0/8"}};
  sysmon::Data m{"hash", true, {{4, "/etc/sysmon.xml"}}, {true, false, true}};

  auto w = open();
  ASSERT_FALSE(w->SetAgentData(kCtx, a));
  ASSERT_FALSE(w->SetScheduleData(kCtx, s));
  ASSERT_FALSE(w->SetPostureData(kCtx, p));
  ASSERT_FALSE(w->SetZeltAgentData(kCtx, Sample()));
  ASSERT_FALSE(w->SetSysmonData(kCtx, m));
  for (const char* name : {"agent.dat", "schedule.dat", "posture.dat", "data.dat", "sysmon.dat"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(fs::file_size(path("posture.dat")), 28 + jsonx::Encode(p).size());
  EXPECT_EQ(fs::file_size(path("sysmon.dat")), 28 + jsonx::Encode(m).size());

  // A second handler with empty caches, so these values come from the files. Two contexts sharing
  // a path would show up here as a wrong or unreadable record.
  auto r = open();
  EXPECT_EQ(r->GetAgentData(kCtx)->DeviceUID, "agent-uid");
  EXPECT_EQ(r->GetScheduleData(kCtx)->Entries.size(), 1u);
  EXPECT_EQ(*r->GetPostureData(kCtx), p);
  EXPECT_EQ(*r->GetZeltAgentData(kCtx), Sample());
  EXPECT_EQ(*r->GetSysmonData(kCtx), m);

  ASSERT_FALSE(r->DeletePostureData(kCtx));
  ASSERT_FALSE(r->DeleteSysmonData(kCtx));
  EXPECT_FALSE(fs::exists(path("posture.dat")));
  EXPECT_FALSE(fs::exists(path("sysmon.dat")));
  // Opened again to ask the disk, not the cache of r, which records the deletes left in place.
  auto after = open();
  EXPECT_EQ(*after->GetPostureData(kCtx), posture::Data{});
  EXPECT_EQ(*after->GetSysmonData(kCtx), sysmon::Data{});
  EXPECT_EQ(*after->GetZeltAgentData(kCtx), Sample());
  EXPECT_EQ(after->GetAgentData(kCtx)->DeviceUID, "agent-uid");
}

// Four threads make 20 writes each, 80 in all, through one handler. The context's mutex keeps each
// setData whole, from the temporary file to the cache update.
TEST_F(StoreTest, ConcurrentWritersAndReadersSeeWholeRecords) {
  auto h = Open();
  ASSERT_FALSE(h->SetZeltAgentData(kCtx, Sample("t0")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(h->SetZeltAgentData(kCtx, Sample(token)));
        auto got = h->GetZeltAgentData(kCtx);
        ASSERT_TRUE(got);
        // Another thread may write between this thread's set and its get, so the token cannot be
        // predicted. The device UID is the same in every sample and is safe to compare.
        EXPECT_EQ(got->DeviceUID, "uid");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whichever write came last, disk and cache must hold the same one, because the rename and the
  // cache update happen under one lock.
  EXPECT_EQ(*Open()->GetZeltAgentData(kCtx), *h->GetZeltAgentData(kCtx));
}

}  // namespace
}  // namespace store
