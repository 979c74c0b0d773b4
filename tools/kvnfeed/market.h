// The simulator's synthetic market: for each configured service a fixed set
// of instruments whose images and updates follow from the seed alone. Every
// instrument draws from its own generator (seeded from the seed, the service
// name and the instrument's index), so its n-th update is the same whatever
// else is watched and in whatever order the instruments move. Prices are
// text with two decimals, sizes whole numbers, as the feed carries them.
//
// Keys are looked up without regard to case, so "sim0001" names the record
// "SIM0001": two different request keys then resolve to one record, and the
// image carries the record's own key.
//
// Threads: not synchronised; the simulator guards its market with its own
// mutex.
#ifndef KVN_TOOLS_KVNFEED_MARKET_H
#define KVN_TOOLS_KVNFEED_MARKET_H

#include "level2_book.h"

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KVN {
namespace kvnfeed {

// One service of the simulator. Without explicit keys it offers
// `instruments` records named instrument_key(0) .. instrument_key(n - 1).
struct ServiceConfig {
  std::string name;
  int instruments = 100;
  std::vector<std::string> keys;  // explicit record keys; replace the generated ones
};

// "SIM0000", "SIM0001", ... (at least four digits).
std::string instrument_key(int index);

// The fields an image carries, in order; updates carry a subset.
extern const int MARKET_IMAGE_FIDS[];
extern const size_t MARKET_IMAGE_FID_COUNT;

struct Instrument {
  std::string service;
  std::string key;
  uint64_t rng = 0;  // the instrument's own generator state
  uint64_t seq = 0;  // updates made so far
  // Prices in hundredths, sizes in units.
  int64_t close = 0, bid = 0, ask = 0, last = 0;
  int64_t bid_size = 0, ask_size = 0, last_size = 0, cum_vol = 0;
  // A Level 2 record: its order book, whose steps are its updates.
  std::shared_ptr<Level2Book> book;
};

// The schedule of update rounds at `rate` per second from an origin (ms).
struct RoundClock {
  double rate = 0;
  int64_t origin = 0;
  uint64_t done = 0;

  void restart(int64_t now_ms) {
    origin = now_ms;
    done = 0;
  }
  // Rounds due at now_ms and not yet taken; past max_rounds the clock
  // carries on from now_ms instead of catching up with a burst.
  uint64_t take(int64_t now_ms, uint64_t max_rounds);
  // When the next round is due (ms).
  int64_t next_at() const;
};

class Market {
 public:
  Market(const std::vector<ServiceConfig>& services, uint64_t seed);
  // Serve Level 2 keys of these markets on every service, each book made at
  // its first request.
  void set_level2(const Level2Config& config) { m_level2 = config; }

  // The instrument a request's service and key name (key without regard to
  // case), or null. The non-const form makes the book of a Level 2 key.
  Instrument* find(const std::string& service, const std::string& key);
  const Instrument* find(const std::string& service, const std::string& key) const;
  bool has_service(const std::string& service) const;
  // The record keys of a service, in index order (empty for an unknown one).
  std::vector<std::string> keys(const std::string& service) const;

  // The whole current image: fields MARKET_IMAGE_FIDS with the current
  // values; key, tag and flags are left to the caller.
  static void fill_image(const Instrument& ins, RT_Message& msg);
  // Moves the instrument one step (a quote or a trade, drawn from its own
  // generator) and puts the changed fields, SEQUENCE included, into update.
  static void advance(Instrument& ins, RT_Message& update);

 private:
  static std::string fold(const std::string& s);

  // service name -> (folded key -> instrument)
  std::map<std::string, std::map<std::string, Instrument>> m_services;
  std::map<std::string, std::vector<std::string>> m_keys;
  uint64_t m_seed;
  Level2Config m_level2;
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
