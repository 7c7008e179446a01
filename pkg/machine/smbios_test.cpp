/*
 * Feeds hand-built byte strings to the decoder and compares records, error texts and UUID texts
 * exactly. Structure and SystemStructure lay out well-formed entries, which the tests join into
 * tables or damage on purpose. No platform or files are involved, since the functions under test
 * take their input as arguments.
 */
#include "pkg/machine/smbios.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace machine::smbios {
namespace {

// One structure: header, the given fields after it, the string set.
std::string Structure(uint8_t type, std::string fields, std::initializer_list<std::string> strs) {
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(4 + fields.size());
  // The explicit length keeps the handle's NUL byte; without it the header would be one byte short
  // and every field would shift.
  s += std::string("\x01\x00", 2);  // handle
  s += fields;
  for (const std::string& str : strs) s += str + '\0';
  // A structure without strings still needs two NULs, and the loop has written none.
  if (strs.size() == 0) s += '\0';
  s += '\0';
  return s;
}

// Each byte differs from the others, so the printed text shows where every byte went.
const std::string kUUIDBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                             16);

// A type-1 record: manufacturer 1, product 2, version 3, serial `serial`, the UUID, wake-up
// type, SKU 5.
std::string SystemStructure(uint8_t serial, std::initializer_list<std::string> strs,
                            std::string uuid = std::string(16, '\x42')) {
  std::string fields = {1, 2, 3, static_cast<char>(serial)};
  fields += uuid;
  fields += '\x06';  // wake-up type
  // Offset 0x19: four header bytes, four string numbers, 16 UUID bytes and the wake-up type come
  // before it.
  fields += '\x05';  // SKU
  fields += '\x00';  // family
  return Structure(1, fields, strs);
}

// The stringless type-2 structure between the two type-1 records checks that the walk steps over a
// bare pair of NULs and finds the next header.
TEST(SMBIOS, TakesEveryTypeOneRecordInOrder) {
  const std::string table = Structure(0, "\x01\x02", {"BIOS Vendor", "1.0"}) +
                            SystemStructure(4, {"Maker", "Box 9", "v1", "SER-1", "SKU-7"}) +
                            Structure(2, std::string(4, '\x00'), {}) +
                            SystemStructure(4, {"Other", "Box", "v", "SER-2", "S"}) +
                            Structure(127, "", {});
  auto records = DecodeSystemRecords(table);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  const SystemRecord& r = (*records)[0];
  EXPECT_EQ(r.Manufacturer, "Maker");
  EXPECT_EQ(r.ProductName, "Box 9");
  EXPECT_EQ(r.SerialNumber, "SER-1");
  EXPECT_EQ(r.SKUNumber, "SKU-7");
  ASSERT_TRUE(r.UUID);
  EXPECT_EQ((*r.UUID)[0], 0x42);
  EXPECT_EQ((*records)[1].SerialNumber, "SER-2");
}

TEST(SMBIOS, MissingStringsReadUnknown) {
  // String number 0 for the serial, and an SMBIOS 2.0 record (8 bytes) with no UUID or SKU.
  std::string v20 = Structure(1, std::string{1, 0, 0, 2}, {"Maker", "SER"});
  // There is no end marker here; the walk stops because the bytes run out.
  auto records =
      DecodeSystemRecords(SystemStructure(0, {"Maker", "Box", "v", "unused", "SKU"}) + v20);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].SerialNumber, "Unknown");
  EXPECT_EQ((*records)[0].SKUNumber, "SKU");
  EXPECT_EQ((*records)[1].Manufacturer, "Maker");
  // Two routes lead to the same text: the product name has string number 0, while the SKU offset
  // lies past the end of the 8-byte record.
  EXPECT_EQ((*records)[1].ProductName, "Unknown");
  EXPECT_EQ((*records)[1].SerialNumber, "SER");
  EXPECT_EQ((*records)[1].SKUNumber, "Unknown");
  EXPECT_FALSE((*records)[1].UUID);
}

