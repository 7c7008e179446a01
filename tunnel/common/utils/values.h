// Small generic list and value helpers shared by the tunnel's parts.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace tunnel::common::utils {

// A new list with the first occurrence of each distinct value, in input order.
template <typename T>
std::vector<T> RemoveOrderedDuplicates(const std::vector<T>& in) {
  std::vector<T> out;
  out.reserve(in.size());
  if constexpr (requires(const T& v) { std::hash<T>{}(v); }) {
    std::unordered_set<T> seen;
    for (const auto& v : in) {
      if (seen.insert(v).second) out.push_back(v);
    }
  } else {
    for (const auto& v : in) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  return out;
}

// The first value that is not its type's zero value, or the zero value when all are.
template <typename T, typename... Rest>
requires(std::is_convertible_v<const Rest&, T>&&...) T
    Coalesce(const T& first, const Rest&... rest) {
  for (const T& v : {first, static_cast<T>(rest)...}) {
    if (!(v == T{})) return v;
  }
  return T{};
}

// The smallest of the values.
template <typename T, typename... Rest>
requires(std::is_convertible_v<const Rest&, T>&&...) T Min(const T& first, const Rest&... rest) {
  T m = first;
  auto take = [&m](const T& v) {
    if (v < m) m = v;
  };
  (take(static_cast<T>(rest)), ...);
  (void)take;  // no other values
  return m;
}

}  // namespace tunnel::common::utils
