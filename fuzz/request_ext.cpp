// Fuzz target for extended (bulk) request decoding: any bytes, never a read
// past the input, no allocation sized from a count the body cannot hold.
// Whatever decodes with a comma in its key encodes back to the same bytes;
// without one it travels standard, and that encoding must decode back to the
// same texts and kinds, or be refused when the key outgrows its 16-bit length. Splitting the key
// list runs on every decoded request.
#include <tavo/detail/RT_Request>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>
#include <tavo/private/rt_msg_types>

#include "wire_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using wire_fuzz::check;
using wire_fuzz::encode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire_fuzz::log_to_null();
  KVN::RT_Request r;
  if (!data) {
    check(r.deserialize_ext(nullptr, 0, KVN::RT_REQ_EXT_VERSION) == KVN::RT_E_INVAL);
    return 0;
  }
  const wire_fuzz::Input in(data, size);
  if (r.deserialize_ext(in.bytes.get(), static_cast<unsigned int>(size), KVN::RT_REQ_EXT_VERSION) !=
      0)
    return 0;

  check(!r.tags().empty() && r.tags().size() <= size / 4);
  check(r.get_tag() == -1);  // the extended body leaves the single tag alone
  int key_len = 0;
  r.get_key(&key_len);
  if (!r.is_extended_req() && key_len > 65535) {
    // The long key list holds one key too long for the standard body's
    // 16-bit length: encoding refuses it and writes nothing.
    std::vector<unsigned char> out(r.size() + 1);
    unsigned int written = 1;
    check(r.serialize(out.data(), &written) == KVN::RT_E_INVAL && written == 0);
  } else if (r.is_extended_req()) {
    check(encode(r) == std::vector<unsigned char>(in.bytes.get(), in.bytes.get() + size));
  } else {
    const std::vector<unsigned char> body = encode(r);
    KVN::RT_Request back;
    check(back.deserialize(body.data(), static_cast<unsigned int>(body.size())) == 0);
    const KVN::RT_RequestRep &a = *back.rep, &b = *r.rep;
    check(a.type == b.type && a.symbol_type == b.symbol_type && a.service == b.service &&
          a.key == b.key && a.options == b.options && a.auth_token == b.auth_token);
  }

  std::ostringstream os;
  os << r;
  std::vector<std::string> keys;
  std::vector<KVN::RT_Request> reqs;
  if (r.decode_key(keys) != 0) return 0;
  const int e = r.split(keys, reqs);
  if (keys.empty()) {
    check(e == 0 && reqs.empty());
  } else if (keys.size() == r.tags().size()) {
    check(e == 0 && reqs.size() == keys.size());
    for (size_t i = 0; i < reqs.size(); ++i) check(reqs[i].get_tag() == r.tags()[i]);
  } else {
    check(e == KVN::RT_E_INVAL && reqs.empty());
  }
  return 0;
}
