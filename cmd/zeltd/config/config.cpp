/*
 * Builds the agent's configuration from build-time constants, the environment and the path of the
 * running executable. Get derives the directories, decodes the certificate pins, fills in fixed
 * defaults and applies the environment's overrides last. Whatever depends on the process comes in
 * through Sources, which SystemSources binds to the real one; a caller can pass its own to Get
 * instead. The first step that fails ends the build, and each layer puts its context in front of
 * the error.
 */
#include "cmd/zeltd/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cmd/zeltd/config/build_settings.h"
#include "cmd/zeltd/config/env.h"
#include "pkg/common/jsonx/base64.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/version/version.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// The brand's directory below the program-data root.
constexpr std::string_view kBrandDir = "VelmoQiro";
// Program data when PROGRAMDATA is not set.
constexpr std::string_view kDefaultProgramDataRoot = "/var/lib";
constexpr std::string_view kProductTag = "velqiro";

// 5,242,880 bytes. MakeLog gives this limit and the rotation count to each log configured here.
constexpr int64_t kLogMaxFileSize = 5 * 1024 * 1024;
constexpr int kLogMaxRotatedFiles = 3;

// The program-data root: PROGRAMDATA when set, else /var/lib. It stands where the volume of the
// Windows directory stands on Windows, hence the error text.
rt::Result<std::string> getWindowsVolumePath(const Sources& src) {
  // An empty std::function throws when called, so a Sources without Getenv is treated as an
  // environment with nothing set.
  std::optional<std::string> root = src.Getenv ? src.Getenv("PROGRAMDATA") : std::nullopt;
  if (!root || root->empty()) return std::string(kDefaultProgramDataRoot);
  // A relative root would make the data paths depend on the working directory, so it is an error
  // rather than a reason to use the default.
  if ((*root)[0] != '/') {
    return rt::Errorf("unable to determine windows volume. windowsDir:[%s]", *root);
  }
  return *root;
}

rt::Result<std::string> getProductDataDirBasePath(const Sources& src, std::string_view brand) {
  auto volume = getWindowsVolumePath(src);
  if (!volume) return rt::Errorf("get windows volume: %w", volume.error());
  return JoinPath({*volume, brand});
}

// With the default root and sub "data" the result is "/var/lib/VelmoQiro/data".
rt::Result<std::string> getDirPath(const Sources& src, std::string_view brand,
                                   std::string_view sub) {
  auto base = getProductDataDirBasePath(src, brand);
  if (!base) return rt::Errorf("get data dir path: %w", base.error());
  return JoinPath({*base, sub});
}

// The root is the parent of the directory that holds the executable: "/opt/x/bin/agent" gives
// "/opt/x". A bare name without a slash gives "..".
rt::Result<std::string> getAgentRootDir(const Sources& src) {
  auto exe = src.Executable ? src.Executable() : rt::Result<std::string>(rt::NewError("unknown"));
  if (!exe) return rt::Errorf("os executable: %w", exe.error());
  std::string_view path = *exe;
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : path.substr(0, slash);
  // An executable directly under "/" leaves an empty directory, which JoinPath would skip, turning
  // the result into a relative "..".
  if (dir.empty()) dir = "/";
  return JoinPath({dir, ".."});
}

// The value of an override variable; unset and empty are alike.
std::optional<std::string> Override(const Sources& src, std::string_view name) {
  std::optional<std::string> v = src.Getenv ? src.Getenv(std::string(name)) : std::nullopt;
  if (v && v->empty()) return std::nullopt;
  return v;
}

