// Synthetic instruments: deterministic images and updates from a seed.
#include "market.h"

#include <tavo/rt_fields>

#include <cctype>
#include <cmath>
#include <cstdio>

namespace KVN {
namespace kvnfeed {

namespace {

// One step of the SplitMix64 generator: it advances state by a fixed odd constant and returns a
// mixed value, so each instrument's sequence follows from its own rng alone.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// FNV-1a: mixes the service name into each instrument's seed.
uint64_t hash_text(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A draw in [lo, hi].
int64_t draw(uint64_t& rng, int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(splitmix64(rng) % static_cast<uint64_t>(hi - lo + 1));
}

// Prices are kept as integer hundredths. The sign is written separately because -5 / 100 is 0 in
// C++ and would lose it: 12345 gives "123.45" and -5 gives "-0.05".
void put_price(RT_Message& msg, int fid, int64_t hundredths) {
  char text[32];
  const bool negative = hundredths < 0;
  const int64_t v = negative ? -hundredths : hundredths;
  const int n = snprintf(text, sizeof text, "%s%lld.%02lld", negative ? "-" : "",
                         static_cast<long long>(v / 100), static_cast<long long>(v % 100));
  msg.set(fid, text, n);
}

void put_number(RT_Message& msg, int fid, int64_t value) {
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  msg.set(fid, text, n);
}

void put_quote(const Instrument& ins, RT_Message& msg) {
  put_price(msg, FIDS::BID_1, ins.bid);
  put_number(msg, FIDS::BID_VOL_1, ins.bid_size);
  put_price(msg, FIDS::ASK_1, ins.ask);
  put_number(msg, FIDS::ASK_VOL_1, ins.ask_size);
}

void put_trade(const Instrument& ins, RT_Message& msg) {
  put_price(msg, FIDS::LAST_1, ins.last);
  put_number(msg, FIDS::LAST_VOL_1, ins.last_size);
  put_number(msg, FIDS::CUM_VOL, ins.cum_vol);
  put_price(msg, FIDS::LAST_CHG, ins.last - ins.close);
}

}  // namespace

const int MARKET_IMAGE_FIDS[] = {FIDS::SYMBOL, FIDS::EXCHANGE,   FIDS::SEQUENCE, FIDS::CLOSE_1,
                                 FIDS::BID_1,  FIDS::BID_VOL_1,  FIDS::ASK_1,    FIDS::ASK_VOL_1,
                                 FIDS::LAST_1, FIDS::LAST_VOL_1, FIDS::CUM_VOL,  FIDS::LAST_CHG};
// The count is taken from the array, so adding a field to MARKET_IMAGE_FIDS updates it.
const size_t MARKET_IMAGE_FID_COUNT = sizeof MARKET_IMAGE_FIDS / sizeof MARKET_IMAGE_FIDS[0];

std::string instrument_key(int index) {
  char text[32];
  snprintf(text, sizeof text, "SIM%04d", index);
  return text;
}

std::string Market::fold(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return r;
}

// Counts the whole rounds due since origin: with origin 0 and rate 4, now_ms 1000 gives due 4, so
// with done 2 it returns 2 and sets done to 4. If more than max_rounds are owed, it restarts the
// clock at now_ms and returns only max_rounds. A rate of 0 or less never yields a round.
uint64_t RoundClock::take(int64_t now_ms, uint64_t max_rounds) {
  if (rate <= 0) return 0;
  const uint64_t due = static_cast<uint64_t>(static_cast<double>(now_ms - origin) * rate / 1000.0);
  if (due <= done) return 0;
  if (due - done > max_rounds) {
    restart(now_ms);
    return max_rounds;
  }
  const uint64_t rounds = due - done;
  done = due;
  return rounds;
}

// The time of the next round, rounded up: with origin 0, rate 4 and done 4, this gives ceil(0 + 5
// × 250) = 1250.
int64_t RoundClock::next_at() const {
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(origin) + static_cast<double>(done + 1) * 1000.0 / rate));
}

// Instruments come from the listed keys or from SIM0000... names, and the table is keyed by the
// upper-cased key. Each seed mixes the market seed, the hash of the service name and the listing
// index i. Close is drawn in 10.00..500.00, bid and ask lie 0.01..0.10 on each side of it, and the
// sizes are multiples of 100.
Market::Market(const std::vector<ServiceConfig>& services, uint64_t seed) : m_seed(seed) {
  m_level2.markets.clear();
  for (const ServiceConfig& svc : services) {
    std::vector<std::string> keys = svc.keys;
    if (keys.empty())
      for (int i = 0; i < svc.instruments; ++i) keys.push_back(instrument_key(i));
    std::map<std::string, Instrument>& table = m_services[svc.name];
    std::vector<std::string>& listed = m_keys[svc.name];
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!table.emplace(fold(keys[i]), Instrument()).second) continue;  // a repeated key
      Instrument& ins = table[fold(keys[i])];
      listed.push_back(keys[i]);
      ins.service = svc.name;
      ins.key = keys[i];
      ins.rng = seed ^ hash_text(svc.name) ^ (0x2545F4914F6CDD1Dull * (i + 1));
      ins.close = draw(ins.rng, 1000, 50000);
      const int64_t spread = draw(ins.rng, 1, 10);
      ins.bid = ins.close - spread;
      ins.ask = ins.close + spread;
      ins.last = ins.close;
      ins.bid_size = 100 * draw(ins.rng, 1, 50);
      ins.ask_size = 100 * draw(ins.rng, 1, 50);
      ins.last_size = 100 * draw(ins.rng, 1, 20);
      ins.cum_vol = ins.last_size;
    }
  }
}

