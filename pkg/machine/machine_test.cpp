/*
 * Runs GetInfo against a fake platform whose files each case sets, so that every serial source can
 * be made present, missing or unreadable; one case reads the running system instead. Structure,
 * SystemStructure and EntryPoint3 assemble the raw table bytes that stand behind the SMBIOS cases.
 * GetInfo needs a readable os-release as well as a serial, so the cases meant to succeed on a fake
 * call SetRelease first. The user agent tests skip GetInfo and start from a hand-filled Info,
 * checking the exact text and the line logged when the host name fails.
 */
#include "pkg/machine/machine.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/common/msgctx.h"
#include "pkg/winutils/wrapper/fake_platform.h"

namespace machine {
namespace {

// Filled by position in BuildTexts order: the full version comes first and the display version
// last, and swapping them would still compile.
const BuildTexts kBuild{"1.1.0-0018", "windows", "amd64", "msi", "2.0.12"};

// The length byte counts the four header bytes and the fields but not the strings: SystemStructure
// passes 23 field bytes, so it becomes 27.
std::string Structure(uint8_t type, std::string fields, std::initializer_list<std::string> strs) {
  std::string s{static_cast<char>(type), static_cast<char>(4 + fields.size()), 0, 0};
  s += fields;
  for (const std::string& str : strs) s += str + '\0';
  // With no strings the loop adds nothing, so this NUL and the closing one form the two NULs the
  // decoder requires.
  if (strs.size() == 0) s += '\0';
  return s + '\0';
}

// `serial` is a string number, not the serial itself: 4 picks the fourth entry of `strs`. After
// the 4-byte header it lands at offset 0x07, and the UUID begins at 0x08.
std::string SystemStructure(uint8_t serial, std::initializer_list<std::string> strs) {
  std::string fields = {1, 2, 3, static_cast<char>(serial)};
  // The explicit length is needed because the first byte is NUL; without it the text would end at
  // once and the SKU number would move out of its offset.
  fields += std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  fields += std::string{6, 5, 0};  // wake-up type, SKU, family
  return Structure(1, fields, strs);
}

// Five anchor bytes and 19 zeros make 24, the shortest "_SM3_" entry point EntryPointVersion
// accepts. It reads the version from bytes 7 and 8.
std::string EntryPoint3(uint8_t major, uint8_t minor) {
  std::string ep = "_SM3_" + std::string(19, '\0');
  ep[7] = static_cast<char>(major);
  ep[8] = static_cast<char>(minor);
  return ep;
}

void SetRelease(wrapper::FakePlatform& p) {
  p.SetFile("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
}

// The table holds two type-1 records, and the expected values all come from the first.
TEST(GetInfo, FromSMBIOSTable) {
  wrapper::FakePlatform p;
  SetRelease(p);
  p.SetFile("/sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(3, 2));
  p.SetFile("/sys/firmware/dmi/tables/DMI",
            Structure(0, "\x01", {"BIOS"}) +
                SystemStructure(4, {"Maker Inc.", "Box 9 ", "v1", "SER-1", "SKU-7"}) +
                SystemStructure(4, {"Second", "x", "v", "SER-2", "S"}) + Structure(127, "", {}));
  // Sources further down the chain must not be consulted.
  p.SetFile("/sys/class/dmi/id/product_serial", "SYSFS\n");
  p.SetFile("/etc/machine-id", "abc\n");
  auto info = GetInfo(kBuild, {&p, "velmoqiro"});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->SystemInfo.SerialNumber, "SER-1");
  EXPECT_EQ(info->SystemInfo.Manufacturer, "Maker Inc.");
  EXPECT_EQ(info->SystemInfo.ProductName, "Box 9 ");  // taken as stored, not trimmed
  EXPECT_EQ(info->SystemInfo.SKUNumber, "SKU-7");
  // Nothing in this test sets a kernel release, so the expected text is the fake's own default.
  EXPECT_EQ(info->ReleaseInfo.KernelVersion, "6.1.0-fake");
  EXPECT_EQ(info->ReleaseInfo.DistributionName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->ReleaseInfo.DistributionID, "");
  EXPECT_EQ(info->Version, "1.1.0-0018");
  EXPECT_EQ(info->DisplayVersion, "2.0.12");
}

// A serial of "0" gives way to the UUID. From the table, the stored bytes 00 11 22 33 print as
// 33221100 under version 3.2 but as 00112233 under 2.4; from the DMI files the text is already
// formatted and only its letters change to upper case.
TEST(GetInfo, SerialZeroIsReplacedByUUID) {
  struct Case {
    std::string version_source;  // "table" or "sysfs"
    uint8_t major, minor;
    std::string want;
  };
  // The "sysfs" case has no entry point, so its zero version numbers are not used.
  for (const Case& c : {Case{"table", 3, 2, "33221100-5544-7766-8899-AABBCCDDEEFF"},
                        Case{"table", 2, 4, "00112233-4455-6677-8899-AABBCCDDEEFF"},
                        Case{"sysfs", 0, 0, "33221100-5544-7766-8899-AABBCCDDEEFF"}}) {
    wrapper::FakePlatform p;
    SetRelease(p);
    if (c.version_source == "table") {
      p.SetFile("/sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(c.major, c.minor));
      p.SetFile("/sys/firmware/dmi/tables/DMI",
                SystemStructure(4, {"M", "P", "V", "0", "S"}) + Structure(127, "", {}));
    } else {
      p.SetFile("/sys/class/dmi/id/product_serial", "0\n");
      p.SetFile("/sys/class/dmi/id/product_uuid", "33221100-5544-7766-8899-aabbccddeeff\n");
    }
    auto info = GetInfo(kBuild, {&p, "velmoqiro"});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->SystemInfo.SerialNumber, c.want);
  }
}

// No table is set, so the DMI files serve. The line end is dropped from each value, and a file
// that holds nothing else counts as missing.
TEST(GetInfo, FromDMIFiles) {
  wrapper::FakePlatform p;
  SetRelease(p);
  p.SetFile("/sys/class/dmi/id/product_serial", "PF1234\n");
  p.SetFile("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
  p.SetFile("/sys/class/dmi/id/product_name", "\n");  // empty string: not carried
  auto info = GetInfo(kBuild, {&p, "velmoqiro"});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->SystemInfo.SerialNumber, "PF1234");
  EXPECT_EQ(info->SystemInfo.Manufacturer, "LENOVO");
  EXPECT_EQ(info->SystemInfo.ProductName, "Unknown");
  // No SKU file is set at all, which gives the same text as the blank product name.
  EXPECT_EQ(info->SystemInfo.SKUNumber, "Unknown");
}

TEST(GetInfo, MachineIDFallbackIsStable) {
  // Each call builds its own platform, so only the machine id and the product can make two serials
  // differ.
  auto serial = [](const std::string& machine_id, const std::string& product) {
    wrapper::FakePlatform p;
    SetRelease(p);
    p.SetFile("/etc/machine-id", machine_id);
    auto info = GetInfo(kBuild, {&p, product});
    EXPECT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->SystemInfo.Manufacturer, "Unknown");
    return info->SystemInfo.SerialNumber;
  };
  // Pinned: the serial is the store's key material, so the derivation may never drift.
  EXPECT_EQ(serial("3d1219c7c4c5404aaa1f6d2a48adfda4\n", "velmoqiro"),
            "F99804DB-8ED3-19B0-C5BE-E8E6D2FCB648");
  // The line end must be cut off before hashing; otherwise the same id stored with and without it
  // would give two serials.
  EXPECT_EQ(serial("3d1219c7c4c5404aaa1f6d2a48adfda4", "velmoqiro"),
            serial("3d1219c7c4c5404aaa1f6d2a48adfda4\n", "velmoqiro"));
  // The product ID is part of the hashed text, so two products on one machine get different
  // serials.
  EXPECT_NE(serial("3d1219c7c4c5404aaa1f6d2a48adfda4", "other"),
            serial("3d1219c7c4c5404aaa1f6d2a48adfda4", "velmoqiro"));

  // The dbus copy serves when /etc has none.
  wrapper::FakePlatform dbus;
  SetRelease(dbus);
  dbus.SetFile("/var/lib/dbus/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(GetInfo(kBuild, {&dbus, "velmoqiro"})->SystemInfo.SerialNumber,
            "F99804DB-8ED3-19B0-C5BE-E8E6D2FCB648");
}

// The null platform selects the real system, so this test needs a host with a readable serial
// source and os-release. It checks that the serial is stable, not what it is.
TEST(GetInfo, RunningSystemGivesTheSameSerialTwice) {
  auto first = GetInfo(kBuild, {nullptr, "velmoqiro"});
  ASSERT_TRUE(first) << first.error().text();
  auto second = GetInfo(kBuild, {nullptr, "velmoqiro"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->SystemInfo.SerialNumber.empty());
  EXPECT_EQ(first->SystemInfo.SerialNumber, second->SystemInfo.SerialNumber);
}

TEST(GetInfo, Failures) {
  struct Case {
    std::string name;
    std::function<void(wrapper::FakePlatform&)> setup;
    std::string error;
  };
  // Error texts are compared whole, which pins the prefix each layer adds. When no machine id
  // exists, the error names the dbus path because that is tried last.
  const Case cases[] = {
      {"unreadable table does not fall back",
       [](wrapper::FakePlatform& p) {
         // The machine id is valid here, so a fallback would succeed and the expected error would
         // not appear.
         p.SetFileError("/sys/firmware/dmi/tables/DMI", EACCES);
         p.SetFile("/etc/machine-id", "abc\n");
       },
       "get system info: smbios reader: open /sys/firmware/dmi/tables/DMI: permission denied"},
      {"no type-1 record",
       [](wrapper::FakePlatform& p) {
         p.SetFile("/sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(3, 0));
         p.SetFile("/sys/firmware/dmi/tables/DMI", Structure(127, "", {}));
       },
       "get system info: no valid system info found"},
      {"bad type-1 record",
       [](wrapper::FakePlatform& p) {
         // The single string satisfies the manufacturer, number 1. The product name asks for
         // number 2 and fails first, so the error names field 0x05 and the serial is never
         // reached.
         p.SetFile("/sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(3, 0));
         p.SetFile("/sys/firmware/dmi/tables/DMI", SystemStructure(4, {"only one"}));
       },
       "get system info: system info decode: structure at offset 0: field 0x05 names string 2 "
       "of 1"},
      {"unreadable DMI serial",
       [](wrapper::FakePlatform& p) { p.SetFileError("/sys/class/dmi/id/product_serial", EACCES); },
       "get system info: dmi reader: open /sys/class/dmi/id/product_serial: permission denied"},
      {"no machine id", [](wrapper::FakePlatform&) {},
       "get system info: machine id: open /var/lib/dbus/machine-id: no such file or directory"},
      // First boot not finished: the id that follows would differ, and so would the store key.
      {"machine id not yet committed",
       [](wrapper::FakePlatform& p) { p.SetFile("/etc/machine-id", "uninitialized\n"); },
       "get system info: machine id: uninitialized"},
      {"no os-release",
       [](wrapper::FakePlatform& p) {
         // A valid machine id lets the system record succeed, so the failure comes from the
         // release step.
         p.SetFile("/etc/machine-id", "abc\n");
         p.SetFile("/etc/os-release", "");
         p.SetFileError("/etc/os-release", EIO);
       },
       "get release info: get distribution name: get product name: open /etc/os-release: "
       "input/output error"},
  };
  for (const Case& c : cases) {
    wrapper::FakePlatform p;
    // The case is recognised by its name; renaming it in the table alone would give it a release
    // file before its setup runs.
    if (c.name != "no os-release") SetRelease(p);
    c.setup(p);
    auto info = GetInfo(kBuild, {&p, "velmoqiro"});
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().text(), c.error) << c.name;
  }
}

// Positional again, but in Info's order, where the display version is second rather than last as
// in BuildTexts.
Info SampleInfo() {
  return Info{"1.1.0-0018",
              "2.0.12",
              "windows",
              "amd64",
              "msi",
              {"SER", "M", "P", "S"},
              {"6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)", ""}};
}

// Blanks become dashes in the host name only: "My PC 2" turns into "My-PC-2", while the
// distribution name keeps its blanks.
TEST(UserAgent, ExactText) {
  wrapper::FakePlatform p;
  p.SetHostName(std::string("My PC 2"));
  EXPECT_EQ(SampleInfo().GenerateUserAgent(rt::Context::Background(), {&p, nullptr}),
            "orvanta/1.1.0-0018 (os:windows; arch:amd64; if:msi; rv:6.1.0-18-amd64; mn:M; "
            "pn:P SKU-S; dn:My-PC-2; ov:Debian GNU/Linux 12 (bookworm); ev:2.0.12)");
}

TEST(UserAgent, HostNameFailureIsLoggedAndLeftEmpty) {
  wrapper::FakePlatform p;
  p.SetHostName(rt::OsError("gethostname", EPERM));
  std::vector<std::string> lines;
  // The callback holds a reference to `lines`, so the vector must outlive `env`.
  UserAgentEnv env{&p, [&lines](const std::string& l) { lines.push_back(l); }};
  auto ctx = common::WithMsgCtx(rt::Context::Background(), common::MsgCtxFromEndID(77));
  std::string ua = SampleInfo().GenerateUserAgent(ctx, env);
  // The "dn:" field stays in place with nothing after it, so the layout of the text does not
  // depend on the host name.
  EXPECT_NE(ua.find("; dn:; ov:"), std::string::npos) << ua;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "EndID:[77] Host Name Get Error:[gethostname: operation not permitted]");

  // No label in the context: the line starts with the empty label.
  lines.clear();
  SampleInfo().GenerateUserAgent(rt::Context::Background(), env);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " Host Name Get Error:[gethostname: operation not permitted]");
}

}  // namespace
}  // namespace machine
