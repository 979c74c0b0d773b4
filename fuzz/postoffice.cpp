// Fuzz target for the post office's datagram decoder: any bytes, never a read
// past the input. A datagram decodes exactly when it is at most 5000 bytes
// and six length-prefixed fields consume it (checked against a walk of the
// lengths written here), and what decodes encodes back to the same bytes.
#include <tavo/PostOffice>

#include "wire_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>

using wire_fuzz::check;

namespace {

// Whether six 2-byte big-endian lengths and their bytes fill [p, p + size).
bool six_fields_fill(const unsigned char* p, size_t size) {
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    if (size - at < 2) return false;
    const size_t n = size_t(p[at]) << 8 | p[at + 1];
    at += 2;
    if (size - at < n) return false;
    at += n;
  }
  return at == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wire_fuzz::Input in(data, size);
  KVN::PostOffice::Message m;
  const bool ok = KVN::PostOffice::Message::decode(in.bytes.get(), size, &m);
  check(ok ==
        (size <= KVN::PostOffice::Message::MAX_SIZE && six_fields_fill(in.bytes.get(), size)));
  if (!ok) return 0;
  check(m.encoded_size() == size);
  std::string out(size, '\0');
  check(m.encode(&out[0], size) == size);
  check(out.compare(0, size, reinterpret_cast<const char*>(in.bytes.get()), size) == 0);
  return 0;
}
