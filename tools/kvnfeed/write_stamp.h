// Write stamps for a stamped blast: besides the time it is due, each update
// can carry the time it was actually handed to the socket, taken just before
// the write. That time is only known after the update was built and
// compressed ahead, so its digits travel in an uncompressed block of their
// own, placed where they fall in the message stream (the message's last
// value), and are filled in at the write: the rest of the update stays
// compressed and the client inflates it as usual.
//
// Threads: the functions keep no state; the simulator's loop thread.
#ifndef KVN_TOOLS_KVNFEED_WRITE_STAMP_H
#define KVN_TOOLS_KVNFEED_WRITE_STAMP_H

#include <tavo/private/StreamCodec>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KVN {

class RT_Message;

namespace kvnfeed {

// The field the write time goes in when a benchmark asks for one without
// naming it.
extern const int SIM_DEFAULT_WRITE_STAMP_FID;
// A write stamp is stamp_clock_ns() in this many decimal digits, zero-padded.
const size_t WRITE_STAMP_DIGITS = 19;

// Sets fid to the placeholder the write time replaces; it must be the last
// field set on msg, so that its value ends the encoded body.
void set_write_stamp_placeholder(RT_Message& msg, int fid);

// Appends msg as an 'R' message and cuts the writer's pending messages into
// blocks, the placeholder's digits in an uncompressed block of their own;
// pushes where the digits start, counted from the output byte base, onto
// *stamps. 0, RT_E_INVAL when the body does not end with the placeholder,
// or the writer's error.
int append_write_stamped(StreamWriter& w, const RT_Message& msg, size_t base,
                         std::vector<size_t>* stamps);

// Writes ns as WRITE_STAMP_DIGITS zero-padded digits at p.
void put_write_stamp(char* p, int64_t ns);

}  // namespace kvnfeed
}  // namespace KVN

#endif
