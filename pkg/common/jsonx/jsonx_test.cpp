/*
 * Exercises the JSON layer from outside: records are encoded to exact text, text is decoded back
 * into records, and rejected input is compared with its exact error. The record types come first,
 * followed at global scope by their field tables, which have to be declared before the first
 * Encode or Decode that uses them. One wide record carries a member of nearly every supported
 * form, so a single round trip covers them together. Smaller records isolate base-record reuse,
 * custom leaf types and keys that differ only in case. The last test checks the base64 helper
 * directly, including the byte offsets it reports.
 */
#include "pkg/common/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/jsonx/base64.h"

namespace {

// Blue is 200 so that it lies above the signed 8-bit range: a writer that went through a signed
// byte would print -56 instead of 200.
enum class Color : std::uint8_t { None = 0, Red = 1, Blue = 200 };

// Both members are marked OmitEmpty in the table, so a default Inner encodes as {}, which makes it
// easy to tell a present but empty record from null.
struct Inner {
  std::string Name;
  std::uint32_t Port = 0;
  bool operator==(const Inner&) const = default;
};

// The defaulted comparison covers each member, so the round-trip check also notices a member added
// here but forgotten in the table, provided the test gives it a non-default value.
struct Outer {
  std::uint8_t Kind = 0;
  std::string Text;
  bool Flag = false;
  std::int32_t Signed = 0;
  std::uint64_t Big = 0;
  double Ratio = 0;
  Color Shade = Color::None;
  std::vector<std::uint8_t> Blob;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Tags;
  // The map sorts its keys as numbers, 9 before 10, while the JSON object is ordered by key text,
  // "10" before "9". The full-record test relies on that difference.
  std::map<std::int64_t, Inner> ByID;
  Inner Nested;
  Inner NestedOmit;  // OmitEmpty has no effect on a record
  std::optional<Inner> Maybe;
  std::optional<Inner> MaybeOmit;
  std::vector<Inner> Rows;
  bool operator==(const Outer&) const = default;
};

// A record whose base record's members stand at its own level.
struct Row : Inner {
  std::string Extra;
};

// A leaf type with a text form of its own.
struct Celsius {
  int tenths = 0;
  bool operator==(const Celsius&) const = default;
};

// The two members get the keys "key" and "KEY", a clash that only exact matching can resolve.
struct Pair {
  std::string lower, upper;
};

struct Weather {
  Celsius Temp;
  std::string Code;  // carried in upper case on the wire
};

}  // namespace

template <>
struct jsonx::Fields<Inner> {
  // Spells out jsonx::Field while the other tables leave the prefix off; both forms have to
  // compile, because OmitEmpty and Field are found through the enclosing specialisation.
  static constexpr auto fields = std::make_tuple(jsonx::Field("name", &Inner::Name, OmitEmpty),
                                                 jsonx::Field("port", &Inner::Port, OmitEmpty));
};

template <>
struct jsonx::Fields<Outer> {
  // Marked and unmarked members of the same kind stand side by side (nested and nested_omit, maybe
  // and maybe_omit), so the effect of OmitEmpty shows in a single output. The tuple order is the
  // key order that the expected strings contain.
  static constexpr auto fields = std::make_tuple(
      Field("kind", &Outer::Kind), Field("text", &Outer::Text, OmitEmpty),
      Field("flag", &Outer::Flag, OmitEmpty), Field("signed", &Outer::Signed, OmitEmpty),
      Field("big", &Outer::Big, OmitEmpty), Field("ratio", &Outer::Ratio, OmitEmpty),
      Field("shade", &Outer::Shade, OmitEmpty), Field("blob", &Outer::Blob, OmitEmpty),
      Field("names", &Outer::Names, OmitEmpty), Field("tags", &Outer::Tags, OmitEmpty),
      Field("by_id", &Outer::ByID, OmitEmpty), Field("nested", &Outer::Nested),
      Field("nested_omit", &Outer::NestedOmit, OmitEmpty), Field("maybe", &Outer::Maybe),
      Field("maybe_omit", &Outer::MaybeOmit, OmitEmpty), Field("rows", &Outer::Rows));
};

template <>
struct jsonx::Fields<Row> {
  // The reused entries hold pointers to members of Inner, which can be applied to a Row because
  // Row derives from it. Their place at the front of the tuple puts name and port before extra.
  static constexpr auto fields =
      std::tuple_cat(Fields<Inner>::fields, std::make_tuple(Field("extra", &Row::Extra)));
};

