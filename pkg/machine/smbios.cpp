/*
 * Walks a raw SMBIOS table structure by structure, checks its bounds, and turns the type-1 entries
 * into records. While walking, strings are views into the caller's table; they are copied only
 * when a record is built, so results may outlive the table. The version text from
 * EntryPointVersion is what UUIDText expects for choosing the byte order. Malformed input comes
 * back as an error naming the structure's offset, and no records are returned with it.
 */
#include "pkg/machine/smbios.h"

#include <fmt/format.h>

#include <algorithm>

namespace machine::smbios {
namespace {

constexpr uint8_t kTypeSystemInformation = 1;
constexpr uint8_t kTypeEndOfTable = 127;
// Also the smallest length byte a structure may have, since that byte counts the header itself.
constexpr size_t kHeaderLength = 4;

// Type-1 field offsets within the formatted area.
constexpr size_t kManufacturer = 0x04;
constexpr size_t kProductName = 0x05;
constexpr size_t kSerialNumber = 0x07;
constexpr size_t kUUID = 0x08;
constexpr size_t kSKUNumber = 0x19;

// `formatted` includes the header, so field offsets count from the type byte. Both views are valid
// only while the table is.
struct Structure {
  size_t offset;
  std::string_view formatted;
  std::vector<std::string_view> strings;
};

// A field past the end of a short record reads as unknown, not as an error. Numbers start at 1, so
// number 4 reads strings[3]; a number above the string count is an error.
rt::Result<std::string> StringField(const Structure& s, size_t field) {
  if (field >= s.formatted.size()) return std::string(kUnknown);
  const uint8_t number = static_cast<uint8_t>(s.formatted[field]);
  if (number == 0) return std::string(kUnknown);
  if (number > s.strings.size()) {
    return rt::Errorf("structure at offset %d: field 0x%02x names string %d of %d",
                      static_cast<int64_t>(s.offset), static_cast<int64_t>(field),
                      static_cast<int64_t>(number), static_cast<int64_t>(s.strings.size()));
  }
  return std::string(s.strings[number - 1]);
}

// Fields are read in the order listed, and the first bad one ends the decoding.
rt::Result<SystemRecord> DecodeSystem(const Structure& s) {
  SystemRecord r;
  for (auto [field, out] :
       {std::pair{kManufacturer, &r.Manufacturer}, std::pair{kProductName, &r.ProductName},
        std::pair{kSerialNumber, &r.SerialNumber}, std::pair{kSKUNumber, &r.SKUNumber}}) {
    auto text = StringField(s, field);
    if (!text) return text.error();
    *out = std::move(*text);
  }
  // The whole UUID must fit, which takes 24 bytes; an 8-byte record leaves it unset.
  if (s.formatted.size() >= kUUID + 16) {
    std::array<uint8_t, 16> uuid;
    std::copy_n(reinterpret_cast<const uint8_t*>(s.formatted.data()) + kUUID, 16, uuid.begin());
    r.UUID = uuid;
  }
  return r;
}

}  // namespace

rt::Result<std::string> EntryPointVersion(std::string_view ep) {
  // The cast through uint8_t keeps bytes above 127 from turning negative. Callers check the size
  // before indexing.
  auto byte = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(ep[i])); };
  if (ep.size() >= 24 && ep.starts_with("_SM3_")) return fmt::format("{}.{}", byte(7), byte(8));
  if (ep.size() >= 31 && ep.starts_with("_SM_")) return fmt::format("{}.{}", byte(6), byte(7));
  return rt::Errorf("smbios entry point: unknown anchor in %d bytes",
                    static_cast<int64_t>(ep.size()));
}

rt::Result<std::vector<SystemRecord>> DecodeSystemRecords(std::string_view table) {
  std::vector<SystemRecord> records;
  size_t at = 0;
  // Fewer than four remaining bytes end the walk quietly, so a table without an end marker is
  // accepted.
  while (at + kHeaderLength <= table.size()) {
    const uint8_t type = static_cast<uint8_t>(table[at]);
    const size_t length = static_cast<uint8_t>(table[at + 1]);
    if (length < kHeaderLength || at + length > table.size()) {
      return rt::Errorf("smbios table: structure at offset %d: length %d out of bounds",
                        static_cast<int64_t>(at), static_cast<int64_t>(length));
    }
    Structure s{at, table.substr(at, length), {}};
    // The string set: an empty one is two NULs; otherwise it ends at the first pair of NULs
    // (the last string's terminator and the set's), so no string in it is empty.
    size_t p = at + length;
    // `end` is the first of the two closing NULs. With length 4 at offset 0 and the one string
    // "ab", p is 4, end is 6 and the next structure starts at 8.
    size_t end =
        p < table.size() && table[p] == '\0' ? p : table.find(std::string_view("\0\0", 2), p);
    // The empty-set branch has seen only one NUL, so the second is checked here, after making sure
    // it lies inside the table.
    if (end == std::string_view::npos || end + 1 >= table.size() || table[end + 1] != '\0') {
      return rt::Errorf("smbios table: structure at offset %d: unterminated strings",
                        static_cast<int64_t>(at));
    }
    // The last string's terminator is left out, so "ab", NUL, "cd" splits into two strings and the
    // search ends on npos.
    std::string_view area = table.substr(p, end - p);
    if (!area.empty()) {
      size_t start = 0;
      for (;;) {
        size_t nul = area.find('\0', start);
        s.strings.push_back(area.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
      }
    }
    if (type == kTypeSystemInformation) {
      auto record = DecodeSystem(s);
      if (!record) return rt::Errorf("system info decode: %w", record.error());
      records.push_back(std::move(*record));
    }
    // Checked after the strings, so the end marker must itself be well formed; bytes after it are
    // ignored.
    if (type == kTypeEndOfTable) break;
    at = end + 2;
  }
  return records;
}

// Placeholders are recognised before the version matters. In the little-endian form, 00 11 22 33
// 44 55 66 77 prints as 33221100-5544-7766, and the last eight bytes keep their order.
std::string UUIDText(const std::array<uint8_t, 16>& u, std::string_view version) {
  const bool all00 = std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0x00; });
  const bool allFF = std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0xFF; });
  if (all00) return "Not present";
  if (allFF) return "Not settable";
  if (version > std::string_view("2.6")) {
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}"
        "{:02X}{:02X}",
        u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13],
        u[14], u[15]);
  }
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}"
      "{:02X}{:02X}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
}

}  // namespace machine::smbios
