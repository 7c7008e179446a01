/*
 * Pins the JSON form of the system-monitor record: the exact text written, and what the decoder
 * accepts and refuses.
 */
#include "pkg/sysmon/data.h"

#include <gtest/gtest.h>

namespace sysmon {
namespace {

TEST(SysmonRecord, EveryKeyIsWritten) {
  // An empty record still writes its keys, with the empty list as null.
  EXPECT_EQ(jsonx::Encode(Data{}),
            R"({"ConfigHash":"","ConfAltered":false,"CloudConfs":null,)"
            R"("AlertState":{"RebootReq":false,"BadSvc":false,"BadConfig":false}})");

  Data d;
  d.ConfigHash = "ab12";
  d.ConfAltered = true;
  // A negative ID and an entry left at its defaults both have to survive the round trip.
  d.CloudConfs = {{-9, "C:/conf/a.xml"}, {0, ""}};
  d.AlertState.BadSvc = true;
  const std::string text = jsonx::Encode(d);
  EXPECT_EQ(text, R"({"ConfigHash":"ab12","ConfAltered":true,)"
                  R"("CloudConfs":[{"ID":-9,"Fullpath":"C:/conf/a.xml"},{"ID":0,"Fullpath":""}],)"
                  R"("AlertState":{"RebootReq":false,"BadSvc":true,"BadConfig":false}})");
  auto back = jsonx::Decode<Data>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(SysmonRecord, ReadingIsStrictOnKinds) {
  // Keys match whatever their case, and members absent from the text are accepted.
  auto d = jsonx::Decode<Data>(R"({"cloudconfs":[{"id":3}],"alertstate":{"rebootreq":true}})");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->CloudConfs.size(), 1u);
  EXPECT_EQ(d->CloudConfs[0].ID, 3);
  EXPECT_TRUE(d->AlertState.RebootReq);
  // Values are not converted: a number is no bool, a quoted "3" no integer and an array no object.
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"ConfAltered":1})"));
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"CloudConfs":[{"ID":"3"}]})"));
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"AlertState":[]})"));
}

}  // namespace
}  // namespace sysmon
