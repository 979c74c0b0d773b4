// The simulator's side of the DH login, over OpenSSL's big numbers and EVP.
#include "dh_server.h"

#include <tavo/detail/RT_Message>
#include <tavo/rt_fields>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <random>
#include <stdexcept>

namespace KVN {
namespace kvnfeed {

// Outside the anonymous namespace: the session's key holder uses it.
struct BnClearFree {
  // BN_clear_free zeroes a number's digits before freeing them, so private values held in a Bn do
  // not linger in freed memory.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
// Owning handle for every big number in this file; parse_hex reports unusable text by returning a
// null Bn.
typedef std::unique_ptr<BIGNUM, BnClearFree> Bn;

namespace {

// RFC 2409, section 6.2: 2^1024 - 2^960 - 1 + 2^64 * { [2^894 pi] + 129093 }.
const char* const MODP_1024_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// RFC 3526, section 3: 2^2048 - 2^1984 - 1 + 2^64 * { [2^1918 pi] + 124476 }.
const char* const MODP_2048_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Deleters that let unique_ptr free OpenSSL's contexts on every return path and every throw in
// make_keys and check_login.
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The whole text must be hexadecimal digits: BN_hex2bn alone would accept a
// sign and stop quietly at the first other character.
Bn parse_hex(const std::string& text) {
  // The 4096-character cap bounds a client's value at 16384 bits, well above either group's prime.
  // Empty text is refused here because BN_hex2bn would consume nothing from it.
  if (text.empty() || text.size() > 4096) return nullptr;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c))) return nullptr;
  BIGNUM* b = nullptr;
  // BN_hex2bn returns how many characters it consumed. Anything short of the whole text is
  // refused, and the partly built number is freed first.
  if (BN_hex2bn(&b, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(b);
    return nullptr;
  }
  return Bn(b);
}

// Copies BN_bn2hex's text into a std::string and releases OpenSSL's buffer with OPENSSL_free. A
// null result means allocation failed, so it is raised as std::bad_alloc.
std::string to_hex(const BIGNUM* b) {
  char* text = BN_bn2hex(b);
  if (text == nullptr) throw std::bad_alloc();
  std::string s(text);
  OPENSSL_free(text);
  return s;
}

// Maps a key length in bits to AES-CBC, so the 1024-bit group (key_bits 128) gets AES-128 and the
// 2048-bit group (256) gets AES-256. Any other length gives null, which check_login turns into a
// logic_error.
const EVP_CIPHER* cbc_cipher(int key_bits) {
  switch (key_bits) {
    case 128:
      return EVP_aes_128_cbc();
    case 192:
      return EVP_aes_192_cbc();
    case 256:
      return EVP_aes_256_cbc();
  }
  return nullptr;
}

// Keeps whatever check_login had already filled in (sizes, decrypted token, user, serial, time
// stamp), so the caller can record how far the token was read.
DhLoginResult reject(DhLoginResult r, rt_errno e, const char* description) {
  r.accepted = false;
  r.error = e;
  r.description = description;
  return r;
}

}  // namespace

const char* const DH_REJECT_PUBLIC_VALUE = "Invalid DH public value";
const char* const DH_REJECT_TOKEN = "Invalid credentials token";
const char* const DH_REJECT_CREDENTIALS = "Invalid user name or password";
const char* const DH_REJECT_TIME = "Login time stamp out of range";

// Any group other than MODP_1024 gets the 2048-bit prime; dh_prime_bits makes the same choice.
const char* dh_prime_hex(DhGroup group) {
  return group == DhGroup::MODP_1024 ? MODP_1024_HEX : MODP_2048_HEX;
}

int dh_prime_bits(DhGroup group) {
  return group == DhGroup::MODP_1024 ? 1024 : 2048;
}

// Prime, generator, private and public values stay out of the header. The hex texts of p and g are
// cached so the accessors can hand out references.
struct DhServerSession::Keys {
  Bn p, g, priv, pub;
  std::string prime_hex, generator_hex;
};

DhServerSession::DhServerSession(DhGroup group) : m_group(group) {
  // Random bytes needed are one prime's width for the private value plus the salt, e.g. 2048 / 8 +
  // 32 = 288.
  const size_t n = static_cast<size_t>(dh_prime_bits(group)) / 8;
  std::vector<unsigned char> random(n + DH_SALT_SIZE);
  // A generator failure throws rather than letting make_keys work on unfilled bytes.
  if (RAND_priv_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw std::runtime_error("DhServerSession: random generator failed");
  make_keys(random.data(), random.size());
  // Wipes the raw private bytes once make_keys has reduced them into k.priv.
  OPENSSL_cleanse(random.data(), random.size());
}

DhServerSession::DhServerSession(DhGroup group, uint64_t seed) : m_group(group) {
  const size_t n = static_cast<size_t>(dh_prime_bits(group)) / 8;
  std::vector<unsigned char> random(n + DH_SALT_SIZE);
  std::mt19937_64 gen(seed);
  // Each byte is the top 8 bits of one 64-bit output, so a given seed and group always give the
  // same private value, public value and salt.
  for (unsigned char& b : random) b = static_cast<unsigned char>(gen() >> 56);
  make_keys(random.data(), random.size());
}

DhServerSession::~DhServerSession() = default;

// random holds the prime's size in bytes for the private value, then the salt.
void DhServerSession::make_keys(const unsigned char* random, size_t size) {
  m_keys.reset(new Keys);
  Keys& k = *m_keys;
  k.p = parse_hex(dh_prime_hex(m_group));
  k.g = parse_hex(DH_GENERATOR_HEX);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!k.p || !k.g || !ctx) throw std::runtime_error("DH set-up");
  // n comes from the parsed prime (128 or 256 bytes) and must equal the constructors'
  // dh_prime_bits / 8, or the size check below throws.
  const size_t n = static_cast<size_t>(BN_num_bytes(k.p.get()));
  if (size != n + DH_SALT_SIZE) throw std::logic_error("DH set-up: wrong amount of random bytes");

  // private value in [2, p - 2]: (random mod (p - 3)) + 2.
  Bn range(BN_dup(k.p.get()));
  // The first n bytes are read as one big-endian number. Example of the reduction: raw 5 gives 5 +
  // 2 = 7, raw p - 3 gives 0 + 2 = 2, and the largest possible result is p - 4 + 2 = p - 2.
  Bn raw(BN_bin2bn(random, static_cast<int>(n), nullptr));
  k.priv.reset(BN_new());
  k.pub.reset(BN_new());
  if (!range || !raw || !k.priv || !k.pub || !BN_sub_word(range.get(), 3) ||
      !BN_mod(k.priv.get(), raw.get(), range.get(), ctx.get()) || !BN_add_word(k.priv.get(), 2) ||
      !BN_mod_exp(k.pub.get(), k.g.get(), k.priv.get(), k.p.get(), ctx.get()))
    throw std::runtime_error("DH key generation");
  k.prime_hex = to_hex(k.p.get());
  k.generator_hex = to_hex(k.g.get());
  m_public_hex = to_hex(k.pub.get());
  // The salt is the bytes after the private value's, so for a seeded session it also depends only
  // on the seed.
  m_salt.assign(reinterpret_cast<const char*>(random + n), DH_SALT_SIZE);
}

// Both accessors dereference m_keys, which each constructor fills through make_keys before it
// returns.
const std::string& DhServerSession::prime_hex() const {
  return m_keys->prime_hex;
}
const std::string& DhServerSession::generator_hex() const {
  return m_keys->generator_hex;
}

// The salt is set with an explicit length because its random bytes can include zeros. The prime
// travels in the permissions field and the server's public value as the key.
void DhServerSession::fill_init_message(RT_Message& msg) const {
  msg.set(FIDS::GENERATOR, generator_hex().c_str());
  msg.set(FIDS::SALT, m_salt.data(), static_cast<int>(m_salt.size()));
  msg.set_permissions(prime_hex().c_str());
  msg.set_key(m_public_hex.c_str());
}

DhLoginResult DhServerSession::check_login(const std::string& client_public_hex,
                                           const std::string& auth_token,
                                           const std::vector<FeedUser>& users, sys_time_t now,
                                           int time_window) const {
  const Keys& k = *m_keys;
  DhLoginResult r;
  // The prime is 128 bytes for the 1024-bit group and 256 for the 2048-bit one; these byte counts
  // become key_bits.
  r.prime_size = static_cast<size_t>(BN_num_bytes(k.p.get()));
  // The client takes its key length in bits from the group's size in bytes.
  r.key_bits = static_cast<int>(r.prime_size);

  // The client's value must lie in [2, p - 2]; 0, 1 and p - 1 would give a
  // secret anybody can compute.
  Bn y = parse_hex(client_public_hex);
  Bn p_minus_1(BN_dup(k.p.get()));
  if (!p_minus_1 || !BN_sub_word(p_minus_1.get(), 1)) throw std::bad_alloc();
  // A null y covers text that is not pure hex. Example: y = 1 fails the first comparison and y = p
  // - 1 fails the second, while y = 2 and y = p - 2 pass.
  if (!y || BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), p_minus_1.get()) >= 0)
    return reject(r, RT_E_PROTOCOL, DH_REJECT_PUBLIC_VALUE);

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn shared(BN_new());
  // shared = y^priv mod p. An OpenSSL failure throws, and handle_login answers that with
  // SIM_LOGIN_FAILED.
  if (!ctx || !shared || !BN_mod_exp(shared.get(), y.get(), k.priv.get(), k.p.get(), ctx.get()))
    throw std::runtime_error("DH shared secret");
  // The secret as the client's DH_compute_key writes it: big-endian without
  // leading zero bytes. The AES key is its first bytes; a secret shorter than
  // the key (not seen in practice) is followed by zeros, as in the client's
  // zeroed buffer.
  std::vector<unsigned char> secret(r.prime_size, 0);
  // secret_size is the number of bytes BN_bn2bin wrote; the rest of the prime-sized buffer stays
  // zero.
  r.secret_size = static_cast<size_t>(BN_bn2bin(shared.get(), secret.data()));
  const EVP_CIPHER* cipher = cbc_cipher(r.key_bits);
  if (cipher == nullptr) throw std::logic_error("DH group without an AES key length");

  const unsigned char* salt = reinterpret_cast<const unsigned char*>(m_salt.data());
  // The IV offset is the low four bits of the salt's first byte, 0 to 15, so the 16 IV bytes end
  // by byte 30 of the 32-byte salt. Example: salt[0] = 0xA7 gives offset 7, so the IV is salt
  // bytes 7 to 22.
  const unsigned char* iv = salt + (salt[0] & 0x0F);

  const size_t size = auth_token.size();
  // CBC needs whole 16-byte blocks; the 2048-byte cap bounds the buffers below.
  if (size == 0 || size % 16 != 0 || size > 2048) return reject(r, RT_E_PROTOCOL, DH_REJECT_TOKEN);
  // The extra block is room for whatever EVP_DecryptFinal_ex may write after EVP_DecryptUpdate's
  // output.
  std::vector<unsigned char> plain(size + 16);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // Padding is switched off because the token pads with IV bytes, not PKCS#7; that padding is
  // checked by hand below. Any OpenSSL failure, or output of a different length than the input,
  // throws.
  if (!cctx || EVP_DecryptInit_ex(cctx.get(), cipher, nullptr, secret.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(cctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(cctx.get(), plain.data(), &n,
                        reinterpret_cast<const unsigned char*>(auth_token.data()),
                        static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(cctx.get(), plain.data() + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != size)
    throw std::runtime_error("AES decryption");
  // The key bytes are wiped once the cipher context has taken them.
  OPENSSL_cleanse(secret.data(), secret.size());
  r.plain_token.assign(reinterpret_cast<const char*>(plain.data()), size);

  // user[-serial]:passwd, a zero byte, 4 time bytes, then 1 to 16 bytes of
  // the IV as padding to a whole number of blocks. A token under the wrong
  // key fails here.
  const size_t zero = r.plain_token.find('\0');
  // The zero byte and the four time bytes after it must both lie inside the plaintext.
  if (zero == std::string::npos || zero + 5 > size)
    return reject(r, RT_E_PROTOCOL, DH_REJECT_TOKEN);
  const size_t length = zero + 5;
  // Padding is always 1 to 16 bytes. Example: "bob:pw" puts the zero at 6, so length is 11,
  // padding 5 and the token 16 bytes; a length of 32 takes a full 16-byte pad, making 48.
  const size_t padding = 16 - length % 16;
  // The pad must repeat the first padding bytes of the IV, which a token decrypted under a
  // different key will almost never do.
  if (length + padding != size || memcmp(plain.data() + length, iv, padding) != 0)
    return reject(r, RT_E_PROTOCOL, DH_REJECT_TOKEN);
  const std::string credentials = r.plain_token.substr(0, zero);
  // Only the first colon splits, so a password may contain colons; likewise only the first dash
  // splits the user, so a serial may contain dashes.
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) return reject(r, RT_E_PROTOCOL, DH_REJECT_TOKEN);
  const std::string user_text = credentials.substr(0, colon);
  const std::string passwd = credentials.substr(colon + 1);
  const size_t dash = user_text.find('-');
  r.user = user_text.substr(0, dash);
  r.serial = dash == std::string::npos ? "" : user_text.substr(dash + 1);
  const unsigned char* t = plain.data() + zero + 1;
  // The time stamp is big-endian, so bytes 00 00 01 2C give 300.
  r.time_stamp = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                 static_cast<uint32_t>(t[2]) << 8 | t[3];

  // With the default window of 300: now 1000 and stamp 1300 give skew -300, which is accepted;
  // stamp 1301 is rejected. Time is checked before the user list, so a stale token from a known
  // user gets DH_REJECT_TIME.
  const sys_time_t skew = now - static_cast<sys_time_t>(r.time_stamp);
  if (skew > time_window || skew < -time_window) return reject(r, RT_E_ACCESS, DH_REJECT_TIME);
  // The first entry matching user, serial and password exactly accepts the login. An empty list
  // rejects every login with DH_REJECT_CREDENTIALS.
  for (const FeedUser& u : users) {
    if (u.user == r.user && u.serial == r.serial && u.passwd == passwd) {
      r.accepted = true;
      return r;
    }
  }
  return reject(r, RT_E_ACCESS, DH_REJECT_CREDENTIALS);
}

}  // namespace kvnfeed
}  // namespace KVN
