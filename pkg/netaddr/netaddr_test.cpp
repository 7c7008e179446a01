#include "pkg/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace netaddr {
namespace {

TEST(Addr, ParsesAndPrints) {
  EXPECT_EQ(MustParseAddr("1.2.3.4").String(), "1.2.3.4");
  EXPECT_EQ(MustParseAddr("2001:db8::1").String(), "2001:db8::1");
}

}  // namespace
}  // namespace netaddr
