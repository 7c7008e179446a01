/*
 * Checks what `Get` builds from its `Sources`: the derived paths, the compiled-in settings, the
 * pins and the environment overrides, and the exact error texts of several failures. Most tests
 * pass `FakeSources`, so the result depends on a map of variables and a program path instead of
 * the machine, and they compare the returned `Config` or its error with literals. One test runs
 * `Get` over `SystemSources` with a replaced environment. The last two call `JoinPath`, `Build`
 * and `ServiceIDs` directly. No state is shared between tests except the constant pin.
 */
#include "cmd/zeltd/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "cmd/zeltd/config/env.h"
#include "pkg/version/version.h"

namespace config {
namespace {

// A well-formed pin: 44 base64 characters with one pad character make 11 * 3 - 1 = 32 bytes, the
// size `getPinnedCertHashes` demands.
const std::string kPin = "9LYvv9QAAo3rB36IKVXKWQ7hnugApbRwNFdHapJvJ8I=";

// `ProgramName` stays unset, so `Get` has to derive the name from `exe`; the default path gives
// "zeltd". The lambdas capture by value because they outlive this function's parameters.
Sources FakeSources(std::map<std::string, std::string> env,
                    std::string exe = "/opt/velmoqiro/bin/zeltd") {
  Sources src;
  src.Executable = [exe]() -> rt::Result<std::string> { return exe; };
  src.Getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  src.PinnedCertHashes = {kPin};
  return src;
}

// The program name "zeltd" comes from the default path in `FakeSources`. The third case shows that
// PROGRAMDATA is cleaned before use: in "/tmp//pd/./x/../" the doubled slash and "." go, and ".."
// cancels "x", which leaves "/tmp/pd".
TEST(Config, DirectoriesBelowProgramData) {
  struct Case {
    std::optional<std::string> programdata;
    std::string base;
  };
  for (const Case& c :
       {Case{std::nullopt, "/var/lib/VelmoQiro"}, Case{"/tmp/pd", "/tmp/pd/VelmoQiro"},
        Case{"/tmp//pd/./x/../", "/tmp/pd/VelmoQiro"}}) {
    std::map<std::string, std::string> env;
    // With no value the name stays out of the map, so `Getenv` returns nullopt and the built-in
    // base directory is used.
    if (c.programdata) env["PROGRAMDATA"] = *c.programdata;
    auto cfg = Get(FakeSources(env));
    ASSERT_TRUE(cfg) << cfg.error().text();
    SCOPED_TRACE(c.base);
    EXPECT_EQ(cfg->DataStore.BaseDir, c.base + "/data/zeltd");
    EXPECT_EQ(cfg->Log.FilePath.Path(), c.base + "/logs/zeltd/zeltd.log");
    EXPECT_EQ(cfg->Stderr.FilePath.Path(), c.base + "/logs/zeltd/stderr.log");
    EXPECT_EQ(cfg->SecConnConfig.TunnelLog.FilePath.Path(), c.base + "/logs/zeltd/tunnel.log");
    EXPECT_EQ(cfg->PIDFilePath.Path(), c.base + "/runtime-data/zeltd/zeltd.pid");
  }
}

// Literals are repeated here on purpose of comparison: a build configured with other addresses,
// time limits or domain names fails this test.
TEST(Config, FixedValues) {
  auto cfg = Get(FakeSources({}));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Product, "velmoqiro");
  EXPECT_EQ(cfg->ProductTag, "velqiro");
  // The program is /opt/velmoqiro/bin/zeltd, so its directory is /opt/velmoqiro/bin and the root
  // is one level above that.
  EXPECT_EQ(cfg->RootDir, "/opt/velmoqiro");
  EXPECT_EQ(cfg->AuditDuration, std::chrono::seconds(300));
  // 5 * 1024 * 1024 bytes, that is 5 MiB.
  EXPECT_EQ(cfg->Log.MaxFileSize, 5242880);
  EXPECT_EQ(cfg->Log.MaxRotatedFiles, 3);
  EXPECT_EQ(cfg->Stderr.MaxFileSize, 5242880);
  EXPECT_EQ(cfg->DataStore.AgentDataFileName, "data.dat");
  EXPECT_EQ(cfg->DataStore.ServerCodeFileName, "servercode.txt");
  EXPECT_EQ(cfg->AgentServer.Addr, "127.0.0.1:8005");
  EXPECT_EQ(cfg->UIServer.Addr, "127.0.0.1:8004");
  EXPECT_FALSE(cfg->UIServer.DumpReq || cfg->UIServer.DumpResp || cfg->AgentServer.DumpReq);
  const auto& ctl = cfg->AgentCtlClient;
  EXPECT_EQ(ctl.RequestTimeout, std::chrono::seconds(20));
  EXPECT_EQ(ctl.DefaultDomainPrefix, "zeltqa");
  EXPECT_EQ(ctl.DomainSuffix, ".localhost:8443");
  EXPECT_EQ(ctl.HTTPClient.DialTimeout, std::chrono::seconds(20));
  EXPECT_EQ(ctl.HTTPClient.IdleConnTimeout, std::chrono::seconds(10));
  EXPECT_EQ(ctl.HTTPClient.Timeout, Duration(0));
  EXPECT_EQ(ctl.HTTPClient.MaxConnsPerHost, 10);
  // The single pin is `kPin` from the fake sources, not one compiled in. The size must be asserted
  // first, since the next checks index element 0.
  ASSERT_EQ(ctl.HTTPClient.PinnedCertHashes.size(), 1u);
  // The first and last bytes of the test controller's pin.
  EXPECT_EQ(ctl.HTTPClient.PinnedCertHashes[0][0], 0xf4);
  EXPECT_EQ(ctl.HTTPClient.PinnedCertHashes[0][31], 0xc2);
  EXPECT_FALSE(cfg->UI.BinPath.empty());
}

// Only a trailing ".exe" is dropped: "zeltd.exe.bak" keeps its whole name. The name is used twice
// in the log path, as directory and as file stem, and once more for the pid file.
TEST(Config, ProgramNameWithAndWithoutExe) {
  for (auto [exe, name] :
       {std::pair{"/usr/sbin/zeltd.exe", "zeltd"}, std::pair{"/usr/sbin/zeltd", "zeltd"},
        std::pair{"/usr/sbin/zeltd-qa", "zeltd-qa"},
        std::pair{"/usr/sbin/zeltd.exe.bak", "zeltd.exe.bak"}}) {
    auto cfg = Get(FakeSources({{"PROGRAMDATA", "/pd"}}, exe));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Log.FilePath.Path(),
              std::string("/pd/VelmoQiro/logs/") + name + "/" + name + ".log");
    EXPECT_EQ(cfg->PIDFilePath.Name, std::string(name) + ".pid");
  }
}

