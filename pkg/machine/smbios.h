// A decoder for the raw SMBIOS structure table (/sys/firmware/dmi/tables/DMI) and its entry point:
// only what the machine identity needs, the System Information (type 1) records.
//
// Table layout: a run of structures, each a formatted area (type: 1 byte, length: 1 byte, handle:
// 2 bytes, then length-4 bytes of fields) followed by its string set (NUL-terminated strings, the
// set ended by an extra NUL; a structure with no strings has two NULs). Fields name strings by
// number from 1; 0 means "no string". Type 127 ends the table.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace machine::smbios {

// The text of a string a record does not carry (string number 0, or the record too short).
inline constexpr std::string_view kUnknown = "Unknown";

struct SystemRecord {
  std::string Manufacturer;                     // offset 0x04
  std::string ProductName;                      // 0x05
  std::string SerialNumber;                     // 0x07
  std::string SKUNumber;                        // 0x19 (SMBIOS 2.4)
  std::optional<std::array<uint8_t, 16>> UUID;  // 0x08..0x17 (SMBIOS 2.1)
};

// The table's version "major.minor" from the entry point ("_SM_" 2.x or "_SM3_" 3.x).
rt::Result<std::string> EntryPointVersion(std::string_view entry_point);

// Every type-1 record in table order. A malformed table ("smbios table: ...") or a type-1 record
// that names a string it does not hold ("system info decode: ...") is an error.
rt::Result<std::vector<SystemRecord>> DecodeSystemRecords(std::string_view table);

// The UUID as upper-case 8-4-4-4-12 text. When `version` compares greater than "2.6" as text,
// the first three groups are little-endian (SMBIOS 2.6 and later store them so); otherwise the
// bytes read in stored order. All bytes 0x00: "Not present"; all bytes 0xFF: "Not settable".
std::string UUIDText(const std::array<uint8_t, 16>& uuid, std::string_view version);

}  // namespace machine::smbios
