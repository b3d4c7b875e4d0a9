// Trust anchors for checking the cloud broker, read from a PEM file of certificates (by default
// the system bundle). The anchors point into storage owned by this object, which must outlive
// every socket that uses it. Loaded once by its owner, then only read.
#pragma once

#include <bearssl.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Telvar::Util {

class TrustAnchors {
public:
    static constexpr std::size_t MaxFileSize = 8 * 1024 * 1024;
    static constexpr std::size_t MaxAnchors = 4096;

    // Adds every decodable RSA or EC certificate of the file; true when at least one was added.
    // Otherwise problem() tells the operator why (missing, unreadable, no certificate).
    bool loadPemFile(const std::string& path);
    const std::string& problem() const { return loadProblem; }
    bool addCertificate(const std::vector<std::uint8_t>& der);

    const br_x509_trust_anchor* data() const { return anchors.data(); }
    std::size_t size() const { return anchors.size(); }

private:
    std::deque<std::vector<std::uint8_t>> storage;
    std::vector<br_x509_trust_anchor> anchors;
    std::string loadProblem;
};

}  // namespace Telvar::Util
