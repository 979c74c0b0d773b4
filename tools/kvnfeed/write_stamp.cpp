/*
 * Reserves room in an outgoing message for a number written just before it is sent. A message
 * carries a placeholder field of zeros. append_write_stamped encodes it, checks that the
 * placeholder ends the encoding, cuts it off and appends it as its own block, recording its offset
 * from base. put_write_stamp later writes the digits over that spot.
 */
#include "write_stamp.h"

#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/rt_msg_types>
#include <tavo/rt_fields>

#include <cstring>
#include <string>

namespace KVN {
namespace kvnfeed {

// The generic value field after the one the scheduled time goes in.
const int SIM_DEFAULT_WRITE_STAMP_FID = FIDS::GEN_VAL_1 + 1;

namespace {
const char kPlaceholder[WRITE_STAMP_DIGITS + 1] = "0000000000000000000";
}

void set_write_stamp_placeholder(RT_Message& msg, int fid) {
  msg.set(fid, kPlaceholder, static_cast<int>(WRITE_STAMP_DIGITS));
}

int append_write_stamped(StreamWriter& w, const RT_Message& msg, size_t base,
                         std::vector<size_t>* stamps) {
  DynBuffer& pending = w.pending_messages();
  const size_t before = pending.size();
  int rc = w.append_message(RT_RESP_MSG, msg);
  if (rc != 0) return rc;
  const size_t end = pending.size();
  // Undoes the append and fails unless the encoded message ends with the placeholder, so the stamp
  // field must be the message's last bytes.
  if (end - before < WRITE_STAMP_DIGITS || std::memcmp(pending.data() + end - WRITE_STAMP_DIGITS,
                                                       kPlaceholder, WRITE_STAMP_DIGITS) != 0) {
    pending.resize(before);
    return RT_E_INVAL;
  }
  pending.resize(end - WRITE_STAMP_DIGITS);
  rc = w.cut_blocks();
  if (rc != 0) return rc;
  // The offset of the placeholder's first digit, which follows the header of the block appended
  // next.
  stamps->push_back(w.output().size() - base + STREAM_BLOCK_HEADER_SIZE);
  w.append_block(kPlaceholder, static_cast<unsigned>(WRITE_STAMP_DIGITS), false);
  return 0;
}

void put_write_stamp(char* p, int64_t ns) {
  // Fills digits from the right, padding the left with '0': 42 becomes zeros ending in "42".
  // Higher digits that do not fit are dropped.
  for (size_t i = WRITE_STAMP_DIGITS; i-- > 0; ns /= 10) p[i] = static_cast<char>('0' + ns % 10);
}

}  // namespace kvnfeed
}  // namespace KVN