// Uses the real executable path and the compiled-in pins, so it also fails when those pins do not
// decode. The expected paths hold only while the test binary is called config_test.
TEST(Config, RunningProgram) {
  Sources src = SystemSources();
  // Replacing the lookup keeps a ZELT_ override or PROGRAMDATA set in the caller's shell from
  // changing the result.
  src.Getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "PROGRAMDATA") return "/pd";
    return std::nullopt;
  };
  auto cfg = Get(src);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Log.FilePath.Path(), "/pd/VelmoQiro/logs/config_test/config_test.log");
  EXPECT_EQ(cfg->PIDFilePath.Path(), "/pd/VelmoQiro/runtime-data/config_test/config_test.pid");
}

// A relative directory is refused instead of being resolved against the working directory. The
// expected text includes the prefix each layer adds, so rewording any of them breaks this test.
TEST(Config, RelativeProgramDataFails) {
  auto cfg = Get(FakeSources({{"PROGRAMDATA", "relative/pd"}}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "get data dir: get data dir path: get windows volume: unable to determine windows "
            "volume. windowsDir:[relative/pd]");
}

TEST(Config, ExecutableFailure) {
  Sources src = FakeSources({});
  src.Executable = []() -> rt::Result<std::string> {
    return rt::OsError("readlink", "/proc/self/exe", ENOENT);
  };
  // With the name supplied, it need not be derived from the failing `Executable`, and the error
  // that surfaces is the one from the root directory step.
  src.ProgramName = [] { return std::string("zeltd"); };
  auto cfg = Get(src);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "get root dir: os executable: readlink /proc/self/exe: no such file or directory");
}

