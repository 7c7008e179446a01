#include "pkg/common/jsonx/jsonx.h"

#include <cmath>
#include <cstring>

#include "pkg/common/jsonx/base64.h"

namespace jsonx {
namespace {

// Length of the well-formed UTF-8 sequence at p, or 0 when the byte there starts none.
std::size_t Utf8Seq(const unsigned char* p, std::size_t left) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD; `scratch`
// holds the copy when one is needed.
std::string_view ValidUtf8(std::string_view text, std::string& scratch) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = Utf8Seq(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return text;
  scratch.assign(text.data(), i);
  while (i < n) {
    const std::size_t len = Utf8Seq(p + i, n - i);
    if (len == 0) {
      scratch.append("\xEF\xBF\xBD");
      ++i;
    } else {
      scratch.append(text.data() + i, len);
      i += len;
    }
  }
  return scratch;
}

std::string Describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

}  // namespace

namespace detail {

std::string Reader::PathText() const {
  std::string out;
  for (const auto& part : path_) {
    if (part.is_index) {
      out += "[" + std::to_string(part.index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out.append(part.key);
    }
  }
  return out;
}

rt::Error Reader::MismatchText(std::string_view got, std::string_view type) const {
  if (path_.empty()) {
    return rt::Errorf("json: cannot unmarshal %s into value of type %s", got, type);
  }
  return rt::Errorf("json: cannot unmarshal %s into field \"%s\" of type %s", got, PathText(),
                    type);
}

rt::Error Reader::Mismatch(const Json& got, std::string_view type) const {
  return MismatchText(Describe(got), type);
}

rt::Error Reader::Invalid(const rt::Error& cause) const {
  if (path_.empty()) return rt::Errorf("json: invalid value: %w", cause);
  return rt::Errorf("json: invalid value for field \"%s\": %w", PathText(), cause);
}

std::size_t FindKey(const std::string_view* keys, std::size_t n, std::string_view key) {
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].size() != key.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) same = lower(keys[i][k]) == lower(key[k]);
    if (same) return i;
  }
  return n;
}

Json WriteBytes(const Bytes& bytes) { return Json(Base64Encode(bytes)); }

rt::Error ReadBytes(const Json& json, Bytes& out, const Reader& reader) {
  if (!json.is_string()) return reader.Mismatch(json, "bytes");
  auto decoded = Base64Decode(json.get_ref<const std::string&>());
  if (!decoded) return reader.Invalid(decoded.error());
  out = std::move(*decoded);
  return {};
}

Json WriteDouble(double value) {
  // Whole numbers are written without a fraction ("12", not "12.0"), as the peers write them.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

}  // namespace detail

std::string Dump(const Json& json, EncodeOptions options) {
  std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!options.escape_html) return text;
  // "<", ">" and "&" can only stand inside strings in JSON text, so escaping every one of them
  // keeps the document intact.
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 32);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

rt::Result<Json> Parse(std::string_view text) {
  std::string scratch;
  const std::string_view valid = ValidUtf8(text, scratch);
  try {
    return Json::parse(valid.begin(), valid.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    // The library quotes the text it last read; input may carry secrets that error texts must
    // never take into a log, so that quotation is dropped.
    std::string msg(what);
    if (auto from = msg.find("; last read: '"); from != std::string::npos) {
      auto to = msg.find("'; ", from + 14);
      msg.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    }
    return rt::Errorf("json: %s", msg);
  }
}

}  // namespace jsonx
