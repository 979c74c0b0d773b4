// The child roles of the fan-out benchmark (fanout_roles.h): each measures
// in a process of its own and prints its result line.
#include "fanout_roles.h"

#include <bus_frame.h>
#include <feed_sim.h>
#include <market.h>
#include <write_stamp.h>

#include "bench_report.h"
#include "fanout_frames.h"
#include "fanout_processes.h"

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace KVN::natsbus;

namespace kvn_bench {

namespace {

// User plus system time of this process (every thread), in seconds.
double own_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts and times what arrives between start_ns and end_ns; note() runs on
// whichever thread delivers.
struct Window {
  int64_t start_ns = 0, end_ns = 0;
  std::atomic<bool> measuring{false};
  uint64_t seen = 0, updates = 0, other = 0;
  std::vector<int64_t> latency_ns;

  void note(const RT_Field& stamp) {
    const int64_t now = mono_ns();
    ++seen;
    if (!measuring) return;
    if (stamp.size == 0) {
      ++other;
      return;
    }
    ++updates;
    latency_ns.push_back(now - stamp.to_int64());
  }
  // Runs pump(wait_ms) until the window opens, then through it; the result.
  template <typename Pump>
  Received measure(Pump pump) {
    auto run_until = [&](int64_t t) {
      for (int64_t now; (now = mono_ns()) < t;)
        pump(static_cast<int>(std::min<int64_t>(100, (t - now) / 1000000 + 1)));
    };
    run_until(start_ns);
    const double cpu0 = own_cpu_s();
    const int64_t t0 = mono_ns();
    measuring = true;
    run_until(end_ns);
    measuring = false;
    Received r;
    r.cpu_s = own_cpu_s() - cpu0;
    r.seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    r.updates = updates;
    r.other = other;
    std::sort(latency_ns.begin(), latency_ns.end());
    r.p50_us = percentile(latency_ns, 0.50);
    r.p99_us = percentile(latency_ns, 0.99);
    return r;
  }
};

int print_received(const Received& r, uint64_t seen) {
  printf("result updates=%" PRIu64 " other=%" PRIu64 " seconds=%.6f cpu=%.6f p50=%.3f p99=%.3f\n",
         r.updates, r.other, r.seconds, r.cpu_s, r.p50_us, r.p99_us);
  // Out before the libraries' threads are torn down.
  fflush(stdout);
  if (seen == 0) fprintf(stderr, "fanout: a receiver got nothing at all\n");
  return r.ok() ? 0 : 1;
}

void consumer_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (msg->is_response()) return;
  // What an application reads: two fields of the record.
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  static_cast<Window*>(closure)->note(msg->get(SIM_DEFAULT_WRITE_STAMP_FID));
}

// Connects c to the connection string entry and subscribes to every record
// in one bulk request (to none when instruments is 0); false with a message
// on stderr.
bool open_consumer(RT_Consumer& c, const std::string& entry, int instruments, MesgCB cb,
                   void* closure, std::vector<int>* tags_out = nullptr) {
  Pylon::log_level(RT_LOG_ERROR);
  // A nats:// entry reads the services named in RT_NATS_SERVICES from NATS
  // (no login of its own here: the server takes anyone); a feed server
  // wants the demo user.
  const bool nats = entry.compare(0, 7, "nats://") == 0;
  if (nats) Pylon::set_property("RT_NATS_SERVICES", kService);
  rt_errno rc = nats ? c.set_connection_info(entry.c_str())
                     : c.set_connection_info(entry.c_str(), "demo", "demo");
  if (rc == RT_NO_ERROR) rc = c.connect();
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "fanout: consumer on %s: connect failed, error %d\n", entry.c_str(),
            static_cast<int>(rc));
    return false;
  }
  if (instruments == 0) return true;
  std::vector<std::string> keys;
  for (int i = 0; i < instruments; ++i) keys.push_back(instrument_key(i));
  RT_Request req(kService, "");
  std::vector<int> tags;
  if (req.encode_key(keys) != 0 || c.request(req, cb, closure, tags) != RT_NO_ERROR) {
    fprintf(stderr, "fanout: consumer on %s: request failed\n", entry.c_str());
    return false;
  }
  if (tags_out) *tags_out = tags;
  return true;
}

// An RT_Consumer on the connection string entry, measuring over the window.
int consumer_role(const std::string& entry, int instruments, int64_t start_ns, int64_t end_ns) {
  Window w;
  w.start_ns = start_ns;
  w.end_ns = end_ns;
  RT_Consumer c;
  if (!open_consumer(c, entry, instruments, consumer_cb, &w)) return 1;
  const Received r = w.measure([&c](int wait_ms) { c.dispatch(wait_ms); });
  c.disconnect();
  return print_received(r, w.seen);
}

