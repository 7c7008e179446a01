// Template machinery behind jsonx.h; not for direct use.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"

namespace jsonx::detail {

template <typename T>
concept Record = requires {
  Fields<T>::fields;
};

// Satisfied when Codec<T> can both write and read T. Read must return exactly rt::Error, while the
// result of Write need only convert to Json.
template <typename T>
concept HasCodec = requires(const T& v, const Json& j, T& o) {
  { Codec<T>::Write(v) } -> std::convertible_to<Json>;
  { Codec<T>::Read(j, o) } -> std::same_as<rt::Error>;
};

// Empty is an optional part of a codec; without it, a value with a codec never counts as empty.
template <typename T>
concept CodecWithEmpty = requires(const T& v) {
  { Codec<T>::Empty(v) } -> std::convertible_to<bool>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

using Bytes = std::vector<std::uint8_t>;

// Integers that stand for numbers; plain char is a character, not a number.
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// The key path of the value being read, kept only to name it in an error.
class Reader {
 public:
  // The key is borrowed, not copied, so its text must outlive the matching Pop. Callers push keys
  // from the Fields table or from the Json being read, which both last that long.
  void Push(std::string_view key) { path_.push_back({key, 0, false}); }
  void Push(std::size_t index) { path_.push_back({{}, index, true}); }
  // Must balance each Push on success and failure alike. Errors take their path text when they are
  // created, so popping before returning one loses nothing.
  void Pop() { path_.pop_back(); }

  // "json: cannot unmarshal <kind of got> into field "<path>" of type <type>"
  rt::Error Mismatch(const Json& got, std::string_view type) const;
  // Same, with the offending text given (a map key).
  rt::Error MismatchText(std::string_view got, std::string_view type) const;
  // A Codec or Converter refused the value.
  rt::Error Invalid(const rt::Error& cause) const;

 private:
  std::string PathText() const;
  // One step of the path: is_index tells whether index or key is the part that counts.
  struct Part {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Part> path_;
};

// Index of the key among `keys`: an exact match first, else an ASCII case-insensitive one; n when
// none matches.
std::size_t FindKey(const std::string_view* keys, std::size_t n, std::string_view key);

Json WriteBytes(const Bytes& bytes);
rt::Error ReadBytes(const Json& json, Bytes& out, const Reader& reader);
Json WriteDouble(double value);

// Names an integer by width and sign for error texts, so distinct C++ types of equal size share
// one name.
template <typename T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

// Stores the number only if it fits I, and leaves out untouched otherwise. A number held as
// floating point is a mismatch even when whole, so 3.0 is refused.
template <Integer I>
rt::Error ReadInt(const Json& j, I& out, const Reader& reader, std::string_view name) {
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // one above the int64 maximum as signed would change it. For int8, 200 exceeds 127 and is
  // refused here.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return reader.Mismatch(j, name);
    }
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) {
        return reader.Mismatch(j, name);
      }
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return reader.Mismatch(j, name);
      }
    }
    out = static_cast<I>(v);
    return {};
  }
  return reader.Mismatch(j, name);
}

// Declared ahead of the record helpers because the two call each other: Write reaches WriteRecord,
// whose WriteField comes back to Write for the member. The default argument can be given only
// once, so it stands here.
template <typename M>
Json Write(const M& v, bool null_when_empty = true);
template <typename M>
bool Empty(const M& v);
template <typename M>
rt::Error Read(const Json& j, M& out, Reader& reader);

// Appends one member to obj. Functions set in f.conv take precedence over the member type's own
// handling, for the emptiness test as well as for writing.
template <typename T, typename C, typename M>
void WriteField(const T& rec, const FieldDef<C, M>& f, Json::object_t& obj) {
  static_assert(std::is_same_v<C, T> || std::is_base_of_v<C, T>,
                "a field's member must belong to the record or a base of it");
  const M& m = rec.*(f.member);
  // Record members are written even with OmitEmpty set, and their conv.empty is not consulted.
  if ((f.options & OmitEmpty) != 0 && !Record<M>) {
    const bool empty = f.conv.empty != nullptr ? f.conv.empty(m) : Empty(m);
    if (empty) return;
  }
  obj.emplace_back(std::string(f.key), f.conv.write != nullptr ? f.conv.write(m) : Write(m));
}

// Expands the Fields tuple with a comma fold, so members are appended in the order in which the
// table lists them.
template <typename T>
Json WriteRecord(const T& v) {
  Json out = Json::object();
  auto& obj = out.template get_ref<Json::object_t&>();
  std::apply([&](const auto&... f) { (WriteField(v, f, obj), ...); }, Fields<T>::fields);
  return out;
}

