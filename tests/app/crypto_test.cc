/*
 * Checks Encrypt and Decrypt by round trips, by one published cipher vector and by input too short
 * to hold the initialisation vector.
 */
#include <gtest/gtest.h>

#include "app/crypto.h"

namespace quorvane::app {
namespace {

TEST(Crypto, RoundTripWithFreshInitialisationVectors) {
  std::string plain = "{\n  \"version\": 1\n}";
  auto a = Encrypt(plain, BuildDataKey());
  auto b = Encrypt(plain, BuildDataKey());
  ASSERT_TRUE(a.ok() && b.ok());
  // The output is the 16-byte vector followed by one cipher byte per plain byte, with no padding
  // and no tag.
  EXPECT_EQ(a->size(), plain.size() + 16);
  // Same text and key, yet different bytes, because each call draws a new vector.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Decrypt(*a, BuildDataKey()), plain);
  EXPECT_EQ(*Decrypt(*b, BuildDataKey()), plain);
  EXPECT_EQ(*Decrypt(*Encrypt("", BuildDataKey()), BuildDataKey()), "");
}

TEST(Crypto, KnownAnswerOfAes256Cfb128) {
  // NIST SP 800-38A, F.3.17 (CFB128-AES256.Encrypt), first block.
  DataKey key = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                 0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
  std::string iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  std::string cipher = "\xdc\x7e\x84\xbf\xda\x79\x16\x4b\x7e\xcd\x84\x86\x98\x5d\x38\x60";
  // Decrypt reads the vector from the front of its input, hence the joined string.
  auto plain = Decrypt(iv + cipher, key);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a");
}

TEST(Crypto, ShortInputIsRefused) {
  // Ten bytes are fewer than the 16 of the vector.
  auto r = Decrypt("0123456789", BuildDataKey());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ciphertext is too short");
}

}  // namespace
}  // namespace quorvane::app
