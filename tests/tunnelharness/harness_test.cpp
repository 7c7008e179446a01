// The harness's file reading, its getters without a gateway to register with, and its event lines.
#include "tests/tunnelharness/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

using ::testing::HasSubstr;

// Leaves out "esp_private" and "create_tunnel" so that the first test sees their defaults, and
// gives "algo" a value other than its default of 0.
const char kGood[] = R"({
  "pag": {"device_uid": "gw-uid", "display_name": "Ref", "esp": "203.0.113.2:4500",
          "hb": "198.51.100.1:4501", "ru_url": "http://203.0.113.2:8080/ru"},
  "profile": {"device_uid": "dev-uid", "tun_name": "zht0", "tun_addr": "198.51.100.2/32",
              "mtu": 1400, "algo": 3,
              "local_seed": {"hash": "lh", "spi_base": 3, "spi_buffer_size": 256,
                             "id_in_endpoint": 250},
              "peer_seed": {"id": "G1", "public": "ab", "hash": "ph", "spi_base": 3,
                            "spi_buffer_size": 256, "id_in_endpoint": 10},
              "inclusions": ["198.51.100.128/25"], "dns_servers": ["198.51.100.53"],
              "search_domains": ["corp.example"]}})";

// Gives each test its own file path, so tests running in parallel do not overwrite each other's
// configuration.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/tunnelharness-test-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  // The result is ignored: the test of bad files has already removed its file by then.
  void TearDown() override { unlink(path_.c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test reads it.
  void Write(const std::string& s) { std::ofstream(path_, std::ios::trunc) << s; }
  std::string path_;
};

TEST_F(HarnessTest, ReadsTheFileAndFillsTheProfile) {
  Write(kGood);
  // With an empty control socket path, GetProfile skips registration and needs no gateway.
  tunnelharness::FileGetters g(path_, "");
  auto pag = g.GetPAGInfo(rt::Context(), {});
  ASSERT_TRUE(pag) << pag.error().text();
  // The file has no "esp_private", so this is the value of "esp".
  EXPECT_EQ(pag->PAGInfo.IPv4AddrPort.PrivateAddrPort.String(), "203.0.113.2:4500");
  EXPECT_EQ(pag->RUPagURL, "http://203.0.113.2:8080/ru");

  // Stands in for the seed the handler makes for an attempt. Its ID and public seed are not in the
  // file, so finding them in the profile shows that they came from here.
  tunnel::SeedData local;
  local.ID = "1700000000";
  local.PublicSeedHex = "cd";
  auto p = g.GetProfile(rt::Context(), {}, local, true, false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->CreateTunnel);
  // The file's 3 goes through a plain cast, so this also pins the enumerator's number.
  EXPECT_EQ(p->SeedInfo.EncryptionAlgorithm, tunnel::esp::EncryptionAlgorithm::AES_CBC128_SHA256);
  // The handler's seed, with the file's hash and SPI numbers.
  EXPECT_EQ(p->SeedInfo.LocalSeed.ID, "1700000000");
  EXPECT_EQ(p->SeedInfo.LocalSeed.PublicSeedHex, "cd");
  EXPECT_EQ(p->SeedInfo.LocalSeed.IDInEndpoint, 250u);
  // Without registration the peer's public seed is the file's own.
  EXPECT_EQ(p->SeedInfo.PeerSeed.PublicSeedHex, "ab");
  EXPECT_EQ(p->RoutingInfo.RoutesInfo.InclusionSubnets.size(), 1u);
  EXPECT_EQ(p->RoutingInfo.DNSInfo.DNSServers[0].String(), "198.51.100.53");
  EXPECT_EQ(p->LocalInfo.TunnelIntfInfo.Address.String(), "198.51.100.2/32");
}

TEST_F(HarnessTest, BadFilesNameTheirFirstBadField) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"pag": {"hb": "198.51.100.1:1"}, "profile": {"tun_addr": "198.51.100.2/32"}})",
       "pag.esp: missing"},
      {R"({"pag": {"esp": "1.2.3.4", "hb": "198.51.100.1:1"}})", "pag.esp: "},
      {R"({"pag": {"esp": "1.2.3.4:1", "hb": "198.51.100.1:1"},
           "profile": {"tun_addr": "198.51.100.2/32", "algo": 6}})",
       "profile.algo: out of range"},
      {R"({"pag": {"esp": "1.2.3.4:1", "hb": "198.51.100.1:1"},
           "profile": {"tun_addr": "198.51.100.2/32", "inclusions": ["10.0.0.0/33"]}})",
       "profile.inclusions: "},
      {R"({"pag": {"esp": "1.2.3.4:1", "hb": "198.51.100.1:1"},
           "profile": {"tun_addr": "198.51.100.2/32", "local_seed": {"spi_base": -1}}})",
       "profile.local_seed.spi_base: out of range"},
      {R"({"pag": {"esp": "1.2.3.4:1", "hb": "198.51.100.1:1"},
           "profile": {"tun_addr": "198.51.100.2/32", "create_tunnel": "yes"}})",
       "profile.create_tunnel: not true or false"},
      {R"({"pag": {"esp": "1.2.3.4:1", "hb": "198.51.100.1:1"}, "profile": {"tun_addr": "x"}})",
       "profile.tun_addr: "},
  };
  for (auto& c : cases) {
    // Names the JSON text in a failure, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    Write(c.text);
    auto r = tunnelharness::ReadConfig(path_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.err));
  }
  // A file that cannot be opened has its own message, distinct from one that holds no JSON object.
  unlink(path_.c_str());
  auto r = tunnelharness::ReadConfig(path_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cannot be read"));
}

// Compares the whole text, so a renamed, added or reordered key fails here. The order is that of
// EventLine's initializer, which ordered_json keeps; plain nlohmann::json would sort the keys.
TEST(EventLine, OneLineInFieldOrder) {
  // The public and ESP addresses are left unset to show that they are written as empty texts, and
  // the untouched up time as 0.
  tunnel::Event e;
  e.State = tunnel::State::TunnelActive;
  e.LocalWANDetails.PrivateAddrPort = netaddr::MustParseAddrPort("192.0.2.1:40001");
  e.LocalWANDetails.InterfaceName = "zvd";
  e.PAGDetails.DeviceUID = "gw-uid";
  e.SessionDetails.TunnelIP = netaddr::MustParseAddr("198.51.100.2");
  EXPECT_EQ(tunnelharness::EventLine(e),
            R"({"state":"TunnelActive","offline":false,"unstable":false,)"
            R"("private":"192.0.2.1:40001","public":"","interface":"zvd","gateway":"gw-uid",)"
            R"("esp":"","tunnel_ip":"198.51.100.2","full_tunnel":false,"up_time":0})");
}

}  // namespace