template <>
struct jsonx::Codec<Celsius> {
  // Integer division drops the tenths: 215 becomes 21 and is written as "21C". Only whole degrees
  // therefore survive a round trip.
  static Json Write(const Celsius& c) { return Json(std::to_string(c.tenths / 10) + "C"); }
  static rt::Error Read(const Json& j, Celsius& out) {
    if (!j.is_string()) return rt::NewError("temperature is not a text");
    const std::string& s = j.get_ref<const std::string&>();
    // The empty test must come first, since back() on an empty string is undefined.
    if (s.empty() || s.back() != 'C') return rt::NewError("temperature without unit");
    // The unit is cut off before the conversion: "30C" gives "30", then 30 * 10 = 300 tenths.
    out.tenths = std::stoi(s.substr(0, s.size() - 1)) * 10;
    return {};
  }
  // Lets OmitEmpty work on a leaf type, so that a zero temperature leaves its key out.
  static bool Empty(const Celsius& c) { return c.tenths == 0; }
};

namespace {
jsonx::Json UpperWrite(const std::string& s) {
  std::string u = s;
  // The cast to unsigned char is required: toupper is undefined for a negative value, which a
  // plain char holding a non-ASCII byte can be.
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return jsonx::Json(u);
}
// Counterpart of UpperWrite. It checks the kind itself because a converter receives the raw JSON
// value; null does not reach it.
rt::Error LowerRead(const jsonx::Json& j, std::string& out) {
  if (!j.is_string()) return rt::NewError("code is not a text");
  out = j.get<std::string>();
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {};
}
}  // namespace

template <>
struct jsonx::Fields<Pair> {
  // "key" stands first, so a lookup that ignored case from the start would send "KEY" to lower as
  // well.
  static constexpr auto fields =
      std::make_tuple(Field("key", &Pair::lower), Field("KEY", &Pair::upper));
};

template <>
struct jsonx::Fields<Weather> {
  // The converter sets only write and read. Its empty function stays null, so the plain string
  // rule decides when code is left out.
  static constexpr auto fields = std::make_tuple(
      Field("temp", &Weather::Temp, OmitEmpty),
      Field("code", &Weather::Code, OmitEmpty, Converter<std::string>{&UpperWrite, &LowerRead}));
};

namespace jsonx {
namespace {

TEST(Encode, EmptyRecordKeepsNestedRecordsAndNullsAbsentParts) {
  // Omitted scalars vanish; records stay as {}; an absent optional without the mark is null, with
  // it is left out; an empty list without the mark is null.
  EXPECT_EQ(Encode(Outer{}), R"({"kind":0,"nested":{},"nested_omit":{},"maybe":null,"rows":null})");
}

// The expected text fixes key order and each member's form; decoding it again shows that omitted
// keys come back as the defaults they stood for.
TEST(Encode, FullRecordInDeclarationOrder) {
  Outer o;
  o.Kind = 7;
  o.Text = "a\"b";
  o.Flag = true;
  o.Signed = -5;
  // The largest 64-bit unsigned value, 2^64 - 1. It has no exact double form, so any detour
  // through floating point would change its digits.
  o.Big = 18446744073709551615ull;
  o.Ratio = 12.0;
  o.Shade = Color::Blue;
  // Four bytes make one full group, "3q2+", and a padded one, "7w==". The plus sign also shows
  // that the standard alphabet is used, not the URL one.
  o.Blob = {0xde, 0xad, 0xbe, 0xef};
  o.Names = {"x", "y"};
  o.Tags = {{"b", "2"}, {"a", "1"}};
  o.ByID = {{10, {"ten", 0}}, {9, {"nine", 9}}};
  o.Nested = {"n", 80};
  // A present optional holding an empty record must be written as {}, distinct from the null of an
  // absent one.
  o.Maybe = Inner{};
  o.MaybeOmit = Inner{"m", 0};
  o.Rows = {Inner{}, {"r", 1}};
  EXPECT_EQ(
      Encode(o),
      R"({"kind":7,"text":"a\"b","flag":true,"signed":-5,"big":18446744073709551615,)"
      R"("ratio":12,"shade":200,"blob":"3q2+7w==","names":["x","y"],"tags":{"a":"1","b":"2"},)"
      R"("by_id":{"10":{"name":"ten"},"9":{"name":"nine","port":9}},)"
      R"("nested":{"name":"n","port":80},"nested_omit":{},"maybe":{},"maybe_omit":{"name":"m"},)"
      R"("rows":[{},{"name":"r","port":1}]})");

  auto back = Decode<Outer>(Encode(o));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, o);
}

TEST(Encode, FractionsAndPresentEmptyOptionals) {
  Outer o;
  o.Ratio = -0.25;
  EXPECT_NE(Encode(o).find(R"("ratio":-0.25)"), std::string::npos);

  // A present optional list is written as [] even when empty, unlike a bare one.
  struct {
    std::optional<std::vector<int>> list = std::vector<int>{};
    std::vector<int> bare;
  } v;
  // ToJson is called on the members themselves, so the unnamed struct needs no field table.
  EXPECT_EQ(Dump(ToJson(v.list)), "[]");
  EXPECT_EQ(Dump(ToJson(v.bare)), "null");
}