// Reads one member with its key on the path, so that an error from any depth below names the full
// way to it.
template <typename T, typename C, typename M>
rt::Error ReadField(const FieldDef<C, M>& f, const Json& v, T& rec, Reader& reader) {
  M& m = rec.*(f.member);
  reader.Push(f.key);
  rt::Error err;
  // Null resets the member before a converter is considered, so conv.read is never handed a null.
  if (v.is_null()) {
    m = M{};
  } else if (f.conv.read != nullptr) {
    err = f.conv.read(v, m);
    // A converter's error knows nothing of the path, so it is wrapped while the key is still
    // pushed. Errors from Read already carry the path and pass unchanged.
    if (err) err = reader.Invalid(err);
  } else {
    err = Read(v, m, reader);
  }
  reader.Pop();
  return err;
}

// Walks the input's keys rather than the table, so members whose keys are absent keep the values
// they had in out. Reading stops at the first error, with earlier members already assigned.
template <typename T>
rt::Error ReadRecord(const Json& j, T& out, Reader& reader) {
  if (!j.is_object()) return reader.Mismatch(j, "object");
  using Table = std::decay_t<decltype(Fields<T>::fields)>;
  constexpr std::size_t n = std::tuple_size_v<Table>;
  static constexpr auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.key...}; },
                 Fields<T>::fields);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::size_t idx = FindKey(keys.data(), n, it.key());
    if (idx >= n) continue;  // not ours: ignored
    rt::Error err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (void)(err = ReadField(std::get<I>(Fields<T>::fields), it.value(), out, reader))
                 : void()),
       ...);
    }
    (std::make_index_sequence<n>{});
    if (err) return err;
  }
  return {};
}

template <typename K>
std::string MapKey(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    static_assert(Integer<K>, "map keys are texts or integers");
    // The longest 64-bit integer, "-9223372036854775808", takes 20 characters, so the conversion
    // cannot run out of room. to_chars adds no terminator, which is why the text ends at res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, k);
    return std::string(buf, res.ptr);
  }
}

// Chooses the JSON form at compile time, and the order of the branches matters: a codec wins over
// a Fields table, and Bytes must come before the general vector case, which it would also match.
// null_when_empty affects only byte strings, vectors and maps.
template <typename M>
Json Write(const M& v, bool null_when_empty) {
  if constexpr (HasCodec<M>) {
    return Codec<M>::Write(v);
  } else if constexpr (Record<M>) {
    return WriteRecord(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return Json(v);
  } else if constexpr (Integer<M>) {
    if constexpr (std::is_unsigned_v<M>) {
      return Json(static_cast<std::uint64_t>(v));
    } else {
      return Json(static_cast<std::int64_t>(v));
    }
  } else if constexpr (std::is_enum_v<M>) {
    // An enum is written as its number, not as a name.
    return Write(static_cast<std::underlying_type_t<M>>(v));
  } else if constexpr (std::is_floating_point_v<M>) {
    return WriteDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    if (v.empty() && null_when_empty) return Json(nullptr);
    return WriteBytes(v);
  } else if constexpr (IsVector<M>::value) {
    if (v.empty() && null_when_empty) return Json(nullptr);
    Json out = Json::array();
    auto& arr = out.template get_ref<Json::array_t&>();
    arr.reserve(v.size());
    // Elements use the default null_when_empty, so an empty vector inside a vector is written as
    // null.
    for (const auto& e : v) arr.push_back(Write(e));
    return out;
  } else if constexpr (IsMap<M>::value) {
    if (v.empty() && null_when_empty) return Json(nullptr);
    Json out = Json::object();
    auto& obj = out.template get_ref<Json::object_t&>();
    if constexpr (std::is_same_v<typename M::key_type, std::string>) {
      for (const auto& [k, e] : v) obj.emplace_back(k, Write(e));
    } else {
      // Integer keys are ordered by their text, as the peers order them.
      std::vector<std::pair<std::string, const typename M::mapped_type*>> keyed;
      keyed.reserve(v.size());
      for (const auto& [k, e] : v) keyed.emplace_back(MapKey(k), &e);
      // Text order differs from numeric order: keys 9 and 10 come out as "10", "9". The pairs hold
      // pointers into v, so sorting does not move the mapped values.
      std::sort(keyed.begin(), keyed.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [k, e] : keyed) obj.emplace_back(std::move(k), Write(*e));
    }
    return out;
  } else if constexpr (IsOptional<M>::value) {
    if (!v.has_value()) return Json(nullptr);
    // A present but empty container is written as [], {} or "", which keeps it distinct from an
    // absent one, written as null.
    return Write(*v, false);
  } else if constexpr (std::is_same_v<M, Json>) {
    return v;
  } else {
    static_assert(sizeof(M) == 0, "jsonx: no JSON form for this type (add Fields or Codec)");
  }
}

// The test behind OmitEmpty. An optional is empty only when it holds nothing, so one holding 0 or
// an empty text is still written.
template <typename M>
bool Empty(const M& v) {
  if constexpr (HasCodec<M>) {
    if constexpr (CodecWithEmpty<M>) {
      return Codec<M>::Empty(v);
    } else {
      return false;
    }
  } else if constexpr (Record<M>) {
    return false;
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<M>) {
    return static_cast<std::underlying_type_t<M>>(v) == 0;
  } else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value || IsMap<M>::value) {
    return v.empty();
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, Json>) {
    return v.is_null();
  } else {
    return false;
  }
}

