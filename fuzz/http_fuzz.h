// Shared by the HTTP reader fuzz targets: feeds an input to a resumable
// reader the way a socket would, in pieces whose sizes come from the first
// input byte, keeping what the reader did not use, and checks that every way
// of cutting the input gives the same outcome as reading it whole.
#ifndef KVN_FUZZ_HTTP_FUZZ_H
#define KVN_FUZZ_HTTP_FUZZ_H

#include "wire_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace http_fuzz {

using wire_fuzz::check;

struct Outcome {
  int rc = 1;        // the last result
  std::string body;  // the message's body afterwards
  size_t left = 0;   // input the reader did not use
};

inline int category(int rc) {
  return rc < 0 ? -1 : rc == 0 ? 0 : 1;
}

// Reads input through read(msg, bytes, len, &used) in pieces cycling over
// sizes (empty: whole). Each call sees exactly the kept bytes, in a heap
// copy of exactly their size.
template <class Msg, class Read>
Outcome feed(Msg& msg, const std::string& input, const std::vector<size_t>& sizes, Read read) {
  Outcome out;
  std::string kept;
  size_t pos = 0;
  for (size_t i = 0; pos < input.size(); ++i) {
    const size_t n =
        sizes.empty() ? input.size() - pos : std::min(sizes[i % sizes.size()], input.size() - pos);
    kept.append(input, pos, n);
    pos += n;
    wire_fuzz::Input copy(reinterpret_cast<const uint8_t*>(kept.data()), kept.size());
    size_t used = SIZE_MAX;
    out.rc = read(msg, reinterpret_cast<const char*>(copy.bytes.get()), kept.size(), &used);
    check(used <= kept.size());
    kept.erase(0, used);
    if (out.rc <= 0) break;
  }
  out.left = kept.size() + (input.size() - pos);
  out.body.assign(msg.content(), msg.content_size());
  return out;
}

// Piece sizes 1..16 from a small generator seeded by seed.
inline std::vector<size_t> piece_sizes(uint8_t seed) {
  std::vector<size_t> sizes;
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < 31; ++i) {
    x = x * 1103515245u + 12345u;
    sizes.push_back(1 + (x >> 16) % 16);
  }
  return sizes;
}

// Whole, byte by byte and in the seeded pieces: the same outcome.
template <class Msg, class Read>
Outcome read_every_way(const uint8_t* data, size_t size, Read read) {
  wire_fuzz::log_to_null();
  const uint8_t seed = size ? data[0] : 0;
  const std::string input(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                          size ? size - 1 : 0);
  Msg whole;
  const Outcome w = feed(whole, input, {}, read);
  for (const std::vector<size_t>& sizes : {std::vector<size_t>{1}, piece_sizes(seed)}) {
    Msg m;
    const Outcome o = feed(m, input, sizes, read);
    check(category(o.rc) == category(w.rc));
    check(o.body == w.body);
    check(o.left == w.left);
  }
  return w;
}

}  // namespace http_fuzz

#endif
