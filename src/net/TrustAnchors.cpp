/*
 * Fills the trust anchor list that BearSSL checks against. Each certificate is decoded with
 * BearSSL's X.509 decoder, and its subject name and public key bytes are copied into storage.
 * storage is a deque, so adding a buffer leaves the earlier ones in place and the pointers held in
 * anchors stay valid.
 */
#include "net/TrustAnchors.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "net/KeyFiles.h"

namespace Telvar::Util {

namespace {

// Decoder callback that receives the subject name in pieces; any piece that would take the name
// past 4096 bytes is dropped.
void appendName(void* context, const void* data, std::size_t size) {
    auto* name = static_cast<std::vector<std::uint8_t>*>(context);
    if (name->size() + size > 4096) return;  // no real name is this long
    auto* bytes = static_cast<const std::uint8_t*>(data);
    name->insert(name->end(), bytes, bytes + size);
}

}  // namespace

bool TrustAnchors::loadPemFile(const std::string& path) {
    loadProblem.clear();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        loadProblem = "the CA file " + path + " is missing";
        return false;
    }
    std::string text;
    if (S_ISDIR(info.st_mode) || !ReadFilePrefix(path, MaxFileSize, text)) {
        loadProblem = "the CA file " + path + " cannot be read";
        return false;
    }
    std::size_t before = anchors.size();
    for (const auto& block : DecodePem(text, MaxAnchors)) {
        if (block.name == "CERTIFICATE" || block.name == "X509 CERTIFICATE") {
            addCertificate(block.der);
        }
    }
    // Success needs a certificate added by this call; anchors from earlier calls do not count.
    if (anchors.size() > before) return true;
    loadProblem = "the CA file " + path + " holds no usable certificate";
    return false;
}

bool TrustAnchors::addCertificate(const std::vector<std::uint8_t>& der) {
    if (anchors.size() >= MaxAnchors) return false;
    std::vector<std::uint8_t> name;
    br_x509_decoder_context decoder;
    br_x509_decoder_init(&decoder, appendName, &name);
    br_x509_decoder_push(&decoder, der.data(), der.size());
    const br_x509_pkey* key = br_x509_decoder_get_pkey(&decoder);
    // Refused when the decoder found no key or reported an error, for instance on a truncated
    // certificate.
    if (!key || br_x509_decoder_last_error(&decoder) != 0) return false;

    br_x509_trust_anchor anchor{};
    // The decoded key lives in the local decoder, so every byte range the anchor points to is
    // first copied into storage.
    auto keep = [this](const unsigned char* data, std::size_t size) {
        storage.emplace_back(data, data + size);
        return storage.back().data();
    };
    anchor.dn.data = keep(name.data(), name.size());
    anchor.dn.len = name.size();
    // The CA flag follows what the decoder reports from the certificate itself.
    anchor.flags = br_x509_decoder_isCA(&decoder) ? BR_X509_TA_CA : 0;
    anchor.pkey.key_type = key->key_type;
    if (key->key_type == BR_KEYTYPE_RSA) {
        anchor.pkey.key.rsa.n = keep(key->key.rsa.n, key->key.rsa.nlen);
        anchor.pkey.key.rsa.nlen = key->key.rsa.nlen;
        anchor.pkey.key.rsa.e = keep(key->key.rsa.e, key->key.rsa.elen);
        anchor.pkey.key.rsa.elen = key->key.rsa.elen;
    } else if (key->key_type == BR_KEYTYPE_EC) {
        anchor.pkey.key.ec.curve = key->key.ec.curve;
        anchor.pkey.key.ec.q = keep(key->key.ec.q, key->key.ec.qlen);
        anchor.pkey.key.ec.qlen = key->key.ec.qlen;
    } else {
        return false;
    }
    anchors.push_back(anchor);
    return true;
}

}  // namespace Telvar::Util
