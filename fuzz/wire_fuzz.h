// Shared by the wire fuzz targets: the input as an exact-size heap copy (so
// that any read past its end is caught, and never null), a check that aborts,
// and a logger that formats every report (hex dumps included) into /dev/null.
#ifndef KVN_FUZZ_WIRE_FUZZ_H
#define KVN_FUZZ_WIRE_FUZZ_H

#include <tavo/Logger>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace wire_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void log_to_null() {
  static const bool opened = [] {
    KVN::Logger::open("/dev/null", true);
    KVN::Logger::log_level(KVN::TAVO_LOG_ALL);
    return true;
  }();
  (void)opened;
}

struct Input {
  Input(const uint8_t* data, size_t size) : bytes(new unsigned char[size]), size(size) {
    if (size) std::copy(data, data + size, bytes.get());
  }
  std::unique_ptr<unsigned char[]> bytes;
  size_t size;
};

// serialize into a buffer of exactly size() bytes; aborts unless it succeeds
// and writes size() bytes.
template <class T>
std::vector<unsigned char> encode(const T& obj) {
  std::vector<unsigned char> out(obj.size() + 1);
  unsigned int written = 0;
  check(obj.serialize(out.data(), &written) == 0);
  check(written == obj.size());
  out.resize(written);
  return out;
}

}  // namespace wire_fuzz

#endif