// Fills out according to its type, with the same branch order as Write. On an error, out may be
// left partly filled, since containers are cleared first and then read element by element.
template <typename M>
rt::Error Read(const Json& j, M& out, Reader& reader) {
  // Null is accepted for every type and resets out to its default, so a codec called from here
  // never sees null.
  if (j.is_null()) {
    out = M{};
    return {};
  }
  if constexpr (HasCodec<M>) {
    rt::Error err = Codec<M>::Read(j, out);
    return err ? reader.Invalid(err) : err;
  } else if constexpr (Record<M>) {
    return ReadRecord(j, out, reader);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return reader.Mismatch(j, "bool");
    out = j.get<bool>();
    return {};
  } else if constexpr (Integer<M>) {
    return ReadInt(j, out, reader, IntName<M>());
  } else if constexpr (std::is_enum_v<M>) {
    // Read into the underlying type first, so the range check applies to it; the number is not
    // compared with the declared enumerators.
    std::underlying_type_t<M> raw{};
    if (auto err = ReadInt(j, raw, reader, IntName<std::underlying_type_t<M>>())) return err;
    out = static_cast<M>(raw);
    return {};
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) return reader.Mismatch(j, sizeof(M) == 4 ? "float32" : "float64");
    const double v = j.get<double>();
    if (!std::isfinite(v)) return reader.Mismatch(j, sizeof(M) == 4 ? "float32" : "float64");
    if constexpr (sizeof(M) < sizeof(double)) {
      // Checked before the narrowing cast: 1e300 is a finite double but lies beyond the range of
      // float.
      if (v > std::numeric_limits<M>::max() || v < std::numeric_limits<M>::lowest()) {
        return reader.Mismatch(j, "float32");
      }
    }
    out = static_cast<M>(v);
    return {};
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return reader.Mismatch(j, "string");
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return ReadBytes(j, out, reader);
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) return reader.Mismatch(j, "list");
    out.clear();
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      reader.Push(i);
      rt::Error err = Read(j[i], out[i], reader);
      reader.Pop();
      if (err) return err;
    }
    return {};
  } else if constexpr (IsMap<M>::value) {
    using K = typename M::key_type;
    if (!j.is_object()) return reader.Mismatch(j, "map");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& text = it.key();
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = text;
      } else {
        auto res = std::from_chars(text.data(), text.data() + text.size(), key);
        // The whole key must be consumed, so "12x" fails although from_chars parses 12 from it. A
        // number too large for K fails through res.ec.
        if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
          return reader.MismatchText("number " + text, IntName<K>());
        }
      }
      typename M::mapped_type value{};
      reader.Push(std::string_view(text));
      rt::Error err = Read(it.value(), value, reader);
      reader.Pop();
      if (err) return err;
      // Different texts can give the same integer key, such as "1" and "01"; the later one
      // replaces the earlier.
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  } else if constexpr (IsOptional<M>::value) {
    // Null was handled above, so a value is present here and is read in place. If that read fails,
    // the optional stays engaged.
    out.emplace();
    return Read(j, *out, reader);
  } else if constexpr (std::is_same_v<M, Json>) {
    out = j;
    return {};
  } else {
    // The condition depends on M, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(M) == 0, "jsonx: no JSON form for this type (add Fields or Codec)");
  }
}

}  // namespace jsonx::detail

namespace jsonx {

// Uses the default null_when_empty, so an empty vector or map passed directly becomes null.
template <typename T>
Json ToJson(const T& value) {
  return detail::Write(value);
}

// Starts with an empty path, so a mismatch at the top level is reported against a value rather
// than a field. Callers should not rely on the contents of out after an error.
template <typename T>
rt::Error FromJson(const Json& json, T& out) {
  detail::Reader reader;
  return detail::Read(json, out, reader);
}

}  // namespace jsonx
