/*
 * Pins the JSON form of the schedule record: identifiers, negative ones too, become decimal string
 * keys and decode back to the same entries.
 */
#include "pkg/schedule/data.h"

#include <gtest/gtest.h>

namespace schedule {
namespace {

TEST(ScheduleRecord, EntriesUnderDecimalIdentifiers) {
  EXPECT_EQ(jsonx::Encode(Data{}), R"({"Entries":null})");
  Data d;
  d.Entries[-3] = jsonx::Json::parse(R"({"id":-3,"spec":"* * * * *"})");
  d.Entries[42] = jsonx::Json::parse(R"({"id":42})");
  const std::string text = jsonx::Encode(d);
  EXPECT_EQ(text, R"({"Entries":{"-3":{"id":-3,"spec":"* * * * *"},"42":{"id":42}}})");
  auto back = jsonx::Decode<Data>(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->Entries.size(), 2u);
  EXPECT_EQ(back->Entries.at(-3)["spec"], "* * * * *");
  // One key that is not a number fails the whole decode.
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"Entries":{"x":{}}})"));
}

}  // namespace
}  // namespace schedule
