/*
 * Pins the exact JSON text of the agent record, key order included, for an empty record and a
 * partly filled one, then decodes the second and encodes it again.
 */
#include "pkg/agent/data.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(AgentRecord, EmptyFormAndRoundTrip) {
  EXPECT_EQ(jsonx::Encode(Data{}), R"({"CertData":{},"Config":{},"IsolationData":{}})");

  Data d;
  d.ActToken = "t";
  d.ActNotVerified = true;
  d.UserInfo["una"] = {"u-1", {"p", "edge"}};
  d.TrustChainCertData = {{'a'}, {'b', 'c'}};
  d.IsolationData.BlockedSubnets = {"10.0.0.0/8"};
  d.IsolatedFiles["f1"] = {"/tmp/x"};
  const std::string text = jsonx::Encode(d);
  EXPECT_EQ(text, R"({"ActToken":"t","ActNotVerified":true,"UserInfo":{"una":{"UserID":"u-1",)"
                  R"("PAGPreference":{"ID":"p","Type":"edge"}}},"CertData":{},)"
                  R"("TrustChainCertData":["YQ==","YmM="],"Config":{},)"
                  R"("IsolationData":{"BlockedSubnets":["10.0.0.0/8"]},)"
                  R"("IsolatedFiles":{"f1":{"Filename":"/tmp/x"}}})");
  auto back = jsonx::Decode<Data>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Data has no operator==, so the round trip is judged by its text; a member missing from the
  // field list would go unnoticed here.
  EXPECT_EQ(jsonx::Encode(*back), text);
}

}  // namespace
}  // namespace agent
