/*
 * Checks the os-release parsing and its fallback over in-memory files, then the system backend
 * over a temporary directory. The fake lets the first two tests choose contents and errno values
 * freely, while the last one goes through real system calls.
 */
#include "pkg/winutils/wrapper/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/winutils/wrapper/fake_platform.h"
#include "tests/support/files.h"

namespace wrapper {
namespace {

TEST(OSProductName, OsReleaseForms) {
  struct Case {
    std::string file;
    std::string want;
  };
  // Covers double quotes, single quotes with a CRLF ending, a bare value, escapes inside double
  // quotes, and a commented key that must fall through to the default.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\r\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
      {"# PRETTY_NAME=comment\nNAME=x\n", "Linux"},
  };
  for (const Case& c : cases) {
    // A new platform for each case, so no file carries over from the one before.
    FakePlatform p;
    p.SetFile("/etc/os-release", c.file);
    auto name = GetOSProductName(p);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.want) << c.file;
  }
}

TEST(OSProductName, FallsBackToUsrLibAndFailsWithoutEither) {
  FakePlatform p;
  p.SetFile("/usr/lib/os-release", "PRETTY_NAME=\"Vendor OS\"\n");
  EXPECT_EQ(*GetOSProductName(p), "Vendor OS");

  FakePlatform none;
  auto name = GetOSProductName(none);
  ASSERT_FALSE(name);
  EXPECT_EQ(rt::Errno(name.error()), ENOENT);

  // An unreadable /etc/os-release is an error, not a reason to read another file.
  FakePlatform denied;
  // The second file is present and valid, so a wrong fallback would succeed and be caught here.
  denied.SetFileError("/etc/os-release", EACCES);
  denied.SetFile("/usr/lib/os-release", "PRETTY_NAME=x\n");
  EXPECT_FALSE(GetOSProductName(denied));
}

TEST(SystemPlatform, ReadsBelowItsRoot) {
  testsupport::TempDir tmp("wrapper-test-");
  const std::filesystem::path root = tmp.path();
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/machine-id") << "abc\n";
  // The extra slash exercises the trimming of the root.
  auto p = NewSystemPlatform(root.string() + "/");
  auto content = p->ReadFile("/etc/machine-id");
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "abc\n");
  auto missing = p->ReadFile("/etc/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(rt::Errno(missing.error()), ENOENT);
  // The text holds the full path with the root in it, joined by a single slash; an untrimmed root
  // would show two.
  EXPECT_EQ(missing.error().text(),
            "open " + (root / "etc/nothing").string() + ": no such file or directory");
  auto names = p->ListDir("/etc");
  ASSERT_TRUE(names);
  // With one file in the directory the comparison does not depend on listing order, and it also
  // shows that "." and ".." are left out.
  EXPECT_EQ(*names, std::vector<std::string>{"machine-id"});
  EXPECT_TRUE(p->ModTime("/etc/machine-id"));
  EXPECT_TRUE(p->HostName());
}

}  // namespace
}  // namespace wrapper
