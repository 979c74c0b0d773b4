// The simulator's blast: updates for what a connection watches, built and
// compressed ahead, then released at an offered rate or as fast as the socket takes them.
#include "feed_sim_impl.h"
#include "write_stamp.h"

#include <tavo/private/rt_msg_types>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace KVN {
namespace kvnfeed {

namespace {

// Blasted updates per synchronising flush: what a live server, writing in
// bursts, would put in one write; also the step of the offered rate.
const size_t kBlastBatch = 32;
// A stamped blast starts this long after it begins to be built, plus
// kStampLeadPerUpdateNs for each update, so that it is built before the
// first one is due.
const int64_t kStampLeadNs = 100 * 1000000LL;
const int64_t kStampLeadPerUpdateNs = 10000;

}  // namespace

void FeedSimulator::Impl::maybe_start_blast(Conn& c) {
  if (!c.blast_wait || c.answered < config.blast_after_requests || c.closing || c.watches.empty())
    return;
  c.blast_wait = false;
  std::string why;
  if (start_blast({&c}, config.blast_messages, config.blast_rate, &why) < 0)
    log_conn(c, "blast: " + why);
}

int FeedSimulator::Impl::start_blast(const std::vector<Conn*>& targets, size_t count, double rate,
                                     std::string* why) {
  std::vector<Conn*> live;
  for (Conn* c : targets) {
    if (c->blasting) {
      *why = "connection " + std::to_string(c->id) + " is blasting already";
      return -1;
    }
    if (!c->watches.empty() && can_send(*c)) live.push_back(c);
  }
  if (live.empty()) return 0;
  // Every watched record with the tags that watch it, in service and key
  // order.
  struct Watched {
    Instrument* ins = nullptr;
    std::vector<std::pair<Conn*, int>> tags;
  };
  std::map<std::pair<std::string, std::string>, Watched> by_key;
  for (Conn* c : live)
    for (const auto& w : c->watches) {
      Watched& x = by_key[std::make_pair(w.second->service, w.second->key)];
      x.ins = w.second;
      x.tags.emplace_back(c, w.first);
    }
  std::vector<const Watched*> order;
  for (const auto& x : by_key) order.push_back(&x.second);

  // What is queued goes ahead; the blast is built behind it in each
  // connection's own stream, then taken out of the output to be released
  // batch by batch.
  std::vector<size_t> base;
  for (Conn* c : live) {
    cut(*c);
    c->blast_bytes.clear();
    c->blast_batches.clear();
    c->blast_write_stamps.clear();
    c->blast_write_next = 0;
    base.push_back(c->writer.output().size());
  }
  // With stamps and a rate, each update carries the time it is due and goes
  // in a batch of its own, released at that time: the stamp is the time it
  // is written (late only when the loop or the socket is behind).
  const bool stamped = config.stamp_fid > 0 && rate > 0;
  const bool write_stamped = stamped && config.write_stamp_fid > 0;
  const size_t batch = stamped ? 1 : kBlastBatch;
  const int64_t build_ns = stamp_clock_ns();
  const int64_t origin_ns =
      build_ns + kStampLeadNs + static_cast<int64_t>(count) * kStampLeadPerUpdateNs;
  const double step_ns = stamped ? 1e9 / rate : 0;
  RT_Message update;
  for (size_t n = 0; n < count;) {
    {
      std::lock_guard<std::mutex> lk(owner.m_mutex);
      for (size_t k = 0; k < batch && n < count; ++k, ++n) {
        const Watched& w = *order[n % order.size()];
        update.clear();
        Market::advance(*w.ins, update);
        update.set_key(w.ins->key.c_str());
        if (stamped) {
          char ns[24];
          const int len =
              snprintf(ns, sizeof ns, "%lld",
                       static_cast<long long>(origin_ns + static_cast<int64_t>(std::llround(
                                                              static_cast<double>(n) * step_ns))));
          update.set(config.stamp_fid, ns, len);
          if (write_stamped) set_write_stamp_placeholder(update, config.write_stamp_fid);
        }
        for (const auto& t : w.tags) {
          update.set_tag(t.second);
          Conn& to = *t.first;
          const int rc = write_stamped
                             ? append_write_stamped(
                                   to.writer, update,
                                   base[std::find(live.begin(), live.end(), &to) - live.begin()],
                                   &to.blast_write_stamps)
                             : to.writer.append_message(RT_RESP_MSG, update);
          if (rc == 0) {
            ++delta.updates_sent;
            ++delta.messages_sent;
          }
        }
      }
    }
    for (size_t i = 0; i < live.size(); ++i) {
      Conn& c = *live[i];
      if (c.writer.cut_blocks() != 0) {
        *why = "deflate failed";
        close_now(c, "deflate failed");
        continue;
      }
      if (c.writer.compressing()) c.deflate_started = true;
      c.blast_batches.emplace_back(c.writer.output().size() - base[i], n);
    }
  }
  const int64_t now = now_ms();
  if (stamped) {
    const int64_t built_ns = stamp_clock_ns();
    log("blast: built " + std::to_string(count) + " stamped updates in " +
        std::to_string((built_ns - build_ns) / 1000000) + " ms");
    if (built_ns > origin_ns)
      log("blast: late start by " + std::to_string((built_ns - origin_ns) / 1000) + " us");
#ifdef __linux__
    // Sleeps to an update's due time end within microseconds of it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
  }
  int started = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    Conn& c = *live[i];
    if (c.sock == SYS_INVALID_SOCKET) continue;
    DynBuffer& out = c.writer.output();
    c.blast_bytes.assign(reinterpret_cast<const char*>(out.data()) + base[i], out.size() - base[i]);
    out.resize(base[i]);
    c.blasting = true;
    c.blast_next = 0;
    c.blast_released = 0;
    c.blast_start = now;
    c.blast_rate = rate;
    c.blast_stamped = stamped;
    c.blast_origin_ns = origin_ns;
    c.blast_late_sum_ns = c.blast_late_max_ns = 0;
    ++started;
    log_conn(c, "blasting " + std::to_string(count) + " updates, " +
                    std::to_string(c.blast_bytes.size()) + " bytes");
  }
  return started;
}

