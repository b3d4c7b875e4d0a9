/*
 * Exercises SSLSocket over loopback: our client against our listener, reconnects, full send
 * windows, forged certificates, openssl s_server and s_client interop, broker checks against trust
 * anchors, error texts, and peers that break the handshake. Helpers give a listener with one
 * accepted target (Server), a non-blocking client whose TCP connect has settled (ConnectTo), the
 * 256-byte key form the peer key stores record (KeyOf), and a polling receive (ReceiveAll). Each
 * test steps the handshake through DriveHandshake, then checks handshake state, cipher suite, TLS
 * error and which peer keys were recorded.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <ctime>

#include "TlsTestSupport.h"
#include "net/KeyFiles.h"
#include "net/TrustAnchors.h"
#include "platform/AtomicFile.h"

namespace Telvar::Util {
namespace {

namespace fs = std::filesystem;
using namespace Telvar::Test;

// Our listener with one accepted connection, driven by polling.
struct Server {
    // Only the listener gets the identity's peer key store. The target gets none, yet the first
    // test expects the client's key in that store after the accept.
    explicit Server(Identity& identity)
        : listener(&identity.certificates, &identity.peerKeys),
          target(&identity.certificates, nullptr, SSLSocket::AcceptTarget{}) {}
    // Port 0 lets the system pick a free port; port() reads it back from the bound address.
    bool listen() { return listener.listen(0); }
    std::uint16_t port() const { return listener.localAddress().port; }
    // Polls until a connection is pending, then makes the target non-blocking before acceptTls, so
    // the handshake can later be stepped without stalling. Returns false if nothing is accepted in
    // time.
    bool acceptWithin(int milliseconds) {
        return WaitFor(
            [&] {
                if (!listener.isAcceptPending()) return false;
                target.setBlocking(false);
                return listener.acceptTls(target);
            },
            milliseconds);
    }
    SSLSocket listener;
    SSLSocket target;
};

// Starts a non-blocking connect and calls connect again on each poll until the state leaves
// Connecting. WaitFor's result is ignored, so callers check state() themselves.
std::unique_ptr<SSLSocket> ConnectTo(Identity& identity, std::uint16_t port) {
    auto client = std::make_unique<SSLSocket>(&identity.certificates, &identity.peerKeys);
    client->setBlocking(false);
    SocketAddress to(Loopback(), port);
    client->connect(to);
    WaitFor([&] {
        client->connect(to);
        return client->state() != Socket::Connecting;
    });
    return client;
}

// Builds the key form a PeerKeyStore records for an identity: the RSA modulus of its private key,
// right-aligned in a 256-byte array with zero bytes in front. The exponent is not used.
PeerKeyStore::Key KeyOf(CertificateStore& store) {
    std::vector<std::uint8_t> modulus;
    std::uint32_t exponent;
    RsaPublicKey(*store.readPrivateKey(), modulus, exponent);
    PeerKeyStore::Key key{};
    // A 256-byte modulus is copied from offset 0; a 255-byte one starts at offset 1, leaving
    // key[0] zero.
    std::copy(modulus.begin(), modulus.end(), key.begin() + (256 - modulus.size()));
    return key;
}

// Collects bytes until at least want have arrived or the socket leaves Connected. A timeout also
// ends the wait, so callers compare the returned text and do not rely on a count.
std::string ReceiveAll(SSLSocket& socket, std::size_t want) {
    std::string text;
    WaitFor([&] {
        char buffer[256];
        int got = socket.receive(buffer, sizeof buffer);
        if (got > 0) text.append(buffer, got);
        return text.size() >= want || socket.state() != Socket::Connected;
    });
    return text;
}

TEST(SSLSocketTest, OwnClientAndListenerRecordEachOthersKeys) {
    Identity serverSide("server"), clientSide("client");
    Server server(serverSide);
    ASSERT_TRUE(server.listen());
    auto client = ConnectTo(clientSide, server.port());
    ASSERT_EQ(client->state(), Socket::Connected);
    ASSERT_TRUE(server.acceptWithin(5000));
    // The handshake starts only after the TCP connect and the accept; DriveHandshake is given both
    // the client and the accepted target to step.
    ASSERT_TRUE(DriveHandshake(*client, &server.target));
    ASSERT_TRUE(client->handshakeDone()) << client->tlsError();
    ASSERT_TRUE(server.target.handshakeDone()) << server.target.tlsError();
    // With our code on both ends, the listener settles on RSA key exchange with AES-128-GCM.
    EXPECT_EQ(server.target.cipherSuite(), BR_TLS_RSA_WITH_AES_128_GCM_SHA256);

    // Each side records exactly the other side's key, derived from that side's private key file,
    // and the client flags its key as new.
    EXPECT_TRUE(clientSide.peerKeys.newKeySeen());
    EXPECT_EQ(clientSide.peerKeys.seenKeys(), std::set{KeyOf(serverSide.certificates)});
    EXPECT_EQ(serverSide.peerKeys.seenKeys(), std::set{KeyOf(clientSide.certificates)});

    ASSERT_EQ(client->send("ping", 4), 4);
    EXPECT_EQ(ReceiveAll(server.target, 4), "ping");
    ASSERT_EQ(server.target.send("pong!", 5), 5);
    EXPECT_EQ(ReceiveAll(*client, 5), "pong!");
    // A zero-length receive returns 0, and sendTo on this TLS socket returns 0.
    char none[1];
    EXPECT_EQ(client->receive(none, 0), 0);
    EXPECT_EQ(client->sendTo("x", 1, SocketAddress()), 0);

    // Accepted keys are known after a restart; the same server is then not new.
    clientSide.peerKeys.adoptSeenKeys();
    clientSide.peerKeys.save();
    // After adopting the seen keys as accepted and saving them, the file holds the one 256-byte
    // server key plus 8 further bytes.
    EXPECT_EQ(fs::file_size(clientSide.peerKeys.path()), 8u + 256u);
    // A second store, loaded from the client's settings.dat, plays the restarted client;
    // connecting with it to the same server must find that key already known.
    PeerKeyStore restarted((clientSide.folder / "settings.dat").string());
    restarted.load();
    SSLSocket second(&clientSide.certificates, &restarted);
    second.setBlocking(false);
    SocketAddress to(Loopback(), server.port());
    second.connect(to);
    SSLSocket target2(&serverSide.certificates, nullptr, SSLSocket::AcceptTarget{});
    // connect is called again inside the wait, so the non-blocking connect keeps stepping while
    // the listener tries to accept the second connection.
    ASSERT_TRUE(WaitFor([&] {
        second.connect(to);
        return server.listener.acceptTls(target2);
    }));
    ASSERT_TRUE(DriveHandshake(second, &target2));
    EXPECT_TRUE(second.handshakeDone());
    EXPECT_FALSE(restarted.newKeySeen());

    // Closing one end closes the other on its next operation.
    EXPECT_TRUE(client->close(false));
    // Polls the target until a receive reports failure once the client's close has reached it.
    EXPECT_TRUE(WaitFor([&] { return server.target.receive(none, 1) < 0; }));
    EXPECT_NE(server.target.state(), Socket::Connected);
}

// A handshake that fails between two attempts must not leave its engine behind: the next connect
// on the same object starts a fresh session.
TEST(SSLSocketTest, ReconnectAfterCloseStartsAFreshSession) {
    // Two rounds on one client object. The second round can only pass if close dropped everything
    // from the first session.
    Identity serverSide("server"), clientSide("client");
    Server server(serverSide);
    ASSERT_TRUE(server.listen());
    SSLSocket client(&clientSide.certificates, &clientSide.peerKeys);
    client.setBlocking(false);
    const SocketAddress to(Loopback(), server.port());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each round uses a new target, given the server's peer key store this time.
        SSLSocket target(&serverSide.certificates, &serverSide.peerKeys, SSLSocket::AcceptTarget{});
        target.setBlocking(false);
        // The client is non-blocking, so connect is stepped both while the listener waits to
        // accept and until the state is Connected.
        ASSERT_TRUE(WaitFor([&] {
            client.connect(to);
            return server.listener.acceptTls(target);
        }));
        ASSERT_TRUE(WaitFor([&] {
            client.connect(to);
            return client.state() == Socket::Connected;
        }));
        ASSERT_TRUE(DriveHandshake(client, &target));
        ASSERT_TRUE(client.handshakeDone()) << client.tlsError();
        ASSERT_EQ(client.send("hi", 2), 2);
        EXPECT_EQ(ReceiveAll(target, 2), "hi");
        client.close(false);
        // close clears the handshake flag, so the next round's connect starts with no session.
        EXPECT_FALSE(client.handshakeDone());
    }
}

// Sends until the socket takes nothing more for a while: the peer's window and ours are full.
void SendUntilStuck(SSLSocket& socket) {
    const std::string block(16 * 1024, 'x');
    // refused counts consecutive sends that took nothing. 200 in a row, or a send error, mean the
    // socket is stuck, and the 60-second bound caps the wait.
    int refused = 0;
    WaitFor(
        [&] {
            int sent = socket.send(block.data(), static_cast<int>(block.size()));
            // Sends of 16384, 0, 0 leave refused at 2; any later positive send resets it to 0.
            refused = sent > 0 ? 0 : refused + 1;
            return refused >= 200 || sent < 0;
        },
        60000);
}

// Two peers that both write more than the other reads fill both send windows; each must still
// read what the other sent, or both wait for each other until the link's silence check.
TEST(SSLSocketTest, ReceivesWhileItsOwnRecordsWaitForTheSocket) {
    Identity serverSide("server"), clientSide("client");
    Server server(serverSide);
    ASSERT_TRUE(server.listen());
    auto client = ConnectTo(clientSide, server.port());
    ASSERT_TRUE(server.acceptWithin(5000));
    ASSERT_TRUE(DriveHandshake(*client, &server.target));
    // Shrinks both kernel buffers to 32 KiB on each end, so the windows fill after a modest amount
    // of data.
    for (SSLSocket* socket : {client.get(), &server.target}) {
        int small = 32 * 1024;
        setsockopt(socket->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(socket->handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // Both ends fill their windows in turn, and neither has read any of the other's data yet.
    SendUntilStuck(*client);
    SendUntilStuck(server.target);
    // Filling must not have broken either connection.
    ASSERT_EQ(client->state(), Socket::Connected);
    ASSERT_EQ(server.target.state(), Socket::Connected);
    std::size_t received = 0;
    // The server now reads and must get at least 32 KiB of the client's data, although its own
    // records are still waiting for the socket. A negative count ends the wait early.
    EXPECT_TRUE(WaitFor([&] {
        char buffer[4096];
        int got = server.target.receive(buffer, sizeof buffer);
        if (got > 0) received += static_cast<std::size_t>(got);
        return received >= 32 * 1024 || got < 0;
    }));
    EXPECT_GE(received, 32u * 1024u);
}

// A peer presenting a certificate of a key it does not hold fails the handshake, and its key is
// not recorded on either side.
TEST(SSLSocketTest, APeerKeyIsRecordedOnlyOnceTheHandshakeProvesIt) {
    Identity serverSide("server"), clientSide("client"), stranger("stranger");
    struct Case {
        const char* name;
        Identity& forger;
    } cases[] = {{"client forges", clientSide}, {"server forges", serverSide}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The forged identity pairs the forger's own private key with the stranger's certificate,
        // so the certificate names a key the forger does not hold.
        CertificateStore forged("forged", (c.forger.folder / "forged.dat").string());
        fs::copy_file(c.forger.certificates.keyPath(), forged.keyPath(),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(stranger.certificates.certificatePath(), forged.certificatePath(),
                      fs::copy_options::overwrite_existing);
        // Only the forging side uses the forged store; the other side keeps its real identity.
        const bool clientForges = &c.forger == &clientSide;
        // Each case gets fresh key stores, so the emptiness checks see only this handshake.
        PeerKeyStore serverKeys((serverSide.folder / "case.dat").string());
        PeerKeyStore clientKeys((clientSide.folder / "case.dat").string());
        CertificateStore* serverIdentity = clientForges ? &serverSide.certificates : &forged;
        CertificateStore* clientIdentity = clientForges ? &forged : &clientSide.certificates;
        SSLSocket listener(serverIdentity, &serverKeys);
        ASSERT_TRUE(listener.listen(0));
        SSLSocket client(clientIdentity, &clientKeys);
        client.setBlocking(false);
        const SocketAddress to(Loopback(), listener.localAddress().port);
        // The target shares the listener's identity, forged or not, so the server side presents
        // the same certificate to the client.
        SSLSocket target(serverIdentity, nullptr, SSLSocket::AcceptTarget{});
        target.setBlocking(false);
        ASSERT_TRUE(WaitFor([&] {
            client.connect(to);
            return listener.acceptTls(target);
        }));
        // The result is not asserted, because this handshake is meant to fail.
        DriveHandshake(client, &target);
        // At least one side must not finish; which side stops first is left open.
        EXPECT_FALSE(client.handshakeDone() && target.handshakeDone());
        EXPECT_TRUE(serverKeys.seenKeys().empty());
        EXPECT_TRUE(clientKeys.seenKeys().empty());
    }
}

// Certificates made by openssl for the interop tests.
struct OpensslFiles {
    // Files go into the folder TestFolder gives for this name.
    explicit OpensslFiles(const std::string& name) : folder(TestFolder(name)) {}
    std::string path(const std::string& file) const { return (folder / file).string(); }
    // Makes an RSA-2048 self-signed certificate valid for 2 days, with the key unencrypted
    // (-nodes), so the servers load it without a passphrase.
    bool selfSigned(const std::string& stem, const std::string& cn) {
        return RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn +
                        " -keyout " + path(stem + ".key") + " -out " + path(stem + ".pem")) == 0;
    }
    // Makes a key and signing request with host as CN, then signs it with the ca pair. The
    // certificate carries host both as CN and as a DNS subjectAltName from ext.cnf.
    bool issued(const std::string& stem, const std::string& ca, const std::string& host) {
        // ext.cnf lies in the shared folder and is rewritten by each call.
        std::ofstream(path("ext.cnf")) << "subjectAltName=DNS:" << host << "\n";
        return RunShell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " +
                        path(stem + ".key") + " -out " + path(stem + ".csr")) == 0 &&
               RunShell("openssl x509 -req -days 2 -set_serial 7 -in " + path(stem + ".csr") +
                        " -CA " + path(ca + ".pem") + " -CAkey " + path(ca + ".key") +
                        " -extfile " + path("ext.cnf") + " -out " + path(stem + ".pem")) == 0;
    }
    fs::path folder;
};

// openssl s_server on a free port, answering each line reversed.
struct OpensslServer {
    // s_server reverses each line (-rev), takes one connection (-naccept 1) and asks for a client
    // certificate without requiring it (-verify 1). Each instance writes to its own numbered
    // output file, so several servers in one test keep separate logs.
    OpensslServer(OpensslFiles& files, const std::string& stem, const std::string& options = "")
        : port(FreePort()),
          child("openssl s_server -rev -naccept 1 -verify 1 -accept " + std::to_string(port) +
                    " -cert " + files.path(stem + ".pem") + " -key " + files.path(stem + ".key") +
                    " " + options,
                files.folder / (stem + "-" + std::to_string(++instances) + ".out")) {}
    // s_server prints ACCEPT once it listens; waiting for it keeps the client from connecting
    // before the port is open.
    bool ready() {
        return WaitFor([&] { return child.text().find("ACCEPT") != std::string::npos; });
    }
    // Shared by all tests, so output file names never repeat within one run.
    static inline int instances = 0;
    std::uint16_t port;
    Child child;
};

TEST(SSLSocketInteropTest, ClientAgainstOpensslServer) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    OpensslFiles files("s_server");
    ASSERT_TRUE(files.selfSigned("peer", "peer"));
    OpensslServer server(files, "peer");
    ASSERT_TRUE(server.ready()) << server.child.text();
    Identity identity("client");
    auto client = ConnectTo(identity, server.port);
    ASSERT_EQ(client->state(), Socket::Connected);
    // nullptr: the peer is an external process, so only our client is stepped.
    ASSERT_TRUE(DriveHandshake(*client, nullptr));
    ASSERT_TRUE(client->handshakeDone()) << client->tlsError();
    auto seen = identity.peerKeys.seenKeys();
    // The client records the one key the server presented, and it must match the modulus openssl
    // reports for peer.pem.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Hex(seen.begin()->data(), 256), OpensslModulus(files.path("peer.pem")));

    // send is retried until all six bytes are taken.
    ASSERT_TRUE(WaitFor([&] { return client->send("hello\n", 6) == 6; }));
    // The reversed line comes back; find allows for other text around it.
    EXPECT_NE(ReceiveAll(*client, 6).find("olleh"), std::string::npos);
    // The server asked for a client certificate and was shown ours.
    server.child.stop();
    // The subject s_server printed must be the client identity's certificate, checked once the
    // server has stopped.
    EXPECT_NE(server.child.text().find("CN = client, title = RIRediv"), std::string::npos)
        << server.child.text();
}

TEST(SSLSocketInteropTest, BrokerCheckNeedsAKnownIssuerAndTheRightName) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    OpensslFiles files("broker");
    ASSERT_TRUE(files.selfSigned("ca", "Test-CA"));
    ASSERT_TRUE(files.selfSigned("other-ca", "Other-CA"));
    ASSERT_TRUE(files.issued("broker", "ca", "broker.test"));
    Identity identity("mqtt");
    struct Case {
        const char* anchors;
        const char* host;
        bool accepted;
    } cases[] = {
        {"ca.pem", "broker.test", true},
        {"ca.pem", "wrong.test", false},
        {"other-ca.pem", "broker.test", false},
        // An empty name would turn the name check off: it is refused before connecting.
        {"ca.pem", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.anchors) + " " + c.host);
        // Anchors are loaded per case, from the issuing CA or from an unrelated one.
        TrustAnchors anchors;
        ASSERT_TRUE(anchors.loadPemFile(files.path(c.anchors)));
        // Each case needs a new server, because s_server accepts only one connection.
        OpensslServer server(files, "broker");
        ASSERT_TRUE(server.ready());
        auto client = std::make_unique<SSLSocket>(&identity.certificates, &identity.peerKeys);
        // The anchors and expected host are set before connect. With an empty host, connect itself
        // returns false.
        client->setBrokerCheck(&anchors, c.host);
        const bool connected = client->connect(SocketAddress(Loopback(), server.port));
        // *c.host != 0 holds for every non-empty host, so only the empty-name case fails at
        // connect.
        EXPECT_EQ(connected, *c.host != 0);
        if (connected) DriveHandshake(*client, nullptr);
        EXPECT_EQ(client->handshakeDone(), c.accepted) << client->tlsError();
        // A refused certificate also ends the connection: the state is Connected only in the
        // accepted case.
        EXPECT_EQ(client->state() == Socket::Connected, c.accepted);
    }
    EXPECT_TRUE(identity.peerKeys.seenKeys().empty());  // the broker's key is not recorded
}

// The broker is held to TLS 1.2: a server that offers only TLS 1.0 is refused, with an error
// that says so, although the same server completes a handshake with a server-link socket.
TEST(SSLSocketInteropTest, BrokerCheckRefusesABrokerOfferingOnlyTls10) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    OpensslFiles files("tls10");
    ASSERT_TRUE(files.selfSigned("ca", "Test-CA"));
    ASSERT_TRUE(files.issued("broker", "ca", "broker.test"));
    Identity identity("mqtt");
    TrustAnchors anchors;
    ASSERT_TRUE(anchors.loadPemFile(files.path("ca.pem")));
    // The security level of today's openssl would not let it speak TLS 1.0 at all.
    const std::string tls10 = "-tls1 -cipher DEFAULT@SECLEVEL=0";
    {
        // A server-link client with no broker check completes the handshake with this TLS 1.0
        // server, so the refusal below comes from the broker check.
        OpensslServer server(files, "broker", tls10);
        ASSERT_TRUE(server.ready()) << server.child.text();
        auto link = ConnectTo(identity, server.port);
        ASSERT_TRUE(DriveHandshake(*link, nullptr)) << link->tlsError();
        EXPECT_TRUE(link->handshakeDone());
    }
    OpensslServer server(files, "broker", tls10);
    ASSERT_TRUE(server.ready()) << server.child.text();
    SSLSocket broker(&identity.certificates, &identity.peerKeys);
    // setBrokerCheck returns true here because it has anchors and a non-empty name.
    ASSERT_TRUE(broker.setBrokerCheck(&anchors, "broker.test"));
    ASSERT_TRUE(broker.connect(SocketAddress(Loopback(), server.port)));
    DriveHandshake(broker, nullptr);
    EXPECT_FALSE(broker.handshakeDone());
    // The engine reports an unsupported version, and TlsErrorText turns that into the operator's
    // text.
    EXPECT_EQ(broker.tlsError(), BR_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(TlsErrorText(broker.tlsError()), "the broker does not offer TLS 1.2 or later");
}

// A broker check with nothing to check against never connects: no anchors at all, or a set
// that holds none. The peer-link check is no stand-in for it.
TEST(SSLSocketTest, BrokerCheckWithoutTrustAnchorsRefusesToConnect) {
    Identity identity("mqtt"), serverSide("server");
    SSLSocket listener(&serverSide.certificates, &serverSide.peerKeys);
    ASSERT_TRUE(listener.listen(0));
    TrustAnchors none;
    // Neither no anchors nor an empty set is accepted by setBrokerCheck, and connect then returns
    // false without connecting.
    const TrustAnchors* const choices[] = {nullptr, &none};
    for (const TrustAnchors* anchors : choices) {
        SSLSocket broker(&identity.certificates, &identity.peerKeys);
        EXPECT_FALSE(broker.setBrokerCheck(anchors, "broker.test"));
        EXPECT_FALSE(broker.connect(SocketAddress(Loopback(), listener.localAddress().port)));
        EXPECT_NE(broker.state(), Socket::Connected);
    }
    // No handshake took place, so no key was recorded.
    EXPECT_TRUE(identity.peerKeys.seenKeys().empty());
}

// The operator's words for the engine's errors name the cause.
TEST(SSLSocketTest, TlsErrorTextsNameTheCause) {
    // 0 gives an empty text. A received fatal alert is BR_ERR_RECV_FATAL_ALERT plus the alert
    // number, so the two alerts here get different texts. A bad signature gets the general verify
    // text with no cause, and an error with no wording of its own is shown by number, as in the
    // BR_ERR_BAD_MAC case.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {BR_ERR_UNSUPPORTED_VERSION, "the broker does not offer TLS 1.2 or later"},
        {BR_ERR_RECV_FATAL_ALERT + 70, "the broker does not speak TLS 1.2"},
        {BR_ERR_X509_NOT_TRUSTED,
         "the broker's certificate does not verify: not issued by a trusted CA"},
        {BR_ERR_X509_BAD_SERVER_NAME,
         "the broker's certificate does not verify: not issued for the broker's name"},
        {BR_ERR_X509_EXPIRED, "the broker's certificate does not verify: expired or not yet valid"},
        {BR_ERR_X509_BAD_SIGNATURE, "the broker's certificate does not verify"},
        {BR_ERR_RECV_FATAL_ALERT + 40, "the broker ended the TLS handshake"},
        {BR_ERR_IO, "the connection was lost"},
        {BR_ERR_BAD_MAC, "the TLS handshake failed (error 7)"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(TlsErrorText(error), text) << error;
}

// Our listener facing openssl s_client processes that present a certificate of their own.
struct ListenerForOpenssl {
    // Members are built in declaration order, so the identity exists before the listener takes its
    // stores.
    explicit ListenerForOpenssl(const std::string& name)
        : files(name), identity("listener"), listener(&identity.certificates, &identity.peerKeys) {}
    // Makes the certificate the s_client processes present, then listens on a system-chosen port.
    bool ready() { return files.selfSigned("client", "client") && listener.listen(0); }
    // A TLS 1.2 s_client reading its input from the shell command `input`.
    std::string client(const std::string& input, const std::string& options) {
        // Reads the listener's port at call time, so ready() must have run first.
        return input + " | openssl s_client -tls1_2 " + options +
               " -connect 127.0.0.1:" + std::to_string(listener.localAddress().port) + " -cert " +
               files.path("client.pem") + " -key " + files.path("client.key");
    }
    // Like Server::acceptWithin, but with WaitFor's default time limit.
    bool accept(SSLSocket& target) {
        return WaitFor([&] {
            if (!listener.isAcceptPending()) return false;
            target.setBlocking(false);
            return listener.acceptTls(target);
        });
    }
    OpensslFiles files;
    Identity identity;
    SSLSocket listener;
};

TEST(SSLSocketInteropTest, ListenerServesTheSixSuitesToOpensslClients) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    ListenerForOpenssl server("s_client");
    ASSERT_TRUE(server.ready());
    // Each code is the TLS suite number the listener must report for the openssl cipher named next
    // to it. 0 marks the ECDHE suite, which the listener does not serve, so that handshake must
    // fail.
    struct Case {
        const char* cipher;
        std::uint16_t suite;  // 0: the handshake must fail
    } cases[] = {
        {"AES128-GCM-SHA256", 0x009C},
        {"AES256-GCM-SHA384", 0x009D},
        {"AES128-SHA256", 0x003C},
        {"AES256-SHA256", 0x003D},
        {"AES128-SHA", 0x002F},
        {"AES256-SHA", 0x0035},
        {"ECDHE-RSA-AES128-GCM-SHA256", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        // stdin stays open a moment, so the client does not hang up before our side has seen
        // its handshake finish.
        Child client(server.client("sleep 1", "-cipher " + std::string(c.cipher)),
                     server.files.folder / "client.out");
        SSLSocket target(&server.identity.certificates, nullptr, SSLSocket::AcceptTarget{});
        ASSERT_TRUE(server.accept(target));
        // The result is not asserted, because the ECDHE case is expected to fail.
        DriveHandshake(target, nullptr);
        if (c.suite) {
            EXPECT_TRUE(target.handshakeDone()) << target.tlsError();
            EXPECT_EQ(target.cipherSuite(), c.suite);
        } else {
            EXPECT_FALSE(target.handshakeDone());
            EXPECT_NE(target.state(), Socket::Connected);
        }
        // Waits for the s_client process, so the next case starts with no client running.
        client.wait();
    }
    // All the handshakes present the same client certificate, so the set of seen keys holds it
    // once.
    auto seen = server.identity.peerKeys.seenKeys();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Hex(seen.begin()->data(), 256), OpensslModulus(server.files.path("client.pem")));
}

// A client that asks to renegotiate once the session is up is refused: a renegotiation would let
// it present another certificate after its key was recorded.
TEST(SSLSocketInteropTest, ListenerRefusesRenegotiation) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    ListenerForOpenssl server("renegotiation");
    ASSERT_TRUE(server.ready());
    // "R" on its own line asks s_client to renegotiate.
    Child client(server.client("(sleep 1; echo R; sleep 2)", ""),
                 server.files.folder / "client.out");
    SSLSocket target(&server.identity.certificates, nullptr, SSLSocket::AcceptTarget{});
    ASSERT_TRUE(server.accept(target));
    // The first handshake must succeed; the refusal concerns only the later renegotiation request.
    ASSERT_TRUE(DriveHandshake(target, nullptr));
    ASSERT_TRUE(target.handshakeDone()) << target.tlsError();
    // Our side answers until the client has gone.
    WaitFor(
        [&] {
            char buffer[64];
            // Keeps serving the connection, so the listener answers the renegotiation request,
            // until receive reports the link gone or 10 s pass.
            return target.receive(buffer, sizeof buffer) < 0;
        },
        10000);
    client.wait();
    const std::string out = client.text();
    // s_client's output shows it asked to renegotiate and got a refusal.
    ASSERT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
    EXPECT_NE(out.find("no renegotiation"), std::string::npos) << out;
}

// A plain TCP server that does something other than TLS with our client.
void ExpectClientFailsAgainst(const std::function<void(Socket&)>& misbehave) {
    // Our TLS client against a plain TCP listener. The callback plays the peer once the client
    // hello has gone out.
    Identity identity("client");
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    auto client = ConnectTo(identity, listener.localAddress().port);
    Socket peer;
    ASSERT_TRUE(WaitFor([&] { return listener.accept(peer); }));
    client->isWritable();  // sends the client hello
    misbehave(peer);
    // isReadable steps the client, so it reads whatever the peer did and fails; the wait ends once
    // it leaves Connected.
    ASSERT_TRUE(WaitFor([&] {
        client->isReadable();
        return client->state() != Socket::Connected;
    }));
    EXPECT_FALSE(client->handshakeDone());
    char buffer[8];
    // After the failure, receive and send both return -1, not 0.
    EXPECT_EQ(client->receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(client->send("x", 1), -1);
}

TEST(SSLSocketBadPeerTest, GarbageInsteadOfTls) {
    ExpectClientFailsAgainst([](Socket& peer) {
        // Bytes that form no TLS record where the server hello should be.
        std::string junk(400, 'G');
        peer.setBlocking(true);
        peer.send(junk.data(), static_cast<int>(junk.size()));
    });
}

TEST(SSLSocketBadPeerTest, PeerClosesMidHandshake) {
    ExpectClientFailsAgainst([](Socket& peer) {
        char hello[64];
        // The peer reads up to 64 bytes of the client hello, then closes without answering.
        WaitFor([&] { return peer.isReadable(); });
        peer.receive(hello, sizeof hello);
        peer.close(false);
    });
}

// Our listener presenting a broken identity: the client refuses it.
void ExpectHandshakeFailsWithServerCertificate(const std::vector<std::uint8_t>& der) {
    // The given DER is written as the server's certificate. A new CertificateStore then rereads
    // the folder, so the listener and target present the rewritten file.
    Identity serverSide("bad-server"), clientSide("client");
    ASSERT_TRUE(Platform::WriteFileAtomically(serverSide.certificates.certificatePath(),
                                              EncodePem("CERTIFICATE", der), 0644));
    CertificateStore reread("bad-server", (serverSide.folder / "settings.dat").string());
    // No peer key stores on the server side: only what the client records is checked.
    SSLSocket listener(&reread, nullptr);
    ASSERT_TRUE(listener.listen(0));
    auto client = ConnectTo(clientSide, listener.localAddress().port);
    SSLSocket target(&reread, nullptr, SSLSocket::AcceptTarget{});
    ASSERT_TRUE(WaitFor([&] { return listener.acceptTls(target); }));
    DriveHandshake(*client, &target);
    EXPECT_FALSE(client->handshakeDone());
    EXPECT_NE(client->state(), Socket::Connected);
    EXPECT_NE(client->tlsError(), 0);
    // The failed handshake leaves the client's store empty.
    EXPECT_TRUE(clientSide.peerKeys.seenKeys().empty());
}

TEST(SSLSocketBadPeerTest, ExpiredCertificateFailsOnServerLinks) {
    Identity keySource("key-source");
    std::time_t now = std::time(nullptr);
    // Validity runs from two days ago to one day ago, so the certificate has expired. It is signed
    // with keySource's private key.
    auto expired = BuildSelfSignedCertificate(*keySource.certificates.readPrivateKey(), "old",
                                              "RIRediv", now - 2 * 86400, now - 86400);
    ASSERT_FALSE(expired.empty());
    // The listener's own key must match the certificate it sends: reuse the key file.
    Identity serverSide("bad-server");
    // The helper builds its own Identity named bad-server, so the copied key pairs with the
    // expired certificate.
    fs::copy_file(keySource.certificates.keyPath(), serverSide.certificates.keyPath(),
                  fs::copy_options::overwrite_existing);
    ExpectHandshakeFailsWithServerCertificate(expired);
}

TEST(SSLSocketBadPeerTest, MalformedCertificateFails) {
    // Junk bytes wrapped as PEM, so the client cannot accept the certificate.
    std::vector<std::uint8_t> junk(600, 0x30);
    ExpectHandshakeFailsWithServerCertificate(junk);
}

TEST(SSLSocketBadPeerTest, MissingOwnIdentityRefusesTheConnection) {
    Identity empty("empty", false);
    Identity serverSide("server");
    SSLSocket listener(&serverSide.certificates, nullptr);
    ASSERT_TRUE(listener.listen(0));
    SSLSocket client(&empty.certificates, nullptr);
    // A client with no usable identity refuses at connect and stays Idle.
    EXPECT_FALSE(client.connect(SocketAddress(Loopback(), listener.localAddress().port)));
    EXPECT_EQ(client.state(), Socket::Idle);

    SSLSocket emptyListener(&empty.certificates, nullptr);
    ASSERT_TRUE(emptyListener.listen(0));
    // A plain TCP connect gives the empty listener a pending connection to refuse.
    Socket plain(Socket::Tcp);
    ASSERT_TRUE(plain.connect(SocketAddress(Loopback(), emptyListener.localAddress().port)));
    SSLSocket target(&empty.certificates, nullptr, SSLSocket::AcceptTarget{});
    ASSERT_TRUE(WaitFor([&] { return emptyListener.isAcceptPending(); }));
    // Without an identity, acceptTls fails and the listener also leaves the Listening state.
    EXPECT_FALSE(emptyListener.acceptTls(target));
    EXPECT_NE(target.state(), Socket::Connected);
    EXPECT_NE(emptyListener.state(), Socket::Listening);
}

}  // namespace
}  // namespace Telvar::Util
