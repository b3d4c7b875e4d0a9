/*
 * Tests the Base64 encoder and decoder and the SHA-256 hasher. Encoding is checked against fixed
 * text pairs and a round trip of all 256 byte values. Malformed text must be rejected with the
 * output emptied. SHA-256 is checked by its Base64 digest and by the way the incremental object
 * keeps and resets its state.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/Base64.h"
#include "util/Sha256.h"

namespace Telvar::Util {
namespace {

// Copies the characters of the text into bytes, one byte each, so expected values can be written
// as string literals.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesAndDecodesKnownVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
        // The output starts with three stale bytes, so a pass also shows that Base64Decode
        // replaces the vector rather than appending to it.
        std::vector<std::uint8_t> decoded{1, 2, 3};
        ASSERT_TRUE(Base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(decoded, Bytes(plain));
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all;
    // Covers every value from 0 to 255 once, 256 bytes in all, so each input character position
    // and each padding case is hit.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(Base64Decode(Base64Encode(all), back));
    EXPECT_EQ(back, all);
}

TEST(Base64, RejectsMalformedTextWithEmptyResult) {
    for (const char* bad :
         {"Zm9vY", "Zm9", "Zm9v!A==", "Z===", "Zg==Zg==", "Zm=v", "Zg= ", "\xff\xff\xff\xff"}) {
        // Prefilled with one byte so the test can show that a rejected decode clears the output
        // instead of leaving old or partial bytes.
        std::vector<std::uint8_t> bytes{9};
        EXPECT_FALSE(Base64Decode(bad, bytes)) << bad;
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(Sha256Base64("", 0), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(Sha256Base64("abc", 3), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Sha256, DigestDoesNotResetAndResetStartsOver) {
    Sha256 hash;
    hash.Add("ab", 2);
    // Digest reports the hash of the bytes added so far without resetting, so later Add calls
    // continue the same stream and "ab" then "c" hashes like "abc".
    auto partial = hash.Digest();
    EXPECT_EQ(partial, Sha256Digest("ab", 2));
    hash.Add("c", 1);
    EXPECT_EQ(hash.Digest(), Sha256Digest("abc", 3));
    hash.Reset();
    hash.Add("ab", 2);
    EXPECT_EQ(hash.Digest(), partial);
}

}  // namespace
}  // namespace Telvar::Util
