/*
 * Builds and reads the bus's control traffic. Demand subjects reuse the record-subject helpers
 * under the prefix extended by "~demand", so they are checked the same way record subjects are.
 * Bodies are words separated by single spaces: the encoders write them, and the decoders split
 * them with split_words, then read each word strictly. Hex must be exactly 16 lower-case digits
 * and decimals must be bounded. Each decode failure returns false with a reason in *error.
 */
#include "bus_control.h"

#include "nats_subject.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

namespace KVN {
namespace natsbus {

namespace {

const char kDemandToken[] = "~demand";
const char kBridgeToken[] = "~bridge";

std::string demand_prefix(const std::string& prefix) {
  return prefix + "." + kDemandToken;
}

// "%016" PRIx64: exactly 16 lower-case hex digits, the only spelling read.
std::string hex64(uint64_t v) {
  // Room for the 16 digits and the terminating NUL.
  char buf[17];
  snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

bool read_hex64(const std::string& text, uint64_t* v) {
  // Exactly 16 digits, so shifting r left four bits per digit never loses one; upper-case digits
  // are refused.
  if (text.size() != 16) return false;
  uint64_t r = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    r = (r << 4) | static_cast<uint64_t>(d);
  }
  *v = r;
  return true;
}

// A decimal number of 1 to 9 digits without sign or leading zero (so that
// it has one spelling and fits 32 bits).
bool read_u32(const std::string& text, uint32_t* v) {
  // At most 9 digits tops out at 999999999, below 2^32, so r * 10 + d never overflows.
  if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return false;
  uint32_t r = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + static_cast<uint32_t>(c - '0');
  }
  *v = r;
  return true;
}

// The words of a body separated by single spaces; false for empty words
// (two spaces, a leading or trailing one) or a count other than n.
bool split_words(const void* data, size_t len, size_t n, std::string* words) {
  const char* p = static_cast<const char*>(data);
  size_t w = 0;
  words[0].clear();
  for (size_t i = 0; i < len; ++i) {
    if (p[i] == ' ') {
      // A space after an empty word fails. Reaching w == n means there are more than n words, and
      // it fails before words[n] is touched.
      if (words[w].empty() || ++w == n) return false;
      words[w].clear();
    } else {
      words[w] += p[i];
    }
  }
  // The last word must be non-empty, which rules out a trailing space. For example, "drop
  // 000000000000000a" gives w == 1 for n == 2.
  return w + 1 == n && !words[w].empty();
}

}  // namespace

std::string demand_subject(const std::string& prefix, const std::string& service,
                           const std::string& key) {
  return record_subject(demand_prefix(prefix), service, key);
}

std::string demand_wildcard(const std::string& prefix) {
  return demand_prefix(prefix) + ".*.*";
}

bool parse_demand_subject(const std::string& prefix, const std::string& subject,
                          std::string* service, std::string* key, std::string* error) {
  return parse_record_subject(demand_prefix(prefix), subject, service, key, error);
}

std::string heartbeat_subject(const std::string& prefix) {
  return prefix + "." + kBridgeToken;
}

uint64_t draw_bus_id() {
  std::random_device rd;
  uint64_t id = 0;
  while (id == 0) id = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return id;
}

std::string encode_demand(const Demand& d) {
  const char* verb = d.verb == DemandVerb::JOIN   ? "join"
                     : d.verb == DemandVerb::KEEP ? "keep"
                                                  : "drop";
  // For example, Demand{KEEP, 42} encodes as "keep 000000000000002a".
  return std::string(verb) + " " + hex64(d.consumer);
}

bool decode_demand(const void* data, size_t len, Demand* d, std::string* error) {
  std::string w[2];
  if (!split_words(data, len, 2, w)) {
    *error = "a demand is a verb and a consumer number";
    return false;
  }
  if (w[0] == "join")
    d->verb = DemandVerb::JOIN;
  else if (w[0] == "keep")
    d->verb = DemandVerb::KEEP;
  else if (w[0] == "drop")
    d->verb = DemandVerb::DROP;
  else {
    *error = "unknown demand verb";
    return false;
  }
  if (!read_hex64(w[1], &d->consumer)) {
    *error = "a consumer number is 16 lower-case hex digits";
    return false;
  }
  return true;
}

std::string encode_heartbeat(const Heartbeat& h) {
  // For example, instance 1 with 1000, 5000 and up gives "v1 0000000000000001 1000 5000 up".
  return "v1 " + hex64(h.instance) + " " + std::to_string(h.interval_ms) + " " +
         std::to_string(h.lease_ms) + (h.upstream_up ? " up" : " down");
}

bool decode_heartbeat(const void* data, size_t len, Heartbeat* h, std::string* error) {
  std::string w[5];
  if (!split_words(data, len, 5, w) || w[0] != "v1") {
    *error = "a heartbeat is v1, instance, interval, lease and up or down";
    return false;
  }
  if (!read_hex64(w[1], &h->instance)) {
    *error = "a bridge instance is 16 lower-case hex digits";
    return false;
  }
  // read_u32 accepts "0", so zero is refused here.
  if (!read_u32(w[2], &h->interval_ms) || h->interval_ms == 0 || !read_u32(w[3], &h->lease_ms) ||
      h->lease_ms == 0) {
    *error = "interval and lease are positive decimal milliseconds";
    return false;
  }
  if (w[4] != "up" && w[4] != "down") {
    *error = "the upstream state is up or down";
    return false;
  }
  h->upstream_up = w[4] == "up";
  return true;
}

}  // namespace natsbus
}  // namespace KVN
