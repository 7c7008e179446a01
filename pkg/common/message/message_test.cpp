/*
 * Pins the exact JSON text of requests and responses and the rules for reading them back. The
 * encoding tests compare whole strings, so renaming or reordering a member in the field tables
 * breaks them. The decoding tests separate an absent part from a present but empty one, and check
 * that one bad value rejects the entire line.
 */
#include "pkg/common/message/message.h"

#include <gtest/gtest.h>

namespace message {
namespace {

TEST(Message, RequestGoldenForm) {
  Request req;
  req.Type = TypeDeactivationRequest;
  // The largest 32-bit value must be written in full as an unsigned number, not as -1.
  req.EndID = 4294967295u;
  // The characters "<", "&" and ">" stay as they are, because this encoding does not ask for the
  // HTML escaping that UI events use.
  req.DeactivationRequest = DeactivationRequest{"p<&>w"};
  EXPECT_EQ(jsonx::Encode(req),
            R"({"Type":5,"EndID":4294967295,"ActivationRequest":null,)"
            R"("DeactivationRequest":{"Password":"p<&>w"},"DiagnosticsRequest":null})");

  // An empty password is still written: the part is present.
  req.DeactivationRequest = DeactivationRequest{};
  EXPECT_EQ(jsonx::Encode(req),
            R"({"Type":5,"EndID":4294967295,"ActivationRequest":null,)"
            R"("DeactivationRequest":{"Password":""},"DiagnosticsRequest":null})");
}

TEST(Message, ResponseGoldenForms) {
  // The initializers follow declaration order, so the deactivation part is the fifth value and the
  // empty braces leave the other parts absent.
  Response ok{TypeDeactivationResponse, 42, {}, {}, DeactivationResponse{}, {}};
  EXPECT_EQ(jsonx::Encode(ok),
            R"({"Type":6,"EndID":42,"ActivationResponse":null,"VerifyActivationResponse":null,)"
            R"("DeactivationResponse":{"Error":"","ErrCode":0},"DiagnosticsResponse":null})");

  Response refused{
      TypeDeactivationResponse,
      42,
      {},
      {},
      DeactivationResponse{"Password Required For Device Deactivation", ErrCodePasswordRequired},
      {}};
  EXPECT_EQ(jsonx::Encode(refused),
            R"({"Type":6,"EndID":42,"ActivationResponse":null,"VerifyActivationResponse":null,)"
            R"("DeactivationResponse":{"Error":"Password Required For Device Deactivation",)"
            R"("ErrCode":3},"DiagnosticsResponse":null})");

  // The round trip shows that a part written as null comes back absent, not as an empty record.
  auto back = jsonx::Decode<Response>(jsonx::Encode(refused));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(back->DeactivationResponse.has_value());
  EXPECT_EQ(back->DeactivationResponse->ErrCode, ErrCodePasswordRequired);
  EXPECT_FALSE(back->ActivationResponse.has_value());
}

TEST(Message, RequestReadsKeysInAnyCaseAndLeavesMissingPartsAbsent) {
  auto lower = jsonx::Decode<Request>(
      R"({"type":5,"endid":9,"deactivationrequest":{"password":"pw"},"extra":[1]})");
  ASSERT_TRUE(lower.has_value()) << lower.error().text();
  EXPECT_EQ(lower->Type, TypeDeactivationRequest);
  EXPECT_EQ(lower->EndID, 9u);
  ASSERT_TRUE(lower->DeactivationRequest.has_value());
  EXPECT_EQ(lower->DeactivationRequest->Password, "pw");

  // An explicit null and a missing key must give the same result, so a reader needs only
  // has_value() to tell whether the part was sent.
  for (const char* line :
       {R"({"Type":5,"EndID":1,"DeactivationRequest":null})", R"({"Type":5,"EndID":1})"}) {
    auto r = jsonx::Decode<Request>(line);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_FALSE(r->DeactivationRequest.has_value()) << line;
    EXPECT_FALSE(r->ActivationRequest.has_value()) << line;
  }

  // A present but empty part is present.
  auto empty = jsonx::Decode<Request>(R"({"Type":5,"DeactivationRequest":{}})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->DeactivationRequest.has_value());
  EXPECT_EQ(empty->DeactivationRequest->Password, "");
}

TEST(Message, OutOfRangeNumbersAndWrongKindsMakeTheLineUndecodable) {
  // The numbers lie just outside their members: 256 and -1 for the 8-bit Type, 4294967296 (2 to
  // the 32nd) and -1 for EndID. The last two lines are an array around the object and two objects
  // in a row, since a line holds exactly one object.
  for (const char* line : {
           R"({"Type":256,"EndID":1})",
           R"({"Type":-1,"EndID":1})",
           R"({"Type":5,"EndID":4294967296})",
           R"({"Type":5,"EndID":-1})",
           R"({"Type":5.5})",
           R"({"Type":"5"})",
           R"({"Type":5,"DeactivationRequest":"pw"})",
           R"({"Type":5,"DeactivationRequest":{"Password":1}})",
           R"({"Type":5,"DiagnosticsRequest":{"Export":"yes"}})",
           R"([{"Type":5}])",
           R"({"Type":5})"
           R"({"Type":5})",
       }) {
    EXPECT_FALSE(jsonx::Decode<Request>(line).has_value()) << line;
  }
  // The missing Type and EndID are allowed, so the quoted ErrCode inside the nested part is what
  // fails the whole line.
  EXPECT_FALSE(jsonx::Decode<Response>(R"({"DeactivationResponse":{"ErrCode":"3"}})").has_value());
}

}  // namespace
}  // namespace message
