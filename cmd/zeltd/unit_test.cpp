// The systemd unit as `cmake --install` writes it: the form systemd reads, not the template.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// The UI server's cap on concurrent connections, each a socket and a thread of the agent.
constexpr long kUIConnectionCap = 64;

// section -> key -> value; a later assignment wins, as systemd takes it for these keys.
using Unit = std::map<std::string, std::map<std::string, std::string>>;

Unit ParseUnit(const std::string& text) {
  Unit unit;
  std::string section;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) unit[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return unit;
}

// The whole decimal number `s`, or -1.
long Number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtol(s.c_str(), nullptr, 10);
}

TEST(ZeltdUnit, InstalledUnitRestartsTheAgentOnFailureWithinBoundedResources) {
  const char* build = std::getenv("ZELT_BINARY_DIR");
  ASSERT_NE(build, nullptr) << "run through ctest";
  testsupport::TempDir dest("zeltd-unit-");
  // DESTDIR keeps even an absolute unit directory inside the temporary tree.
  auto r = testsupport::Shell("DESTDIR='" + dest.path() + "' '" CMAKE_COMMAND_PATH "' --install '" +
                              build + "' --component zeltd_unit --prefix /usr 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string dir = ZELT_UNIT_DIR;
  const std::string path = dest.path() + (dir[0] == '/' ? dir : "/usr/" + dir) + "/zeltd.service";
  const std::string text = testsupport::ReadFile(path);
  ASSERT_FALSE(text.empty()) << path << " not installed:\n" << r.output;
  EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder left unrendered:\n" << text;

  Unit unit = ParseUnit(text);
  auto& svc = unit["Service"];
  EXPECT_EQ(svc["Type"], "notify");
  EXPECT_EQ(svc["ExecStart"].rfind("/usr/", 0), 0u) << svc["ExecStart"];
  EXPECT_TRUE(svc["ExecStart"].ends_with("/zeltd")) << svc["ExecStart"];

  EXPECT_EQ(svc["Restart"], "on-failure");
  EXPECT_GT(Number(svc["RestartSec"]), 0) << "RestartSec=" << svc["RestartSec"];

  // Every capped connection holds a socket (and a wake-up descriptor) and a thread; the agent's
  // own needs come on top. The limits must hold the cap with room, and must be limits.
  EXPECT_GE(Number(svc["LimitNOFILE"]), 4 * kUIConnectionCap) << svc["LimitNOFILE"];
  EXPECT_GE(Number(svc["TasksMax"]), 2 * kUIConnectionCap) << svc["TasksMax"];
  EXPECT_EQ(unit["Install"]["WantedBy"], "multi-user.target");
}

}  // namespace
