/*
 * Pins the JSON form of the device record: which fields are written, in what order, and how bytes
 * are encoded. One test compares exact text, one decodes that text back and compares records, and
 * one covers what reading tolerates and refuses.
 */
#include "pkg/zeltagent/data/data.h"

#include <gtest/gtest.h>

namespace zeltagent {
namespace {

TEST(DeviceRecord, EmptyAndEnrolledForms) {
  // Empty strings are left out, but the two nested objects are written even when they hold
  // nothing.
  EXPECT_EQ(jsonx::Encode(Data{}), R"({"PAGPreference":{},"CertData":{}})");

  Data d;
  d.ActToken = "tok";
  d.DeviceUID = "uid-1";
  d.DeviceName = "laptop";
  d.EnterpriseName = "acme";
  d.EnterpriseDisplayName = "Acme Inc";
  d.UserID = "u@acme.example";
  d.UserName = "Una";
  EXPECT_EQ(
      jsonx::Encode(d),
      R"({"ActToken":"tok","DeviceUID":"uid-1","DeviceName":"laptop","EnterpriseName":"acme",)"
      R"("EnterpriseDisplayName":"Acme Inc","UserID":"u@acme.example","PAGPreference":{},)"
      R"("UserName":"Una","CertData":{}})");
}

TEST(DeviceRecord, FullRecordRoundTrips) {
  Data d;
  d.ActToken = "tok";
  d.PAGPreference = {"pag-7", "edgeGroup"};
  d.AgentCtlDomainPrefix = "orvnta";
  // Bytes travel as padded base64: {0xff, 0x00} becomes "/wA=" and the single 'c' becomes "Yw==".
  d.CertData = {"mtls.localhost:8443", {'k', 'e', 'y'}, {0xff, 0x00}, {'c'}};
  const std::string text = jsonx::Encode(d);
  EXPECT_EQ(
      text,
      R"({"ActToken":"tok","PAGPreference":{"ID":"pag-7","Type":"edgeGroup"},)"
      R"("AgentCtlDomainPrefix":"orvnta","CertData":{"MTLSServerAddress":"mtls.localhost:8443",)"
      R"("Key":"a2V5","Cert":"/wA=","OrvantaAgentCtlTrustChain":"Yw=="}})");
  auto back = jsonx::Decode<Data>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(DeviceRecord, ReadingIsCaseInsensitiveAndStrict) {
  // Lower-case keys still find their fields, and an unknown key is skipped.
  auto d = jsonx::Decode<Data>(R"({"acttoken":"t","unknown":1,"certdata":{"key":"a2V5"}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ActToken, "t");
  EXPECT_EQ(d->CertData.Key, (std::vector<uint8_t>{'k', 'e', 'y'}));
  // A wrong JSON type or malformed base64 fails the whole decode.
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"ActToken":5})"));
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"CertData":{"Key":"not base64!"}})"));
}

}  // namespace
}  // namespace zeltagent
