/*
 * Reads and writes the varint, key and length-delimited encoding under the message codecs. When
 * decoding, NextKey and the typed readers move one shared cursor, so each key must be followed by
 * exactly one reader, or Unknown, before the next key is read. When encoding, the Put functions
 * append bytes, and the size functions must leave out the same empty or zero fields. TextWriter
 * builds a single line and can walk the kept unknown bytes again to print them.
 */
#include "tunnel/proto/wire.h"

#include <fmt/format.h>

#include <limits>

namespace tunnel::proto {

namespace text {
constexpr const char* kIntOverflow = "proto: integer overflow";
constexpr const char* kInvalidLength = "proto: negative length found during unmarshaling";
constexpr const char* kUnexpectedEOF = "unexpected EOF";
constexpr const char* kUnexpectedEndOfGroup = "proto: unexpected end of group";
// The placeholders are filled by position in the Errorf calls below. In this text and the next, %s
// is the message's name; in kWrongWireType it is the member's.
constexpr const char* kEndGroup = "proto: %s: wiretype end group for non-group";
constexpr const char* kIllegalTag = "proto: %s: illegal tag %d (wire type %d)";
constexpr const char* kWrongWireType = "proto: wrong wireType = %d for field %s";
constexpr const char* kIllegalWireType = "proto: illegal wireType %d";
}  // namespace text

// A function-local static is built on first use, so it does not depend on the order in which files
// initialise their globals. Callers get the same object each time.
const rt::Error& ErrIntOverflow() {
  static const rt::Error e = rt::NewError(text::kIntOverflow);
  return e;
}
const rt::Error& ErrInvalidLength() {
  static const rt::Error e = rt::NewError(text::kInvalidLength);
  return e;
}
const rt::Error& ErrUnexpectedEOF() {
  static const rt::Error e = rt::NewError(text::kUnexpectedEOF);
  return e;
}

namespace wire {
namespace {

// Only an end key at the very start of SkipField's input leads here. Decoder never gets that far,
// because NextKey refuses such a key first.
const rt::Error& ErrUnexpectedEndOfGroup() {
  static const rt::Error e = rt::NewError(text::kUnexpectedEndOfGroup);
  return e;
}

// One varint at data[*i]; at most 10 bytes are looked at.
rt::Error ReadVarint(std::span<const uint8_t> data, size_t* i, uint64_t* v) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Tested before the input's end, so ten continuation bytes give the overflow error even when
    // nothing follows them. The tenth byte has shift 63, and the next would have 70.
    if (shift >= 64) return ErrIntOverflow();
    if (*i >= data.size()) return ErrUnexpectedEOF();
    // The position moves even if a later byte fails, while *v is written only on success. For 0xac
    // 0x02 the loop collects 0x2c, then 2 << 7, which makes 300.
    uint8_t b = data[(*i)++];
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  *v = x;
  return {};
}

// Adds a length read from the wire to a position; a length that is negative as a signed 64-bit
// number, or that overflows the position, is invalid.
rt::Error Advance(size_t* i, uint64_t length) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The second test subtracts instead of adding, so the sum cannot wrap. At position 10 a length
  // of 2^63 - 2 exceeds kMax - 10 and is refused. Whether the data reaches that far is left to the
  // caller.
  if (length > kMax || length > kMax - *i) return ErrInvalidLength();
  *i += static_cast<size_t>(length);
  return {};
}

}  // namespace

rt::Error Decoder::Varint(uint64_t* v) { return ReadVarint(d_, &i_, v); }

rt::Error Decoder::NextKey(Key* k) {
  // Kept so that Unknown can go back and copy the key's own bytes along with the value.
  k->start = i_;
  uint64_t w = 0;
  if (auto err = Varint(&w)) return err;
  // The field number is the key's upper bits taken as a signed 32-bit number.
  k->field = static_cast<int32_t>(static_cast<uint32_t>(w >> 3));
  // The cast above can turn the number negative: the key 0xf8 0xff 0xff 0xff 0x7f is 2^35 - 8,
  // which shifts to 2^32 - 1 and becomes field -1.
  k->wireType = static_cast<int>(w & 0x7);
  // SkipField consumes the end keys of groups it has entered, so one that arrives here closes
  // nothing. The test precedes the field number's, so this error wins when both apply.
  if (k->wireType == kEndGroup) return rt::Errorf(text::kEndGroup, msg_);
  if (k->field <= 0) return rt::Errorf(text::kIllegalTag, msg_, k->field, k->wireType);
  return {};
}

