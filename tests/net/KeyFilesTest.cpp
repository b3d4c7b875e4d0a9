/*
 * Tests the key and certificate files kept next to a settings file. ReplaceExtension derives the
 * certificate path, while the private key path appends ".prv" and the peer key record appends
 * ".sky". PeerKeyStore collects keys with noteKey into a bounded, sorted seen set; adoptSeenKeys
 * makes them known, and save and load round-trip them through a count followed by fixed 256-byte
 * records. CertificateStore::ensure writes a protected RSA key first and then a self-signed
 * certificate, and it regenerates both whenever filesUsable finds them damaged or mismatched. Both
 * stores replace files by renaming, so a reader holding the old file still sees it whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TlsTestSupport.h"
#include "net/Der.h"
#include "net/KeyFiles.h"
#include "platform/AtomicFile.h"
#include "platform/MachineIdentity.h"
#include "platform/Random.h"
#include "util/Base64.h"
#include "util/DataProtection.h"

namespace Telvar::Util {
namespace {

namespace fs = std::filesystem;
using namespace Telvar::Test;

// Truncates and writes the file without an atomic rename, so the tests can damage files in place.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(KeyFilesTest, ExtensionRule) {
    struct Case {
        const char* path;
        const char* pem;
    } cases[] = {
        {"/data/settings.dat", "/data/settings.pem"},
        {"/data/name", "/data/name.pem"},
        {"/data/name.", "/data/name..pem"},
        {"/data.d/name", "/data.d/name.pem"},
        {"C:\\data\\settings.dat", "C:\\data\\settings.pem"},
        {".dat", ".pem"},
        {"a.b.c", "a.b.pem"},
    };
    // Only a dot in the last path component counts, and a trailing dot with nothing after it is
    // not an extension ("name." gets ".pem" appended). A leading dot is one (".dat" becomes
    // ".pem"), and only the last of several dots is replaced.
    for (const auto& c : cases) EXPECT_EQ(ReplaceExtension(c.path, ".pem"), c.pem) << c.path;
    CertificateStore store("x", "/data/settings.dat");
    // The key path keeps the full file name and appends to it, while the certificate path replaces
    // the extension.
    EXPECT_EQ(store.keyPath(), "/data/settings.dat.prv");
    EXPECT_EQ(store.certificatePath(), "/data/settings.pem");
    EXPECT_EQ(PeerKeyStore("/data/settings.dat").path(), "/data/settings.sky");
}

TEST(KeyFilesTest, PemBlocksDecodeWithAnyLineEnds) {
    std::vector<std::uint8_t> der(300);
    // Multiplying by 7 gives 300 bytes that vary, so the PEM body runs over several base64 lines.
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
    std::string text = EncodePem("CERTIFICATE", der);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const auto& form : {text, crlf, "junk before\n" + text + text}) {
        // The second argument limits how many blocks are returned. With a limit of 1, the doubled
        // text still yields one block, and leading junk before the BEGIN line is skipped.
        auto blocks = DecodePem(form, 1);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].name, "CERTIFICATE");
        EXPECT_EQ(blocks[0].der, der);
    }
    EXPECT_TRUE(DecodePem("not pem at all", 4).empty());
    EXPECT_TRUE(DecodePem(text.substr(0, text.size() / 2), 4).empty());  // unterminated
    // The markers are complete, but the body is not valid base64, so the block is dropped.
    EXPECT_TRUE(
        DecodePem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 4).empty());
}

TEST(PeerKeyStoreTest, SavedKeysAreKnownAfterLoad) {
    auto folder = TestFolder("sky");
    std::string base = (folder / "settings.dat").string();
    PeerKeyStore store(base);
    PeerKeyStore::Key a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    store.noteKey(b);
    store.noteKey(a);
    // Noting the same key twice keeps a single entry, so two distinct keys give size 2.
    store.noteKey(a);
    EXPECT_TRUE(store.newKeySeen());
    EXPECT_EQ(store.seenKeys().size(), 2u);
    store.adoptSeenKeys();
    store.clearNewKeySeen();
    store.save();
    // The file is an 8-byte count followed by one 256-byte record per key: 8 + 2 × 256 = 520.
    EXPECT_EQ(fs::file_size(store.path()), 8u + 256u * 2);
    std::string bytes = ReadText(store.path());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 2);
    // b (0x22) was noted first, yet a (0x11) is stored first, which shows the records are sorted.
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0x11);  // ascending order

    PeerKeyStore restarted(base);
    restarted.load();
    EXPECT_EQ(restarted.knownKeys(), store.knownKeys());
    restarted.noteKey(a);
    // A key that load brought back as known does not count as new.
    EXPECT_FALSE(restarted.newKeySeen());
}

// A peer that keeps presenting new keys cannot grow the record without end; adopting what was
// seen always gives a file that loads again.
TEST(PeerKeyStoreTest, SeenKeysAreBounded) {
    const auto folder = TestFolder("bounded-keys");
    PeerKeyStore keys((folder / "settings.dat").string());
    for (int i = 0; i < 300; ++i) {
        PeerKeyStore::Key key{};
        // Bytes 0 and 1 hold i as a big-endian pair, so all 300 keys differ.
        key[0] = static_cast<std::uint8_t>(i >> 8);
        key[1] = static_cast<std::uint8_t>(i);
        keys.noteKey(key);
    }
    // Only MaxKeys of the 300 are kept, and a file saved from them loads back in full.
    EXPECT_EQ(keys.seenKeys().size(), PeerKeyStore::MaxKeys);
    EXPECT_TRUE(keys.newKeySeen());
    keys.adoptSeenKeys();
    keys.save();
    PeerKeyStore reread((folder / "settings.dat").string());
    reread.load();
    EXPECT_EQ(reread.knownKeys().size(), PeerKeyStore::MaxKeys);
}

TEST(PeerKeyStoreTest, BadFilesLeaveKnownKeysAlone) {
    auto folder = TestFolder("sky-bad");
    std::string base = (folder / "settings.dat").string();
    PeerKeyStore store(base);
    // Encodes n as an 8-byte little-endian count, the layout the store reads.
    auto count = [](std::uint64_t n) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        return bytes;
    };
    // A count of 300 with data for only one key loads nothing.
    WriteBytes(store.path(), count(300) + std::string(256, 'k'));
    store.load();
    EXPECT_TRUE(store.knownKeys().empty());
    // Three bytes are too short even for the count.
    WriteBytes(store.path(), "abc");
    store.load();
    EXPECT_TRUE(store.knownKeys().empty());
    // Two keys announced, one and a half present: the whole key is kept.
    WriteBytes(store.path(), count(2) + std::string(256, 'k') + std::string(128, 'j'));
    store.load();
    EXPECT_EQ(store.knownKeys().size(), 1u);
}

class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("identity"); }
    std::string base() const { return (folder / "settings.dat").string(); }
    fs::path folder;
};

TEST_F(CertificateStoreTest, EnsureWritesAUsablePairOpensslAccepts) {
    CertificateStore store("vigilonlink", base());
    EXPECT_FALSE(store.filesUsable());
    EXPECT_EQ(store.readCertificate(), nullptr);
    ASSERT_TRUE(store.ensure());
    EXPECT_TRUE(store.filesUsable());
    ASSERT_NE(store.readCertificate(), nullptr);

    std::string pem = ReadText(store.certificatePath());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    std::string key = ReadText(store.keyPath());
    ASSERT_GT(key.size(), 16u);
    std::vector<std::uint8_t> decoded;
    EXPECT_TRUE(Base64Decode(key.substr(16), decoded));
    // The key file must not be readable by other users.
    EXPECT_EQ(fs::status(store.keyPath()).permissions() & fs::perms::others_read, fs::perms::none);

    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    std::string out;
    ASSERT_EQ(
        RunShell("openssl x509 -noout -subject -issuer -dates -text -in " + store.certificatePath(),
                 &out),
        0)
        << out;
    EXPECT_NE(out.find("subject=CN = vigilonlink, title = RIRediv"), std::string::npos) << out;
    EXPECT_NE(out.find("issuer=CN = vigilonlink, title = RIRediv"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(out.find("notAfter="), std::string::npos);
    EXPECT_NE(out.find(" 2099 GMT"), std::string::npos) << out;

    // The key, unprotected here, is a sound RSA key matching the certificate.
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(DataProtection::Unprotect(
        key.substr(16), image, std::vector<std::uint8_t>(key.begin(), key.begin() + 16)));
    ASSERT_EQ(image.size(), 728u);
    // The first two bytes give the key size as a little-endian number: 2048 bits.
    EXPECT_EQ(image[0] | (image[1] << 8), 2048);
    RsaKeyImage parsed;
    ASSERT_TRUE(parsed.parse(image));
    std::vector<std::uint8_t> modulus;
    std::uint32_t exponent = 0;
    ASSERT_TRUE(RsaPublicKey(parsed.key(), modulus, exponent));
    std::vector<std::uint8_t> d(256);
    // The stored key image has no private exponent, so BearSSL computes d from p, q and e before a
    // PKCS#1 key can be built for openssl.
    ASSERT_GT(br_rsa_compute_privexp_get_default()(d.data(), &parsed.key(), exponent), 0u);
    const auto& k = parsed.key();
    using namespace Der;
    Bytes pkcs1 =
        Sequence({Integer(0), Integer(modulus.data(), modulus.size()), Integer(exponent),
                  Integer(d.data(), d.size()), Integer(k.p, k.plen), Integer(k.q, k.qlen),
                  Integer(k.dp, k.dplen), Integer(k.dq, k.dqlen), Integer(k.iq, k.iqlen)});
    auto keyFile = folder / "plain.key";
    ASSERT_TRUE(
        Platform::WriteFileAtomically(keyFile.string(), EncodePem("RSA PRIVATE KEY", pkcs1), 0600));
    ASSERT_EQ(RunShell("openssl rsa -check -noout -in " + keyFile.string(), &out), 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    // Confirms that the certificate holds the same public modulus as the stored key.
    EXPECT_EQ(OpensslModulus(store.certificatePath()), Hex(modulus.data(), modulus.size()));
}

TEST_F(CertificateStoreTest, UnusableFilesAreReplaced) {
    CertificateStore first("node", base());
    ASSERT_TRUE(first.ensure());
    std::string firstPem = ReadText(first.certificatePath());
    std::string firstKey = ReadText(first.keyPath());

    struct Damage {
        const char* name;
        std::function<void(CertificateStore&)> apply;
    } damages[] = {
        {"key of exactly 16 bytes",
         [&](CertificateStore& s) { WriteBytes(s.keyPath(), firstKey.substr(0, 16)); }},
        {"truncated key",
         [&](CertificateStore& s) { WriteBytes(s.keyPath(), firstKey.substr(0, 100)); }},
        {"missing key", [&](CertificateStore& s) { fs::remove(s.keyPath()); }},
        {"damaged certificate",
         [&](CertificateStore& s) {
             WriteBytes(s.certificatePath(),
                        EncodePem("CERTIFICATE", std::vector<std::uint8_t>(600, 0x30)));
         }},
        {"certificate of another key",
         [&](CertificateStore& s) {
             CertificateStore other("node", (folder / "other.dat").string());
             ASSERT_TRUE(other.ensure());
             WriteBytes(s.certificatePath(), ReadText(other.certificatePath()));
         }},
        {"other machine secret",
         [&](CertificateStore&) {
             // Replacing the machine secret leaves both files intact, yet the key can no longer be
             // unprotected, so the pair is unusable.
             std::vector<std::uint8_t> secret = Platform::RandomBytes(32);
             WriteBytes(Platform::MachineSecretPath(), std::string(secret.begin(), secret.end()));
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        WriteBytes(first.certificatePath(), firstPem);
        WriteBytes(first.keyPath(), firstKey);
        CertificateStore store("node", base());
        damage.apply(store);
        EXPECT_FALSE(store.filesUsable());
        ASSERT_TRUE(store.ensure());
        CertificateStore reread("node", base());
        EXPECT_TRUE(reread.filesUsable());
        EXPECT_NE(ReadText(reread.certificatePath()), firstPem);
        // The regenerated pair becomes the baseline, so the next case restores files that are
        // still valid.
        firstPem = ReadText(reread.certificatePath());
        firstKey = ReadText(reread.keyPath());
    }
}

// Key first: a key that cannot be written leaves no new certificate behind, and says so.
TEST_F(CertificateStoreTest, AKeyThatCannotBeWrittenFailsEnsure) {
    CertificateStore store("node", (TestFolder("unwritable-key") / "settings.dat").string());
    // The key is written before the certificate, so this failure must also leave no certificate
    // behind.
    fs::create_directories(store.keyPath());  // a folder in the key's place cannot be replaced
    EXPECT_FALSE(store.ensure());
    EXPECT_FALSE(fs::exists(store.certificatePath()));
    EXPECT_FALSE(store.filesUsable());
}

// The files are replaced, never rewritten in place: a reader holding the old file (here a second
// name of it) still sees it whole, and no temporary file is left over.
TEST_F(CertificateStoreTest, FilesAreReplacedInOneStep) {
    for (const char* held : {"held.pem", "held.sky"}) fs::remove(folder / held);
    CertificateStore first("node", base());
    ASSERT_TRUE(first.ensure());
    const std::string oldPem = ReadText(first.certificatePath());
    fs::create_hard_link(first.certificatePath(), folder / "held.pem");
    // Replacing the key this way leaves the old certificate's inode untouched, so held.pem keeps
    // its old content.
    WriteBytes(first.keyPath() + ".new", "x");
    fs::rename(first.keyPath() + ".new", first.keyPath());  // the key is lost
    CertificateStore second("node", base());
    ASSERT_TRUE(second.ensure());
    EXPECT_NE(ReadText(second.certificatePath()), oldPem);
    // The hard link still reads the old text, which shows ensure renamed a new file into place
    // instead of overwriting the old one.
    EXPECT_EQ(ReadText(folder / "held.pem"), oldPem);

    PeerKeyStore keys(base());
    PeerKeyStore::Key key{};
    key[0] = 1;
    keys.noteKey(key);
    keys.adoptSeenKeys();
    keys.save();
    const std::string oldKeys = ReadText(keys.path());
    fs::create_hard_link(keys.path(), folder / "held.sky");
    key[0] = 2;
    keys.noteKey(key);
    keys.adoptSeenKeys();
    keys.save();
    EXPECT_EQ(ReadText(folder / "held.sky"), oldKeys);
    // The second save holds both keys, 8 + 2 × 256 bytes, while held.sky keeps the one-key file.
    EXPECT_EQ(ReadText(keys.path()).size(), 8u + 2 * 256u);

    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // These names fit temporary files made by appending to ".prv", ".pem" or ".sky". None may
        // remain after the writes.
        for (const char* leftover : {".prv.", ".pem.", ".sky."}) {
            EXPECT_EQ(name.find(leftover), std::string::npos) << name;
        }
    }
}

TEST_F(CertificateStoreTest, GarbageCertificateReadsAsAbsent) {
    CertificateStore store("node", base());
    // A file with no PEM block reads as no certificate, as does a block that cannot be decoded.
    WriteBytes(store.certificatePath(), "garbage\n\x01\x02");
    EXPECT_EQ(store.readCertificate(), nullptr);
    WriteBytes(store.certificatePath(),
               "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(store.readCertificate(), nullptr);
}

TEST(SelfSignedCertificateTest, NamesThatAreNotPrintableUseUtf8) {
    // 0x13 is PrintableString and 0x0C is UTF8String. The underscore is outside the printable set,
    // so "a_b" falls back to UTF-8.
    EXPECT_EQ(Der::DirectoryString("abc")[0], 0x13);
    EXPECT_EQ(Der::DirectoryString("a_b")[0], 0x0C);
    // 0x17 is UTCTime and 0x18 is GeneralizedTime, chosen by the year of the time.
    EXPECT_EQ(Der::Time(0)[0], 0x17);                    // 1970: UTCTime
    EXPECT_EQ(Der::Time(SameMomentIn2099(0))[0], 0x18);  // 2099: GeneralizedTime
    std::time_t leap = 951782400;                        // 2000-02-29 00:00:00 UTC
    std::time_t moved = SameMomentIn2099(leap);
    std::tm fields{};
    gmtime_r(&moved, &fields);
    EXPECT_EQ(fields.tm_year + 1900, 2099);
    // tm_mon counts from 0, so 1 is February. 2099 is not a leap year, so 29 February 2000 moves
    // to the 28th.
    EXPECT_EQ(fields.tm_mon, 1);
    EXPECT_EQ(fields.tm_mday, 28);
}

}  // namespace
}  // namespace Telvar::Util
