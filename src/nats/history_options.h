// The history options of a record request (RT_Request::set_options): a
// request whose options name a start time asks for the record's past from the
// NATS fan-out's history stream instead of its live stream. This is their
// syntax and its checks, apart from any I/O.
//
// Syntax: words separated by blanks, each NAME=VALUE:
//   from=TIME    required: the time the replay starts at (its image is the
//                record as it was then)
//   to=TIME      optional: the replay ends with a closing message at TIME
//   speed=X      1 or "recorded" (default): the updates come as far apart as
//                they were recorded; a factor (2: twice as fast, 0.5: half
//                as fast); 0 or "full": as fast as they arrive
//   live=0|1     1: after the history the record carries on live, with no
//                gap; not with to= (default 0: the replay ends when it has
//                caught up with the stream)
// TIME is UTC ISO-8601 (2026-12-14T10:31:00Z, 2026-12-14T10:31:00.250Z) or
// seconds since 1970 (1765708260, 1765708260.25).
// Options that name none of from, to, speed and live are no history options
// (a feed server's own options pass as before).
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_NATS_HISTORY_OPTIONS_H
#define KVN_NATS_HISTORY_OPTIONS_H

#include <cstdint>
#include <string>

namespace KVN {
namespace natsbus {

struct HistoryOptions {
  int64_t from_ns = 0;  // nanoseconds since 1970 (UTC)
  int64_t to_ns = 0;    // 0: no end time
  double speed = 1;     // 0: full speed
  bool live = false;
};

enum class HistoryParse {
  NONE,  // not a history request
  OK,    // *out filled
  BAD,   // history options that cannot be served; the reason in *error
};

HistoryParse parse_history_options(const std::string& options, HistoryOptions* out,
                                   std::string* error);

// A time as the options take it (UTC ISO-8601 or epoch seconds) in
// nanoseconds since 1970; false when text is neither.
bool parse_history_time(const std::string& text, int64_t* ns);

}  // namespace natsbus
}  // namespace KVN

#endif
