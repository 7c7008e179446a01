// The encrypted data store: the agent's small persistent records, one record type per file,
// sealed with AES-256-GCM under a key derived from the machine's serial-number text (SHA-256 of
// its bytes), so a record file opens only on the machine that wrote it.
//
// Record file:
//   nonce (12 bytes, fresh from the secure random source on every write)
//   ciphertext of the record's JSON (n bytes, the JSON's length)
//   GCM tag (16 bytes)
// so a file is always 28 bytes longer than its JSON. Files are 0600.
//
// Each record type has its own context: a path (empty: the record lives in memory only), the
// cached record and a mutex held across the file access. The first get reads and decrypts the
// file; from then on the cache answers (a missing file reads as the empty record). A set writes a
// temporary file, syncs it and renames it over the record before it touches the cache, so an
// interrupted or failed write leaves the previous record intact on disk and in memory. A delete
// removes the file and empties the cache; a missing file counts as deleted.
//
// A get that fails tells why: IsUnreadable(err) is true only when the file is there and read
// but cannot be a record of this machine ("invalid file.", "decrypt: ...", "json unmarshal: ...");
// a read failure of the file system ("file read: ...") is not, so a caller that discards
// unreadable records never discards one over a passing I/O error.
//
// Thread-safety: every operation may be called from any thread. Operations on one record type
// are serialised; different record types do not block each other.
#pragma once

#include <memory>
#include <string>

#include "pkg/agent/data.h"
#include "pkg/posture/data.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/schedule/data.h"
#include "pkg/store/files.h"
#include "pkg/sysmon/data.h"
#include "pkg/zeltagent/data/data.h"

namespace store {

// One file path per record type (empty: that record lives in memory only), then the key material.
struct HandlerOpts {
  std::string AgentDataFilePath;
  std::string ScheduleDataFilePath;
  std::string PostureDataFilePath;
  std::string ZeltAgentDataFilePath;  // the device record: <data dir>/data.dat
  std::string SysmonDataFilePath;
  std::string KeyMaterial;  // the machine's serial-number text; never logged
  Files* files = nullptr;   // nullptr: the real file system
};

// True when a get failed because the file is not a record this store can open.
bool IsUnreadable(const rt::Error& err);

class Handler final : public zeltagent::DataStore, public schedule::DataStore {
 public:
  ~Handler() override;

  // Get: a copy of the record (the empty record when there is no file). Set: writes the record
  // through to disk, then caches it. Delete: removes the file and empties the cache.
  rt::Result<agent::Data> GetAgentData(const rt::Context& ctx);
  rt::Error SetAgentData(const rt::Context& ctx, agent::Data data);
  rt::Error DeleteAgentData(const rt::Context& ctx);

  rt::Result<schedule::Data> GetScheduleData(const rt::Context& ctx) override;
  rt::Error SetScheduleData(const rt::Context& ctx, schedule::Data data) override;
  rt::Error DeleteScheduleData(const rt::Context& ctx) override;

  rt::Result<posture::Data> GetPostureData(const rt::Context& ctx);
  rt::Error SetPostureData(const rt::Context& ctx, posture::Data data);
  rt::Error DeletePostureData(const rt::Context& ctx);

  rt::Result<zeltagent::Data> GetZeltAgentData(const rt::Context& ctx) override;
  rt::Error SetZeltAgentData(const rt::Context& ctx, zeltagent::Data data) override;
  rt::Error DeleteZeltAgentData(const rt::Context& ctx) override;

  rt::Result<sysmon::Data> GetSysmonData(const rt::Context& ctx);
  rt::Error SetSysmonData(const rt::Context& ctx, sysmon::Data data);
  rt::Error DeleteSysmonData(const rt::Context& ctx);

 private:
  struct Impl;
  explicit Handler(std::unique_ptr<Impl> impl);
  friend rt::Result<std::unique_ptr<Handler>> NewHandler(HandlerOpts opts);
  std::unique_ptr<Impl> impl_;
};

// Derives the key and builds the cipher ("new cipher: %w", "new gcm cipher block: %w").
rt::Result<std::unique_ptr<Handler>> NewHandler(HandlerOpts opts);

}  // namespace store
