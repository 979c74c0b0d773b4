// A record's whole image as a message, built from a record (the consumer's
// cache of it): for kvnbridge's image frames and for the image a history
// replay rebuilds from an image and the updates after it. No I/O here.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_NATS_RECORD_IMAGE_H
#define KVN_NATS_RECORD_IMAGE_H

#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>

namespace KVN {
namespace natsbus {

// The record's image as a message: its key, stale state and permissions,
// the fields of earlier parts of the image (when not null) and the record's
// fields over them, flagged as an image, complete or not.
RT_Message image_message(const RT_Record& rec, const RT_Message* earlier, bool complete);

}  // namespace natsbus
}  // namespace KVN

#endif
