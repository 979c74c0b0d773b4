// Readable reasons for OpenSSL's queued errors.
#include <tavo/private/ssl_error>

#include <openssl/err.h>

#include <cstring>

namespace KVN {

std::string ssl_error_reason(unsigned long e) {
  if (ERR_SYSTEM_ERROR(e)) {
    char buf[128];
    // The GNU strerror_r returns its text, which may not be in buf.
    return strerror_r(ERR_GET_REASON(e), buf, sizeof buf);
  }
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "error " + std::to_string(e);
}

std::string take_ssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  return e == 0 ? "no reason given" : ssl_error_reason(e);
}

}  // namespace KVN