// Updates counted with their first and last arrival.
struct BlastCount {
  uint64_t updates = 0;
  int64_t first_ns = 0, last_ns = 0;
  int64_t max_gap_ns = 0;  // the longest pause between two updates
};

void blast_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (msg->is_response()) return;
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  BlastCount* b = static_cast<BlastCount*>(closure);
  const int64_t now = mono_ns();
  if (b->updates++ == 0)
    b->first_ns = now;
  else
    b->max_gap_ns = std::max(b->max_gap_ns, now - b->last_ns);
  b->last_ns = now;
}

// CLOCK_REALTIME seconds of a CLOCK_MONOTONIC instant in the recent past:
// the clock JetStream stamps stored frames with.
double unix_s(int64_t mono) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t now_unix = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return static_cast<double>(now_unix - (mono_ns() - mono)) / 1e9;
}

// Dispatches c until b holds count updates, nothing came for three seconds
// after the first, or give_up_s passed; then prints how many came, the
// time from the first to the last, their wall-clock times and the longest
// pause between two updates.
bool count_blast(RT_Consumer& c, const BlastCount& b, uint64_t count, int give_up_s,
                 const char* extra = "") {
  const int64_t give_up = mono_ns() + int64_t(give_up_s) * 1000000000;
  for (int64_t now; b.updates < count && (now = mono_ns()) < give_up &&
                    (b.updates == 0 || now - b.last_ns < int64_t(3) * 1000000000);)
    c.dispatch(100);
  printf("result updates=%" PRIu64
         " seconds=%.6f first_unix=%.6f last_unix=%.6f max_gap_ms=%.3f%s\n",
         b.updates, static_cast<double>(b.last_ns - b.first_ns) / 1e9, unix_s(b.first_ns),
         unix_s(b.last_ns), static_cast<double>(b.max_gap_ns) / 1e6, extra);
  fflush(stdout);
  return b.updates >= count;
}

// An RT_Consumer taking a blast of count updates (until three seconds pass
// without one); prints how many came and the time from the first to the
// last.
int blast_consumer_role(const std::string& entry, int instruments, uint64_t count) {
  BlastCount b;
  RT_Consumer c;
  if (!open_consumer(c, entry, instruments, blast_cb, &b)) return 1;
  const bool all = count_blast(c, b, count, 90);
  c.disconnect();
  return all ? 0 : 1;
}

// A history replay's updates, and the replays that ended.
struct ReplayCount {
  BlastCount updates;
  int closed = 0, failed = 0, stale = 0;
};

void replay_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  ReplayCount* r = static_cast<ReplayCount*>(closure);
  if (msg->is_closed()) {
    // The first failure says why.
    if (msg->is_error() && r->failed++ == 0)
      fprintf(stderr, "fanout: a replay failed: %s\n", msg->get_error_description());
    if (!msg->is_error()) ++r->closed;
    return;
  }
  if (msg->is_stale()) ++r->stale;
  if (msg->is_response() || msg->is_stale()) return;
  blast_cb(0, msg, rec, &r->updates);
}

// An RT_Consumer replaying every record's history between from and to (epoch
// seconds) at full speed, each record with a request of its own; prints the
// updates delivered and the time from the first to the last, once every
// replay closed (or ten seconds passed without an update).
int replay_consumer_role(const std::string& entry, int instruments, const std::string& from,
                         const std::string& to) {
  ReplayCount r;
  RT_Consumer c;
  if (!open_consumer(c, entry, 0, replay_cb, &r)) return 1;
  const std::string options = "from=" + from + " to=" + to + " speed=0";
  const int64_t asked_ns = mono_ns();
  for (int i = 0; i < instruments; ++i) {
    RT_Request req(kService, instrument_key(i).c_str());
    req.set_options(options.c_str());
    int tag = 0;
    if (c.request(req, replay_cb, &r, &tag) != RT_NO_ERROR) {
      fprintf(stderr, "fanout: replay request refused (%s)\n", options.c_str());
      return 1;
    }
  }
  const int64_t give_up = mono_ns() + int64_t(90) * 1000000000;
  // A replay may pause while its JetStream consumers are made: ten seconds of
  // silence end it.
  for (int64_t now; r.closed + r.failed < instruments && (now = mono_ns()) < give_up &&
                    (r.updates.updates == 0 || now - r.updates.last_ns < int64_t(10) * 1000000000);)
    c.dispatch(100);
  char extra[128];
  snprintf(extra, sizeof extra, " closed=%d failed=%d stale=%d first_after_ms=%.3f", r.closed,
           r.failed, r.stale,
           r.updates.updates ? static_cast<double>(r.updates.first_ns - asked_ns) / 1e6 : 0.0);
  count_blast(c, r.updates, 0, 0, extra);
  c.disconnect();
  return r.closed == instruments ? 0 : 1;
}

