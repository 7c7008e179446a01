// The one test of the built-in loopback addresses: the real zeltd, with no override, listens on
// 127.0.0.1:8004 (UI) and 127.0.0.1:8005 (CLI), and the real kalto finds it with its own built-in
// address. It runs in a network namespace of its own, so an agent installed on this machine (or
// any process holding those ports) neither disturbs it nor is disturbed; every other test uses
// free ports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/zeltd/config/env.h"
#include "tests/e2e/harness.h"
#include "tests/support/netns.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

void BuiltInAddresses() {
  for (uint16_t port : {8004, 8005}) {
    const std::string holders = testsupport::TCPListenerHolders(port);
    ASSERT_EQ(holders, "")
        << "127.0.0.1:" << port << " is held by " << holders
        << ". This test checks that zeltd listens on its built-in addresses 127.0.0.1:8004 and "
           "127.0.0.1:8005, so it cannot run while another process listens there (an installed "
           "agent: systemctl stop zeltd). Every other test uses free ports.";
  }

  ProgramData pd;
  Zeltd z(pd, {}, Addresses::kBuiltIn);
  ASSERT_EQ(z.ui_port(), 8004);
  ASSERT_EQ(z.cli_port(), 8005);
  ASSERT_TRUE(z.WaitStarted()) << pd.MainLog() << z.Stdout();
  EXPECT_THAT(testsupport::TCPListenerHolders(8004), HasSubstr("pid " + std::to_string(z.pid())));
  EXPECT_THAT(testsupport::TCPListenerHolders(8005), HasSubstr("pid " + std::to_string(z.pid())));

  // The UI protocol answers on 8004: a subscription gets the snapshot.
  LineClient ui(8004);
  ASSERT_TRUE(ui.connected());
  ui.SendJSON(UIRequest(1));
  auto snapshot = ui.ReadJSON();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["type"], 0);

  // kalto reaches the CLI server on 8005 by itself: a device that is not activated refuses
  // deactivation, as text and as the bare code.
  const std::string kalto = BinaryDir() + "/cmd/kalto/kalto";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"deactivate"}, 1, "", "Deactivation Error: Device Not Activated\n"},
      {{"deact", "--enc"}, 0, "1\n", ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    // An empty override keeps kalto on its built-in address whatever the test's environment says.
    Process p(kalto, "kalto", c.args,
              {{"VELMOQIRO_DEACTIVATION_CODE", "pw"}, {std::string(config::env::kCLIAddr), ""}},
              pd.root, "kalto-" + std::to_string(++run));
    auto status = p.WaitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.code);
    EXPECT_EQ(p.Stdout(), c.out);
    EXPECT_EQ(p.Stderr(), c.err);
  }
  // The agent logged the request with its password masked.
  EXPECT_TRUE(
      Eventually([&] { return pd.MainLog().find("Device Not Activated") != std::string::npos; }));
  EXPECT_EQ(pd.MainLog().find("\"pw\""), std::string::npos);
  EXPECT_EQ(z.Stop(), 0);
}

TEST(ZeltdBuiltInAddresses, ListensOn8004And8005WhereKaltoFindsIt) {
  // The agent and kalto are started from the namespace's thread and so live in it too.
  EXPECT_EQ(testsupport::RunInPrivateNetns(BuiltInAddresses), "");
}

}  // namespace
}  // namespace e2e
