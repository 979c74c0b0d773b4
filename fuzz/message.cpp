// Fuzz target for message decoding: any bytes, never a read past the input.
// Whatever decodes has size() equal to the input and encodes back to the same
// bytes (the format byte, which the decoder skips, is always written as 0x66);
// edits to a decoded message (a shrink in place, an erase, a grown value)
// keep encoder, size() and decoder in step.
#include <tavo/detail/RT_Message>

#include "wire_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using wire_fuzz::check;
using wire_fuzz::encode;

namespace {

const size_t FORMAT_AT = 5;

// Decoding the encoding of m gives a message with the same encoding.
void check_round_trip(const KVN::RT_Message& m) {
  const std::vector<unsigned char> body = encode(m);
  KVN::RT_Message back;
  check(back.deserialize(body.data(), static_cast<unsigned int>(body.size())) == KVN::RT_NO_ERROR);
  check(back.count() == m.count());
  check(encode(back) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire_fuzz::log_to_null();
  KVN::RT_Message m;
  if (!data) {
    check(m.deserialize(nullptr, 0) == KVN::RT_E_INVAL);
    return 0;
  }
  const wire_fuzz::Input in(data, size);
  if (m.deserialize(in.bytes.get(), static_cast<unsigned int>(size)) != KVN::RT_NO_ERROR) return 0;

  check(m.size() == size);
  std::vector<unsigned char> expect(in.bytes.get(), in.bytes.get() + size);
  expect[FORMAT_AT] = 0x66;
  check(encode(m) == expect);
  check(encode(KVN::RT_Message(m)) == expect);

  if (m.empty()) return 0;
  // Shrink the first field in place, erase the last, grow the middle one.
  KVN::RT_Message edited(m);
  int fid, len;
  const char* v = edited.get_by_idx(0, &fid, &len);
  if (len > 0) check(edited.set(fid, v, len - 1) == KVN::RT_NO_ERROR);
  check_round_trip(edited);
  edited.get_by_idx(edited.count() - 1, &fid, &len);
  edited.erase(fid);
  check_round_trip(edited);
  if (edited.empty()) return 0;
  edited.get_by_idx(edited.count() / 2, &fid, &len);
  const char grown[KVN::MAX_FID_VALUE_SZ] = {};
  check(edited.set(fid, grown, KVN::MAX_FID_VALUE_SZ) == KVN::RT_NO_ERROR);
  check_round_trip(edited);
  return 0;
}
