/*
 * Keeps, for each carried record, the leases of the consumers that want it. demand() makes, renews
 * or drops leases, and expire(), called with later times, lapses them and returns the records
 * whose grace ran out. An entry exists only while its record is carried: pin() or a join or keep
 * makes it, and expire() or forget() removes it.
 */
#include "demand_book.h"

#include <algorithm>

namespace KVN {
namespace kvnbridge {

using natsbus::DemandVerb;

void DemandBook::pin(const std::string& record) {
  m_records[record].pinned = true;
}

DemandBook::Answer DemandBook::demand(const std::string& record, const natsbus::Demand& d,
                                      Millis now) {
  auto it = m_records.find(record);
  if (d.verb == DemandVerb::DROP) {
    // A drop for a record not carried makes no entry.
    if (it == m_records.end()) return Answer::NONE;
    Entry& e = it->second;
    // Grace starts only when this consumer held a lease and it was the last one; a pinned record
    // never starts it.
    if (e.leases.erase(d.consumer) > 0 && e.leases.empty() && !e.pinned) e.unwanted_since = now;
    return Answer::NONE;
  }
  const bool was_carried = it != m_records.end();
  Entry& e = was_carried ? it->second : m_records[record];
  // With lease_ms 30000 and now 1000, this consumer's lease ends at 31000.
  e.leases[d.consumer] = now + m_lease_ms;
  e.unwanted_since = -1;
  if (!was_carried) return Answer::CARRY;
  return d.verb == DemandVerb::JOIN ? Answer::IMAGE : Answer::NONE;
}

std::vector<std::string> DemandBook::expire(Millis now) {
  std::vector<std::string> given_up;
  for (auto it = m_records.begin(); it != m_records.end();) {
    Entry& e = it->second;
    // The last lease to run out is when the record became unwanted.
    Millis last_end = -1;
    for (auto c = e.leases.begin(); c != e.leases.end();) {
      if (c->second <= now) {
        last_end = std::max(last_end, c->second);
        c = e.leases.erase(c);
      } else {
        ++c;
      }
    }
    // A lease ending at 31000 with grace 10000 dates the grace from 31000, so the first pass with
    // now at or after 41000 gives the record up.
    if (!e.pinned && e.leases.empty() && e.unwanted_since < 0) e.unwanted_since = last_end;
    if (!e.pinned && e.leases.empty() && e.unwanted_since >= 0 &&
        now >= e.unwanted_since + m_grace_ms) {
      given_up.push_back(it->first);
      it = m_records.erase(it);
    } else {
      ++it;
    }
  }
  return given_up;
}

void DemandBook::forget(const std::string& record) {
  m_records.erase(record);
}

std::vector<std::string> DemandBook::records() const {
  std::vector<std::string> out;
  out.reserve(m_records.size());
  for (const auto& r : m_records) out.push_back(r.first);
  return out;
}

size_t DemandBook::consumers(const std::string& record) const {
  const auto it = m_records.find(record);
  return it == m_records.end() ? 0 : it->second.leases.size();
}

}  // namespace kvnbridge
}  // namespace KVN
