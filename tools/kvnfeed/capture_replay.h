// Serving a capture (capture_format.h) to the simulator's clients: which
// records it holds, each record's image and the messages after it, and for
// every client the streams it watches with when each next message is due.
// It knows no socket: the simulator asks it what to answer and what is due,
// and hands each message on to the client's connection.
//
// What a client gets:
// - A watch request for a captured record (service and key, the key without
//   regard to case, as the simulator's own records) is answered at once with
//   the record's first captured image (its messages up to the first complete
//   one, a close flag of a captured snapshot cleared), then every message
//   captured after that image, each with the client's own tag. Messages
//   captured before the first image, and records with no image at all, are
//   not served: such a record is "not found".
// - A snapshot request gets the image alone, its last message closing the
//   stream.
// - Timing, at speed S: a client's replay clock starts with its first watch
//   request answered from the capture. A message recorded T after the
//   capture's start is due T / S after that, so the records keep their
//   recorded spacing and their order among each other. A record asked for
//   before its image was recorded starts from its image instead (its later
//   messages keep their spacing to it); one asked for later joins the
//   client's clock, and what the clock has passed goes at once. Speed 0:
//   everything as fast as the connection takes it, in captured order.
// - A captured close (an error, the end of a stream) ends that stream. At
//   the end of the capture a stream stays open, silent, as a quiet live
//   record would: nothing more comes until the client cancels it.
// Every client gets its own replay; a client that reconnects starts afresh.
//
// Threads: a ServedCapture is read-only once loaded (any thread). A
// CaptureReplay belongs to the simulator's loop thread.
#ifndef KVN_TOOLS_KVNFEED_CAPTURE_REPLAY_H
#define KVN_TOOLS_KVNFEED_CAPTURE_REPLAY_H

#include "capture_format.h"

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace KVN {
namespace kvnfeed {

struct CapturedRecord {
  std::string service;
  std::string key;
  std::vector<size_t> image;  // indexes into the capture's messages
  std::vector<size_t> rest;   // the messages after the image, in order
};

class ServedCapture {
 public:
  // Indexes a decoded capture. null with the reason in *error when no
  // record has an image to serve; *notes gets one line per record that is
  // not served and why.
  static std::shared_ptr<const ServedCapture> make(Capture capture, std::string* error,
                                                   std::vector<std::string>* notes);

  // The record of a request: the service exactly, the key exactly or else
  // without regard to case; null when the capture does not serve it.
  const CapturedRecord* find(const std::string& service, const std::string& key) const;
  // The services of the served records, in the order they first appear.
  const std::vector<std::string>& services() const { return m_services; }
  const std::vector<CapturedRecord>& records() const { return m_records; }
  const Capture& capture() const { return m_capture; }
  // What times count from: the header's start, else the first message's.
  uint64_t start_us() const { return m_start_us; }
  // Microseconds from the start to the last message.
  uint64_t span_us() const;

 private:
  ServedCapture() = default;
  static std::string fold(const std::string& key);

  Capture m_capture;
  uint64_t m_start_us = 0;
  std::vector<CapturedRecord> m_records;
  std::vector<std::string> m_services;
  std::map<std::pair<std::string, std::string>, size_t> m_exact;   // (service, key)
  std::map<std::pair<std::string, std::string>, size_t> m_folded;  // (service, folded key)
};

class CaptureReplay {
 public:
  // Hands one message, tagged for its client, to the client's connection.
  using Send = std::function<void(const RT_Message&)>;

  // speed: recorded times are divided by it; 0 sends as fast as possible.
  CaptureReplay(std::shared_ptr<const ServedCapture> capture, double speed);

  const ServedCapture& capture() const { return *m_capture; }

  // Answers a watch (snapshot false) or snapshot request of client conn on
  // tag at now_ms: sends the image and, for a watch, opens the stream (a
  // stream already open on that tag is replaced). false, with nothing sent,
  // when the capture does not serve the record.
  bool open(int conn, int tag, const std::string& service, const std::string& key, bool snapshot,
            int64_t now_ms, const Send& send);
  // Sends client conn's messages due at now_ms, in order, while room()
  // says its connection takes more. The number sent.
  size_t pump(int conn, int64_t now_ms, const std::function<bool()>& room, const Send& send);
  // When client conn's next message is due; INT64_MAX when none is waiting.
  int64_t next_due(int conn) const;
  // Ends the stream of conn on tag; true with the close confirming it in
  // *close when one was open.
  bool cancel(int conn, int tag, RT_Message* close);
  // Ends every stream of conn for service (the service went away).
  void end_service(int conn, const std::string& service);
  // Forgets client conn (its connection closed).
  void forget(int conn);
  // Streams client conn has open.
  size_t streams(int conn) const;

 private:
  struct Stream {
    const CapturedRecord* record = nullptr;
    size_t next = 0;      // index into record->rest
    int64_t base_ms = 0;  // due time of a message at offset 0
    uint64_t serial = 0;  // tells a stream from one that replaced it
  };
  // A stream's next message: when it is due and its place in the capture.
  struct Due {
    int64_t at_ms;
    size_t index;
    int tag;
    uint64_t serial;
    bool operator>(const Due& o) const {
      return at_ms != o.at_ms ? at_ms > o.at_ms : index > o.index;
    }
  };
  struct Client {
    bool started = false;
    int64_t start_ms = 0;
    std::map<int, Stream> streams;  // client tag -> stream
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
  };

  // Milliseconds from the start to message index at this speed.
  int64_t offset_ms(size_t index) const;
  // Queues the stream's next message, if any.
  void schedule(Client& cl, int tag, const Stream& s);
  // Decodes captured message index into m_scratch with tag.
  RT_Message& message(size_t index, int tag);

  std::shared_ptr<const ServedCapture> m_capture;
  double m_speed;
  std::map<int, Client> m_clients;
  uint64_t m_next_serial = 1;
  RT_Message m_scratch;
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
