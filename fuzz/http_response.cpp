// The HTTP response reader on arbitrary bytes, read whole, byte by byte and in
// random pieces (the first input byte seeds their sizes): the outcome must not
// depend on the cutting, no read may pass the input, a body is complete only
// when its framing says so, and a response that was read writes itself
// within its own size bound.
#include <tavo/HttpResponse2>

#include "http_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [](KVN::HttpResponse2& r, const char* p, size_t n, size_t* used) {
    return r.deserialize(p, n, used);
  };
  const http_fuzz::Outcome w = http_fuzz::read_every_way<KVN::HttpResponse2>(data, size, read);
  http_fuzz::check(w.body.size() <= size);

  const std::string input(reinterpret_cast<const char*>(data), size);
  KVN::HttpResponse2 rsp;
  size_t used = 0;
  if (rsp.deserialize(input.data(), input.size(), &used) == 0) {
    // A Content-Length body is complete only at its stated length.
    size_t cl = 0;
    std::string te;
    const bool chunked = rsp.header().get("Transfer-Encoding", &te);
    if (!chunked && rsp.header().get("Content-Length", &cl) && rsp.status() >= 200 &&
        rsp.status() != 204 && rsp.status() != 304)
      http_fuzz::check(rsp.content_size() == cl);
    std::vector<char> out(rsp.approx_serialize_size());
    size_t n = 0;
    if (rsp.serialize(out.data(), &n) == 0) http_fuzz::check(n < out.size());
  }
  return 0;
}