TEST(SMBIOS, MalformedTables) {
  struct Case {
    std::string name;
    std::string table;
    std::string error;
  };
  std::string short_len = Structure(1, "", {});
  // One below the four header bytes, the smallest length accepted.
  short_len[1] = 3;
  std::string past_end = Structure(1, "", {});
  // The whole table is only six bytes, so a length of 60 runs past its end.
  past_end[1] = 60;
  // The byte literals are split before "abc" because those letters are hex digits and would be
  // read as part of the preceding escape. In the last case manufacturer 1 and product 2 resolve,
  // so serial number 9 is the first to fail, at 0x07.
  const Case cases[] = {
      {"length below header", short_len,
       "smbios table: structure at offset 0: length 3 out of bounds"},
      {"length past end", past_end, "smbios table: structure at offset 0: length 60 out of bounds"},
      {"unterminated",
       std::string("\x02\x04\x00\x00"
                   "abc",
                   7),
       "smbios table: structure at offset 0: unterminated strings"},
      {"string set starting with one NUL",
       std::string("\x02\x04\x00\x00\x00"
                   "abc\x00\x00",
                   10),
       "smbios table: structure at offset 0: unterminated strings"},
      {"string out of range", SystemStructure(9, {"a", "b", "c", "d", "e"}),
       "system info decode: structure at offset 0: field 0x07 names string 9 of 5"},
  };
  for (const Case& c : cases) {
    auto records = DecodeSystemRecords(c.table);
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().text(), c.error) << c.name;
  }
}

// Damaged tables (truncated anywhere, bytes flipped) give records or an error, never a read
// outside the table; run under the address sanitizer this checks every bound.
TEST(SMBIOS, DamagedTablesNeverReadOutOfBounds) {
  const std::string table = Structure(0, "\x01\x02", {"BIOS Vendor", "1.0"}) +
                            SystemStructure(4, {"Maker", "Box 9", "v1", "SER-1", "SKU-7"}) +
                            Structure(127, "", {});
  // Covers both ends: the empty table and the complete one.
  for (size_t cut = 0; cut <= table.size(); ++cut) {
    // A separate string, not a shorter view of `table`, so that a read past the cut leaves the
    // buffer and the sanitizer can notice it.
    std::string truncated = table.substr(0, cut);
    (void)DecodeSystemRecords(truncated);
  }
  // A fixed seed repeats the same damage on every run, so a failure can be reproduced. The
  // unsigned arithmetic wraps, which is well defined.
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    std::string damaged = table;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1103515245 + 12345;
      // The upper bits choose the position and the top byte the new value. Positions may repeat,
      // so each round changes at most three bytes.
      damaged[(seed >> 8) % damaged.size()] = static_cast<char>(seed >> 24);
    }
    auto records = DecodeSystemRecords(std::string_view(damaged));
    if (records) {
      // Holds for whatever decodes: string number 0 gives "Unknown", and a string set cannot
      // contain an empty string.
      for (const auto& r : *records) EXPECT_FALSE(r.SerialNumber.empty());
    }
  }
}

TEST(SMBIOS, EntryPointVersion) {
  // 24 bytes here and 31 for "_SM_" below are the shortest sizes accepted. The version sits at
  // bytes 7 and 8 in the first form, 6 and 7 in the second.
  std::string sm3 = "_SM3_" + std::string(19, '\0');
  sm3[7] = 3;
  sm3[8] = 4;
  EXPECT_EQ(*EntryPointVersion(sm3), "3.4");
  std::string sm2 = "_SM_" + std::string(27, '\0');
  sm2[6] = 2;
  sm2[7] = 8;
  EXPECT_EQ(*EntryPointVersion(sm2), "2.8");
  // The anchor is right but nine bytes are too few; the next input is long enough but has no known
  // anchor.
  EXPECT_FALSE(EntryPointVersion("_SM_short"));
  EXPECT_FALSE(EntryPointVersion(std::string(31, 'x')));
}

TEST(SMBIOS, UUIDText) {
  std::array<uint8_t, 16> u;
  std::copy(kUUIDBytes.begin(), kUUIDBytes.end(), u.begin());
  struct Case {
    std::string version;
    std::string want;
  };
  // Text comparison: "2.7" and "3.0" read little-endian; "2.6" and "2.10" (below "2.6" as text)
  // in stored order.
  const Case cases[] = {
      {"3.0", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"2.7", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"2.6", "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"2.10", "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"2.4", "00112233-4455-6677-8899-AABBCCDDEEFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(UUIDText(u, c.version), c.want) << c.version;

  std::array<uint8_t, 16> zeros{};
  std::array<uint8_t, 16> ones;
  // Unlike `zeros`, this array is declared without an initialiser, so it must be filled before it
  // is read.
  ones.fill(0xFF);
  EXPECT_EQ(UUIDText(zeros, "3.0"), "Not present");
  EXPECT_EQ(UUIDText(ones, "3.0"), "Not settable");
  // A real UUID may hold a zero or 0xFF byte; only an all-zero or all-0xFF one is a placeholder.
  EXPECT_EQ(UUIDText(u, "2.4").substr(0, 2), "00");
}

}  // namespace
}  // namespace machine::smbios
