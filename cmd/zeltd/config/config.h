// The agent service's built-in configuration.
//
// There is no configuration file and no option: every setting is compiled in (the build's cache
// variables, rendered into a generated header), and the few paths that depend on the machine are
// derived at start. Program data lives in P = $PROGRAMDATA/VelmoQiro when PROGRAMDATA is set (it
// must then be absolute), else /var/lib/VelmoQiro; below P, data/<program>, logs/<program> and
// runtime-data/<program>, where <program> is the running program's name without ".exe", so two
// copies installed under different names keep apart. `Get` creates nothing on disk.
//
// Test and local-stack overrides: the environment variables ZELT_UI_ADDR, ZELT_CLI_ADDR (loopback
// "host:port") and ZELT_DOMAIN_SUFFIX (".localhost:41234") replace the two listen addresses and the
// controller's domain suffix, so that tests and a local stack never need the fixed ports and can
// run beside an installed agent. Their names and forms are in env.h; `Get` refuses a malformed one.
//
// Thread-safety: everything here is a plain value or a pure function; `Get` reads the process
// environment and may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace config {

using Duration = std::chrono::nanoseconds;
// SHA-256 of a controller certificate's SubjectPublicKeyInfo.
using PinHash = std::array<uint8_t, 32>;

struct FilePathConfig {
  std::string BasePath;  // a directory
  std::string Name;      // a file name in it
  // The two joined.
  std::string Path() const;
};

// The main log, the tunnel log and the standard-error file share this shape.
struct LogConfig {
  FilePathConfig FilePath;
  int64_t MaxFileSize = 0;  // bytes at which the file is rotated
  int MaxRotatedFiles = 0;  // compressed generations kept
};
using StderrConfig = LogConfig;

struct DataStoreConfig {
  std::string BaseDir;
  std::string AgentDataFileName;   // "data.dat"
  std::string ServerCodeFileName;  // "servercode.txt"
};

// The CLI and UI servers share this shape.
struct ServerConfig {
  std::string Addr;
  bool DumpReq = false;
  bool DumpResp = false;
};
using AgentServerConfig = ServerConfig;
using UIServerConfig = ServerConfig;

struct HTTPClientConfig {
  Duration Timeout{};  // 0: no overall limit
  Duration DialTimeout{};
  Duration TLSHandshakeTimeout{};
  Duration ResponseHeaderTimeout{};  // 0: none
  Duration KeepAlives{};             // not used by anything
  int MaxConnsPerHost = 0;
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  Duration IdleConnTimeout{};
  std::vector<PinHash> PinnedCertHashes;
};

struct AgentCtlClientConfig {
  Duration RequestTimeout{};
  std::string DefaultDomainPrefix;
  std::string DomainSuffix;
  bool DumpReq = false;
  bool DumpResp = false;
  HTTPClientConfig HTTPClient;
};

struct SecureConnectionConfig {
  LogConfig TunnelLog;
};

struct UIConfig {
  std::string BinPath;
};

struct Config {
  std::string Product;     // "velmoqiro"
  std::string ProductTag;  // "velqiro"
  std::string RootDir;     // the parent of the running program's directory
  Duration AuditDuration{};
  StderrConfig Stderr;
  LogConfig Log;
  DataStoreConfig DataStore;
  AgentCtlClientConfig AgentCtlClient;
  AgentServerConfig AgentServer;
  UIServerConfig UIServer;
  FilePathConfig PIDFilePath;
  SecureConnectionConfig SecConnConfig;
  UIConfig UI;
};

// Who the build is: the texts behind the start banner, the User-Agent and the version output. The
// two versions are pkg/version's.
struct BuildIdentity {
  std::string_view Product;
  std::string_view Version;         // "1.1.0-0018"
  std::string_view DisplayVersion;  // "2.0.12"
  std::string_view OSName;          // "windows"
  std::string_view Arch;            // "amd64"
  std::string_view InstallFlavour;  // "msi"
  std::string_view Commit;          // 40 lower-case hex digits; 40 zeros when built outside git
  std::string_view BuildTime;       // "2024-05-28T10:18:03+0530"
};
const BuildIdentity& Build();

// The compiled-in map from an account's service ID to a controller domain prefix: exact service
// IDs of four characters, then two-character prefixes, each in table order, and the label put
// before the first two characters of an ID that matches no row. Enrolment applies the rules.
struct ServiceIDRow {
  std::string_view ServiceID;
  std::string_view DomainPrefix;
};
struct ServiceIDTable {
  std::span<const ServiceIDRow> Exact;
  std::span<const ServiceIDRow> Prefixes;
  std::string_view Fallback;
};
const ServiceIDTable& ServiceIDs();

// The maker's two-letter province code that the device's certificate request carries.
std::string_view CsrProvince();

// Where `Get` looks. The defaults read /proc/self/exe and the process environment and use the
// compiled-in pins; tests replace any of them.
struct Sources {
  // Full path of the running program.
  std::function<rt::Result<std::string>()> Executable;
  // The running program's name without ".exe" (utils::GetBinaryName); when unset, derived from
  // Executable by the same rule.
  std::function<std::string()> ProgramName;
  // An environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  // Base64 pin texts.
  std::vector<std::string> PinnedCertHashes;
};
Sources SystemSources();

rt::Result<Config> Get();
rt::Result<Config> Get(const Sources& sources);

// Decodes the pin texts, keeping their order. Each must be standard base64 with padding
// ("decode hash:[%s]: %w") and decode to exactly 32 bytes; an empty list is an error too, since
// a pinned connection with no pin could never be made. The build refuses such pins already; this
// guards a value that reaches the program another way.
rt::Result<std::vector<PinHash>> getPinnedCertHashes(std::span<const std::string> pins);

// Joins and cleans paths lexically: no doubled separators, no "." parts, ".." resolved where it
// can be (as Go's filepath.Join does).
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace config