// "." and a host name, with an optional ":port".
bool IsDomainSuffix(std::string_view s) {
  if (s.size() < 2 || s[0] != '.') return false;
  std::string_view host = s.substr(1);
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // At most five digits and no leading zero, which rules out port 0 and keeps std::stoi below
    // from overflowing.
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(std::string(port)) > 65535) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  // Runs one step past the end so that the last label is checked by the same branch as those
  // followed by a dot.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // A label has 1 to 63 characters and no hyphen at either end. The zero test must come first:
      // it rejects a leading dot before host[i - 1] is read at i = 0. For "a-.b" the check at i =
      // 2 finds the hyphen in host[1].
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// The environment's test and local-stack overrides (env.h) applied over the built-in values.
rt::Error ApplyOverrides(const Sources& src, Config& c) {
  if (auto v = Override(src, env::kUIAddr)) {
    auto addr = env::LoopbackAddr(env::kUIAddr, *v);
    if (!addr) return addr.error();
    c.UIServer.Addr = *addr;
  }
  if (auto v = Override(src, env::kCLIAddr)) {
    auto addr = env::LoopbackAddr(env::kCLIAddr, *v);
    if (!addr) return addr.error();
    c.AgentServer.Addr = *addr;
  }
  if (auto v = Override(src, env::kDomainSuffix)) {
    if (!IsDomainSuffix(*v)) {
      return rt::Errorf("%s:[%s]: not a domain suffix such as \".localhost:8443\"",
                        env::kDomainSuffix, *v);
    }
    c.AgentCtlClient.DomainSuffix = *v;
  }
  return {};
}

LogConfig MakeLog(std::string base, std::string name) {
  return LogConfig{FilePathConfig{std::move(base), std::move(name)}, kLogMaxFileSize,
                   kLogMaxRotatedFiles};
}

}  // namespace

std::string FilePathConfig::Path() const { return JoinPath({BasePath, Name}); }

// Built on the first call and kept for the life of the process, so the reference stays valid; C++
// makes this initialisation thread-safe.
const BuildIdentity& Build() {
  static const BuildIdentity id{build::kProduct, version::kAgentVersion, version::kProductVersion,
                                build::kOSName,  build::kArch,           build::kInstallFlavour,
                                build::kCommit,  build::kBuildTime};
  return id;
}

std::string_view CsrProvince() { return build::kCsrProvince; }

const ServiceIDTable& ServiceIDs() {
  static const ServiceIDTable table{build::kServiceIDs, build::kServiceIDPrefixes,
                                    build::kServiceIDFallback};
  return table;
}

// Joins the parts that are not empty and cleans the result by text alone, without following
// symbolic links. {"/opt/x/bin", ".."} gives "/opt/x". Only empty parts give "", while a relative
// path that cancels out, such as "a/..", gives ".".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  const bool rooted = joined[0] == '/';
  // The elements are views into `joined`, which must stay unchanged until `clean` is built.
  std::vector<std::string_view> out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would see the same
    // last element forever.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, but not another "..", so a relative "../../a" keeps
      // both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    out.push_back(elem);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean += '/';
    clean += out[i];
  }
  return clean.empty() ? "." : clean;
}

rt::Result<std::vector<PinHash>> getPinnedCertHashes(std::span<const std::string> pins) {
  // An empty list is an error, so no configuration is built without pins.
  if (pins.empty()) return rt::NewError("no pinned cert hashes");
  std::vector<PinHash> hashes;
  for (const std::string& text : pins) {
    auto bytes = jsonx::Base64Decode(text);
    if (!bytes) return rt::Errorf("decode hash:[%s]: %w", text, bytes.error());
    // Checked before the copy, which would otherwise write past the fixed-size array or fill only
    // part of it.
    if (bytes->size() != PinHash().size()) {
      return rt::Errorf("decode hash:[%s]: decoded to %d bytes, want 32", text,
                        static_cast<int64_t>(bytes->size()));
    }
    PinHash hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    hashes.push_back(hash);
  }
  return hashes;
}

