// The file operations of the encrypted store, behind one interface so that a test can fail any
// step of a write (LevelDB's Env idea, cut down to what the store does).
//
// A record is replaced atomically: WriteTemp puts the new bytes, synced, in a temporary file next
// to the record; Rename moves it over the record; SyncDir makes the rename durable. A crash or a
// failure at any point leaves either the old file or the new one, never a mix.
//
// Thread-safety: SystemFiles is stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace store {

class Files {
 public:
  virtual ~Files() = default;
  // The whole file. A missing file fails with an OsError carrying ENOENT (rt::Errno).
  virtual rt::Result<std::string> ReadFile(const std::string& path) = 0;
  // Writes `data` to "<path>.tmp" (mode 0600, never through a symbolic link), syncs it and
  // returns its path. On failure the temporary file is removed.
  virtual rt::Result<std::string> WriteTemp(const std::string& path, std::string_view data) = 0;
  virtual rt::Error Rename(const std::string& from, const std::string& to) = 0;
  // Syncs a directory so that a rename in it survives a crash.
  virtual rt::Error SyncDir(const std::string& dir) = 0;
  // A missing file fails with ENOENT.
  virtual rt::Error Remove(const std::string& path) = 0;
};

Files& SystemFiles();

}  // namespace store