// What a consumer sees of a takeover after the kill instant: per record
// (by its request's tag) the arrival of its first image and of the first
// update after that image. note() runs on the dispatching thread.
struct Takeover {
  int64_t kill_ns = 0;
  std::unordered_map<int, size_t> index;  // tag -> record
  std::vector<int64_t> image_ns, fresh_ns;
  int64_t first_image_ns = 0, last_fresh_ns = 0;
  size_t fresh = 0;
  int stale = 0;

  void note(int tag, const RT_Message* msg) {
    const int64_t now = mono_ns();
    const auto it = index.find(tag);
    if (now < kill_ns || it == index.end()) return;
    const size_t i = it->second;
    if (msg->is_stale()) {
      ++stale;
      return;
    }
    if (msg->is_closed()) return;
    if (msg->is_response()) {
      if (image_ns[i] == 0) image_ns[i] = now;
      if (first_image_ns == 0) first_image_ns = now;
    } else if (image_ns[i] != 0 && fresh_ns[i] == 0) {
      fresh_ns[i] = last_fresh_ns = now;
      ++fresh;
    }
  }
};

void takeover_cb(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
  static_cast<Takeover*>(closure)->note(tag, msg);
}

// An RT_Consumer taking every record through NATS across a bridge takeover
// at kill_ns; runs until every record is fresh again (and half a second
// more) or until end_ns. Prints the milliseconds from the kill to the first
// image and to the last record fresh again (0: never).
int takeover_consumer_role(const std::string& entry, int instruments, int64_t kill_ns,
                           int64_t end_ns) {
  Takeover t;
  t.kill_ns = kill_ns;
  t.image_ns.assign(static_cast<size_t>(instruments), 0);
  t.fresh_ns.assign(static_cast<size_t>(instruments), 0);
  RT_Consumer c;
  std::vector<int> tags;
  if (!open_consumer(c, entry, instruments, takeover_cb, &t, &tags)) return 1;
  for (size_t i = 0; i < tags.size(); ++i) t.index[tags[i]] = i;
  const size_t all = static_cast<size_t>(instruments);
  for (int64_t now; (now = mono_ns()) < end_ns &&
                    (t.fresh < all || now - t.last_fresh_ns < 500 * int64_t(1000000));)
    c.dispatch(50);
  c.disconnect();
  auto since_kill = [&](int64_t when) {
    return when > 0 ? static_cast<double>(when - kill_ns) / 1e6 : 0.0;
  };
  printf("result first_ms=%.3f fresh_ms=%.3f fresh=%zu stale=%d\n", since_kill(t.first_image_ns),
         t.fresh == all ? since_kill(t.last_fresh_ns) : 0.0, t.fresh, t.stale);
  fflush(stdout);
  return t.fresh == all ? 0 : 1;
}

// A plain libnats subscriber to the record subjects that decodes each frame
// and reads its stamp.
int bare_subscriber_role(const std::string& url, int64_t start_ns, int64_t end_ns) {
  NatsConnectionPtr conn = connect_nats(url);
  if (!conn) return 1;
  natsSubscription* raw = nullptr;
  if (natsConnection_SubscribeSync(&raw, conn.get(), kSubjects) != NATS_OK) return 1;
  NatsSubscriptionPtr sub(raw);
  natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  Window w;
  w.start_ns = start_ns;
  w.end_ns = end_ns;
  BusFrame frame;
  std::string why;
  const Received r = w.measure([&](int wait_ms) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub.get(), wait_ms) != NATS_OK) return;
    NatsMsgPtr msg(m);
    if (decode_frame(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)), &frame,
                     &why))
      w.note(frame.message.get(SIM_DEFAULT_WRITE_STAMP_FID));
  });
  return print_received(r, w.seen);
}

