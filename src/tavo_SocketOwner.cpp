// The owner of a local UDP socket, read from the kernel's socket tables.
#include <tavo/private/SocketOwner>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace KVN {

namespace {

// The whitespace-separated words of line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream is(line);
  std::string w;
  while (is >> w) out.push_back(w);
  return out;
}

// The value of hex digits text[begin, begin + n); false unless all n are
// hex digits within text.
bool hex_value(const std::string& text, size_t begin, size_t n, uint32_t* value) {
  if (n == 0 || n > 8 || begin > text.size() || text.size() - begin < n) return false;
  uint32_t v = 0;
  for (size_t i = begin; i < begin + n; ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

// The kernel prints each 32-bit word of an address as the number it holds
// in memory, so the address's bytes are those of the words in this host's
// order. "ADDR:PORT" with ADDR of 8 (v4) or 32 (v6) hex digits.
bool local_address(const std::string& text, bool v6, unsigned char addr[16], unsigned* port) {
  const size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  for (size_t w = 0; w < digits / 8; ++w) {
    uint32_t word = 0;
    if (!hex_value(text, w * 8, 8, &word)) return false;
    memcpy(addr + w * 4, &word, 4);
  }
  uint32_t p = 0;
  if (!hex_value(text, digits + 1, 4, &p)) return false;
  *port = p;
  return true;
}

unsigned v4_of(const unsigned char* b) {
  return static_cast<unsigned>(b[0]) << 24 | static_cast<unsigned>(b[1]) << 16 |
         static_cast<unsigned>(b[2]) << 8 | static_cast<unsigned>(b[3]);
}

// Whether a socket bound to addr may send from ip.
bool may_send_from(const unsigned char addr[16], bool v6, unsigned ip) {
  if (!v6) {
    const unsigned a = v4_of(addr);
    return a == 0 || a == ip;
  }
  static const unsigned char kZero[12] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(addr, kZero, 12) == 0) return v4_of(addr + 12) == 0;  // "::"
  if (memcmp(addr, kMapped, 12) != 0) return false;
  const unsigned a = v4_of(addr + 12);
  return a == 0 || a == ip;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void udp_table_owners(const std::string& table, bool v6, unsigned ip, unsigned short port,
                      std::vector<unsigned>* uids) {
  std::istringstream lines(table);
  std::string line;
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...": the
  // heading line has no address and is skipped like any line that does not
  // parse.
  const size_t kLocal = 1, kUid = 7;
  while (std::getline(lines, line)) {
    const std::vector<std::string> w = words(line);
    if (w.size() <= kUid) continue;
    unsigned char addr[16] = {};
    unsigned p = 0;
    if (!local_address(w[kLocal], v6, addr, &p) || p != port || !may_send_from(addr, v6, ip))
      continue;
    const std::string& u = w[kUid];
    if (u.empty() || u.size() > 10 || u.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const unsigned long long uid = std::stoull(u);
    if (uid > UINT32_MAX) continue;
    uids->push_back(static_cast<unsigned>(uid));
  }
}

long udp_sender_uid(unsigned ip, unsigned short port) {
  std::vector<unsigned> uids;
  udp_table_owners(read_table("/proc/net/udp"), false, ip, port, &uids);
  udp_table_owners(read_table("/proc/net/udp6"), true, ip, port, &uids);
  if (uids.empty()) return -1;
  for (unsigned u : uids)
    if (u != uids.front()) return -1;
  return static_cast<long>(uids.front());
}

}  // namespace KVN
