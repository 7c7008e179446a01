// The pid file: the running agent's process identifier, so that tools can find it.
//
// The file holds the identifier in decimal digits and nothing else (no line end). It is written
// once both servers listen and removed once everything has stopped; a stop that fails leaves it in
// place, so a stale file says that the last run did not end cleanly.
//
// Thread-safety: a PidManager is a plain value; its operations touch only its own file.
#pragma once

#include <string>

#include "pkg/rt/error.h"

namespace service {

class PidManager {
 public:
  PidManager(std::string file_path, int pid) : filePath_(std::move(file_path)), pid_(pid) {}

  // Creates or truncates the file (mode 0600) and writes the identifier.
  // Failure: "pid file write: %w".
  rt::Error storePID() const;
  // Deletes the file. Failure: "pid file remove: %w".
  rt::Error removePID() const;

  const std::string& filePath() const { return filePath_; }
  int pid() const { return pid_; }

 private:
  std::string filePath_;
  int pid_;
};

}  // namespace service
