// The proto3 wire-format pieces shared by the tunnel's message codecs (internal to this folder).
//
// Decoding is iterative and bounded by the input: no recursion (groups inside unknown fields are
// skipped with a depth counter), every length checked against the bytes left before anything is
// read or allocated, so no allocation exceeds the datagram.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace tunnel::proto {

// The decode errors that are fixed values (compare with rt::Is).
const rt::Error& ErrIntOverflow();    // "proto: integer overflow"
const rt::Error& ErrInvalidLength();  // "proto: negative length found during unmarshaling"
const rt::Error& ErrUnexpectedEOF();  // "unexpected EOF"

namespace wire {

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

struct Key {
  int32_t field = 0;
  int wireType = 0;
  size_t start = 0;  // offset of the key's first byte
};

// Reads one message's fields in order. Every method returns an error and leaves the position
// unspecified on failure; the caller then stops.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, const char* message) : d_(data), msg_(message) {}

  bool More() const { return i_ < d_.size(); }
  rt::Error NextKey(Key* k);

  // Known fields; `member` names the field in the wrong-wire-type text.
  rt::Error String(const Key& k, const char* member, std::string* out);
  rt::Error Uint64(const Key& k, const char* member, uint64_t* out);
  rt::Error Uint32(const Key& k, const char* member, uint32_t* out);
  rt::Error Int32(const Key& k, const char* member, int32_t* out);
  // An enumeration: its varint cut to 32 bits; values without a name are kept.
  template <typename E>
  rt::Error Enum(const Key& k, const char* member, E* out) {
    int32_t v = 0;
    if (auto err = Int32(k, member, &v)) return err;
    *out = static_cast<E>(v);
    return {};
  }
  // A nested message's bytes (for its own decoder).
  rt::Error Message(const Key& k, const char* member, std::span<const uint8_t>* out);
  // An unknown field, key included, appended to `unrecognized`.
  rt::Error Unknown(const Key& k, std::vector<uint8_t>* unrecognized);

 private:
  rt::Error Varint(uint64_t* v);
  rt::Error LengthDelimited(const Key& k, const char* member, std::span<const uint8_t>* out);

  std::span<const uint8_t> d_;
  size_t i_ = 0;
  const char* msg_;
};

// Decodes one message: reads keys until the input ends and hands each to `field(d, key)`, which
// decodes the fields it knows and passes the others to `d.Unknown`. The first error ends it.
template <typename Field>
rt::Error DecodeMessage(std::span<const uint8_t> data, const char* message, Field&& field) {
  Decoder d(data, message);
  while (d.More()) {
    Key k;
    if (auto err = d.NextKey(&k)) return err;
    if (auto err = field(d, k)) return err;
  }
  return {};
}

// The length of the unknown field at the start of `data` (key included).
rt::Result<size_t> SkipField(std::span<const uint8_t> data);

size_t VarintSize(uint64_t v);
size_t KeySize(int field);
// Writers append to `out`.
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
void PutKey(std::vector<uint8_t>& out, int field, WireType t);
void PutString(std::vector<uint8_t>& out, int field, std::string_view s);
void PutUint(std::vector<uint8_t>& out, int field, uint64_t v);  // left out when 0
size_t StringFieldSize(int field, std::string_view s);           // 0 when empty
size_t UintFieldSize(int field, uint64_t v);                     // 0 when 0

// Text format pieces (single-line form): `name: value` items separated by one blank.
class TextWriter {
 public:
  void Str(const char* name, std::string_view v);
  void Uint(const char* name, uint64_t v);
  void Enum(const char* name, int32_t v, const char* valueName);  // valueName null: the number
  void BeginMessage(const char* name);
  void EndMessage();
  // The unknown fields, by number.
  void Unknown(std::span<const uint8_t> unrecognized);
  std::string Take() { return std::move(s_); }

 private:
  void Sep();
  std::string s_;
};

}  // namespace wire
}  // namespace tunnel::proto
