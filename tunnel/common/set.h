// A set of distinct values of one element type, with the set arithmetic the route code is
// written in: union, difference, equality and a text form for the log.
//
// Elements have no order: `ToSlice` and `String` list them in an unspecified order. A default-made
// set is empty. `Union` and `Diff` build new sets; only `Add` and `Del` change a set.
//
// Thread-safety: none; a set belongs to one owner (as std::unordered_set).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace tunnel::common {

// The text of one element: a string as it is, a value with a String() member through it, anything
// else through fmt.
template <typename T>
std::string ElementText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string>) {
    return std::string(v);
  } else if constexpr (requires { v.String(); }) {
    return v.String();
  } else {
    return fmt::to_string(v);
  }
}

template <typename T, typename Hash = std::hash<T>>
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<T> elems) : m_(elems) {}

  // A new set holding `elems` (duplicates collapse).
  template <typename... Ts>
  static Set NewSet(Ts&&... elems) {
    Set s;
    (s.Add(std::forward<Ts>(elems)), ...);
    return s;
  }
  static Set FromSlice(const std::vector<T>& elems) {
    Set s;
    for (const auto& e : elems) s.Add(e);
    return s;
  }

  void Add(T v) { m_.insert(std::move(v)); }
  void Del(const T& v) { m_.erase(v); }
  bool Contains(const T& v) const { return m_.count(v) != 0; }
  size_t Len() const { return m_.size(); }

  template <typename... Sets>
  Set Union(const Sets&... others) const {
    Set out = *this;
    (out.m_.insert(others.m_.begin(), others.m_.end()), ...);
    return out;
  }
  Set Union(const std::vector<Set>& others) const {
    Set out = *this;
    for (const auto& o : others) out.m_.insert(o.m_.begin(), o.m_.end());
    return out;
  }

  Set Diff(const Set& other) const {
    Set out;
    for (const auto& e : m_) {
      if (!other.Contains(e)) out.m_.insert(e);
    }
    return out;
  }

  bool IsEqual(const Set& other) const {
    if (m_.size() != other.m_.size()) return false;
    for (const auto& e : m_) {
      if (!other.Contains(e)) return false;
    }
    return true;
  }

  std::vector<T> ToSlice() const { return std::vector<T>(m_.begin(), m_.end()); }

  // "[a b c]"; "[]" when empty.
  std::string String() const {
    std::string out = "[";
    bool first = true;
    for (const auto& e : m_) {
      if (!first) out += ' ';
      first = false;
      out += ElementText(e);
    }
    out += ']';
    return out;
  }

  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::unordered_set<T, Hash> m_;
};

}  // namespace tunnel::common