rt::Error Decoder::LengthDelimited(const Key& k, const char* member,
                                   std::span<const uint8_t>* out) {
  // The wire type is judged before the length is read; a wrong type is an error and is not treated
  // as an unknown field.
  if (k.wireType != kBytes) return rt::Errorf(text::kWrongWireType, k.wireType, member);
  uint64_t n = 0;
  if (auto err = Varint(&n)) return err;
  // A second cursor leaves i_ at the payload's start, which subspan needs. For 0x1a 0x05 '1' '.'
  // i_ is 2 and end becomes 7, past the 4 bytes present, so nothing is handed out. On success *out
  // views the input without copying and lives only as long as it.
  size_t end = i_;
  if (auto err = Advance(&end, n)) return err;
  if (end > d_.size()) return ErrUnexpectedEOF();
  *out = d_.subspan(i_, end - i_);
  i_ = end;
  return {};
}

rt::Error Decoder::String(const Key& k, const char* member, std::string* out) {
  std::span<const uint8_t> b;
  if (auto err = LengthDelimited(k, member, &b)) return err;
  // Replaces the earlier content, so the last occurrence of a string field wins. The bytes are
  // copied as they are, with no check of their encoding.
  out->assign(b.begin(), b.end());
  return {};
}

// Hands out the bytes undecoded. The caller runs the nested decoder on them and thereby decides
// whether a repeated message merges or replaces.
rt::Error Decoder::Message(const Key& k, const char* member, std::span<const uint8_t>* out) {
  return LengthDelimited(k, member, out);
}

rt::Error Decoder::Uint64(const Key& k, const char* member, uint64_t* out) {
  if (k.wireType != kVarint) return rt::Errorf(text::kWrongWireType, k.wireType, member);
  return Varint(out);
}

rt::Error Decoder::Uint32(const Key& k, const char* member, uint32_t* out) {
  uint64_t v = 0;
  // Reads through a 64-bit temporary, so *out stays untouched when the read fails.
  if (auto err = Uint64(k, member, &v)) return err;
  *out = static_cast<uint32_t>(v);  // cut to the field's width
  return {};
}

rt::Error Decoder::Int32(const Key& k, const char* member, int32_t* out) {
  uint64_t v = 0;
  // A negative value arrives sign-extended: -1 is read as 2^64 - 1, cut to 0xffffffff and then
  // taken as -1 again.
  if (auto err = Uint64(k, member, &v)) return err;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return {};
}

rt::Error Decoder::Unknown(const Key& k, std::vector<uint8_t>* unrecognized) {
  // Starts again at the key, so the returned length covers key and value together.
  auto n = SkipField(d_.subspan(k.start));
  if (!n) return n.error();
  // SkipField can return a length beyond its input, so this test must come before the copy. For
  // 0x79 1 2 it returns 9 with only 3 bytes there.
  if (*n > d_.size() - k.start) return ErrUnexpectedEOF();
  unrecognized->insert(unrecognized->end(), d_.begin() + k.start, d_.begin() + k.start + *n);
  i_ = k.start + *n;
  return {};
}

