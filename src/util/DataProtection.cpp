/*
 * Protect derives a fresh key from the machine secret, the fingerprint and the caller's entropy
 * through HMAC-SHA256. It writes the magic and a random nonce, encrypts the copied plain bytes in
 * place with AES-256-GCM, appends the tag and returns the base64 of the blob. Unprotect decodes
 * the text and checks the length and the magic before deriving the key, then decrypts in place and
 * checks the tag. Keys, cipher contexts and decrypted buffers are zeroed after use.
 */
#include "util/DataProtection.h"

#include <bearssl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "platform/MachineIdentity.h"
#include "platform/Random.h"
#include "util/Base64.h"
#include "util/Sha256.h"

namespace Telvar::Util {

namespace {

constexpr char Magic[4] = {'V', 'L', 'P', '1'};
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;
constexpr std::size_t HeaderSize = sizeof Magic + NonceSize;

using Key = std::array<std::uint8_t, 32>;

// HMAC-SHA256(machine secret, fingerprint bytes + entropy).
bool DeriveKey(const std::vector<std::uint8_t>& entropy, Key& key) {
    Platform::MachineSecretBytes secret{};
    if (!Platform::LoadMachineSecret(secret)) return false;
    // An empty fingerprint still derives a key, then from the secret and the entropy alone.
    const std::string fingerprint = DataProtection::MachineFingerprint();
    br_hmac_key_context keyContext;
    br_hmac_key_init(&keyContext, &br_sha256_vtable, secret.data(), secret.size());
    br_hmac_context hmac;
    // An output length of 0 asks BearSSL for the full 32-byte HMAC output, which fills the key
    // exactly.
    br_hmac_init(&hmac, &keyContext, 0);
    br_hmac_update(&hmac, fingerprint.data(), fingerprint.size());
    br_hmac_update(&hmac, entropy.data(), entropy.size());
    br_hmac_out(&hmac, key.data());
    std::memset(&keyContext, 0, sizeof keyContext);
    std::memset(&hmac, 0, sizeof hmac);
    secret.fill(0);
    return true;
}

// Runs AES-256-GCM over data in place and writes (encrypt) or checks (decrypt) the tag.
bool RunGcm(const Key& key, const std::uint8_t* nonce, std::uint8_t* data, std::size_t size,
            std::uint8_t* tag, bool encrypt) {
    br_aes_ct64_ctr_keys aes;
    br_aes_ct64_ctr_init(&aes, key.data(), key.size());
    br_gcm_context gcm;
    br_gcm_init(&gcm, &aes.vtable, br_ghash_ctmul64);
    br_gcm_reset(&gcm, nonce, NonceSize);
    // No additional data is fed; flip moves straight to the payload, so only the ciphertext is
    // covered by the tag.
    br_gcm_flip(&gcm);
    br_gcm_run(&gcm, encrypt ? 1 : 0, data, size);
    bool ok = true;
    if (encrypt) {
        br_gcm_get_tag(&gcm, tag);
    } else {
        ok = br_gcm_check_tag(&gcm, tag) == 1;
    }
    std::memset(&aes, 0, sizeof aes);
    std::memset(&gcm, 0, sizeof gcm);
    return ok;
}

}  // namespace

std::string DataProtection::MachineFingerprint() {
    // call_once makes the first caller on any thread compute the value. An empty characteristic
    // text leaves the fingerprint empty for the rest of the process, with no retry.
    static std::once_flag once;
    static std::string fingerprint;
    std::call_once(once, [] {
        const std::string text = Platform::MachineCharacteristicText();
        if (!text.empty()) fingerprint = Sha256Base64(text.data(), text.size());
    });
    return fingerprint;
}

std::string DataProtection::Protect(const std::vector<std::uint8_t>& plain,
                                    const std::vector<std::uint8_t>& entropy) {
    if (plain.empty()) return {};
    Key key{};
    if (!DeriveKey(entropy, key)) return {};
    // Example: a 5-byte secret makes a 4 + 12 + 5 + 16 = 37-byte blob, which base64 turns into 52
    // characters.
    std::vector<std::uint8_t> blob(HeaderSize + plain.size() + TagSize);
    std::memcpy(blob.data(), Magic, sizeof Magic);
    Platform::RandomBytes(blob.data() + sizeof Magic, NonceSize);
    std::memcpy(blob.data() + HeaderSize, plain.data(), plain.size());
    // RunGcm reports false only for a failed tag check, so its result is not needed when
    // encrypting.
    RunGcm(key, blob.data() + sizeof Magic, blob.data() + HeaderSize, plain.size(),
           blob.data() + HeaderSize + plain.size(), true);
    key.fill(0);
    return Base64Encode(blob);
}

bool DataProtection::Unprotect(std::string_view text, std::vector<std::uint8_t>& plain,
                               const std::vector<std::uint8_t>& entropy) {
    plain.clear();
    std::vector<std::uint8_t> blob;
    // The minimum blob is 32 bytes, which holds a ciphertext of length zero.
    if (!Base64Decode(text, blob) || blob.size() < HeaderSize + TagSize) return false;
    if (std::memcmp(blob.data(), Magic, sizeof Magic) != 0) return false;
    Key key{};
    if (!DeriveKey(entropy, key)) return false;
    const std::size_t size = blob.size() - HeaderSize - TagSize;
    bool ok = RunGcm(key, blob.data() + sizeof Magic, blob.data() + HeaderSize, size,
                     blob.data() + HeaderSize + size, false);
    key.fill(0);
    // plain is filled only after the tag check passes, so on a mismatch it stays empty.
    if (ok) plain.assign(blob.begin() + HeaderSize, blob.begin() + HeaderSize + size);
    // The blob now holds the decrypted bytes in place, so it is wiped too.
    std::fill(blob.begin(), blob.end(), 0);
    return ok;
}

bool DataProtection::LooksProtected(std::string_view text) {
    // No key is derived, so this needs neither the machine secret nor the entropy.
    std::vector<std::uint8_t> blob;
    return Base64Decode(text, blob) && blob.size() >= HeaderSize + TagSize &&
           std::memcmp(blob.data(), Magic, sizeof Magic) == 0;
}

}  // namespace Telvar::Util