size_t FeedSimulator::Impl::blast_due(const Conn& c, int64_t now) const {
  if (!c.blasting) return 0;
  if (c.blast_rate <= 0) return c.blast_batches.size();
  if (c.blast_stamped) {
    // Update k (batch k) is due at origin + k / rate.
    const double elapsed = static_cast<double>(stamp_clock_ns() - c.blast_origin_ns);
    if (elapsed < 0) return c.blast_next;
    const double k = std::floor(elapsed * c.blast_rate / 1e9) + 1;
    return std::max(c.blast_next,
                    static_cast<size_t>(std::min(k, static_cast<double>(c.blast_batches.size()))));
  }
  const double allowed = static_cast<double>(now - c.blast_start) * c.blast_rate / 1000.0;
  size_t due = c.blast_next;
  while (due < c.blast_batches.size() &&
         static_cast<double>(c.blast_batches[due].second) <= allowed)
    ++due;
  return due;
}

int64_t FeedSimulator::Impl::blast_next_at(const Conn& c) const {
  if (c.blast_next >= c.blast_batches.size()) return c.blast_start;
  if (c.blast_stamped) {
    // In milliseconds of now_ms(), rounded down: the rest is slept in
    // wait_for_stamped_blast.
    const int64_t due_ns = blast_due_ns(c, c.blast_next);
    return now_ms() + std::max<int64_t>(0, (due_ns - stamp_clock_ns()) / 1000000);
  }
  const double updates = static_cast<double>(c.blast_batches[c.blast_next].second);
  return c.blast_start + static_cast<int64_t>(std::ceil(updates * 1000.0 / c.blast_rate));
}

int64_t FeedSimulator::Impl::blast_due_ns(const Conn& c, size_t k) const {
  return c.blast_origin_ns +
         static_cast<int64_t>(std::llround(static_cast<double>(k) * 1e9 / c.blast_rate));
}

void FeedSimulator::Impl::wait_for_stamped_blast(Conn& c) const {
  if (!c.blast_stamped || c.blast_next >= c.blast_batches.size() || !c.writer.output().empty())
    return;
  const int64_t due = blast_due_ns(c, c.blast_next);
  const int64_t ahead = due - stamp_clock_ns();
  // Less than a poll tick away: sleep to the exact time rather than write
  // it early or a millisecond late.
  if (ahead <= 0 || ahead > 1000000) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(due / 1000000000);
  ts.tv_nsec = static_cast<long>(due % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void FeedSimulator::Impl::release_blast(Conn& c, int64_t now, bool all) {
  DynBuffer& out = c.writer.output();
  if (!all) wait_for_stamped_blast(c);
  const size_t due = all ? c.blast_batches.size() : blast_due(c, now);
  const int64_t now_ns = c.blast_stamped ? stamp_clock_ns() : 0;
  while (c.blast_next < due && (all || out.size() < kReplayChunk)) {
    if (c.blast_stamped) {
      const int64_t late = std::max<int64_t>(0, now_ns - blast_due_ns(c, c.blast_next));
      c.blast_late_sum_ns += late;
      c.blast_late_max_ns = std::max(c.blast_late_max_ns, late);
    }
    const size_t end = c.blast_batches[c.blast_next].first;
    for (; c.blast_write_next < c.blast_write_stamps.size() &&
           c.blast_write_stamps[c.blast_write_next] < end;
         ++c.blast_write_next)
      put_write_stamp(&c.blast_bytes[c.blast_write_stamps[c.blast_write_next]], stamp_clock_ns());
    out.append(c.blast_bytes.data() + c.blast_released, end - c.blast_released);
    c.blast_released = end;
    ++c.blast_next;
  }
  if (c.blast_next < c.blast_batches.size()) return;
  c.blasting = false;
  c.blast_bytes.clear();
  c.blast_batches.clear();
  c.blast_write_stamps.clear();
  ++delta.blasts_done;
  if (c.blast_stamped && c.blast_next > 0)
    log_conn(c,
             "blast done, updates handed over late by " +
                 std::to_string(c.blast_late_sum_ns / static_cast<int64_t>(c.blast_next) / 1000) +
                 " us on average, " + std::to_string(c.blast_late_max_ns / 1000) + " us at most");
  else
    log_conn(c, "blast done");
  cut(c);  // what queued behind it
}

}  // namespace kvnfeed
}  // namespace KVN
