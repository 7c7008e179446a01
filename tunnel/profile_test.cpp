/*
 * Checks the profile's rules for ESP addresses and adapter MTU, and the text forms of the profile,
 * the discovery result and the session state. The profile tests share one fixture in which device
 * and gateway both have IPv4 and IPv6, and each test blanks or overrides single fields to push a
 * rule onto another branch. The values are plain data, so a case needs no setup beyond filling in
 * a `Profile`.
 */
#include "tunnel/profile.h"

#include <gtest/gtest.h>

#include "tunnel/state.h"

namespace tunnel {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParseAddrPort;
using netaddr::MustParsePrefix;

// A device behind NAT with IPv4 and IPv6, and a gateway with both families.
Profile Dual() {
  // The two families differ in every value the tests look at: interface name, interface MTU (1500
  // against 1480) and gateway port (4500 against 4501). A rule that picks the wrong probe or
  // address therefore shows up as a wrong string or number. Keep them distinct when changing the
  // fixture.
  Profile p;
  auto& d = p.LocalInfo.discoveryInfo;
  d.InfoV4.PrivateAddrPort = MustParseAddrPort("192.168.1.10:4500");
  d.InfoV4.PublicAddrPort = MustParseAddrPort("203.0.113.7:61000");
  d.InfoV4.Interface = {2, 1500, "eth0", {}, 0};
  d.InfoV6.PrivateAddrPort = MustParseAddrPort("[2001:db8::10]:4500");
  d.InfoV6.PublicAddrPort = MustParseAddrPort("[2001:db8::10]:4500");
  d.InfoV6.Interface = {3, 1480, "wlan0", {}, 0};
  p.PAGInfo.IPv4AddrPort.PrivateAddrPort = MustParseAddrPort("10.9.0.1:4500");
  p.PAGInfo.IPv4AddrPort.PublicAddrPort = MustParseAddrPort("198.51.100.1:4500");
  p.PAGInfo.IPv6AddrPort.PublicAddrPort = MustParseAddrPort("[2001:db8:1::1]:4501");
  // The trailing 0 is the profile's MTU and means none given, so `getMTU` falls back to the
  // interface MTU less 100.
  p.LocalInfo.TunnelIntfInfo = {"kaltotun0", MustParsePrefix("100.64.0.2/32"), 0};
  return p;
}

TEST(ProfileTest, ESPAddressRules) {
  Profile both = Dual();
  EXPECT_TRUE(both.useIPv6ForESP());
  EXPECT_EQ(both.getPeerESPAddrPort().String(), "[2001:db8:1::1]:4501");
  EXPECT_EQ(both.getLocalESPAddrPort().String(), "[2001:db8::10]:4500");
  EXPECT_EQ(both.getESPInterface().Name, "wlan0");

  // The device found IPv6 but the gateway has none: IPv4 rules for addresses and MTU.
  Profile v4 = Dual();
  // Only the gateway side is blanked. The device's IPv6 probe stays filled in, which shows that
  // one side's IPv6 address is not enough to select IPv6.
  v4.PAGInfo.IPv6AddrPort = {};
  EXPECT_FALSE(v4.useIPv6ForESP());
  EXPECT_FALSE(v4.useLocalESP());
  EXPECT_EQ(v4.getPeerESPAddrPort().String(), "198.51.100.1:4500");
  EXPECT_EQ(v4.getLocalESPAddrPort().String(), "192.168.1.10:4500");
  EXPECT_EQ(v4.getESPInterface().Name, "eth0");
  // 1500 less 100. Had the IPv6 probe's interface been used, the result would be 1480 - 100 =
  // 1380, so this also proves where the MTU comes from.
  EXPECT_EQ(*v4.getMTU(), 1400);

  // Behind the same public IPv4 address (ports differ): the gateway's private address.
  Profile local = v4;
  // Same address as the device's public one, but port 4500 against 61000, so a rule that compared
  // whole address-port pairs would fail here.
  local.PAGInfo.IPv4AddrPort.PublicAddrPort = MustParseAddrPort("203.0.113.7:4500");
  EXPECT_TRUE(local.useLocalESP());
  EXPECT_EQ(local.getPeerESPAddrPort().String(), "10.9.0.1:4500");
}

TEST(ProfileTest, MTU) {
  // The rows sit on both sides of each limit: 676 - 100 = 576 passes for IPv4 and 675 gives 575,
  // which is refused; 1380 - 100 = 1280 passes for IPv6 and 1379 gives 1279. With a profile MTU of
  // 500 the smaller value wins first and is then refused, so the minimum applies to the final
  // choice and not only to the interface's MTU.
  struct Case {
    int ifMTU;
    int64_t profileMTU;
    const char* addr;
    int64_t want;  // 0: refused
  } cases[] = {
      {1500, 0, "100.64.0.2/32", 1400},
      {1500, 1280, "100.64.0.2/32", 1280},
      {1500, 1420, "100.64.0.2/32", 1400},
      {1500, -5, "100.64.0.2/32", 1400},  // below zero means none, not a negative MTU
      {676, 0, "100.64.0.2/32", 576},
      {675, 0, "100.64.0.2/32", 0},
      {1500, 500, "100.64.0.2/32", 0},
      {1380, 0, "fd00::2/128", 1280},
      {1379, 0, "fd00::2/128", 0},
      {0, 0, "100.64.0.2/32", 0},  // interface MTU unknown
  };
  for (const auto& c : cases) {
    Profile p = Dual();
    // Without the gateway's IPv6 address, ESP uses the IPv4 probe, whose interface MTU the next
    // line sets. Otherwise the fixture's 1480 would decide every row. The fd00::2 rows thus run
    // over IPv4 ESP and still need 1280, because the minimum follows the address inside the
    // tunnel.
    p.PAGInfo.IPv6AddrPort = {};
    p.LocalInfo.discoveryInfo.InfoV4.Interface.MTU = c.ifMTU;
    p.LocalInfo.TunnelIntfInfo.MTU = c.profileMTU;
    p.LocalInfo.TunnelIntfInfo.Address = MustParsePrefix(c.addr);
    auto mtu = p.getMTU();
    if (c.want == 0) {
      ASSERT_FALSE(mtu) << c.ifMTU << "/" << c.profileMTU;
      EXPECT_NE(mtu.error().text().find("below the minimum"), std::string::npos);
    } else {
      ASSERT_TRUE(mtu) << mtu.error().text();
      EXPECT_EQ(*mtu, c.want) << c.ifMTU << "/" << c.profileMTU;
    }
  }
}

TEST(ProfileTest, TextFormsLeaveOutKeyMaterial) {
  Profile p = Dual();
  p.LocalInfo.DeviceUID = "dev-1";
  p.SeedInfo.LocalSeed.ID = "1700000000";
  p.SeedInfo.LocalSeed.PublicSeedHex = "deadbeef";
  // These bytes spell a word, so a hash printed raw would be found by the search at the end of the
  // test.
  p.SeedInfo.LocalSeed.Hash = {'s', 'e', 'c', 'r', 'e', 't'};
  p.SeedInfo.LocalSeed.SPIBase = 1;
  p.SeedInfo.LocalSeed.SPIBufferSize = 100;
  p.SeedInfo.PeerSeed.ID = "gw";
  p.SeedInfo.EncryptionAlgorithm = esp::EncryptionAlgorithm::AEAD_AES_GCM128;
  p.PAGInfo.DeviceUID = "pag-1";
  p.PAGInfo.DisplayName = "Frankfurt";
  p.PAGInfo.HBAddrPort = MustParseAddrPort("100.64.0.1:40000");
  p.RoutingInfo.RoutesInfo.InclusionSubnets = {MustParsePrefix("10.0.0.0/8"),
                                               MustParsePrefix("192.168.5.0/24")};
  p.RoutingInfo.RoutesInfo.InclusionFQDNs = {"intra.example"};
  p.RoutingInfo.DNSInfo.DNSServers = {MustParseAddr("10.0.0.53")};
  p.CreateTunnel = true;

  // The whole string is compared, so field order, labels and brackets are all fixed, including the
  // forms of unset values: an empty list prints as [] and an unset address as "invalid AddrPort".
  EXPECT_EQ(
      p.String(),
      "LocalInfo:[DeviceUID:[dev-1] TunnelIntfInfo:[Name:[kaltotun0] Address:[100.64.0.2/32] "
      "MTU:[0]]] SeedInfo:[LocalSeed:[ID:[1700000000] SPIBase:[1] SPIBufferSize:[100] "
      "IDInEndpoint:[0]] PeerSeed:[ID:[gw] SPIBase:[0] SPIBufferSize:[0] IDInEndpoint:[0]] "
      "Algo:[AEAD_AES_GCM128]] PAGInfo:[DeviceUID:[pag-1] DisplayName:[Frankfurt] "
      "IPv4AddrPort:[PrivateAddrPort:[10.9.0.1:4500] PublicAddrPort:[198.51.100.1:4500]] "
      "IPv6AddrPort:[PrivateAddrPort:[invalid AddrPort] PublicAddrPort:[[2001:db8:1::1]:4501]] "
      "HBAddrPort:[100.64.0.1:40000] TryMeURL:[]] "
      "RoutingInfo:[RoutesInfo:[EnableFullTunnel:[false] "
      "InclusionSubnets:[10.0.0.0/8 192.168.5.0/24] ForcedInclusionSubnets:[] ExclusionSubnets:[] "
      "InclusionFQDNs:[intra.example] ExclusionFQDNs:[] AllowLocalRouteConflict:[false]] "
      "DNSInfo:[DNSServers:[10.0.0.53] RouteAllDomains:[false] MatchDomains:[] "
      "SearchDomains:[]]] CreateTunnel:[true]");
  // Independent of the long comparison above: these two still hold the rule if the expected text
  // is ever edited.
  EXPECT_EQ(p.String().find("secret"), std::string::npos);
  EXPECT_EQ(p.String().find("deadbeef"), std::string::npos);

  InitialPAGInfo ip{p.PAGInfo, "https://pag.example/ru"};
  // `rfind` with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(ip.String().rfind("PAGInfo:[DeviceUID:[pag-1]", 0), 0u);
  EXPECT_NE(ip.String().find("RUPagURL:[https://pag.example/ru]"), std::string::npos);
}

TEST(ProfileTest, DiscoveryAndStateTexts) {
  discovery::CombinedInfo c = Dual().LocalInfo.discoveryInfo;
  c.InfoV6 = {};
  c.v6DiscError = rt::NewError("dial context: refused");
  std::string s = c.String();
  EXPECT_EQ(
      s.rfind("InfoV4:[PrivateAddrPort:[192.168.1.10:4500] PublicAddrPort:[203.0.113.7:61000] "
              "Interface:[eth0] Gateway:[",
              0),
      0u)
      << s;
  EXPECT_NE(s.find("v6DiscError:[dial context: refused]"), std::string::npos);
  // An empty error prints as <nil>, not as an empty pair of brackets, so the log tells "no error"
  // from an error without text.
  c.v6DiscError = {};
  EXPECT_NE(c.String().find("v6DiscError:[<nil>]"), std::string::npos);
  EXPECT_EQ(discovery::String(nullptr), "<nil>");

  EXPECT_EQ(String(State::TunnelHBSessionInitiated), "TunnelHBSessionInitiated");
  EXPECT_EQ(String(State::Failed), "Failed");
  // Casts can produce numbers that no state has, above and below the named range, and the text
  // function has to answer for both.
  EXPECT_EQ(String(static_cast<State>(11)), "unknown state");
  EXPECT_EQ(String(static_cast<State>(-1)), "unknown state");
}

}  // namespace
}  // namespace tunnel