Sources SystemSources() {
  Sources src;
  src.ProgramName = [] { return utils::GetBinaryName(); };
  src.Executable = []() -> rt::Result<std::string> {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return rt::OsError("readlink", "/proc/self/exe", errno);
    // readlink cuts a long path without an error, so a completely full buffer may hold a shortened
    // one and is refused. It adds no terminator either, hence the explicit length below.
    if (static_cast<size_t>(n) == buf.size()) {
      return rt::OsError("readlink", "/proc/self/exe", ENAMETOOLONG);
    }
    return std::string(buf.data(), static_cast<size_t>(n));
  };
  src.Getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  for (std::string_view pin : build::kPinnedCertHashes) src.PinnedCertHashes.emplace_back(pin);
  return src;
}

rt::Result<Config> Get() { return Get(SystemSources()); }

rt::Result<Config> Get(const Sources& src) {
  // Names the subdirectories, the main log and the PID file. A failing Executable is passed over
  // here because getAgentRootDir asks again just below and reports the error.
  std::string program;
  if (src.ProgramName) {
    program = src.ProgramName();
  } else if (src.Executable) {
    if (auto exe = src.Executable()) program = utils::BinaryNameFromPath(*exe);
  }

  auto root = getAgentRootDir(src);
  if (!root) return rt::Errorf("get root dir: %w", root.error());

  auto data_base = getDirPath(src, kBrandDir, "data");
  if (!data_base) return rt::Errorf("get data dir: %w", data_base.error());
  auto runtime_base = getDirPath(src, kBrandDir, "runtime-data");
  if (!runtime_base) return rt::Errorf("get data dir: %w", runtime_base.error());
  auto log_base = getDirPath(src, kBrandDir, "logs");
  if (!log_base) return rt::Errorf("get log dir: %w", log_base.error());

  auto pins = getPinnedCertHashes(src.PinnedCertHashes);
  if (!pins) return rt::Errorf("get pinned certs hashes: %w", pins.error());

  // For a program called "agent" and the default root this is "/var/lib/VelmoQiro/data/agent".
  const std::string data_dir = JoinPath({*data_base, program});
  const std::string runtime_dir = JoinPath({*runtime_base, program});
  const std::string log_dir = JoinPath({*log_base, program});

  Config c;
  c.Product = std::string(build::kProduct);
  c.ProductTag = std::string(kProductTag);
  c.RootDir = *root;
  c.AuditDuration = 300s;
  c.Stderr = MakeLog(log_dir, "stderr.log");
  c.Log = MakeLog(log_dir, program + ".log");
  c.DataStore = DataStoreConfig{data_dir, "data.dat", "servercode.txt"};

  HTTPClientConfig http;
  http.Timeout = 0s;
  http.DialTimeout = 20s;
  http.TLSHandshakeTimeout = 20s;
  http.ResponseHeaderTimeout = 0s;
  http.KeepAlives = 0s;
  http.MaxConnsPerHost = 10;
  http.MaxIdleConns = 10;
  http.MaxIdleConnsPerHost = 10;
  http.IdleConnTimeout = 10s;
  http.PinnedCertHashes = std::move(*pins);
  c.AgentCtlClient = AgentCtlClientConfig{20s,
                                          std::string(build::kDefaultDomainPrefix),
                                          std::string(build::kDomainSuffix),
                                          false,
                                          false,
                                          std::move(http)};

  // The kalto utility holds the same default in its own kAgentAddress; the two must change
  // together or it will no longer find the agent.
  c.AgentServer = ServerConfig{"127.0.0.1:8005", false, false};
  c.UIServer = ServerConfig{"127.0.0.1:8004", false, false};
  c.PIDFilePath = FilePathConfig{runtime_dir, program + ".pid"};
  c.SecConnConfig.TunnelLog = MakeLog(log_dir, "tunnel.log");
  c.UI.BinPath = std::string(build::kUIBinPath);
  // Comes after the defaults, which would otherwise overwrite the environment's values.
  if (rt::Error err = ApplyOverrides(src, c)) return rt::Errorf("environment override: %w", err);
  return c;
}

}  // namespace config
