/*
 * Makes and checks login tokens signed with HMAC-SHA256 under a shared secret. make_login_token
 * joins the fields with ':' and appends the hex MAC of that text. check_login_token checks the
 * token's shape, recomputes the MAC over everything before the last ':', compares the two in
 * constant time and then checks expiry. read_token_secret loads the secret from a file.
 */
#include "token_check.h"

#include <tavo/utils/string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace KVN {
namespace kvnfeed {

const char* const TOKEN_REJECT_MALFORMED = "Malformed login token";
const char* const TOKEN_REJECT_SIGNATURE = "Login token not issued by the auth service";
const char* const TOKEN_REJECT_EXPIRED = "Login token expired";

namespace {

// Lowercase hex, two characters per byte, so a 32-byte SHA-256 MAC becomes 64 characters.
std::string mac_hex(const std::string& text, const std::string& secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

TokenCheck reject(const char* why) {
  TokenCheck r;
  r.error = RT_E_ACCESS;
  r.description = why;
  return r;
}

}  // namespace

std::string make_login_token(const std::string& user, const std::string& serial, sys_time_t expiry,
                             const std::string& secret) {
  const std::string body = "kvn1:" + user + ":" + serial + ":" + std::to_string(expiry);
  return body + ":" + mac_hex(body, secret);
}

TokenCheck check_login_token(const std::string& token, const std::string& secret, sys_time_t now) {
  std::vector<std::string> parts;
  split(&parts, token, ':', false, false);
  // The expiry must be 1 to 18 decimal digits, which keeps std::stoll below from throwing or
  // overflowing, since 18 nines is below 2^63.
  if (parts.size() != 5 || parts[0] != "kvn1" || parts[3].empty() ||
      parts[3].find_first_not_of("0123456789") != std::string::npos || parts[3].size() > 18)
    return reject(TOKEN_REJECT_MALFORMED);
  const std::string body = token.substr(0, token.rfind(':'));
  const std::string expected = mac_hex(body, secret);
  // An empty secret is always rejected as a bad signature. The size test keeps CRYPTO_memcmp
  // within both buffers, and its running time does not depend on where the bytes differ.
  if (secret.empty() || parts[4].size() != expected.size() ||
      CRYPTO_memcmp(parts[4].data(), expected.data(), expected.size()) != 0)
    return reject(TOKEN_REJECT_SIGNATURE);
  // An expiry equal to now is still accepted. With expiry 1000, now 1000 passes and now 1001 is
  // rejected.
  if (std::stoll(parts[3]) < now) return reject(TOKEN_REJECT_EXPIRED);
  TokenCheck r;
  r.accepted = true;
  r.user = parts[1];
  r.serial = parts[2];
  return r;
}

bool read_token_secret(const std::string& path, std::string* secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream os;
  os << in.rdbuf();
  *secret = trim(os.str());
  // A file holding only white space counts as having no secret.
  return !secret->empty();
}

}  // namespace kvnfeed
}  // namespace KVN
