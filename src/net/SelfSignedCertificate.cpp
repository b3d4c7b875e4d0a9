/*
 * Generates 2048-bit RSA keys, keeps a private key as a fixed-size little-endian image that can be
 * stored and parsed back, and builds a DER self-signed certificate from it. The image holds the
 * modulus bit length, five component lengths and five component slots. The component pointers of
 * view reach into the image's own bytes, so bindView must run after every fill or copy.
 * Certificate building derives the public key from the private components and returns an empty
 * vector on any failure.
 */
#include "net/SelfSignedCertificate.h"

#include <cstring>

#include "net/Der.h"
#include "platform/Random.h"

namespace Telvar::Util {

namespace {

// Layout: the bit length sits in the first 4 bytes, each component length in 8 bytes at these
// offsets, and each component in a slot starting at 88, with slots 128 bytes apart.
constexpr std::size_t LengthOffsets[5] = {16, 32, 48, 64, 80};
constexpr std::size_t ComponentOffsets[5] = {88, 216, 344, 472, 600};
constexpr std::size_t MaxNameSize = 1024;

// Writes the low size bytes of value, least significant first: 0x0102 with size 2 gives 02 01.
void PutLittle(std::uint8_t* out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i, value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint64_t GetLittle(const std::uint8_t* in, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

// view is copied for its lengths, then rebound, because the copied pointers would still reach into
// other's bytes.
RsaKeyImage& RsaKeyImage::operator=(const RsaKeyImage& other) {
    data = other.data;
    view = other.view;
    bindView();
    return *this;
}

void RsaKeyImage::bindView() {
    unsigned char* components[5];
    for (int i = 0; i < 5; ++i) components[i] = data.data() + ComponentOffsets[i];
    view.p = components[0];
    view.q = components[1];
    view.dp = components[2];
    view.dq = components[3];
    view.iq = components[4];
}

bool RsaKeyImage::assign(const br_rsa_private_key& key) {
    data.fill(0);
    const unsigned char* parts[5] = {key.p, key.q, key.dp, key.dq, key.iq};
    std::size_t lengths[5] = {key.plen, key.qlen, key.dplen, key.dqlen, key.iqlen};
    PutLittle(data.data(), key.n_bitlen, 4);
    for (int i = 0; i < 5; ++i) {
        const unsigned char* part = parts[i];
        std::size_t size = lengths[i];
        // Leading zeros are dropped only while the part is too long. A shorter part is
        // right-aligned behind zero padding, which keeps its big-endian value, so every length
        // written is ComponentSize.
        while (size > ComponentSize && *part == 0) {
            ++part;
            --size;
        }
        if (size > ComponentSize) return false;
        PutLittle(data.data() + LengthOffsets[i], ComponentSize, 8);
        std::memcpy(data.data() + ComponentOffsets[i] + (ComponentSize - size), part, size);
    }
    view.n_bitlen = key.n_bitlen;
    view.plen = view.qlen = view.dplen = view.dqlen = view.iqlen = ComponentSize;
    bindView();
    return true;
}

// Every field is checked before anything is copied, so a rejected image leaves this key unchanged.
bool RsaKeyImage::parse(const std::vector<std::uint8_t>& image) {
    if (image.size() != ImageSize) return false;
    std::uint64_t bits = GetLittle(image.data(), 4);
    // n is the product of two primes of at most ComponentSize bytes each, so it has at most 16 ×
    // ComponentSize bits.
    if (bits == 0 || bits > ComponentSize * 16) return false;
    std::size_t lengths[5];
    for (int i = 0; i < 5; ++i) {
        std::uint64_t size = GetLittle(image.data() + LengthOffsets[i], 8);
        if (size == 0 || size > ComponentSize) return false;
        lengths[i] = static_cast<std::size_t>(size);
    }
    std::memcpy(data.data(), image.data(), ImageSize);
    view.n_bitlen = static_cast<std::uint32_t>(bits);
    view.plen = lengths[0];
    view.qlen = lengths[1];
    view.dplen = lengths[2];
    view.dqlen = lengths[3];
    view.iqlen = lengths[4];
    bindView();
    return true;
}

bool GenerateRsaKey(RsaKeyImage& key) {
    std::uint8_t seed[32];
    Platform::RandomBytes(seed, sizeof seed);
    br_hmac_drbg_context random;
    br_hmac_drbg_init(&random, &br_sha256_vtable, seed, sizeof seed);
    // The seed is wiped once the DRBG holds its state, and the DRBG itself is wiped at the end.
    std::memset(seed, 0, sizeof seed);
    std::vector<unsigned char> privateBuffer(BR_RSA_KBUF_PRIV_SIZE(2048));
    std::vector<unsigned char> publicBuffer(BR_RSA_KBUF_PUB_SIZE(2048));
    br_rsa_private_key privateKey;
    br_rsa_public_key publicKey;
    br_rsa_keygen generate = br_rsa_keygen_get_default();
    // assign runs only when key generation returns 1, and the private buffer is zeroed either way.
    bool ok = generate(&random.vtable, &privateKey, privateBuffer.data(), &publicKey,
                       publicBuffer.data(), 2048, 65537) == 1 &&
              key.assign(privateKey);
    std::fill(privateBuffer.begin(), privateBuffer.end(), 0);
    std::memset(&random, 0, sizeof random);
    return ok;
}

bool RsaPublicKey(const br_rsa_private_key& key, std::vector<std::uint8_t>& modulus,
                  std::uint32_t& exponent) {
    br_rsa_compute_modulus computeModulus = br_rsa_compute_modulus_get_default();
    // Called with a null buffer, it returns the modulus size; 0 means the key is unusable.
    std::size_t size = computeModulus(nullptr, &key);
    if (size == 0) return false;
    modulus.assign(size, 0);
    if (computeModulus(modulus.data(), &key) != size) return false;
    // Leading zero bytes are stripped, but at least one byte is kept.
    std::size_t zeros = 0;
    while (zeros + 1 < modulus.size() && modulus[zeros] == 0) ++zeros;
    modulus.erase(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(zeros));
    exponent = br_rsa_compute_pubexp_get_default()(&key);
    return exponent != 0;
}

std::vector<std::uint8_t> BuildSelfSignedCertificate(const br_rsa_private_key& key,
                                                     const std::string& commonName,
                                                     const std::string& title,
                                                     std::time_t notBefore, std::time_t notAfter) {
    using namespace Der;
    std::vector<std::uint8_t> modulus;
    std::uint32_t exponent = 0;
    if (!RsaPublicKey(key, modulus, exponent)) return {};

    Bytes name = Sequence({Set({Sequence({ObjectId("2.5.4.3"), DirectoryString(commonName)})}),
                           Set({Sequence({ObjectId("2.5.4.12"), DirectoryString(title)})})});
    // Issuer and subject are both this name; at MaxNameSize bytes or more, no certificate is
    // built.
    if (name.size() >= MaxNameSize) return {};
    Bytes signatureAlgorithm = Sequence({ObjectId("1.2.840.113549.1.1.11"), Null()});
    std::uint8_t serial[16];
    Platform::RandomBytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive, and setting the low bit keeps its first byte
    // nonzero, so it stays 16 bytes: 0xFE becomes 0x7F, and 0x80 becomes 0x01.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x01);
    Bytes publicKeyInfo = Sequence(
        {Sequence({ObjectId("1.2.840.113549.1.1.1"), Null()}),
         BitString(Sequence({Integer(modulus.data(), modulus.size()), Integer(exponent)}))});
    Bytes toBeSigned = Sequence({ContextExplicit(0, Integer(2)), Integer(serial, sizeof serial),
                                 signatureAlgorithm, name,
                                 Sequence({Time(notBefore), Time(notAfter)}), name, publicKeyInfo});

    std::uint8_t digest[32];
    br_sha256_context hash;
    br_sha256_init(&hash);
    br_sha256_update(&hash, toBeSigned.data(), toBeSigned.size());
    br_sha256_out(&hash, digest);
    // One byte per started 8 bits of the modulus: 2048 bits give 256 bytes.
    Bytes signature((key.n_bitlen + 7) / 8);
    if (br_rsa_pkcs1_sign_get_default()(BR_HASH_OID_SHA256, digest, sizeof digest, &key,
                                        signature.data()) != 1) {
        return {};
    }
    return Sequence({toBeSigned, signatureAlgorithm, BitString(signature)});
}

std::time_t SameMomentIn2099(std::time_t now) {
    std::tm fields{};
    gmtime_r(&now, &fields);
    fields.tm_year = 2099 - 1900;
    // 2099 is not a leap year, so a leap day moves to the 28th before timegm.
    if (fields.tm_mon == 1 && fields.tm_mday == 29) fields.tm_mday = 28;
    return timegm(&fields);
}

}  // namespace Telvar::Util
