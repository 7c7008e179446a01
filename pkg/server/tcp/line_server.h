// The request loop that both loopback servers run on a connection: read a line, log it, hand it to
// the server's handler, write the answer. Everything that guards a server against its clients
// lives here once: the time allowed for each line, the end of a connection that keeps sending
// lines that do not decode, the end of the loop once the connection is shut down, client text cut
// short and made inert before it reaches a log, and the request of a peer that has left.
//
// Thread-safety: one loop per connection, on the connection's serving task.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/log/log.h"
#include "pkg/rt/error.h"
#include "pkg/rt/log_budget.h"
#include "pkg/server/tcp/conn.h"
#include "pkg/server/tcp/texts.h"

namespace tcp {

// Client text as it may go into a log: cut after about `limit` bytes (the full length noted), with
// control bytes (C0, DEL, C1) and bytes that are not UTF-8 written as "\xNN", so that nothing a
// client sends can end a log line, forge one, or drive the terminal that shows it.
std::string LogSafe(std::string_view text, size_t limit = 256);

// What a server made of one request line.
struct LineResult {
  enum class Kind {
    kInvalid,  // the line does not decode as a request; `err` says why
    kFailed,   // the processor failed; `err` is its error
    kNoReply,  // handled, nothing to write
    kReply,    // `reply` is the answer, without its "\n"
  };
  Kind kind = Kind::kNoReply;
  rt::Error err;
  std::string label;  // the request's label, for the texts that take one
  std::string reply;
};

struct LineServeOptions {
  size_t buffer_size = 0;
  const text::ServerTexts* texts = nullptr;
  bool dump_req = false;
  bool dump_resp = false;
  std::chrono::milliseconds write_timeout{2000};
  // The connection ends after this many lines that do not decode (0: never).
  int max_invalid_lines = 0;
  // A line whose peer has already left is not handed on, and the connection ends.
  bool drop_if_peer_gone = false;
  // Readable once the server stops (or -1): a connection waiting for its next line then ends.
  int wake_fd = -1;
  // The budget of the server's client-caused log lines (nullptr: no bound): clients reconnecting
  // in a loop must not rotate the log's history away.
  rt::LogBudget* log_budget = nullptr;
  // The time allowed for the next line, asked before each one; none: no limit.
  std::function<std::optional<std::chrono::milliseconds>()> line_limit;
};

using LineHandler = std::function<LineResult(const std::string& line)>;

// Logs a line that a client caused, within `budget` (nullptr: always), reporting lines dropped
// before it with `suppressed_format` (which takes their count).
void LogClientCaused(rt::LogBudget* budget, const char* suppressed_format, logging::Level level,
                     const std::string& msg);

// Serves `conn` one request after another until the peer closes, reading fails or times out, the
// connection is shut down (a failed write, a stop), or too many invalid lines arrived. Never
// throws: an exception from `handle` is logged and ends the loop. The caller shuts the connection
// down afterwards.
void ServeLines(Conn& conn, const LineServeOptions& opts, const LineHandler& handle);

// The line with the values of "password" and "hash" keys (any letter case) replaced by "*****",
// for logging request lines. Works on text that is not valid JSON too.
std::string MaskSecrets(std::string_view line);

}  // namespace tcp
