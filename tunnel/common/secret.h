// Byte strings that hold key material.
//
// `SecretBytes` is a byte vector whose storage is wiped (OPENSSL_cleanse) before it goes back to
// the heap, so keys, salts derived from them and shared secrets do not linger in freed memory
// once their owner is gone. It is otherwise an ordinary std::vector and is copied like one; every
// copy wipes its own storage.
//
// Thread-safety: as std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tunnel::common {

// Overwrites `n` bytes at `p` in a way the compiler may not elide.
void Cleanse(void* p, size_t n);

template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

inline SecretBytes ToSecret(std::span<const uint8_t> b) { return SecretBytes(b.begin(), b.end()); }

}  // namespace tunnel::common
