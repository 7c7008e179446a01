// Who the agent is and where it runs: the build's version texts, the computer's system record
// (serial number, manufacturer, product, SKU) and the OS release, and the HTTP User-Agent built
// from them. The serial number names the device to the controller and is the encrypted store's key
// material, so the source it comes from is chosen the same way on every run:
//   1. the raw SMBIOS table (/sys/firmware/dmi/tables/DMI) when it exists, decoded here;
//   2. else the kernel's DMI files (/sys/class/dmi/id) when that directory exists;
//   3. else (virtual machines without DMI) a serial derived from /etc/machine-id: SHA-256 of the
//      machine id followed by the product ID, shown as an upper-case UUID text.
// A source that exists but cannot be read is an error, never a reason to try the next one.
//
// Thread-safety: GetInfo runs once at start; an Info is immutable and GenerateUserAgent may be
// called from any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/winutils/wrapper/platform.h"

namespace machine {

struct SystemInfo {
  std::string SerialNumber;
  std::string Manufacturer;
  std::string ProductName;
  std::string SKUNumber;
};

struct ReleaseInfo {
  std::string KernelVersion;     // uname's release
  std::string DistributionName;  // os-release PRETTY_NAME
  std::string DistributionID;    // never filled
};

// What GenerateUserAgent needs besides the Info; the defaults read the system host name and
// drop the log line.
struct UserAgentEnv {
  wrapper::Platform* platform = nullptr;
  // Receives the error line when the host name cannot be read.
  std::function<void(const std::string&)> log_error;
};

struct Info {
  std::string Version;
  std::string DisplayVersion;
  std::string OS;
  std::string Arch;
  std::string InstallFlavour;
  machine::SystemInfo SystemInfo;
  machine::ReleaseInfo ReleaseInfo;

  // "orvanta/<Version> (os:..; arch:..; if:..; rv:..; mn:..; pn:<product> SKU-<sku>; dn:<host>;
  // ov:..; ev:<DisplayVersion>)", with the host name read afresh and its blanks made "-". Never
  // fails: an unreadable host name is logged (with the context's request label) and left empty.
  std::string GenerateUserAgent(const rt::Context& ctx, const UserAgentEnv& env = {}) const;
};

// The build's texts that go into an Info.
struct BuildTexts {
  std::string Version;
  std::string OSName;
  std::string Arch;
  std::string InstallFlavour;
  std::string DisplayVersion;
};

struct Options {
  wrapper::Platform* platform = nullptr;  // nullptr: the running system
  std::string product_id;                 // salts the machine-id serial
};

// Reads the system record ("get system info: %w") and the release ("get release info: %w").
rt::Result<Info> GetInfo(const BuildTexts& build, const Options& opts);

}  // namespace machine
