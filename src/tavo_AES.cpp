// AES in CBC mode for whole blocks and CFB-128 otherwise, over OpenSSL's
// low-level AES functions (deprecated in OpenSSL 3 but kept: the login's
// key schedules and modes are exactly theirs).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <tavo/utils/encryption>

#include <openssl/crypto.h>

#include <cstring>

namespace KVN {

namespace {

// These are the only key sizes the AES key schedule functions accept. Any other value makes the
// cipher invalid or the static call fail.
bool valid_key_bits(int key_bits) {
  return key_bits == 128 || key_bits == 192 || key_bits == 256;
}

// CFB-128 runs the block cipher forwards in both directions, so it always
// takes the encryption schedule.
void cfb128(const void* in, void* out, size_t len, const AES_KEY* enc_key, unsigned char* ivec,
            int* ivec_ctx, bool enc) {
  // ivec_ctx holds the offset inside the current keystream block, so a call can continue mid-block
  // where the previous one stopped.
  AES_cfb128_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out), len,
                     enc_key, ivec, ivec_ctx, enc ? AES_ENCRYPT : AES_DECRYPT);
}

// len must be a whole number of blocks here. OpenSSL updates ivec to the last ciphertext block, so
// consecutive calls chain as one CBC stream.
void cbc(const void* in, void* out, size_t len, const AES_KEY* key, unsigned char* ivec, bool enc) {
  AES_cbc_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out), len, key,
                  ivec, enc ? AES_ENCRYPT : AES_DECRYPT);
}

}  // namespace

SymmetricCipher::~SymmetricCipher() = default;

// Both schedules are built here, once. With a bad size or a null key m_valid stays false, and
// crypt() then leaves out unwritten. BLOCK_SIZE bytes are read from _ivec either way.
AES::AES(const int key_bits, const void* key, const void* _ivec)
    : stream_mode(false), ivec_ctx(0), m_key_bits(key_bits), m_valid(false) {
  memset(&aes_enc_key, 0, sizeof aes_enc_key);
  memset(&aes_dec_key, 0, sizeof aes_dec_key);
  memcpy(ivec, _ivec, BLOCK_SIZE);
  if (!valid_key_bits(key_bits) || key == nullptr) return;
  const unsigned char* k = static_cast<const unsigned char*>(key);
  m_valid = AES_set_encrypt_key(k, key_bits, &aes_enc_key) == 0 &&
            AES_set_decrypt_key(k, key_bits, &aes_dec_key) == 0;
}

// Wipes the key schedules and the chaining state so they do not stay in freed memory.
AES::~AES() {
  OPENSSL_cleanse(&aes_enc_key, sizeof aes_enc_key);
  OPENSSL_cleanse(&aes_dec_key, sizeof aes_dec_key);
  OPENSSL_cleanse(ivec, sizeof ivec);
}

void AES::crypt(const void* in, void* out, size_t len, bool enc) {
  if (!m_valid) return;
  // Stream mode is sticky. After one call whose length is not a multiple of BLOCK_SIZE, every
  // later call on this object uses CFB-128, even for whole blocks, so both ends must see the same
  // sequence of lengths.
  if (stream_mode || len % BLOCK_SIZE != 0) {
    stream_mode = true;
    cfb128(in, out, len, &aes_enc_key, ivec, &ivec_ctx, enc);
  } else {
    cbc(in, out, len, enc ? &aes_enc_key : &aes_dec_key, ivec, enc);
  }
}

void AES::encrypt(const void* in, void* out, size_t len) {
  crypt(in, out, len, true);
}

void AES::decrypt(const void* in, void* out, size_t len) {
  crypt(in, out, len, false);
}

int AES::crypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec,
               int* ivec_ctx, bool enc) {
  // Returns -1 without touching out or ivec for an unsupported size or a null key.
  if (!valid_key_bits(key_bits) || key == nullptr) return -1;
  const unsigned char* k = static_cast<const unsigned char*>(key);
  unsigned char* iv = static_cast<unsigned char*>(ivec);
  AES_KEY schedule;
  const bool stream = len % BLOCK_SIZE != 0;
  // Only CBC decryption runs the cipher backwards.
  const int rc = stream || enc ? AES_set_encrypt_key(k, key_bits, &schedule)
                               : AES_set_decrypt_key(k, key_bits, &schedule);
  if (rc != 0) return -1;
  if (stream) {
    // With no ivec_ctx from the caller, the stream starts at a block boundary and its offset is
    // discarded afterwards.
    int local_ctx = 0;
    cfb128(in, out, len, &schedule, iv, ivec_ctx ? ivec_ctx : &local_ctx, enc);
  } else {
    cbc(in, out, len, &schedule, iv, enc);
  }
  // The temporary schedule is wiped before it goes out of scope.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return 0;
}

int AES::encrypt(const void* in, void* out, size_t len, const int key_bits, const void* key,
                 void* ivec, int* ivec_ctx) {
  return crypt(in, out, len, key_bits, key, ivec, ivec_ctx, true);
}

int AES::decrypt(const void* in, void* out, size_t len, const int key_bits, const void* key,
                 void* ivec, int* ivec_ctx) {
  return crypt(in, out, len, key_bits, key, ivec, ivec_ctx, false);
}

}  // namespace KVN
