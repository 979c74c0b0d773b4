// The feed simulator's side of the token login: it checks that a login
// token was issued by the token service (tools/token_service) it shares a
// secret with. A token is "kvn1:USER:SERIAL:EXPIRY:MAC": EXPIRY in seconds
// since 1970, MAC the hexadecimal HMAC-SHA256 under the secret of everything
// before the last ':'. A token is accepted when its MAC checks out and it has
// not expired; user and serial then name who logged in.
//
// Threads: re-entrant; any thread.
#ifndef KVN_TOOLS_KVNFEED_TOKEN_CHECK_H
#define KVN_TOOLS_KVNFEED_TOKEN_CHECK_H

#include <tavo/detail/rt_errno>
#include <tavo/sys/time>

#include <string>

namespace KVN {
namespace kvnfeed {

// Texts of the rejecting replies (RT_E_ACCESS).
extern const char* const TOKEN_REJECT_MALFORMED;
extern const char* const TOKEN_REJECT_SIGNATURE;
extern const char* const TOKEN_REJECT_EXPIRED;

struct TokenCheck {
  bool accepted = false;
  rt_errno error = RT_NO_ERROR;
  std::string description;
  std::string user;
  std::string serial;
};

TokenCheck check_login_token(const std::string& token, const std::string& secret, sys_time_t now);

// A token the service would issue (for tests of the check itself).
std::string make_login_token(const std::string& user, const std::string& serial, sys_time_t expiry,
                             const std::string& secret);

// The secret in a file, surrounding white space removed; false when the file
// cannot be read or holds none.
bool read_token_secret(const std::string& path, std::string* secret);

}  // namespace kvnfeed
}  // namespace KVN

#endif
