// The DH login request. OpenSSL 3 deprecates the low-level DH interface; the
// login keeps it, since the group, the key pair and the unpadded secret the
// server expects are exactly its.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <tavo/TmpBuffer>
#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>
#include <tavo/private/rand_utils>
#include <tavo/private/ssl_error>
#include <tavo/rt_api>
#include <tavo/rt_fields>
#include <tavo/sys/time>
#include <tavo/utils/ostream>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace KVN {

const char* const DH_LOGIN_BUILD_FAILED_TEXT = "Couldn't build login request";

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;

// The whole text must be hexadecimal digits: BN_hex2bn alone accepts a sign
// and stops quietly at the first other character.
Bn parse_hex(const char* text, size_t size) {
  if (size == 0) return nullptr;
  for (size_t i = 0; i < size; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return nullptr;
  const std::string s(text, size);
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, s.c_str()) != static_cast<int>(size)) {
    BN_free(b);
    return nullptr;
  }
  return Bn(b);
}

// Takes the first queued OpenSSL error into the log line and empties the
// queue, so that a later failure is not blamed on this one.
void log_openssl_error(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  TAVO_ERROR(what << " e:" << e << " desc: " << ssl_error_reason(e) << "\n");
}

bool usable_group_size(int bytes) {
  return bytes == 128 || bytes == 192 || bytes == 256;
}

// A generator congruent to 0, 1 or p - 1 modulo p makes a shared secret of
// at most two values, one an eavesdropper can guess.
bool usable_generator(const BIGNUM* g, const BIGNUM* p) {
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  const Bn r(BN_new()), p_minus_1(BN_dup(p));
  if (!ctx || !r || !p_minus_1 || !BN_sub_word(p_minus_1.get(), 1) ||
      !BN_nnmod(r.get(), g, p, ctx.get()))
    return false;
  return BN_cmp(r.get(), BN_value_one()) > 0 && BN_cmp(r.get(), p_minus_1.get()) != 0;
}

}  // namespace

DH_Guard::~DH_Guard() {
  if (m_dh != nullptr) {
    DH_free(m_dh);
    m_dh = nullptr;
  }
}

void DhLoginState::reset() {
  DH_Guard free_dh(dh);
  cipher.reset();
  OPENSSL_cleanse(ivec, sizeof ivec);
}

