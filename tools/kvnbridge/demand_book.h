// Which records consumers on NATS want, from the demands they publish, and
// when a record no one wants any more is to be given up. Each carried record
// has the set of consumers interested in it, each with the time its lease
// runs out (renewed by a join or a keep); once the set is empty (a drop, or
// leases run out) and stays empty for the grace time, the record is given
// up. Pinned records are carried whatever the demands. No I/O and no clock
// of its own: times are values the caller passes in (milliseconds of a
// steady clock), so tests step them.
//
// Threads: a DemandBook belongs to the thread that dispatches the consumer.
#ifndef KVN_TOOLS_KVNBRIDGE_DEMAND_BOOK_H
#define KVN_TOOLS_KVNBRIDGE_DEMAND_BOOK_H

#include <bus_control.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace KVN {
namespace kvnbridge {

class DemandBook {
 public:
  using Millis = int64_t;

  DemandBook(Millis lease_ms, Millis grace_ms) : m_lease_ms(lease_ms), m_grace_ms(grace_ms) {}

  // What the bridge does for a demand.
  enum class Answer {
    NONE,   // nothing
    CARRY,  // start carrying the record (it was not)
    IMAGE,  // the record is carried: publish its image if it holds one
  };

  // A record carried from now on whatever the demands (never given up).
  void pin(const std::string& record);

  // Takes one consumer's demand for a record at now. A join or a keep of a
  // record not carried makes it carried (CARRY); a join of a carried record
  // is answered with its image (IMAGE); a drop of the last consumer starts
  // the grace time.
  Answer demand(const std::string& record, const natsbus::Demand& d, Millis now);

  // Lets the leases that ran out by now lapse and returns the records whose
  // grace ran out by now: no longer carried here; the caller gives them up.
  std::vector<std::string> expire(Millis now);

  // Forgets a record whose stream ended upstream (pinned or not): the next
  // demand for it carries it again.
  void forget(const std::string& record);

  bool carried(const std::string& record) const { return m_records.count(record) > 0; }
  // Every record carried (pinned or wanted), in no particular order.
  std::vector<std::string> records() const;
  // The consumers whose lease on the record has not been seen to lapse.
  size_t consumers(const std::string& record) const;

 private:
  struct Entry {
    std::unordered_map<uint64_t, Millis> leases;  // consumer -> end of its lease
    bool pinned = false;
    Millis unwanted_since = -1;  // when the last consumer went; -1 while wanted
  };

  const Millis m_lease_ms;
  const Millis m_grace_ms;
  std::unordered_map<std::string, Entry> m_records;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