TEST(Config, Pins) {
  struct Case {
    std::vector<std::string> pins;
    std::string error;  // "" when the pins are good
  };
  // Expected sizes follow from the text length: 28 characters with one pad give 7 * 3 - 1 = 20
  // bytes, and 44 with two pads give 33 - 2 = 31. Offsets in the "illegal base64" errors count
  // from zero; the unpadded text has 43 characters, so its error points just past the end. One bad
  // pin after a good one fails the whole list.
  const Case cases[] = {
      {{kPin, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, ""},
      {{}, "no pinned cert hashes"},
      // 20 and 40 bytes: neither is a SHA-256 digest, so neither may become a pin.
      {{"AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       "decode hash:[AAAAAAAAAAAAAAAAAAAAAAAAAAA=]: decoded to 20 bytes, want 32"},
      {{kPin, std::string(52, 'A') + "AAAA"},
       "decode hash:[" + std::string(56, 'A') + "]: decoded to 42 bytes, want 32"},
      {{"9LYvv9QAAo3rB36IKVXKWQ7hnugApbRwNFdHapJvJ8I"},
       "decode hash:[9LYvv9QAAo3rB36IKVXKWQ7hnugApbRwNFdHapJvJ8I]: illegal base64 data at input "
       "byte 43"},
      {{"9LYvv9QAAo3rB36IKVXKWQ7h*ugApbRwNFdHapJvJ8I="},
       "decode hash:[9LYvv9QAAo3rB36IKVXKWQ7h*ugApbRwNFdHapJvJ8I=]: illegal base64 data at input "
       "byte 24"},
      {{"9LYvv9QAAo3rB36IKVXKWQ7hnugApbRwNFdHapJvJ8=="},
       "decode hash:[9LYvv9QAAo3rB36IKVXKWQ7hnugApbRwNFdHapJvJ8==]: decoded to 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    auto pins = getPinnedCertHashes(c.pins);
    if (c.error.empty()) {
      ASSERT_TRUE(pins) << pins.error().text();
      EXPECT_EQ(pins->size(), c.pins.size());
      // Checks that order is kept, which means an accepted row needs at least two pins.
      EXPECT_EQ((*pins)[1], PinHash{});
    } else {
      ASSERT_FALSE(pins);
      EXPECT_EQ(pins.error().text(), c.error);
    }
  }
  // The same decoding error seen through `Get`, which puts its own prefix before it.
  Sources src = FakeSources({});
  src.PinnedCertHashes = {"not*base64=="};
  auto cfg = Get(src);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "get pinned certs hashes: decode hash:[not*base64==]: illegal base64 data at input "
            "byte 3");
}

TEST(Config, EnvironmentOverridesForTestsAndLocalStacks) {
  // The names are spelled out because the cases below use the literals, as would scripts that set
  // these variables.
  EXPECT_EQ(env::kUIAddr, "ZELT_UI_ADDR");
  EXPECT_EQ(env::kCLIAddr, "ZELT_CLI_ADDR");
  EXPECT_EQ(env::kDomainSuffix, "ZELT_DOMAIN_SUFFIX");
  struct Accepted {
    std::map<std::string, std::string> env;
    std::string ui, cli, suffix;
  };
  // An empty variable counts as unset, and each override works alone: the last row moves the CLI
  // address and the suffix while the UI address keeps its default.
  const Accepted accepted[] = {
      {{}, "127.0.0.1:8004", "127.0.0.1:8005", ".localhost:8443"},
      {{{"ZELT_UI_ADDR", ""}, {"ZELT_CLI_ADDR", ""}, {"ZELT_DOMAIN_SUFFIX", ""}},
       "127.0.0.1:8004",
       "127.0.0.1:8005",
       ".localhost:8443"},
      {{{"ZELT_UI_ADDR", "127.0.0.1:41234"},
        {"ZELT_CLI_ADDR", "[::1]:41235"},
        {"ZELT_DOMAIN_SUFFIX", ".localhost:41236"}},
       "127.0.0.1:41234",
       "[::1]:41235",
       ".localhost:41236"},
      {{{"ZELT_CLI_ADDR", "127.0.0.2:9"}, {"ZELT_DOMAIN_SUFFIX", ".ctl.example.test"}},
       "127.0.0.1:8004",
       "127.0.0.2:9",
       ".ctl.example.test"},
  };
  for (const Accepted& c : accepted) {
    auto cfg = Get(FakeSources(c.env));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->UIServer.Addr, c.ui);
    EXPECT_EQ(cfg->AgentServer.Addr, c.cli);
    EXPECT_EQ(cfg->AgentCtlClient.DomainSuffix, c.suffix);
  }

  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      // Anything but a loopback address would open the local protocols to the network.
      {{{"ZELT_UI_ADDR", "0.0.0.0:8004"}},
       "environment override: ZELT_UI_ADDR:[0.0.0.0:8004]: not a loopback address and port"},
      {{{"ZELT_CLI_ADDR", "localhost:8005"}},
       "environment override: ZELT_CLI_ADDR:[localhost:8005]: not a loopback address and port"},
      {{{"ZELT_CLI_ADDR", "127.0.0.1"}},
       "environment override: ZELT_CLI_ADDR:[127.0.0.1]: not a loopback address and port"},
      {{{"ZELT_DOMAIN_SUFFIX", "localhost:8443"}},
       "environment override: ZELT_DOMAIN_SUFFIX:[localhost:8443]: not a domain suffix such as "
       "\".localhost:8443\""},
  };
  for (const auto& [env, error] : refused) {
    auto cfg = Get(FakeSources(env));
    ASSERT_FALSE(cfg) << error;
    EXPECT_EQ(cfg.error().text(), error);
  }
  // Covers empty labels, hyphens at a label's edge, characters outside a host name, and ports that
  // are missing, not numeric or just outside 1 to 65535. Only the refusal is checked, not its
  // text.
  for (std::string bad : {".", ".a..b", ".-a", ".a-", ".a b", ".a:", ".a:0", ".a:65536", ".a:8x",
                          ".a\nnameserver 1.2.3.4", ".a/b"}) {
    auto cfg = Get(FakeSources({{"ZELT_DOMAIN_SUFFIX", bad}}));
    EXPECT_FALSE(cfg) << bad;
  }
}

// ".." removes the part before it, stops at the root, and is kept when a relative path has nothing
// left to remove: "a/../.." becomes "..".
TEST(Config, JoinPath) {
  EXPECT_EQ(JoinPath({"/a/", "/b//c/", "."}), "/a/b/c");
  EXPECT_EQ(JoinPath({"/opt/x/bin", ".."}), "/opt/x");
  EXPECT_EQ(JoinPath({"/", ".."}), "/");
  EXPECT_EQ(JoinPath({"a", "..", ".."}), "..");
}

TEST(Config, BuildIdentityAndServiceIDs) {
  EXPECT_EQ(Build().Version, "1.1.0-0018");
  EXPECT_EQ(Build().DisplayVersion, "2.0.12");
  EXPECT_EQ(Build().OSName, "windows");
  EXPECT_EQ(Build().Arch, "amd64");
  EXPECT_EQ(Build().InstallFlavour, "msi");
  // The banner's forms: a whole commit (40 zeros outside a git checkout) and a build time with a
  // numeric offset.
  EXPECT_TRUE(std::regex_match(std::string(Build().Commit), std::regex("[0-9a-f]{40}")))
      << Build().Commit;
  EXPECT_TRUE(std::regex_match(std::string(Build().BuildTime),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
      << Build().BuildTime;
  // One product version for every program.
  EXPECT_EQ(Build().DisplayVersion, version::kProductVersion);
  const ServiceIDTable& t = ServiceIDs();
  EXPECT_EQ(t.Exact.size(), 4u);
  EXPECT_EQ(t.Prefixes.size(), 6u);
  // Key widths matter because the first table holds whole four-character IDs and the second
  // two-character prefixes; a row of another width would be in the wrong table.
  for (const auto& row : t.Exact) EXPECT_EQ(row.ServiceID.size(), 4u);
  for (const auto& row : t.Prefixes) EXPECT_EQ(row.ServiceID.size(), 2u);
  EXPECT_FALSE(t.Fallback.empty());
}

}  // namespace
}  // namespace config