rt::Result<size_t> SkipField(std::span<const uint8_t> data) {
  const size_t l = data.size();
  size_t i = 0;
  // A plain field leaves the depth at 0 and ends the loop after one pass; a group keeps it running
  // until its own end key brings the depth back to 0.
  uint64_t depth = 0;  // open groups: a counter, not recursion
  while (i < l) {
    uint64_t w = 0;
    if (auto err = ReadVarint(data, &i, &w)) return err;
    int wt = static_cast<int>(w & 0x7);
    switch (wt) {
      case kVarint: {
        uint64_t ignored = 0;
        if (auto err = ReadVarint(data, &i, &ignored)) return err;
        break;
      }
      case kFixed64:
        // This may step past the data. Inside a group the loop then stops and reports the end of
        // input; outside one the oversized position is returned for the caller to compare.
        i += 8;
        break;
      case kBytes: {
        uint64_t n = 0;
        if (auto err = ReadVarint(data, &i, &n)) return err;
        if (auto err = Advance(&i, n)) return err;
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return ErrUnexpectedEndOfGroup();
        --depth;
        break;
      case kFixed32:
        i += 4;
        break;
      default:
        return rt::Errorf(text::kIllegalWireType, wt);
    }
    if (depth == 0) return i;
  }
  // Reached with empty input, or when the data runs out while a group is still open.
  return ErrUnexpectedEOF();
}

size_t VarintSize(uint64_t v) {
  // Zero still takes one byte. 127 takes one, 300 two, and a value with its top bit set ten.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t KeySize(int field) { return VarintSize(static_cast<uint64_t>(field) << 3); }

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, of which the top one is now the continuation flag: 300 |
    // 0x80 is 0x1ac, stored as 0xac.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutKey(std::vector<uint8_t>& out, int field, WireType t) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(t));
}

void PutString(std::vector<uint8_t>& out, int field, std::string_view s) {
  // An absent field decodes as empty, so nothing is lost. StringFieldSize tests the same
  // condition; if the two differed, computed sizes would no longer match the bytes written.
  if (s.empty()) return;
  PutKey(out, field, kBytes);
  PutVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A negative enumeration must come in sign-extended to 64 bits to get its ten-byte form.
void PutUint(std::vector<uint8_t>& out, int field, uint64_t v) {
  if (v == 0) return;
  PutKey(out, field, kVarint);
  PutVarint(out, v);
}

size_t StringFieldSize(int field, std::string_view s) {
  return s.empty() ? 0 : KeySize(field) + VarintSize(s.size()) + s.size();
}

size_t UintFieldSize(int field, uint64_t v) { return v == 0 ? 0 : KeySize(field) + VarintSize(v); }

namespace {

// C-style escaping as the text format writes strings: named escapes for the usual controls
// and quotes, three octal digits for every other byte outside printable ASCII.
void AppendEscaped(std::string& s, std::string_view v) {
  // Unsigned matters: as a negative char, a byte from 0x80 up would break the range test. 0xe9
  // splits into 3, 5 and 1 and prints as \351; three fixed digits keep a digit that follows from
  // being read as part of the escape.
  for (unsigned char c : v) {
    switch (c) {
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\'':
        s += "\\'";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          s += '\\';
          s += static_cast<char>('0' + ((c >> 6) & 3));
          s += static_cast<char>('0' + ((c >> 3) & 7));
          s += static_cast<char>('0' + (c & 7));
        } else {
          s += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

void TextWriter::Sep() {
  // Every item calls this first. Only the very start of the text goes without a blank, so the
  // first item after an opening brace gets one too.
  if (!s_.empty()) s_ += ' ';
}

void TextWriter::Str(const char* name, std::string_view v) {
  Sep();
  s_ += name;
  s_ += ": \"";
  AppendEscaped(s_, v);
  s_ += '"';
}

void TextWriter::Uint(const char* name, uint64_t v) {
  Sep();
  s_ += name;
  s_ += ": ";
  s_ += std::to_string(v);
}

void TextWriter::Enum(const char* name, int32_t v, const char* valueName) {
  Sep();
  s_ += name;
  s_ += ": ";
  s_ += valueName != nullptr ? std::string(valueName) : std::to_string(v);
}

// No nesting level is stored: items added until EndMessage simply land between the braces, and the
// caller must pair the two calls.
void TextWriter::BeginMessage(const char* name) {
  Sep();
  s_ += name;
  s_ += " {";
}

void TextWriter::EndMessage() { s_ += " }"; }

void TextWriter::Unknown(std::span<const uint8_t> u) {
  // The bytes were validated when they were decoded; stop quietly on anything malformed.
  size_t i = 0;
  while (i < u.size()) {
    uint64_t w = 0;
    // Stopping leaves the text written so far in place, with any group still open.
    if (ReadVarint(u, &i, &w)) return;
    const std::string num = std::to_string(w >> 3);
    switch (static_cast<int>(w & 7)) {
      case kVarint: {
        uint64_t v = 0;
        if (ReadVarint(u, &i, &v)) return;
        Uint(num.c_str(), v);
        break;
      }
      case kFixed64:
      case kFixed32: {
        size_t n = (w & 7) == kFixed64 ? 8 : 4;
        if (u.size() - i < n) return;
        uint64_t v = 0;
        // The first byte is the least significant: the bytes 1 to 8 print as 0x0807060504030201.
        // The width n * 2 keeps leading zeros.
        for (size_t b = 0; b < n; ++b) v |= static_cast<uint64_t>(u[i + b]) << (8 * b);
        i += n;
        Sep();
        s_ += num + ": " + fmt::format("0x{:0{}x}", v, n * 2);
        break;
      }
      case kBytes: {
        uint64_t n = 0;
        // ReadVarint never moves i past the end, so the subtraction cannot wrap, and n is compared
        // without being added to i.
        if (ReadVarint(u, &i, &n) || n > u.size() - i) return;
        Str(num.c_str(), std::string_view(reinterpret_cast<const char*>(u.data() + i), n));
        i += n;
        break;
      }
      case kStartGroup:
        // Group members are printed by this same loop until the end key writes the brace, so deep
        // nesting uses no stack.
        BeginMessage(num.c_str());
        break;
      case kEndGroup:
        EndMessage();
        break;
      default:
        return;
    }
  }
}

}  // namespace wire
}  // namespace tunnel::proto
