#include "pkg/server/tcp/line_server.h"

#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/log/log.h"
#include "pkg/server/tcp/line_reader.h"

namespace tcp {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void AppendEscaped(std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); }

// Writes the server's log lines of one connection, within the server's budget.
class ConnLog {
 public:
  ConnLog(const text::ServerTexts& t, rt::LogBudget* budget) : t_(t), budget_(budget) {}

  template <typename... Args>
  void Errorf(const char* format, const Args&... args) {
    Write(logging::Level::Error, rt::Sprintf(rt::RuntimeFormat(format), args...));
  }
  template <typename... Args>
  void Infof(const char* format, const Args&... args) {
    Write(logging::Level::Info, rt::Sprintf(rt::RuntimeFormat(format), args...));
  }
  // A text that takes the request's label first, where the server's texts take one.
  template <typename... Args>
  void Labelled(logging::Level level, const char* format, const std::string& label,
                const Args&... args) {
    Write(level, t_.labelled ? rt::Sprintf(rt::RuntimeFormat(format), label, args...)
                             : rt::Sprintf(rt::RuntimeFormat(format), args...));
  }

 private:
  void Write(logging::Level level, const std::string& msg) {
    LogClientCaused(budget_, t_.suppressed, level, msg);
  }

  const text::ServerTexts& t_;
  rt::LogBudget* budget_;
};

}  // namespace

void LogClientCaused(rt::LogBudget* budget, const char* suppressed_format, logging::Level level,
                     const std::string& msg) {
  uint64_t dropped = 0;
  if (budget != nullptr && !budget->Take(std::chrono::steady_clock::now(), &dropped)) return;
  if (dropped > 0) {
    logging::detail::LogProcess(logging::Level::Error,
                                rt::Sprintf(rt::RuntimeFormat(suppressed_format), dropped));
  }
  logging::detail::LogProcess(level, msg);
}

std::string LogSafe(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= limit) {
      out += fmt::format("...({} bytes)", text.size());
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      AppendEscaped(out, c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t n = Utf8SequenceLength(text.substr(i)); n == 0) {
      AppendEscaped(out, c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, which some terminals act on (CSI among them).
      AppendEscaped(out, c);
      AppendEscaped(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void ServeLines(Conn& conn, const LineServeOptions& o, const LineHandler& handle) {
  const text::ServerTexts& t = *o.texts;
  ConnLog log(t, o.log_budget);
  try {
    LineReader reader(conn.fd(), o.buffer_size, o.wake_fd);
    int invalid = 0;
    while (!conn.IsShutdown()) {
      std::optional<LineReader::TimePoint> deadline;
      if (o.line_limit) {
        if (auto limit = o.line_limit()) deadline = std::chrono::steady_clock::now() + *limit;
      }
      auto line = reader.ReadLine(deadline);
      if (!line) {
        const rt::Error& err = line.error();
        if (!rt::IsAny(err, {ErrPeerClosed(), ErrReadStopped()}) && !conn.IsShutdown()) {
          log.Errorf(t.read, err);
        }
        return;
      }
      // Lines already buffered are not served once the connection was shut down (a failed
      // write, a stop): their answers could not go anywhere.
      if (conn.IsShutdown()) return;

      std::optional<std::string> logged_cache;
      const auto logged = [&]() -> const std::string& {
        if (!logged_cache) logged_cache = LogSafe(MaskSecrets(*line));
        return *logged_cache;
      };
      if (o.dump_req) logging::Infof(rt::RuntimeFormat(t.req), logged());
      if (o.drop_if_peer_gone && reader.PeerGone()) {
        // Nobody waits for the answer any more, and acting on it would do what the peer has
        // already reported as failed.
        log.Infof(t.peer_gone, logged());
        return;
      }

      LineResult r = handle(*line);
      switch (r.kind) {
        case LineResult::Kind::kInvalid:
          log.Errorf(t.unmarshal, LogSafe(r.err.text()), logged());
          if (o.max_invalid_lines > 0 && ++invalid >= o.max_invalid_lines) {
            log.Errorf(t.too_many_invalid, invalid);
            return;
          }
          continue;
        case LineResult::Kind::kFailed:
          log.Labelled(logging::Level::Error, t.process, r.label, LogSafe(r.err.text()), logged());
          continue;
        case LineResult::Kind::kNoReply:
          continue;
        case LineResult::Kind::kReply:
          break;
      }
      if (o.dump_resp) {
        logging::detail::LogProcess(logging::Level::Info,
                                    t.labelled
                                        ? rt::Sprintf(rt::RuntimeFormat(t.resp), r.label, r.reply)
                                        : rt::Sprintf(rt::RuntimeFormat(t.resp), r.reply));
      }
      if (conn.IsShutdown()) return;
      if (auto err = conn.SetWriteDeadline(std::chrono::steady_clock::now() + o.write_timeout)) {
        log.Labelled(logging::Level::Error, t.set_deadline, r.label, err);
        return;
      }
      r.reply.push_back('\n');
      if (auto err = conn.Write(r.reply)) {
        // A write that failed part-way has shut the connection down, which ends the loop; one
        // that sent nothing leaves the connection usable.
        log.Labelled(logging::Level::Error, t.write, r.label, err);
      }
    }
  } catch (const std::exception& e) {
    log.Errorf(t.task_error, LogSafe(e.what()));
  } catch (...) {
    log.Errorf(t.task_error, "unknown exception");
  }
}

// --- masking ------------------------------------------------------------------------------

namespace {

bool IsSecretKey(std::string_view key) {
  auto eq = [&](std::string_view want) {
    if (key.size() != want.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
    }
    return true;
  };
  return eq("password") || eq("hash");
}

// The end of the JSON string that starts at `open` (a quote), or npos.
size_t StringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Masks secrets in a parsed line, where keys are compared after JSON unescaping, so that
// "pass\u0077ord" is caught as well.
void MaskTree(jsonx::Json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (IsSecretKey(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        value = "*****";
      } else {
        MaskTree(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskTree(v);
  }
}

// The fallback for lines that are not JSON: a scan of the raw text.
std::string MaskRaw(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      out.push_back(line[i++]);
      continue;
    }
    size_t end = StringEnd(line, i);
    if (end == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    std::string_view key = line.substr(i + 1, end - i - 1);
    out.append(line.substr(i, end - i + 1));
    i = end + 1;
    size_t j = i;
    while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (!IsSecretKey(key) || j >= line.size() || line[j] != ':') continue;
    ++j;
    while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j >= line.size() || line[j] != '"') continue;
    size_t vend = StringEnd(line, j);
    out.append(line.substr(i, j - i + 1));
    if (vend == std::string_view::npos) {
      out.append("*****");
      return out;
    }
    if (vend > j + 1) out.append("*****");
    out.push_back('"');
    i = vend + 1;
  }
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view line) {
  if (auto tree = jsonx::Parse(line)) {
    MaskTree(*tree);
    return jsonx::Dump(*tree);
  }
  return MaskRaw(line);
}

}  // namespace tcp
