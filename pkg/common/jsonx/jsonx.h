// The agent's JSON layer: records described once by a field table, written and read with the
// rules that every JSON peer of the agent shares.
//
// A record gets its table next to its definition:
//
//   struct DeactivationRequest { std::string Password; };
//   template <> struct jsonx::Fields<DeactivationRequest> {
//     static constexpr auto fields =
//         std::make_tuple(jsonx::Field("Password", &DeactivationRequest::Password));
//   };
//
//   std::string text = jsonx::Encode(req);                     // {"Password":"..."}
//   rt::Result<DeactivationRequest> r = jsonx::Decode<DeactivationRequest>(text);
//
// Writing (compact, keys in table order):
//   - bool, integers and enums (as their integer) are JSON numbers and booleans; double/float are
//     numbers, an integral value written without a fraction ("12", not "12.0");
//   - std::string is a JSON string; invalid UTF-8 is replaced by U+FFFD, never an error;
//   - std::vector<uint8_t> is a byte string: standard base64 with padding;
//   - std::vector<T> is an array, std::map<K, V> an object (K text or an integer written in
//     decimal, keys in the order of their text); an empty list, map or byte string is null
//     (the peers' "absent" form); wrap it in std::optional to write [] / {} / "" when present;
//   - a record (a type with Fields<T>) is always written, as {} when all its members are left out;
//   - std::optional<T> is T's form when present, null when absent;
//   - Json members are written as they stand;
//   - a field marked OmitEmpty is left out when it is false, 0, "", an empty list, map or byte
//     string, or an absent optional. OmitEmpty has no effect on a record member.
//   - EncodeOptions::escape_html writes "<", ">" and "&" as \u003c, \u003e and \u0026 (the UI
//     events ask for it).
//
// Reading:
//   - keys match the table exactly, else without regard to ASCII letter case; keys the record
//     does not have are ignored; a missing key or null leaves the member at its empty value (an
//     optional stays absent);
//   - a value of the wrong JSON kind, a number that does not fit the member's integer width (or a
//     fraction for an integer member) or bad base64 rejects the whole input with an error that
//     names the key path; Decode then returns only the error, never a half-filled value;
//   - invalid UTF-8 in the input is replaced by U+FFFD before parsing.
//
// Specialise Fields at global scope (`template <> struct jsonx::Fields<ns::T>`) or inside
// namespace jsonx; within the table, Field, OmitEmpty and Converter need no jsonx:: prefix. Every
// type used as a member must have its table (or Codec) declared before the first Encode/Decode.
//
// A record may reuse a base record's members at its own level (an embedded record):
//   struct PAGState : PAG { std::string Name; };
//   fields = std::tuple_cat(Fields<PAG>::fields, std::make_tuple(Field("name", &PAGState::Name)));
//
// A leaf type of its own (an address, a time) gets a Codec<T> specialisation; a single member
// that needs a different form gets a Converter in its Field.
//
// Thread-safety: every function is pure; values may be encoded and decoded from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <tuple>

#include "pkg/rt/error.h"

namespace jsonx {

using Json = nlohmann::ordered_json;

// Field options, combined with |.
enum Option : unsigned {
  None = 0,
  OmitEmpty = 1u << 0,  // leave the key out when the member is empty (see above)
};

// The field table of a record: specialise with `static constexpr auto fields = std::make_tuple(
// Field(...), ...);`. Keys are written in the tuple's order.
template <typename T>
struct Fields {};

// The JSON form of a leaf type of your own. Specialise with:
//   static Json Write(const T&);
//   static rt::Error Read(const Json&, T&);   // never called with null
//   static bool Empty(const T&);              // optional: for OmitEmpty
template <typename T>
struct Codec {};

// A different JSON form for one member. A function left null falls back to the member type's
// own form (for `empty`: its own OmitEmpty rule). `read` is never called with null; its error is
// reported wrapped, with the key path.
template <typename M>
struct Converter {
  Json (*write)(const M&) = nullptr;
  rt::Error (*read)(const Json&, M&) = nullptr;
  bool (*empty)(const M&) = nullptr;
};

template <typename C, typename M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  unsigned options;
  Converter<M> conv;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned options = None) {
  return {key, member, options, {}};
}

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned options,
                               Converter<M> conv) {
  return {key, member, options, conv};
}

struct EncodeOptions {
  bool escape_html = false;
};

// The value as a JSON tree (a record as an object).
template <typename T>
Json ToJson(const T& value);

// Fills `out` (a fresh value) from a JSON tree; on failure `out` is unspecified.
template <typename T>
rt::Error FromJson(const Json& json, T& out);

// Compact JSON text of a tree, with invalid UTF-8 replaced.
std::string Dump(const Json& json, EncodeOptions options = {});

// Parses one JSON text (invalid UTF-8 replaced first). Trailing non-space text is an error.
rt::Result<Json> Parse(std::string_view text);

template <typename T>
std::string Encode(const T& value, EncodeOptions options = {}) {
  return Dump(ToJson(value), options);
}

template <typename T>
rt::Result<T> Decode(std::string_view text) {
  auto json = Parse(text);
  if (!json) return json.error();
  T out{};
  if (auto err = FromJson(*json, out)) return err;
  return out;
}

}  // namespace jsonx

#include "pkg/common/jsonx/detail.h"
