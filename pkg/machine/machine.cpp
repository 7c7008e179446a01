/*
 * Identifies the machine and its operating system, and formats both with the build's texts into a
 * User-Agent string. GetInfo takes the serial and product strings from one of three sources, tried
 * in order: the raw SMBIOS table, the kernel's DMI files, then a hash of the machine id. Only an
 * absent table file or DMI directory moves it on to the next source; any other error ends the
 * call. GenerateUserAgent works from the filled Info and asks the platform just for the host name,
 * at each call.
 */
#include "pkg/machine/machine.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "pkg/common/msgctx.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/machine/smbios.h"

namespace machine {
namespace {

constexpr const char* kDMITable = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kDMIEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char* kDMIDir = "/sys/class/dmi/id";
constexpr std::array<const char*, 2> kMachineIDFiles = {"/etc/machine-id",
                                                        "/var/lib/dbus/machine-id"};

// Filled by position in GenerateUserAgent: rv takes the kernel release, dn the host name, ov the
// distribution name and ev the display version.
constexpr std::string_view kUserAgentFormat =
    "orvanta/%s (os:%s; arch:%s; if:%s; rv:%s; mn:%s; pn:%s; dn:%s; ov:%s; ev:%s)";

bool Missing(const rt::Error& err) { return rt::Errno(err) == ENOENT; }

// The first record with a non-empty serial wins, and later ones are not looked at even when that
// serial is "0".
rt::Result<SystemInfo> PickRecord(const std::vector<smbios::SystemRecord>& records,
                                  std::string_view version) {
  for (const smbios::SystemRecord& r : records) {
    if (r.SerialNumber.empty()) continue;
    SystemInfo info{r.SerialNumber, r.Manufacturer, r.ProductName, r.SKUNumber};
    // A serial of "0" gives way to the record's UUID, whose printed byte order depends on the
    // SMBIOS version.
    if (info.SerialNumber == "0") {
      info.SerialNumber =
          r.UUID ? smbios::UUIDText(*r.UUID, version) : std::string(smbios::kUnknown);
    }
    return info;
  }
  return rt::NewError("no valid system info found");
}

// The entry point is read just for its version. Once the table has been read there is no falling
// back, so a missing entry point is an error here.
rt::Result<SystemInfo> FromSMBIOSTable(wrapper::Platform& p, const std::string& table) {
  auto entry_point = p.ReadFile(kDMIEntryPoint);
  if (!entry_point) return rt::Errorf("smbios reader: %w", entry_point.error());
  auto version = smbios::EntryPointVersion(*entry_point);
  if (!version) return rt::Errorf("smbios reader: %w", version.error());
  auto records = smbios::DecodeSystemRecords(table);
  // "smbios table: ..." for a broken table, "system info decode: ..." for a bad type-1 record.
  if (!records) return records.error();
  return PickRecord(*records, *version);
}

// The kernel's copy of the same strings. Its files end in one newline; an absent or empty file
// is a string the record does not carry.
rt::Result<SystemInfo> FromDMIFiles(wrapper::Platform& p) {
  auto field = [&p](const char* name) -> rt::Result<std::string> {
    auto text = p.ReadFile(std::string(kDMIDir) + "/" + name);
    if (!text) {
      if (Missing(text.error())) return std::string(smbios::kUnknown);
      return text.error();
    }
    std::string value = *text;
    if (value.ends_with('\n')) value.pop_back();
    // Tested after the newline is dropped, since a file holding just "\n" is not empty before
    // that.
    return value.empty() ? std::string(smbios::kUnknown) : value;
  };
  SystemInfo info;
  for (auto [name, out] :
       {std::pair{"product_serial", &info.SerialNumber},
        std::pair{"sys_vendor", &info.Manufacturer}, std::pair{"product_name", &info.ProductName},
        std::pair{"product_sku", &info.SKUNumber}}) {
    auto value = field(name);
    if (!value) return rt::Errorf("dmi reader: %w", value.error());
    *out = std::move(*value);
  }
  if (info.SerialNumber == "0") {
    auto uuid = field("product_uuid");
    if (!uuid) return rt::Errorf("dmi reader: %w", uuid.error());
    std::string upper = *uuid;
    // The unsigned char parameter matters: toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    info.SerialNumber = upper;
  }
  return info;
}

// The serial is a pure function of the machine id and product_id, so changing either, or the way
// they are joined, gives the machine a new serial.
rt::Result<SystemInfo> FromMachineID(wrapper::Platform& p, std::string_view product_id) {
  rt::Result<std::string> text = rt::NewError("no machine id");
  for (const char* path : kMachineIDFiles) {
    text = p.ReadFile(path);
    // Only absence leads to the second file: an empty first file ends the search and is reported
    // below as "machine id: empty".
    if (text || !Missing(text.error())) break;
  }
  if (!text) return rt::Errorf("machine id: %w", text.error());
  // Trimmed before hashing, as a trailing newline would change the digest.
  const std::string id = utils::TrimSpace(*text);
  if (id.empty()) return rt::NewError("machine id: empty");
  // systemd writes this placeholder until the first boot has committed the real id; a serial
  // derived from it would be shared by every such machine and change once the id is written.
  if (id == "uninitialized") return rt::NewError("machine id: uninitialized");
  const std::string material = id + std::string(product_id);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest.data());
  std::array<uint8_t, 16> uuid;
  // Keeps the first 16 of the digest's 32 bytes, the size of a UUID.
  std::copy_n(digest.begin(), 16, uuid.begin());
  // Shown in stored byte order: the text is ours, no firmware convention applies.
  return SystemInfo{smbios::UUIDText(uuid, "0"), std::string(smbios::kUnknown),
                    std::string(smbios::kUnknown), std::string(smbios::kUnknown)};
}

rt::Result<SystemInfo> getSysInfo(wrapper::Platform& p, std::string_view product_id) {
  auto table = p.ReadFile(kDMITable);
  if (table) return FromSMBIOSTable(p, *table);
  if (!Missing(table.error())) return rt::Errorf("smbios reader: %w", table.error());
  // The listing serves only as an existence test. FromDMIFiles turns absent files into kUnknown,
  // so without this test a machine lacking the directory would never reach its machine id.
  auto dmi_dir = p.ListDir(kDMIDir);
  if (dmi_dir) return FromDMIFiles(p);
  if (!Missing(dmi_dir.error())) return rt::Errorf("dmi reader: %w", dmi_dir.error());
  return FromMachineID(p, product_id);
}

rt::Result<ReleaseInfo> getReleaseInfo(wrapper::Platform& p) {
  ReleaseInfo info;
  // The kernel release stands where the Windows build number stands; it does not fail the start.
  if (auto u = p.GetUname()) info.KernelVersion = u->Release;
  auto name = wrapper::GetOSProductName(p);
  if (!name) {
    return rt::Errorf("get distribution name: %w",
                      rt::Errorf("get product name: %w", name.error()));
  }
  info.DistributionName = utils::TrimSpace(*name);
  return info;
}

}  // namespace

