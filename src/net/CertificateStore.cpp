#include "net/CertificateStore.h"

#include <ctime>
#include <fstream>
#include <string_view>

#include "net/KeyFiles.h"
#include "platform/Random.h"
#include "util/DataProtection.h"

namespace Telvar::Util {

namespace {

// Far more than 16 bytes of entropy and the base64 of a protected 728-byte image.
constexpr std::size_t MaxKeyFileSize = 16 * 1024;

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
    std::ifstream certificateProbe(certificateFile);
    std::ifstream keyProbe(keyFile);
    return certificateProbe && keyProbe && readPrivateKey() != nullptr;
}

bool CertificateStore::ensure() {
    return filesUsable() || generate();
}

bool CertificateStore::generate() {
    RsaKeyImage key;
    if (!GenerateRsaKey(key)) return false;
    std::time_t now = std::time(nullptr);
    auto der = BuildSelfSignedCertificate(key.key(), container, Title, now, SameMomentIn2099(now));
    if (der.empty()) return false;
    if (!WriteWholeFile(certificateFile, EncodePem("CERTIFICATE", der) + "\n")) return false;

    std::vector<std::uint8_t> entropy = Platform::RandomBytes(EntropySize);
    std::vector<std::uint8_t> image(key.bytes().begin(), key.bytes().end());
    std::string protectedText = DataProtection::Protect(image, entropy);
    std::fill(image.begin(), image.end(), 0);
    if (protectedText.empty()) return true;  // the certificate exists; the key stays unusable
    std::string content(entropy.begin(), entropy.end());
    content += protectedText;
    WriteWholeFile(keyFile, content, 0600);
    return true;
}

}  // namespace Telvar::Util