// A key not in the table is created here only if it names a Level 2 market. Such a record is
// stored under its folded key, not added to m_keys (so keys() omits it), and given a book seeded
// from the market seed and the service's hash.
Instrument* Market::find(const std::string& service, const std::string& key) {
  auto s = m_services.find(service);
  if (s == m_services.end()) return nullptr;
  const std::string folded = fold(key);
  auto i = s->second.find(folded);
  if (i != s->second.end()) return &i->second;
  if (level2_market(folded, m_level2.markets).empty()) return nullptr;
  Instrument& ins = s->second[folded];
  ins.service = service;
  ins.key = folded;
  ins.book = std::make_shared<Level2Book>(folded, m_seed ^ hash_text(service), m_level2.depth);
  return &ins;
}

// Unlike the non-const overload, this one never creates a book; an unknown key yields nullptr.
const Instrument* Market::find(const std::string& service, const std::string& key) const {
  auto s = m_services.find(service);
  if (s == m_services.end()) return nullptr;
  auto i = s->second.find(fold(key));
  return i == s->second.end() ? nullptr : &i->second;
}

bool Market::has_service(const std::string& service) const {
  return m_services.count(service) != 0;
}

std::vector<std::string> Market::keys(const std::string& service) const {
  auto k = m_keys.find(service);
  return k == m_keys.end() ? std::vector<std::string>() : k->second;
}

void Market::fill_image(const Instrument& ins, RT_Message& msg) {
  msg.set(FIDS::SYMBOL, ins.key.c_str());
  msg.set(FIDS::EXCHANGE, "SIM");
  if (ins.book) {
    // A book's image names the record; its orders follow as messages.
    put_number(msg, FIDS::SEQUENCE, static_cast<int64_t>(ins.book->seq()));
    return;
  }
  put_number(msg, FIDS::SEQUENCE, static_cast<int64_t>(ins.seq));
  put_price(msg, FIDS::CLOSE_1, ins.close);
  put_quote(ins, msg);
  put_trade(ins, msg);
}

void Market::advance(Instrument& ins, RT_Message& update) {
  if (ins.book) {
    ins.book->step(update);
    return;
  }
  ++ins.seq;
  put_number(update, FIDS::SEQUENCE, static_cast<int64_t>(ins.seq));
  // A draw of 1 or 2 out of 0..2 makes a quote, so about two updates in three are quotes. Since
  // the spread is at least 1, bid < ask, and the trade branch's draw always has lo <= hi.
  if (draw(ins.rng, 0, 2) != 0) {
    // A quote: the mid moves by at most 5 ticks, never below 1.00.
    int64_t mid = (ins.bid + ins.ask) / 2 + draw(ins.rng, -5, 5);
    if (mid < 100) mid = 100;
    const int64_t spread = draw(ins.rng, 1, 10);
    ins.bid = mid - spread;
    ins.ask = mid + spread;
    ins.bid_size = 100 * draw(ins.rng, 1, 50);
    ins.ask_size = 100 * draw(ins.rng, 1, 50);
    put_quote(ins, update);
  } else {
    // A trade at the bid, the ask or in between.
    ins.last = draw(ins.rng, ins.bid, ins.ask);
    ins.last_size = 100 * draw(ins.rng, 1, 20);
    // cum_vol only grows: every trade adds its size, starting from the image's first trade size.
    ins.cum_vol += ins.last_size;
    put_trade(ins, update);
  }
}

}  // namespace kvnfeed
}  // namespace KVN
