// Fuzz target for standard request decoding: any bytes, never a read past the
// input. Whatever decodes encodes back to the same bytes, unless its key holds
// a comma: such a request travels extended, and its extended encoding must
// decode back to the same request. The printed form and the key list split
// run on every decoded request.
#include <tavo/detail/RT_Request>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>

#include "wire_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using wire_fuzz::check;
using wire_fuzz::encode;

namespace {

bool same_request(const KVN::RT_RequestRep& a, const KVN::RT_RequestRep& b) {
  return a.tags == b.tags && a.type == b.type && a.symbol_type == b.symbol_type &&
         a.service == b.service && a.key == b.key && a.options == b.options &&
         a.auth_token == b.auth_token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire_fuzz::log_to_null();
  KVN::RT_Request r;
  if (!data) {
    check(r.deserialize(nullptr, 0) == KVN::RT_E_INVAL);
    return 0;
  }
  const wire_fuzz::Input in(data, size);
  if (r.deserialize(in.bytes.get(), static_cast<unsigned int>(size)) != 0) return 0;

  check(r.tags().size() == 1 && r.tags()[0] == r.get_tag());
  const std::vector<unsigned char> body = encode(r);
  if (!r.is_extended_req()) {
    check(body == std::vector<unsigned char>(in.bytes.get(), in.bytes.get() + size));
  } else {
    KVN::RT_Request back;
    check(back.deserialize_ext(body.data(), static_cast<unsigned int>(body.size()), 1) == 0);
    check(same_request(*back.rep, *r.rep));
  }

  std::ostringstream os;
  os << r;
  check(!os.str().empty());
  std::vector<std::string> keys;
  std::vector<KVN::RT_Request> reqs;
  if (r.decode_key(keys) == 0 && r.split(keys, reqs) == 0 && keys.size() == 1)
    check(reqs.size() == 1 && reqs[0].get_tag() == r.get_tag());
  return 0;
}
