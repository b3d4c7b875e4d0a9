// The program's own TLS identity in two files beside a base path: the self-signed certificate
// in PEM text (".pem", extension replaced) and the RSA key (".prv", appended) protected with the
// machine-bound data protection under 16 bytes of fresh extra entropy. The owner creates the store
// and calls ensure() before any TLS socket uses it; the sockets then read it from any thread (the
// caches fill once, under cacheLock, and are not replaced after ensure(), so returned pointers
// stay valid for the store's lifetime).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/SelfSignedCertificate.h"

namespace Telvar::Util {

class CertificateStore {
public:
    static constexpr const char* Title = "RIRediv";
    static constexpr std::size_t EntropySize = 16;
    static constexpr std::size_t MaxCertificateText = 50000;

    CertificateStore(std::string containerName, const std::string& basePath);

    // The DER certificate, or nullptr when the file is missing or holds no PEM certificate.
    const std::vector<std::uint8_t>* readCertificate();
    // The private key, or nullptr when the file is missing, too short, or cannot be unprotected.
    const br_rsa_private_key* readPrivateKey();
    // Both files read, and the certificate carries the key's public half.
    bool filesUsable();
    // filesUsable(), or else a new key and certificate written over both files (key first).
    // False, with an event-log line, when no usable pair exists afterwards. Called by the owner
    // before any socket uses the store: a replacement drops the caches.
    bool ensure();

    const std::string& keyPath() const { return keyFile; }
    const std::string& certificatePath() const { return certificateFile; }
    const std::string& containerName() const { return container; }

private:
    bool generate();

    std::string keyFile;
    std::string container;
    std::string certificateFile;
    std::mutex cacheLock;
    std::unique_ptr<RsaKeyImage> privateKey;                 // guarded by cacheLock
    std::unique_ptr<std::vector<std::uint8_t>> certificate;  // guarded by cacheLock
};

}  // namespace Telvar::Util
