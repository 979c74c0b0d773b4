// The simulator serving a capture (FeedConfig::capture): requests answered
// from it and its messages handed to each connection when due, no faster
// than the connection takes them.
#include "feed_sim_impl.h"

#include <tavo/private/rt_msg_types>

#include <algorithm>
#include <climits>

namespace KVN {
namespace kvnfeed {

namespace {

// Captured messages are queued on a connection only while less than this
// waits to be written, so that a replay as fast as possible keeps pace with
// the socket instead of piling up in memory.
const size_t kCaptureBacklog = 256 * 1024;

bool has_room(Conn& c) {
  return c.writer.pending_messages().size() + c.writer.output().size() < kCaptureBacklog;
}

}  // namespace

void FeedSimulator::Impl::answer_from_capture(Conn& c, int tag, const std::string& service,
                                              const std::string& key, bool snapshot) {
  const bool found = capture->open(c.id, tag, service, key, snapshot, now_ms(),
                                   [&](const RT_Message& m) { send(c, RT_RESP_MSG, m); });
  if (!found) {
    send_error(c, tag, key, RT_E_NOT_FOUND, SIM_UNKNOWN_KEY);
    return;
  }
  if (snapshot) {
    ++delta.snapshots;
  } else {
    ++delta.watches;
    log_conn(
        c, "replaying " + service + " " + key + " from the capture on tag " + std::to_string(tag));
  }
}

bool FeedSimulator::Impl::cancel_capture(Conn& c, int tag) {
  RT_Message close;
  if (!capture->cancel(c.id, tag, &close)) return false;
  send(c, RT_RESP_MSG, close);
  return true;
}

void FeedSimulator::Impl::pump_capture(int64_t now) {
  for (auto& c : conns) {
    if (!c->logged_in || !can_send(*c)) continue;
    Conn& conn = *c;
    delta.updates_sent += capture->pump(
        conn.id, now, [&] { return has_room(conn); },
        [&](const RT_Message& m) { send(conn, RT_RESP_MSG, m); });
  }
}

int64_t FeedSimulator::Impl::capture_next_at(int64_t now) const {
  int64_t next = INT64_MAX;
  for (const auto& c : conns) {
    // A connection with its backlog full wakes the loop when it can write.
    if (!c->logged_in || !can_send(*c) || !has_room(*c)) continue;
    next = std::min(next, capture->next_due(c->id));
  }
  return std::max(next, now);
}

}  // namespace kvnfeed
}  // namespace KVN
