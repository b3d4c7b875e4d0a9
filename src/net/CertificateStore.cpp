#include "net/CertificateStore.h"

#include <ctime>
#include <fstream>
#include <string_view>

#include "net/KeyFiles.h"
#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "util/DataProtection.h"
#include "util/EventLog.h"

namespace Telvar::Util {

namespace {

// Far more than 16 bytes of entropy and the base64 of a protected 728-byte image.
constexpr std::size_t MaxKeyFileSize = 16 * 1024;

// The certificate's public key is the key's: without this a damaged or foreign certificate beside
// a good key would be offered in every handshake and refused by every peer.
bool CertificateMatchesKey(const std::vector<std::uint8_t>& der, const br_rsa_private_key& key) {
    br_x509_decoder_context decoder;
    br_x509_decoder_init(&decoder, nullptr, nullptr);
    br_x509_decoder_push(&decoder, der.data(), der.size());
    const br_x509_pkey* certificateKey = br_x509_decoder_get_pkey(&decoder);
    if (!certificateKey || br_x509_decoder_last_error(&decoder) != 0 ||
        certificateKey->key_type != BR_KEYTYPE_RSA) {
        return false;
    }
    std::vector<std::uint8_t> modulus;
    std::uint32_t exponent = 0;
    if (!RsaPublicKey(key, modulus, exponent)) return false;
    const br_rsa_public_key& rsa = certificateKey->key.rsa;
    std::string_view n(reinterpret_cast<const char*>(rsa.n), rsa.nlen);
    std::string_view e(reinterpret_cast<const char*>(rsa.e), rsa.elen);
    while (!n.empty() && n.front() == 0) n.remove_prefix(1);
    while (!e.empty() && e.front() == 0) e.remove_prefix(1);
    std::uint32_t certificateExponent = 0;
    if (e.size() > 4) return false;
    for (char byte : e) certificateExponent = (certificateExponent << 8) | std::uint8_t(byte);
    return certificateExponent == exponent &&
           n == std::string_view(reinterpret_cast<const char*>(modulus.data()), modulus.size());
}

}  // namespace

CertificateStore::CertificateStore(std::string containerName, const std::string& basePath)
    : keyFile(basePath + ".prv"),
      container(std::move(containerName)),
      certificateFile(ReplaceExtension(basePath, ".pem")) {}

const std::vector<std::uint8_t>* CertificateStore::readCertificate() {
    std::lock_guard guard(cacheLock);
    if (certificate) return certificate.get();
    std::string text;
    if (!ReadFilePrefix(certificateFile, MaxCertificateText, text)) return nullptr;
    for (auto& block : DecodePem(text, 1)) {
        if (block.name != "CERTIFICATE" || block.der.empty()) break;
        certificate = std::make_unique<std::vector<std::uint8_t>>(std::move(block.der));
    }
    return certificate.get();
}

const br_rsa_private_key* CertificateStore::readPrivateKey() {
    std::lock_guard guard(cacheLock);
    if (privateKey) return &privateKey->key();
    std::string content;
    if (!ReadFilePrefix(keyFile, MaxKeyFileSize + 1, content)) return nullptr;
    if (content.size() <= EntropySize || content.size() > MaxKeyFileSize) return nullptr;
    std::vector<std::uint8_t> entropy(content.begin(), content.begin() + EntropySize);
    std::vector<std::uint8_t> image;
    if (!DataProtection::Unprotect(std::string_view(content).substr(EntropySize), image, entropy)) {
        return nullptr;
    }
    auto key = std::make_unique<RsaKeyImage>();
    bool parsed = key->parse(image);
    std::fill(image.begin(), image.end(), 0);
    if (!parsed) return nullptr;
    privateKey = std::move(key);
    return &privateKey->key();
}

bool CertificateStore::filesUsable() {
    const auto* der = readCertificate();
    const auto* key = readPrivateKey();
    return der && key && CertificateMatchesKey(*der, *key);
}

bool CertificateStore::ensure() {
    if (filesUsable()) return true;
    if (generate()) return true;
    EventLog("The TLS identity in " + certificateFile + " and " + keyFile +
             " is unusable and could not be replaced: server links and the cloud link cannot "
             "start.");
    return false;
}

bool CertificateStore::generate() {
    RsaKeyImage key;
    if (!GenerateRsaKey(key)) return false;
    std::time_t now = std::time(nullptr);
    auto der = BuildSelfSignedCertificate(key.key(), container, Title, now, SameMomentIn2099(now));
    if (der.empty()) return false;

    std::vector<std::uint8_t> entropy = Platform::RandomBytes(EntropySize);
    std::vector<std::uint8_t> image(key.bytes().begin(), key.bytes().end());
    std::string protectedText = DataProtection::Protect(image, entropy);
    std::fill(image.begin(), image.end(), 0);
    if (protectedText.empty()) return false;
    std::string content(entropy.begin(), entropy.end());
    content += protectedText;
    // The key goes first: a certificate without its key is useless, while a new key beside the
    // old certificate is found mismatched at the next start and both are made again.
    if (!Platform::WriteFileAtomically(keyFile, content, 0600)) return false;
    if (!Platform::WriteFileAtomically(certificateFile, EncodePem("CERTIFICATE", der) + "\n", 0644))
        return false;
    // The owner ensures the store before any socket reads it, so nothing holds the old values.
    std::lock_guard guard(cacheLock);
    privateKey.reset();
    certificate.reset();
    return true;
}

}  // namespace Telvar::Util
