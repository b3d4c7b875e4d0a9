/*
 * Tests DataProtection, which seals bytes under a per-machine secret file into Base64 text, and
 * Unprotect, which opens that text again. The tests decode the text to check its layout, with a
 * header, a fresh random part, the payload and a trailing part. They damage the text, the optional
 * entropy and the secret file itself, and each time expect Unprotect to fail with an empty result.
 * Protect creates the secret file on first use, and some tests overwrite or remove it. These tests
 * therefore share that file and depend on the order in which they run.
 */
#include "util/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/MachineIdentity.h"
#include "util/Base64.h"

namespace Telvar::Util {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DataProtection, RoundTripsWithFreshNonceAndVersionedBlob) {
    const auto secret = Bytes("correct horse battery staple");
    std::string first = DataProtection::Protect(secret);
    std::string second = DataProtection::Protect(secret);
    ASSERT_FALSE(first.empty());
    // Two seals of the same secret differ because each carries its own fresh 12 bytes, yet both
    // must open to the same plain bytes.
    EXPECT_NE(first, second);
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Base64Decode(first, blob));
    // The blob is a 4-byte header, 12 fresh bytes, the payload at the plain length, and 16
    // trailing bytes. For the 28-byte secret that makes 4 + 12 + 28 + 16 = 60 bytes.
    ASSERT_EQ(blob.size(), 4 + 12 + secret.size() + 16);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "VLP1");
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(DataProtection::Unprotect(first, plain));
    EXPECT_EQ(plain, secret);
    ASSERT_TRUE(DataProtection::Unprotect(second, plain));
    EXPECT_EQ(plain, secret);
}

TEST(DataProtection, MachineSecretIsPrivateAndStable) {
    // A successful Protect guarantees the secret file exists, because it is created on first use,
    // before its mode and size are checked.
    ASSERT_FALSE(DataProtection::Protect(Bytes("x")).empty());
    struct stat info {};
    ASSERT_EQ(stat(Platform::MachineSecretPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    Platform::MachineSecretBytes a{}, b{};
    ASSERT_TRUE(Platform::LoadMachineSecret(a));
    ASSERT_TRUE(Platform::LoadMachineSecret(b));
    EXPECT_EQ(a, b);
}

TEST(DataProtection, EntropyMustMatch) {
    std::string text = DataProtection::Protect(Bytes("pw"), Bytes("one"));
    std::vector<std::uint8_t> plain;
    EXPECT_TRUE(DataProtection::Unprotect(text, plain, Bytes("one")));
    EXPECT_FALSE(DataProtection::Unprotect(text, plain, Bytes("two")));
    // Text sealed with entropy does not open without it, and the failed attempt leaves plain
    // empty.
    EXPECT_FALSE(DataProtection::Unprotect(text, plain));
    EXPECT_TRUE(plain.empty());
}

TEST(DataProtection, AnotherMachineSecretNeverDecrypts) {
    std::string text = DataProtection::Protect(Bytes("pw"));
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(DataProtection::Unprotect(text, plain));
    // Writes 32 bytes, the right length, so the file still loads as a secret; only the key
    // differs, and the earlier text must no longer open.
    std::ofstream(Platform::MachineSecretPath(), std::ios::binary | std::ios::trunc)
        << std::string(32, 'k');
    EXPECT_FALSE(DataProtection::Unprotect(text, plain));
    EXPECT_TRUE(plain.empty());
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A damaged secret file is never replaced behind the operator's back (data protected with the
// key it held would be lost for good); every use fails and the problem says what to do.
TEST(DataProtection, ADamagedMachineSecretIsReportedAndNeverReplaced) {
    const std::string path = Platform::MachineSecretPath();
    // Removes any existing secret so that the following Protect has to create a fresh, well-formed
    // one.
    std::remove(path.c_str());
    EXPECT_EQ(Platform::MachineSecretProblem(), "");  // not made yet: made on first use
    const std::string text = DataProtection::Protect(Bytes("pw"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Platform::MachineSecretProblem(), "");
    const struct {
        std::string bytes;
        std::string said;
    } cases[] = {{std::string(8, 'k'), "8 bytes"},
                 {std::string(), "0 bytes"},
                 {std::string(40, 'k'), "more than 32 bytes"}};
    for (const auto& c : cases) {
        // Each case has a wrong length: 8 bytes, none, or 40 bytes. So loading fails, Protect
        // returns empty, and the file must stay exactly as written.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_TRUE(DataProtection::Protect(Bytes("pw")).empty()) << c.said;
        std::vector<std::uint8_t> plain;
        EXPECT_FALSE(DataProtection::Unprotect(text, plain)) << c.said;
        EXPECT_EQ(FileBytes(path), c.bytes) << c.said;
        const std::string problem = Platform::MachineSecretProblem();
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
        // The problem text names both the file path and the byte count found, such as "damaged (8
        // bytes".
        EXPECT_NE(problem.find("damaged (" + c.said), std::string::npos) << problem;
    }
    // Removes the damaged file so that later tests start with a freshly made secret.
    std::remove(path.c_str());
}

TEST(DataProtection, OnlyTextsOfTheProtectedFormLookProtected) {
    const std::string text = DataProtection::Protect(Bytes("1234"));
    // LooksProtected checks only the form of the text. Text whose last byte is flipped can no
    // longer be opened, but it still counts as protected.
    EXPECT_TRUE(DataProtection::LooksProtected(text));
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Base64Decode(text, blob));
    blob.back() ^= 1;  // opens nowhere, but still has the form
    EXPECT_TRUE(DataProtection::LooksProtected(Base64Encode(blob)));
    for (const char* plain :
         {"1234", "", "VkxQMQ==", "not base64!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(DataProtection::LooksProtected(plain)) << plain;
    }
}

TEST(DataProtection, DamagedTextsFailCleanly) {
    std::string text = DataProtection::Protect(Bytes("secret"));
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Base64Decode(text, blob));
    std::vector<std::string> bad = {"", "not base64", "VkxQMQ=="};
    // Adds every truncation of the blob, from 0 bytes up to one byte short, and then a single-bit
    // flip at each position. No damaged form may open.
    for (std::size_t cut = 0; cut < blob.size(); ++cut) {
        bad.push_back(Base64Encode(blob.data(), cut));
    }
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto flipped = blob;
        flipped[i] ^= 0x01;
        bad.push_back(Base64Encode(flipped));
    }
    for (const auto& candidate : bad) {
        // Prefilled so that each rejection also has to empty the output.
        std::vector<std::uint8_t> plain{1};
        EXPECT_FALSE(DataProtection::Unprotect(candidate, plain)) << candidate;
        EXPECT_TRUE(plain.empty());
    }
}

TEST(DataProtection, EmptyPlainGivesEmptyText) {
    // Empty plain bytes seal to an empty string, the same value Protect returns when the secret
    // cannot be loaded.
    EXPECT_EQ(DataProtection::Protect({}), "");
}

TEST(DataProtection, FingerprintIsHashOfMachineCharacteristics) {
    std::string text = Platform::MachineCharacteristicText();
    std::string fingerprint = DataProtection::MachineFingerprint();
    if (text.empty()) {
        EXPECT_TRUE(fingerprint.empty());
    } else {
        // A fingerprint of 44 characters is the Base64 of 32 bytes: 11 groups of 4 characters. It
        // must come out the same on every call.
        EXPECT_EQ(fingerprint.size(), 44u);
        EXPECT_EQ(fingerprint, DataProtection::MachineFingerprint());
    }
}

}  // namespace
}  // namespace Telvar::Util
