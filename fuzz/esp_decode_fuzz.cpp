// The ESP decoder on arbitrary datagrams. Byte 0 picks the algorithm, the rest is the datagram;
// the keys are fixed (fuzz/make_seeds.py seals the seed corpus with the same ones), so the fuzzer
// reaches past the ICV check from the seeds. Every input is also encoded as a payload and must
// decode back to itself with its trailer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/esp/coder.h"

namespace {

using tunnel::esp::EncryptionAlgorithm;

constexpr uint32_t kSPI = 0x01020304;

struct Coders {
  std::unique_ptr<tunnel::esp::PacketCoder> c[6];
  Coders() {
    tunnel::common::SecretBytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    for (int a = 0; a < 6; ++a) {
      tunnel::esp::SAParamsConfig sa{kSPI, static_cast<EncryptionAlgorithm>(a), key, {1, 2, 3, 4}};
      auto r = tunnel::esp::NewPacketCoder({sa, sa});  // same keys both ways: loops back
      if (!r) std::abort();
      c[a] = std::move(*r);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Coders coders;
  if (size == 0) return 0;
  auto& coder = *coders.c[data[0] % 6];
  std::vector<uint8_t> packet(data + 1, data + size);

  auto decoded = coder.Decode(packet);
  if (decoded) {
    // A success names a part of the datagram, never more than it.
    if (decoded->size() > packet.size()) std::abort();
  } else if (decoded.error().text().empty()) {
    std::abort();
  }

  std::vector<uint8_t> payload(data + 1, data + size);
  auto encoded = coder.Encode(payload);
  if (!encoded || encoded->size() != coder.EncodedSize(payload.size())) std::abort();
  auto back = coder.Decode(*encoded);
  if (!back || back->size() < payload.size() + 2 ||
      !std::equal(payload.begin(), payload.end(), back->begin()) || back->back() != 4) {
    std::abort();
  }
  return 0;
}