int build_login_request_dh(DhLoginState& st, const ConnectionInfo& current_connection,
                           const RT_Message& init_msg, RT_RequestRep* login_req) {
  auto fail = [login_req]() {
    login_req->key = DH_LOGIN_BUILD_FAILED_TEXT;
    return DH_LOGIN_BUILD_FAILED;
  };
  auto invalid_params = [&]() {
    TAVO_ERROR("Invalid params in init_msg ->" << log_form(init_msg));
    return fail();
  };

  int g_size = 0, salt_size = 0, p_size = 0, pub_size = 0;
  const char* g_text = init_msg.get(FIDS::GENERATOR, &g_size);
  const char* salt_field = init_msg.get(FIDS::SALT, &salt_size);
  const char* p_text = init_msg.get_permissions(&p_size);
  const char* pub_text = init_msg.get_key(&pub_size);
  if (g_text == nullptr || salt_field == nullptr || p_size <= 0 ||
      salt_size != static_cast<int>(2 * CIPHER_BLOCK_SIZE))
    return invalid_params();

  DH_Guard guard(st.dh);
  if (st.dh != nullptr) DH_free(st.dh);
  st.dh = DH_new();
  st.cipher.reset();
  if (st.dh == nullptr) {
    log_openssl_error("Couldn't create DH state");
    return fail();
  }

  Bn p = parse_hex(p_text, static_cast<size_t>(p_size));
  Bn g = parse_hex(g_text, static_cast<size_t>(g_size));
  if (!p || !g) return invalid_params();
  if (!usable_generator(g.get(), p.get())) {
    TAVO_ERROR("Unusable DH generator in init_msg: " << log_escape(std::string(g_text, g_size))
                                                     << "\n");
    return fail();
  }
  if (DH_set0_pqg(st.dh, p.get(), nullptr, g.get()) != 1) {
    log_openssl_error("Couldn't set DH group");
    return fail();
  }
  p.release();  // owned by st.dh from here on
  g.release();
  // The AES key length is taken, in bits, from the group's size in bytes.
  const int dh_size = DH_size(st.dh);
  if (!usable_group_size(dh_size)) {
    TAVO_ERROR("Unusable DH group in init_msg; DH_size: " << dh_size << "\n");
    return fail();
  }

  unsigned char salt[2 * CIPHER_BLOCK_SIZE];
  memcpy(salt, salt_field, sizeof salt);
  memcpy(st.ivec, salt + (salt[0] & 0x0F), CIPHER_BLOCK_SIZE);

  const int seeded =
      st.prng ? seed_PRNG(salt, sizeof salt, *st.prng) : seed_PRNG(salt, sizeof salt);
  if (seeded != 0) {
    TAVO_ERROR("Seed PRNG failure; rand_bytes: " << hex_dump(salt, sizeof salt));
    return fail();
  }

  if (DH_generate_key(st.dh) != 1) {
    log_openssl_error("Couldn't generate DH key");
    return fail();
  }

  Bn server_pub = parse_hex(pub_text, static_cast<size_t>(pub_size));
  int check = 0;
  if (!server_pub || DH_check_pub_key(st.dh, server_pub.get(), &check) != 1 || check != 0) {
    ERR_clear_error();
    TAVO_ERROR("Invalid DH public value in init_msg; check: "
               << check << " key: " << std::string(pub_text, pub_size) << "\n");
    return fail();
  }
  // DH_compute_key writes the secret without leading zero bytes (about one
  // secret in 256 is shorter than the group) and zeroes the rest of the
  // buffer; the key is the first bytes as written, as the server takes them.
  std::vector<unsigned char> secret(static_cast<size_t>(dh_size), 0);
  const int secret_size = DH_compute_key(secret.data(), server_pub.get(), st.dh);
  if (secret_size <= 0) {
    log_openssl_error("Couldn't compute DH shared key");
    return fail();
  }

  std::unique_ptr<AES> aes(new AES(dh_size, secret.data(), st.ivec));
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!aes->valid()) {
    TAVO_ERROR("Couldn't set up AES key; key_bits: " << dh_size << "\n");
    return fail();
  }
  st.cipher = std::move(aes);

  // user[-serial]:passwd, a zero byte, the time as 4 big-endian bytes, then
  // the first bytes of the IV up to a whole number of blocks (a full block
  // when the length already is one).
  TmpBuffer<2048> token;
  const ConnectionInfo& cc = current_connection;
  token.append(cc.user.data(), cc.user.size());
  if (!cc.serial.empty()) {
    token.append('-');
    token.append(cc.serial.data(), cc.serial.size());
  }
  token.append(':');
  token.append(cc.passwd.data(), cc.passwd.size());
  token.append(static_cast<unsigned char>(0));
  const uint32_t now = static_cast<uint32_t>(sys_time(nullptr));
  for (int shift = 24; shift >= 0; shift -= 8)
    token.append(static_cast<unsigned char>(now >> shift));
  token.append(st.ivec, CIPHER_BLOCK_SIZE - token.size() % CIPHER_BLOCK_SIZE);
  st.cipher->encrypt(token.data(), token.data(), token.size());

  const BIGNUM* client_pub = nullptr;
  DH_get0_key(st.dh, &client_pub, nullptr);
  char* client_hex = client_pub ? BN_bn2hex(client_pub) : nullptr;
  if (client_hex == nullptr) {
    log_openssl_error("Couldn't format DH public key");
    return fail();
  }
  login_req->tag = AUTH_DH;
  login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
  login_req->service = "LOGIN";
  login_req->key = client_hex;
  OPENSSL_free(client_hex);
  login_req->options = kvnrt_label;
  login_req->auth_token.assign(reinterpret_cast<const char*>(token.data()), token.size());
  return 0;
}

}  // namespace KVN
