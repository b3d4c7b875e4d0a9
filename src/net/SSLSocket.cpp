#include "net/SSLSocket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "net/TrustAnchors.h"

// Part of the engine's library interface though absent from its headers: puts the engine into
// the failed state with the given error, exactly as the engine does on a broken record.
extern "C" void br_ssl_engine_fail(br_ssl_engine_context* cc, int err);

namespace Telvar::Util {

static_assert(std::is_standard_layout_v<SSLSocket::PeerValidator>);
static_assert(offsetof(SSLSocket::PeerValidator, context) == 0);

namespace {

// The one acceptable client-certificate issuer named to clients: CN=Test, O=Test.
const unsigned char AcceptedIssuerName[32] = {
    0x30, 0x1E, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x04, 'T', 'e', 's',
    't',  0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x13, 0x04, 'T',  'e', 's', 't'};

const std::uint16_t ServerSuites[] = {
    BR_TLS_RSA_WITH_AES_128_GCM_SHA256, BR_TLS_RSA_WITH_AES_256_GCM_SHA384,
    BR_TLS_RSA_WITH_AES_128_CBC_SHA256, BR_TLS_RSA_WITH_AES_256_CBC_SHA256,
    BR_TLS_RSA_WITH_AES_128_CBC_SHA,    BR_TLS_RSA_WITH_AES_256_CBC_SHA};

SSLSocket::PeerValidator* ValidatorOf(const br_x509_class* const* ctx) {
    return reinterpret_cast<SSLSocket::PeerValidator*>(const_cast<br_x509_class**>(ctx));
}

// A chain that merely does not end at a trust anchor is accepted on server links; any other
// verdict of the validator (malformed, expired, empty) still fails the handshake.
unsigned KeyRecordingEndChain(const br_x509_class** ctx) {
    br_x509_minimal_context& context = ValidatorOf(ctx)->context;
    if (context.err != 0) return context.err == BR_ERR_X509_OK ? 0 : context.err;
    if (context.num_certs == 0) {
        context.err = BR_ERR_X509_EMPTY_CHAIN;
        return BR_ERR_X509_EMPTY_CHAIN;
    }
    context.err = BR_ERR_X509_NOT_TRUSTED;
    return 0;
}

PeerKeyStore::Key KeyValue(const br_rsa_public_key& key) {
    const unsigned char* modulus = key.n;
    std::size_t size = key.nlen;
    while (size > 0 && *modulus == 0) {
        ++modulus;
        --size;
    }
    PeerKeyStore::Key value{};
    // Longer moduli keep their first 256 bytes; shorter ones are right-aligned.
    std::size_t used = std::min(size, value.size());
    std::memcpy(value.data() + (value.size() - used), modulus, used);
    return value;
}

const br_x509_pkey* KeyRecordingGetKey(const br_x509_class* const* ctx, unsigned* usages) {
    SSLSocket::PeerValidator* validator = ValidatorOf(ctx);
    int err = validator->context.err;
    if (err != BR_ERR_X509_OK && err != BR_ERR_X509_NOT_TRUSTED) return nullptr;
    const br_x509_pkey& key = validator->context.pkey;
    if (err == BR_ERR_X509_NOT_TRUSTED && validator->peerKeys && key.key_type == BR_KEYTYPE_RSA) {
        validator->pendingKey = KeyValue(key.key.rsa);
        validator->keyPending = true;
    }
    return br_x509_minimal_vtable.get_pkey(ctx, usages);
}

// The broker's name is checked by the validator although the engine is reset without one, so
// that no server name indication goes out.
void BrokerStartChain(const br_x509_class** ctx, const char*) {
    br_x509_minimal_vtable.start_chain(ctx, ValidatorOf(ctx)->brokerName);
}

const br_x509_class KeyRecordingClass = [] {
    br_x509_class hooks = br_x509_minimal_vtable;
    hooks.end_chain = KeyRecordingEndChain;
    hooks.get_pkey = KeyRecordingGetKey;
    return hooks;
}();

const br_x509_class BrokerClass = [] {
    br_x509_class hooks = br_x509_minimal_vtable;
    hooks.start_chain = BrokerStartChain;
    return hooks;
}();

}  // namespace

struct SSLSocket::Engine {
    std::unique_ptr<br_ssl_client_context> client;
    std::unique_ptr<br_ssl_server_context> server;
    br_ssl_engine_context* eng = nullptr;
};

SSLSocket::SSLSocket(CertificateStore* certificateStore, PeerKeyStore* keys)
    : Socket(Socket::Tcp),
      ioBuffer(new unsigned char[IoBufferSize]()),
      certificates(certificateStore),
      peerKeys(keys) {}

SSLSocket::SSLSocket(CertificateStore* certificateStore, PeerKeyStore* keys, AcceptTarget)
    : Socket(),
      ioBuffer(new unsigned char[IoBufferSize]()),
      certificates(certificateStore),
      peerKeys(keys) {}

SSLSocket::~SSLSocket() {
    std::lock_guard guard(tlsLock);
    engine.reset();
}

bool SSLSocket::setBrokerCheck(const TrustAnchors* anchors, const std::string& hostName) {
    std::lock_guard guard(tlsLock);
    brokerAnchors = anchors;
    // Without anchors nothing could vouch for the broker: no connection rather than a weaker check.
    brokerRefused = hostName.empty() || !anchors || anchors->size() == 0;
    if (brokerRefused) return false;
    std::size_t size = std::min(hostName.size(), sizeof peerValidator.brokerName - 1);
    std::memcpy(peerValidator.brokerName, hostName.data(), size);
    peerValidator.brokerName[size] = 0;
    return true;
}

bool SSLSocket::setUpClient() {
    const auto* certificate = certificates ? certificates->readCertificate() : nullptr;
    const auto* key = certificates ? certificates->readPrivateKey() : nullptr;
    if (!certificate || !key) return false;
    ownChain.data = const_cast<unsigned char*>(certificate->data());
    ownChain.data_len = certificate->size();

    auto fresh = std::make_unique<Engine>();
    fresh->client = std::make_unique<br_ssl_client_context>();
    br_ssl_client_context* client = fresh->client.get();
    const br_x509_trust_anchor* anchors = brokerAnchors ? brokerAnchors->data() : nullptr;
    std::size_t anchorCount = brokerAnchors ? brokerAnchors->size() : 0;
    br_ssl_client_init_full(client, &peerValidator.context, anchors, anchorCount);
    peerValidator.context.vtable = brokerAnchors ? &BrokerClass : &KeyRecordingClass;
    peerValidator.peerKeys = brokerAnchors ? nullptr : peerKeys;
    peerValidator.keyPending = false;
    // The broker is a public service: nothing older than TLS 1.2 (the newest the engine speaks).
    // Server links keep the versions the product family's other servers may still speak.
    if (brokerAnchors) br_ssl_engine_set_versions(&client->eng, BR_TLS12, BR_TLS12);
    br_ssl_client_set_single_rsa(client, &ownChain, 1, key, br_rsa_pkcs1_sign_get_default());
    // A renegotiation would let a peer swap its certificate after its key was recorded.
    br_ssl_engine_add_flags(&client->eng, BR_OPT_NO_RENEGOTIATION);
    br_ssl_engine_set_buffer(&client->eng, ioBuffer.get(), IoBufferSize, 1);
    if (!br_ssl_client_reset(client, nullptr, 0)) return false;
    fresh->eng = &client->eng;
    engine = std::move(fresh);
    closedError = 0;
    return true;
}

bool SSLSocket::connect(const SocketAddress& to) {
    std::lock_guard guard(tlsLock);
    if (brokerRefused) return false;
    if (!Socket::connect(to)) return false;
    if (state() == Connected && !engine && !setUpClient()) {
        close(false);
        return false;
    }
    return true;
}

bool SSLSocket::acceptTls(SSLSocket& target) {
    std::lock_guard guard(tlsLock);
    std::lock_guard targetGuard(target.tlsLock);
    if (!accept(target)) return false;
    const auto* certificate = certificates ? certificates->readCertificate() : nullptr;
    const auto* key = certificates ? certificates->readPrivateKey() : nullptr;
    if (!certificate || !key) {
        target.close(false);
        close(false);
        return false;
    }
    target.ownChain.data = const_cast<unsigned char*>(certificate->data());
    target.ownChain.data_len = certificate->size();

    auto fresh = std::make_unique<Engine>();
    fresh->server = std::make_unique<br_ssl_server_context>();
    br_ssl_server_context* server = fresh->server.get();
    br_ssl_server_init_full_rsa(server, &target.ownChain, 1, key);
    br_ssl_engine_set_suites(&server->eng, ServerSuites, std::size(ServerSuites));
    br_ssl_engine_add_flags(&server->eng,
                            BR_OPT_ENFORCE_SERVER_PREFERENCES | BR_OPT_NO_RENEGOTIATION);

    static const br_x500_name issuer{const_cast<unsigned char*>(AcceptedIssuerName),
                                     sizeof AcceptedIssuerName};
    br_ssl_server_set_trust_anchor_names(server, &issuer, 1);

    br_x509_minimal_context* validator = &target.peerValidator.context;
    br_x509_minimal_init(validator, &br_sha256_vtable, nullptr, 0);
    br_x509_minimal_set_rsa(validator, br_rsa_pkcs1_vrfy_get_default());
    br_x509_minimal_set_ecdsa(validator, br_ec_get_default(), br_ecdsa_vrfy_asn1_get_default());
    br_x509_minimal_set_hash(validator, br_md5_ID, &br_md5_vtable);
    br_x509_minimal_set_hash(validator, br_sha1_ID, &br_sha1_vtable);
    br_x509_minimal_set_hash(validator, br_sha224_ID, &br_sha224_vtable);
    br_x509_minimal_set_hash(validator, br_sha256_ID, &br_sha256_vtable);
    br_x509_minimal_set_hash(validator, br_sha384_ID, &br_sha384_vtable);
    br_x509_minimal_set_hash(validator, br_sha512_ID, &br_sha512_vtable);
    validator->vtable = &KeyRecordingClass;
    target.peerValidator.peerKeys = peerKeys;
    target.peerValidator.keyPending = false;
    br_ssl_engine_set_x509(&server->eng, &validator->vtable);
    br_ssl_engine_set_default_rsavrfy(&server->eng);
    br_ssl_engine_set_default_ecdsa(&server->eng);

    br_ssl_engine_set_buffer(&server->eng, target.ioBuffer.get(), IoBufferSize, 1);
    if (!br_ssl_server_reset(server)) {
        target.close(false);
        return false;
    }
    fresh->eng = &server->eng;
    target.engine = std::move(fresh);
    target.closedError = 0;
    return true;
}

void SSLSocket::recordPeerKeyOnceOpen(unsigned engineState) {
    if (!peerValidator.keyPending || !(engineState & (BR_SSL_SENDAPP | BR_SSL_RECVAPP))) return;
    peerValidator.keyPending = false;
    if (peerValidator.peerKeys) peerValidator.peerKeys->noteKey(peerValidator.pendingKey);
}

// Records are read whenever the socket has bytes, even while records of our own wait for a
// socket that takes no more: two peers whose send windows are both full would otherwise wait
// for each other until the link's silence check.
int SSLSocket::pump() {
    for (;;) {
        // A plain send or receive that finds the peer gone closes the socket, engine included.
        if (!engine) return -1;
        br_ssl_engine_context* eng = engine->eng;
        unsigned engineState = br_ssl_engine_current_state(eng);
        if (engineState == BR_SSL_CLOSED) return -1;
        // A plain socket that closed under a live engine would otherwise leave the handshake
        // waiting forever for bytes that cannot come.
        if (Socket::state() != Connected) {
            br_ssl_engine_fail(eng, BR_ERR_IO);
            return -1;
        }
        recordPeerKeyOnceOpen(engineState);
        // A non-blocking socket is simply tried: one send or receive that would block costs
        // what asking for readiness first would, and saves that question when it would not.
        if ((engineState & BR_SSL_SENDREC) && (!isBlocking() || Socket::isWritable())) {
            std::size_t length = 0;
            unsigned char* record = br_ssl_engine_sendrec_buf(eng, &length);
            int sent =
                Socket::send(record, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
            if (sent > 0) {
                br_ssl_engine_sendrec_ack(eng, static_cast<std::size_t>(sent));
                continue;
            }
            if (sent == 0) continue;
            if (!wouldBlock()) {
                br_ssl_engine_fail(eng, BR_ERR_IO);
                return -1;
            }
        }
        if (engineState & BR_SSL_RECVAPP) return 0;
        if (engineState & BR_SSL_RECVREC) {
            if (isBlocking() && !Socket::isReadable()) return 0;
            std::size_t length = 0;
            unsigned char* record = br_ssl_engine_recvrec_buf(eng, &length);
            int got =
                Socket::receive(record, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
            if (got > 0) {
                br_ssl_engine_recvrec_ack(eng, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) continue;  // the peer closed: the plain socket is Idle now
            if (wouldBlock()) return 0;
            br_ssl_engine_fail(eng, BR_ERR_IO);
            return -1;
        }
        if (engineState & BR_SSL_SENDREC) return 0;  // waits for the socket to take more
        br_ssl_engine_flush(eng, 0);
        if (!(br_ssl_engine_current_state(eng) & BR_SSL_SENDREC)) return 0;
    }
}

bool SSLSocket::failAndClose() {
    close(false);
    return false;
}

bool SSLSocket::isReadable() {
    std::lock_guard guard(tlsLock);
    if (pump() < 0) return failAndClose();
    return (br_ssl_engine_current_state(engine->eng) & BR_SSL_RECVAPP) != 0;
}

bool SSLSocket::isWritable() {
    std::lock_guard guard(tlsLock);
    if (pump() < 0) return failAndClose();
    return (br_ssl_engine_current_state(engine->eng) & BR_SSL_SENDAPP) && Socket::isWritable();
}

int SSLSocket::receive(void* buffer, int size) {
    if (size <= 0) return size == 0 ? 0 : -1;
    std::lock_guard guard(tlsLock);
    if (pump() < 0) {
        close(false);
        return -1;
    }
    br_ssl_engine_context* eng = engine->eng;
    if (!(br_ssl_engine_current_state(eng) & BR_SSL_RECVAPP)) return 0;
    std::size_t available = 0;
    unsigned char* data = br_ssl_engine_recvapp_buf(eng, &available);
    std::size_t count = std::min(available, static_cast<std::size_t>(size));
    std::memcpy(buffer, data, count);
    br_ssl_engine_recvapp_ack(eng, count);
    return static_cast<int>(count);
}

int SSLSocket::send(const void* data, int len) {
    if (len <= 0) return len == 0 ? 0 : -1;
    std::lock_guard guard(tlsLock);
    if (pump() < 0) {
        close(false);
        return -1;
    }
    br_ssl_engine_context* eng = engine->eng;
    if (!(br_ssl_engine_current_state(eng) & BR_SSL_SENDAPP)) return 0;
    // A blocking socket takes only what it can write now; a non-blocking one keeps the rest in
    // the engine, whose records go out as the socket takes them (hasPendingOutput).
    if (isBlocking() && !Socket::isWritable()) return 0;
    std::size_t space = 0;
    unsigned char* target = br_ssl_engine_sendapp_buf(eng, &space);
    std::size_t count = std::min(space, static_cast<std::size_t>(len));
    std::memcpy(target, data, count);
    br_ssl_engine_sendapp_ack(eng, count);
    br_ssl_engine_flush(eng, 0);
    if (pump() < 0) {
        close(false);
        return -1;
    }
    return static_cast<int>(count);
}

int SSLSocket::sendTo(const void*, int, const SocketAddress&) {
    return 0;
}

int SSLSocket::receiveFrom(void*, int, SocketAddress&) {
    return 0;
}

// The engine goes with the connection: a later connect on this object must start a fresh one.
bool SSLSocket::close(bool reopen) {
    std::lock_guard guard(tlsLock);
    if (!engine) return Socket::close(reopen);
    std::unique_ptr<Engine> closing = std::move(engine);
    br_ssl_engine_close(closing->eng);
    closedError = br_ssl_engine_last_error(closing->eng);
    peerValidator.keyPending = false;
    return Socket::close(reopen) && closedError == 0;
}

bool SSLSocket::hasPendingOutput() {
    std::lock_guard guard(tlsLock);
    return engine && (br_ssl_engine_current_state(engine->eng) & BR_SSL_SENDREC) != 0;
}

bool SSLSocket::readyForData() {
    std::lock_guard guard(tlsLock);
    return engine && (br_ssl_engine_current_state(engine->eng) & BR_SSL_SENDAPP) != 0;
}

bool SSLSocket::hasBufferedInput() {
    std::lock_guard guard(tlsLock);
    return engine && (br_ssl_engine_current_state(engine->eng) & BR_SSL_RECVAPP) != 0;
}

bool SSLSocket::handshakeDone() {
    std::lock_guard guard(tlsLock);
    return engine &&
           (br_ssl_engine_current_state(engine->eng) & (BR_SSL_SENDAPP | BR_SSL_RECVAPP)) != 0;
}

int SSLSocket::tlsError() {
    std::lock_guard guard(tlsLock);
    return engine ? br_ssl_engine_last_error(engine->eng) : closedError;
}

std::uint16_t SSLSocket::cipherSuite() {
    std::lock_guard guard(tlsLock);
    if (!engine) return 0;
    br_ssl_session_parameters parameters{};
    br_ssl_engine_get_session_parameters(engine->eng, &parameters);
    return parameters.cipher_suite;
}

std::string TlsErrorText(int error) {
    struct Row {
        int first, last;
        const char* text;
    };
    static constexpr Row Rows[] = {
        {BR_ERR_UNSUPPORTED_VERSION, BR_ERR_UNSUPPORTED_VERSION,
         "the broker does not offer TLS 1.2 or later"},
        // protocol_version: the broker knows none of the versions offered (TLS 1.2 only).
        {BR_ERR_RECV_FATAL_ALERT + 70, BR_ERR_RECV_FATAL_ALERT + 70,
         "the broker does not speak TLS 1.2"},
        {BR_ERR_X509_NOT_TRUSTED, BR_ERR_X509_NOT_TRUSTED,
         "the broker's certificate does not verify: not issued by a trusted CA"},
        {BR_ERR_X509_BAD_SERVER_NAME, BR_ERR_X509_BAD_SERVER_NAME,
         "the broker's certificate does not verify: not issued for the broker's name"},
        {BR_ERR_X509_EXPIRED, BR_ERR_X509_EXPIRED,
         "the broker's certificate does not verify: expired or not yet valid"},
        {BR_ERR_X509_OK + 1, BR_ERR_X509_NOT_TRUSTED, "the broker's certificate does not verify"},
        {BR_ERR_RECV_FATAL_ALERT, BR_ERR_RECV_FATAL_ALERT + 255,
         "the broker ended the TLS handshake"},
        {BR_ERR_SEND_FATAL_ALERT, BR_ERR_SEND_FATAL_ALERT + 255, "the TLS handshake failed"},
        {BR_ERR_IO, BR_ERR_IO, "the connection was lost"},
    };
    for (const Row& row : Rows) {
        if (error >= row.first && error <= row.last) return row.text;
    }
    return error == 0 ? std::string()
                      : "the TLS handshake failed (error " + std::to_string(error) + ")";
}

}  // namespace Telvar::Util