TEST(Encode, HtmlEscapingIsOptional) {
  Inner i{"<a href='x'>&</a>", 0};
  EXPECT_EQ(Encode(i), R"({"name":"<a href='x'>&</a>"})");
  EXPECT_EQ(Encode(i, {.escape_html = true}),
            R"({"name":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
}

TEST(Encode, InvalidUtf8IsReplacedNotThrown) {
  Inner i{std::string("ok\xff\xfe!", 5), 0};
  std::string out;
  ASSERT_NO_THROW(out = Encode(i));
  EXPECT_EQ(Decode<Inner>(out)->Name.substr(0, 2), "ok");
  // The bytes EF BF BD are U+FFFD in UTF-8. The test asks only that one is present, and that the
  // closing brace survives, so the text was not cut short at the bad bytes.
  EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(out.back(), '}');
}

TEST(Decode, KeysMatchInAnyCaseUnknownIgnoredNullLeavesEmpty) {
  auto o = Decode<Outer>(R"({"KIND":3,"Text":"t","unknown":{"deep":[1,2]},"nested":null,)"
                         R"("Maybe":{"NAME":"m"},"rows":null,"names":[null,"b"],"ratio":1})");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->Kind, 3);
  EXPECT_EQ(o->Text, "t");
  EXPECT_EQ(o->Nested, Inner{});
  ASSERT_TRUE(o->Maybe.has_value());
  EXPECT_EQ(o->Maybe->Name, "m");
  EXPECT_FALSE(o->MaybeOmit.has_value());
  // A null inside a list still takes up its place, as an empty element; dropping it would shift
  // "b" to index 0.
  EXPECT_EQ(o->Names, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(o->Ratio, 1.0);

  // Both keys land on the one member: the last one read wins.
  auto a = Decode<Inner>(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Name, "folded");
  // With members whose keys differ only in case, an exact match is preferred.
  auto p = Decode<Pair>(R"({"KEY":"up","Key":"folded"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->upper, "up");
  // "Key" matches neither entry exactly, so it falls to the first one that fits without regard to
  // case. "KEY" was already claimed by its exact entry.
  EXPECT_EQ(p->lower, "folded");
  auto top_null = Decode<Inner>("null");
  ASSERT_TRUE(top_null.has_value());
  EXPECT_EQ(*top_null, Inner{});
}

TEST(Decode, BytesMapsAndLimits) {
  auto o = Decode<Outer>(
      R"({"blob":"3q2+\r\n7w==","by_id":{"-3":{"port":4294967295}},"big":18446744073709551615,)"
      R"("signed":-2147483648,"shade":255})");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The line break inside the base64 text is skipped. A space is not, as the Base64 test shows.
  EXPECT_EQ(o->Blob, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  // 4294967295 is the largest uint32 and -2147483648, further down, the smallest int32. The next
  // test uses values one step outside such limits.
  EXPECT_EQ(o->ByID.at(-3).Port, 4294967295u);
  EXPECT_EQ(o->Big, 18446744073709551615ull);
  EXPECT_EQ(o->Signed, -2147483648);
  EXPECT_EQ(static_cast<int>(o->Shade), 255);  // values outside the named set pass through
}

// Messages are compared whole, so their wording is part of the contract. Numbers are quoted,
// strings and booleans are named by kind only, and a list index or map key joins the path, as in
// rows[1].name. The path uses the table's spelling even when the input wrote NAME.
TEST(Decode, WrongKindsAndOutOfRangeNumbersRejectTheWholeInput) {
  struct Case {
    const char* input;
    // Some texts show how the value was parsed: 2^64 no longer fits an integer and appears as
    // 1.8446744073709552e+19, and 1.0 is refused for an integer member although it has no fraction
    // part. A bad map key is reported against the map itself, without a key in the path.
    const char* error;
  } cases[] = {
      {R"({"kind":256})", R"(json: cannot unmarshal number 256 into field "kind" of type uint8)"},
      {R"({"kind":-1})", R"(json: cannot unmarshal number -1 into field "kind" of type uint8)"},
      {R"({"kind":1.5})", R"(json: cannot unmarshal number 1.5 into field "kind" of type uint8)"},
      {R"({"kind":1.0})", R"(json: cannot unmarshal number 1.0 into field "kind" of type uint8)"},
      {R"({"kind":"1"})", R"(json: cannot unmarshal string into field "kind" of type uint8)"},
      {R"({"signed":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "signed" of type int32)"},
      {R"({"signed":-2147483649})",
       R"(json: cannot unmarshal number -2147483649 into field "signed" of type int32)"},
      {R"({"big":18446744073709551616})",
       R"(json: cannot unmarshal number 1.8446744073709552e+19 into field "big" of type uint64)"},
      {R"({"shade":300})", R"(json: cannot unmarshal number 300 into field "shade" of type uint8)"},
      {R"({"text":5})", R"(json: cannot unmarshal number 5 into field "text" of type string)"},
      {R"({"flag":0})", R"(json: cannot unmarshal number 0 into field "flag" of type bool)"},
      {R"({"ratio":"1"})", R"(json: cannot unmarshal string into field "ratio" of type float64)"},
      {R"({"names":"a"})", R"(json: cannot unmarshal string into field "names" of type list)"},
      {R"({"names":["a",1]})",
       R"(json: cannot unmarshal number 1 into field "names[1]" of type string)"},
      {R"({"tags":[]})", R"(json: cannot unmarshal array into field "tags" of type map)"},
      {R"({"by_id":{"x":{}}})",
       R"(json: cannot unmarshal number x into field "by_id" of type int64)"},
      {R"({"by_id":{"1":{"port":-1}}})",
       R"(json: cannot unmarshal number -1 into field "by_id.1.port" of type uint32)"},
      {R"({"nested":[]})", R"(json: cannot unmarshal array into field "nested" of type object)"},
      {R"({"rows":[{},{"NAME":true}]})",
       R"(json: cannot unmarshal bool into field "rows[1].name" of type string)"},
      {R"({"blob":"3q2+7w="})",
       R"(json: invalid value for field "blob": illegal base64 data at input byte 7)"},
      {R"({"blob":[1]})", R"(json: cannot unmarshal array into field "blob" of type bytes)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

TEST(Decode, SyntaxErrorsAndTrailingText) {
  for (const char* bad : {"", "{", R"({"kind":1} x)", R"({"kind":01})", "{'a':1}"}) {
    auto r = Decode<Outer>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
  }
}

TEST(Decode, SyntaxErrorsNeverQuoteTheInput) {
  // Request lines carry passwords; their error texts end up in logs.
  for (const char* bad :
       {R"({"password":"s3cret)", R"({"password":"s3cret" x})", R"({"password":s3cret})"}) {
    auto r = Decode<Outer>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The three inputs break inside the secret, just after it and at its first character, the
    // spots where a parser message that quotes the text last read would repeat it.
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
}

TEST(Decode, InvalidUtf8InInputIsReplaced) {
  // A lone continuation byte, a truncated sequence, an overlong form and an encoded surrogate.
  auto r = Decode<Inner>("{\"name\":\"a\x80z\xE2\x82\xC0\xAF\xED\xA0\x80\"}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string fffd = "\xEF\xBF\xBD";
  // Each bad byte gets its own replacement: one for 80, then after the z two for E2 82, two for C0
  // AF and three for ED A0 80, seven in a row.
  EXPECT_EQ(r->Name, "a" + fffd + "z" + fffd + fffd + fffd + fffd + fffd + fffd + fffd);
  // Well-formed multi-byte text passes untouched.
  auto ok = Decode<Inner>("{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Name, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Fields, EmbeddedBaseRecordStandsAtTheSameLevel) {
  Row r;
  r.Name = "gw";
  r.Port = 7;
  r.Extra = "x";
  EXPECT_EQ(Encode(r), R"({"name":"gw","port":7,"extra":"x"})");
  // Base and own members are found in any order and letter case, as if Row had declared them all.
  auto back = Decode<Row>(R"({"extra":"y","Name":"n"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "n");
  EXPECT_EQ(back->Extra, "y");
}

TEST(Fields, CodecAndConverterShapeTheirMembers) {
  EXPECT_EQ(Encode(Weather{}), "{}");
  EXPECT_EQ(Encode(Weather{{215}, "rain"}), R"({"temp":"21C","code":"RAIN"})");
  auto w = Decode<Weather>(R"({"temp":"30C","code":"SUN"})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Temp.tenths, 300);
  EXPECT_EQ(w->Code, "sun");

  auto bad = Decode<Weather>(R"({"temp":"30F"})");
  ASSERT_FALSE(bad.has_value());
  // The codec supplies only the last part of the message; the layer adds the prefix and the key
  // path.
  EXPECT_EQ(bad.error().text(),
            R"(json: invalid value for field "temp": temperature without unit)");
  EXPECT_FALSE(Decode<Weather>(R"({"code":1})").has_value());
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 6 pass through each remainder modulo 3 twice, and with it no padding, two padding
  // characters and one.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");

  // The offset is that of the first character that cannot stand where it does, or the text length
  // when input ends too early: "Zm8" gives 3, while "Zm9=v" gives 4 because the group was already
  // complete.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm9=v", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm==Zm8=", "illegal base64 data at input byte 4"},
      {"Zm=", "illegal base64 data at input byte 3"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace jsonx