// Publishes count frames of the file (over and over), in bursts of burst
// every period_ns (as fast as it can when period_ns is 0), then flushes.
// Prints how many it published, how long that took and its processor time.
int bare_publisher_role(const std::string& url, const std::string& path, uint64_t count,
                        uint64_t burst, int64_t period_ns, bool send_asap) {
  std::vector<KeptFrame> frames = read_frames(path);
  NatsConnectionPtr conn = connect_nats(url, send_asap);
  if (frames.empty() || !conn) return 1;
  const int64_t t0 = mono_ns();
  const double cpu0 = own_cpu_s();
  uint64_t sent = 0;
  for (uint64_t round = 0; sent < count; ++round) {
    if (period_ns > 0) sleep_until(t0 + static_cast<int64_t>(round) * period_ns);
    for (uint64_t i = 0; i < (period_ns > 0 ? burst : count) && sent < count; ++i, ++sent) {
      KeptFrame& f = frames[sent % frames.size()];
      restamp(f);
      if (natsConnection_Publish(conn.get(), f.subject.c_str(), f.bytes.data(),
                                 static_cast<int>(f.bytes.size())) != NATS_OK)
        return 1;
    }
  }
  const bool flushed = natsConnection_FlushTimeout(conn.get(), 30000) == NATS_OK;
  printf("result published=%" PRIu64 " seconds=%.6f cpu=%.6f\n", sent,
         static_cast<double>(mono_ns() - t0) / 1e9, own_cpu_s() - cpu0);
  fflush(stdout);
  return flushed ? 0 : 1;
}

int64_t i64(const std::string& s) {
  return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

}  // namespace

Received parse_received(const std::string& line) {
  Received r;
  r.updates = static_cast<uint64_t>(word_value(line, "updates"));
  r.other = static_cast<uint64_t>(word_value(line, "other"));
  r.seconds = word_value(line, "seconds");
  r.cpu_s = word_value(line, "cpu");
  r.p50_us = word_value(line, "p50");
  r.p99_us = word_value(line, "p99");
  return r;
}

std::vector<std::string> consumer_args(const std::string& entry, int instruments, int64_t start_ns,
                                       int64_t end_ns) {
  return {"--consumer", entry, std::to_string(instruments), std::to_string(start_ns),
          std::to_string(end_ns)};
}

std::vector<std::string> blast_consumer_args(const std::string& entry, int instruments,
                                             uint64_t count) {
  return {"--blast-consumer", entry, std::to_string(instruments), std::to_string(count)};
}

std::vector<std::string> replay_consumer_args(const std::string& entry, int instruments,
                                              const std::string& from, const std::string& to) {
  return {"--replay-consumer", entry, std::to_string(instruments), from, to};
}

std::vector<std::string> takeover_consumer_args(const std::string& entry, int instruments,
                                                int64_t kill_ns, int64_t end_ns) {
  return {"--takeover-consumer", entry, std::to_string(instruments), std::to_string(kill_ns),
          std::to_string(end_ns)};
}

std::vector<std::string> bare_subscriber_args(const std::string& url, int64_t start_ns,
                                              int64_t end_ns) {
  return {"--bare-subscriber", url, std::to_string(start_ns), std::to_string(end_ns)};
}

std::vector<std::string> bare_publisher_args(const std::string& url, const std::string& frames,
                                             uint64_t count, uint64_t burst, int64_t period_ns,
                                             const std::string& nats_send) {
  return {"--bare-publisher",        url,      frames, std::to_string(count), std::to_string(burst),
          std::to_string(period_ns), nats_send};
}

int run_role(const std::vector<std::string>& a) {
  if (a.size() == 4 && a[0] == "--blast-consumer")
    return blast_consumer_role(a[1], std::atoi(a[2].c_str()), static_cast<uint64_t>(i64(a[3])));
  if (a.size() == 5 && a[0] == "--consumer")
    return consumer_role(a[1], std::atoi(a[2].c_str()), i64(a[3]), i64(a[4]));
  if (a.size() == 5 && a[0] == "--replay-consumer")
    return replay_consumer_role(a[1], std::atoi(a[2].c_str()), a[3], a[4]);
  if (a.size() == 5 && a[0] == "--takeover-consumer")
    return takeover_consumer_role(a[1], std::atoi(a[2].c_str()), i64(a[3]), i64(a[4]));
  if (a.size() == 4 && a[0] == "--bare-subscriber")
    return bare_subscriber_role(a[1], i64(a[2]), i64(a[3]));
  if (a.size() == 7 && a[0] == "--bare-publisher")
    return bare_publisher_role(a[1], a[2], static_cast<uint64_t>(i64(a[3])),
                               static_cast<uint64_t>(i64(a[4])), i64(a[5]), a[6] == "asap");
  return -1;
}

}  // namespace kvn_bench