rt::Result<Info> GetInfo(const BuildTexts& build, const Options& opts) {
  wrapper::Platform& p = opts.platform ? *opts.platform : wrapper::SystemPlatform();
  auto sys = getSysInfo(p, opts.product_id);
  if (!sys) return rt::Errorf("get system info: %w", sys.error());
  auto release = getReleaseInfo(p);
  if (!release) return rt::Errorf("get release info: %w", release.error());
  // Initialised by position, so this order must follow the declaration of Info's fields.
  return Info{build.Version,        build.DisplayVersion, build.OSName,       build.Arch,
              build.InstallFlavour, std::move(*sys),      std::move(*release)};
}

// A failed host name lookup is logged if a logger was given, and leaves dn empty instead of
// failing.
std::string Info::GenerateUserAgent(const rt::Context& ctx, const UserAgentEnv& env) const {
  wrapper::Platform& p = env.platform ? *env.platform : wrapper::SystemPlatform();
  std::string host;
  if (auto name = p.HostName()) {
    host = *name;
  } else if (env.log_error) {
    env.log_error(rt::Sprintf("%s Host Name Get Error:[%s]", common::MsgLabel(ctx), name.error()));
  }
  // Only the host name has its spaces replaced: "my pc" becomes "my-pc", while product names keep
  // theirs.
  std::replace(host.begin(), host.end(), ' ', '-');
  const std::string product =
      rt::Sprintf("%s SKU-%s", SystemInfo.ProductName, SystemInfo.SKUNumber);
  return rt::Sprintf(kUserAgentFormat, Version, OS, Arch, InstallFlavour, ReleaseInfo.KernelVersion,
                     SystemInfo.Manufacturer, product, host, ReleaseInfo.DistributionName,
                     DisplayVersion);
}

}  // namespace machine
