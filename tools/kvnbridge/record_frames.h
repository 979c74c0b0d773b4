// What kvnbridge publishes for one record: each message the consumer hands
// over becomes a bus frame with the record's next sequence number, and the
// record's whole image after the last message becomes the frame kept in the
// image bucket (and answering joins), with the same number. That image is
// built only when asked for: the bucket takes at most a few a second and
// joins are rare, while updates come by the hundred thousand. No I/O here.
//
// Threads: a RecordFrames belongs to the thread that dispatches the
// consumer.
#ifndef KVN_TOOLS_KVNBRIDGE_RECORD_FRAMES_H
#define KVN_TOOLS_KVNBRIDGE_RECORD_FRAMES_H

#include <bus_frame.h>
#include <nats_subject.h>
#include <record_image.h>

#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>

#include <cstdint>
#include <string>
#include <utility>

namespace KVN {
namespace kvnbridge {

// The kind of frame a message of a record's stream travels in: the end of
// the stream (a close, with or without an error), a status change without
// fields (stale or no longer stale), an image (or a part of one), or an
// update.
natsbus::FrameKind frame_kind(const RT_Message& msg);

// The record's image as a message (shared with the history replay).
using natsbus::image_message;

class RecordFrames {
 public:
  // subject: the record's subject, which also names its image in the
  // bucket (bucket_key());
  // last_sequence: the sequence this record's frames continue from (that of
  // the image already in the bucket, so that a restart never numbers a
  // message twice).
  RecordFrames(std::string subject, uint64_t last_sequence)
      : m_subject(std::move(subject)),
        m_bucket_key(natsbus::bucket_key(m_subject)),
        m_sequence(last_sequence) {}

  // Takes the next message of the record and the record's image after it
  // (null when the consumer has none, as for a close). *frame gets the frame
  // to publish (its buffer reused). An image message travels as the
  // record's whole image so far, so a receiver that replaces its image with
  // any image frame holds everything a part-by-part image has delivered.
  // false when a message cannot be encoded (nothing is numbered then). The
  // consumer's record of a part that is not the last holds only that part:
  // the parts are gathered here, and the image stays flagged incomplete
  // until the last. The image an update or status leaves is not built here:
  // stored() builds it when it is asked for.
  bool next(const RT_Message& msg, const RT_Record* rec, std::string* frame);

  // The frame the bucket is to hold as of stored_sequence(): the record's
  // whole image, or for a closed stream the closing frame; null when there
  // is none yet, or when the image cannot be encoded. rec is the consumer's
  // record now (its live image): when messages since the last image frame
  // changed it, the image is built from it here, once, with the number of
  // the last of them (the record has not changed since, or it would have
  // come with a message). The frame stays valid until the next call of
  // next() or stored().
  const std::string* stored(const RT_Record* rec);
  // The sequence of the frame the bucket is to hold (0 when none yet).
  uint64_t stored_sequence() const { return m_stored_sequence; }

  const std::string& subject() const { return m_subject; }
  const std::string& bucket_key() const { return m_bucket_key; }
  uint64_t sequence() const { return m_sequence; }
  // Whether the record's whole image has arrived (the last frame to keep
  // holds all of it).
  bool holds_image() const { return m_had_image && !m_in_parts; }

 private:
  std::string m_subject;
  std::string m_bucket_key;
  uint64_t m_sequence;
  bool m_had_image = false;  // an image (or a first part of one) has arrived
  bool m_in_parts = false;   // an image is arriving in parts
  RT_Message m_parts;        // the image of the parts so far, while m_in_parts
  uint64_t m_stored_sequence = 0;
  std::string m_stored;         // the frame for the bucket, when m_stored_built
  bool m_stored_built = false;  // m_stored holds stored_sequence()'s frame
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
