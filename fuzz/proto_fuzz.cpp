// One message decoder on arbitrary datagrams (FUZZ_MESSAGE names the message). A decoded message
// must encode to exactly Size() bytes, and decoding that again must give the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/proto/disc.h"
#include "tunnel/proto/hb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Message = tunnel::proto::FUZZ_MESSAGE;
  Message m;
  if (m.Unmarshal({data, size})) return 0;
  std::vector<uint8_t> once = m.Marshal();
  if (once.size() != m.Size()) std::abort();
  Message again;
  if (again.Unmarshal(once)) std::abort();
  if (again.Marshal() != once) std::abort();
  (void)m.String();
  return 0;
}
