/*
 * Turns whole buffers into AES-256 ciphertext and back, both ways through one helper that runs
 * OpenSSL's cipher in a single pass. Encryption puts a fresh initialisation vector in front of the
 * body and decryption takes it back from there, so nothing but the key has to be kept elsewhere.
 */
#include "app/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "data_key.h"

namespace quorvane::app {
namespace {

constexpr size_t kIvSize = 16;

// Takes the oldest entry from OpenSSL's per-thread error queue, so call it right after the failing
// call, on the same thread.
util::Error opensslError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return util::Error::Format("%s: %s", what, buf);
}

util::Result<std::string> cfb(std::string_view in, const DataKey& key,
                              const unsigned char* iv, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return opensslError("cipher context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key.data(), iv,
                        encrypt ? 1 : 0) != 1) {
    return opensslError("cipher init");
  }
  // CFB works as a stream without padding, so output and input have equal length.
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return opensslError("cipher update");
  }
  int tail = 0;
  // Adds no bytes in this mode, which is why `tail` goes unused.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    return opensslError("cipher final");
  }
  return out;
}

}  // namespace

const DataKey& BuildDataKey() {
  static const DataKey key = build::kDataKey;
  return key;
}

util::Result<std::string> Encrypt(std::string_view plain, const DataKey& key) {
  unsigned char iv[kIvSize];
  if (RAND_bytes(iv, kIvSize) != 1) return opensslError("random source");
  auto body = cfb(plain, key, iv, true);
  if (!body.ok()) return body.error();
  return std::string(reinterpret_cast<const char*>(iv), kIvSize) + *body;
}

util::Result<std::string> Decrypt(std::string_view data, const DataKey& key) {
  // Exactly 16 bytes is valid and gives an empty text.
  if (data.size() < kIvSize) return util::Error::New("ciphertext is too short");
  return cfb(data.substr(kIvSize), key, reinterpret_cast<const unsigned char*>(data.data()), false);
}

}  // namespace quorvane::app
