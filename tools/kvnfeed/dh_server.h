// The feed simulator's side of the DH login. A DhServerSession is made for
// each new connection: it picks a published Diffie-Hellman group (1024 or
// 2048 bits, generator 2), a key pair of its own and a fresh 32-byte salt,
// and gives the fields of the init message. It then checks the client's
// login request the way a real server must: it computes the shared secret
// from the client's public value, derives the AES key and IV as the client
// does, decrypts the credentials token, parses user, serial, password and the
// time stamp, and checks them against the configured users and a time window.
// The result says whether to accept the login or which error code and
// description the rejecting login reply carries.
//
// The arithmetic and the decryption use OpenSSL's big-number and EVP
// interfaces directly, apart from the client library's own code, so that a
// mistake in the client's derivation shows as a rejected login.
//
// Threads: a session belongs to the thread that serves its connection; the
// group functions may be called from any thread.
#ifndef KVN_TOOLS_KVNFEED_DH_SERVER_H
#define KVN_TOOLS_KVNFEED_DH_SERVER_H

#include <tavo/detail/rt_errno>
#include <tavo/sys/time>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KVN {

class RT_Message;

namespace kvnfeed {

// The published safe-prime groups the simulator offers, both with generator 2.
enum class DhGroup {
  MODP_1024,  // the 1024-bit group of RFC 2409 (Oakley group 2)
  MODP_2048,  // the 2048-bit group of RFC 3526 (group 14)
};

// The group's prime as upper-case hexadecimal text, and its size in bits.
const char* dh_prime_hex(DhGroup group);
int dh_prime_bits(DhGroup group);
const char* const DH_GENERATOR_HEX = "2";
const size_t DH_SALT_SIZE = 32;

// One user the simulator accepts. The serial must match exactly (empty: the
// login names none).
struct FeedUser {
  std::string user;
  std::string serial;
  std::string passwd;
};

// Seconds a login's time stamp may differ from the server's clock.
const int DH_LOGIN_TIME_WINDOW = 300;

struct DhLoginResult {
  bool accepted = false;
  rt_errno error = RT_NO_ERROR;  // RT_E_ACCESS or RT_E_PROTOCOL when rejected
  std::string description;       // the rejecting reply's error description
  // What the token held, as far as it could be read.
  std::string user;
  std::string serial;
  uint32_t time_stamp = 0;
  std::string plain_token;  // the decrypted token, padding included
  // Sizes of the shared secret as computed (no leading zero bytes) and of the
  // prime: a secret shorter than the prime still keys AES from its own first
  // bytes.
  size_t secret_size = 0;
  size_t prime_size = 0;
  int key_bits = 0;
};

// Texts of the rejecting replies.
extern const char* const DH_REJECT_PUBLIC_VALUE;  // RT_E_PROTOCOL
extern const char* const DH_REJECT_TOKEN;         // RT_E_PROTOCOL
extern const char* const DH_REJECT_CREDENTIALS;   // RT_E_ACCESS
extern const char* const DH_REJECT_TIME;          // RT_E_ACCESS

class DhServerSession {
 public:
  // A fresh key pair and salt from OpenSSL's random generator.
  explicit DhServerSession(DhGroup group);
  // Key pair and salt drawn deterministically from seed, so a test can repeat
  // a session or search for one with a property it needs.
  DhServerSession(DhGroup group, uint64_t seed);
  ~DhServerSession();
  DhServerSession(const DhServerSession&) = delete;
  DhServerSession& operator=(const DhServerSession&) = delete;

  DhGroup group() const { return m_group; }
  const std::string& prime_hex() const;
  const std::string& generator_hex() const;
  const std::string& public_hex() const { return m_public_hex; }  // upper case, no leading zeros
  const std::string& salt() const { return m_salt; }              // DH_SALT_SIZE raw bytes

  // Puts the init message's fields into msg: GENERATOR (9008) = generator
  // hex, the permissions text = prime hex, SALT (9009) = the salt, the key =
  // the server's public value hex.
  void fill_init_message(RT_Message& msg) const;

  // Checks a login request's key (the client's public value in hexadecimal)
  // and auth_token (the encrypted credentials) against users, with now as the
  // server's clock.
  DhLoginResult check_login(const std::string& client_public_hex, const std::string& auth_token,
                            const std::vector<FeedUser>& users, sys_time_t now,
                            int time_window = DH_LOGIN_TIME_WINDOW) const;

 private:
  struct Keys;
  void make_keys(const unsigned char* random, size_t size);

  DhGroup m_group;
  std::unique_ptr<Keys> m_keys;
  std::string m_public_hex;
  std::string m_salt;
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
