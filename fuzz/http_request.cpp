// The HTTP request reader on arbitrary bytes, read whole, byte by byte and in
// random pieces (the first input byte seeds their sizes): the outcome must not
// depend on the cutting, no read may pass the input, and a request that was
// read must write itself within its own size bound.
#include <tavo/HttpRequest2>

#include "http_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [](KVN::HttpRequest2& r, const char* p, size_t n, size_t* used) {
    return r.deserialize(p, n, used);
  };
  http_fuzz::read_every_way<KVN::HttpRequest2>(data, size, read);

  // Whatever was read writes within approx_serialize_size().
  const std::string input(reinterpret_cast<const char*>(data), size);
  KVN::HttpRequest2 req;
  size_t used = 0;
  if (req.deserialize(input.data(), input.size(), &used) == 0) {
    for (bool proxy : {false, true}) {
      std::vector<char> out(req.approx_serialize_size());
      size_t n = 0;
      if (req.serialize(out.data(), &n, proxy) == 0) http_fuzz::check(n < out.size());
    }
  }
  return 0;
}
