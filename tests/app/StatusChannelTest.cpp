// The status channel over real Unix datagram sockets: a server and a client end in one process,
// raw datagrams from a hostile writer, and the application's "Status" answer. Heartbeat and peer
// timers run on the test clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/IpcCom.h"
#include "app/VigilonLink.h"
#include "platform/DataFolders.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/XmlDocument.h"

namespace Telvar {
namespace {

using Util::IpcComBase;
using Util::IpcComClient;
using Util::IpcComServer;

// Polls both ends until the client has received something or a generous deadline passes.
void PollUntilReceived(IpcComBase& a, IpcComBase& b, const std::vector<std::string>& received) {
    // Up to 2000 rounds with a 1 ms sleep each, so at least two seconds. The vector is read
    // through the reference, so the loop stops as soon as a handler appends to it. Both ends are
    // polled so each can send as well as receive.
    for (int i = 0; i < 2000 && received.empty(); ++i) {
        a.Poll();
        b.Poll();
        usleep(1000);
    }
}

// Writes one datagram straight into a socket path, as any local program could.
bool SendRaw(const std::string& path, const std::string& bytes) {
    // The socket is never bound, so the datagram leaves from an unnamed sender.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy copies at most size - 1 bytes into the zeroed address, so sun_path always ends in a
    // zero byte; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // True only when the kernel took every byte as one datagram; a short count or -1 both give
    // false.
    const bool ok = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address)) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

TEST(StatusChannel, EndsLiveWhereThePlatformPlacesThemAndTheServerEndIsWorldWritable) {
    IpcComServer server("Vigilon Link");
    IpcComClient client("Vigilon Link");
    const std::string folder = Platform::RuntimeFolder() + "/mailslot/telvar/";
    // The name is lower-cased with its space kept, and a suffix is added: "Vigilon Link" gives
    // "vigilon link_server".
    EXPECT_EQ(server.OwnPath(), folder + "vigilon link_server");
    EXPECT_EQ(server.PeerPath(), folder + "vigilon link_client");
    // The client binds the very path the server sends to, so the two ends address each other.
    EXPECT_EQ(client.OwnPath(), server.PeerPath());
    struct stat info {};
    ASSERT_EQ(stat(server.OwnPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the permission bits are compared; 0666 lets every local user send to the server end.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // 07777 keeps the sticky bit, so 01777 means anyone may create entries in the folder, but only
    // an entry's owner may remove it.
    EXPECT_EQ(info.st_mode & 07777, 01777u);
}

TEST(StatusChannel, MessagesPassBothWaysAndHeartbeatsAreNotHandedOn) {
    Telvar::Test::ManualClock clock;
    IpcComServer server("VigilonLink");
    IpcComClient client("VigilonLink");
    std::vector<std::string> atServer, atClient;
    server.onMessage = [&](const std::string& t) { atServer.push_back(t); };
    client.onMessage = [&](const std::string& t) { atClient.push_back(t); };

    // The client speaks first; the server needs no earlier datagram from it to receive this.
    ASSERT_TRUE(client.Send("<request method=\"Status\"/>"));
    PollUntilReceived(server, client, atServer);
    EXPECT_EQ(atServer, std::vector<std::string>{"<request method=\"Status\"/>"});

    // Heartbeats flow every 3 s but never reach the handler.
    clock.AdvanceMs(3001);
    // After the 3001 ms step, each end finds its heartbeat period expired. The 50 further client
    // polls give a heartbeat time to arrive and be consumed before the check.
    server.Poll();
    client.Poll();
    for (int i = 0; i < 50; ++i) {
        client.Poll();
        usleep(1000);
    }
    // Any heartbeat that reached the client was swallowed before the handler.
    EXPECT_TRUE(atClient.empty());
    ASSERT_TRUE(server.Send("answer"));
    PollUntilReceived(client, server, atClient);
    EXPECT_EQ(atClient, std::vector<std::string>{"answer"});
}

TEST(StatusChannel, PeerIsPresentWhileAnythingArrivedWithinSixSeconds) {
    Telvar::Test::ManualClock clock;
    IpcComServer server("VigilonLink");
    std::vector<bool> changes;
    server.onConnectionChanged = [&](bool present) { changes.push_back(present); };
    // On the first poll the peer counts as present, although nothing has arrived yet.
    server.Poll();
    EXPECT_EQ(changes, std::vector<bool>{true});
    // 6001 ms with nothing received is just past the six-second window, so presence drops on the
    // next poll.
    clock.AdvanceMs(6001);
    server.Poll();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    // A heartbeat from the peer brings it back.
    ASSERT_TRUE(SendRaw(server.OwnPath(), std::string(IpcComBase::Heartbeat) + '\0'));
    for (int i = 0; i < 2000 && changes.size() < 3; ++i) {
        server.Poll();
        usleep(1000);
    }
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST(StatusChannel, WithoutAPeerSendsFailQuietlyAndTheChannelKeepsWorking) {
    Telvar::Test::ManualClock clock;
    IpcComServer server("VigilonLink");
    // No socket is bound at the peer path, so the send returns false.
    EXPECT_FALSE(server.Send("nobody listens"));
    // Each 4 s step passes the 3 s heartbeat period, so every poll tries to send to the missing
    // peer; the channel has to survive these failures.
    for (int i = 0; i < 5; ++i) {
        clock.AdvanceSeconds(4);
        server.Poll();
    }
    // A client created later binds the peer path, and the very next send succeeds.
    IpcComClient client("VigilonLink");
    EXPECT_TRUE(server.Send("now someone does"));
}

TEST(StatusChannel, HostileDatagramsAreCutAtZeroTakenWholeOrDropped) {
    IpcComServer server("VigilonLink");
    std::vector<std::string> received;
    server.onMessage = [&](const std::string& t) { received.push_back(t); };
    // Case by case: the bytes before the first zero form the message ("cut\0here\0" gives "cut").
    // A datagram with no zero is taken whole, and an empty datagram still yields one empty
    // message. One byte over MaxMessageSize yields nothing, and a heartbeat text with a trailing x
    // is an ordinary message.
    const struct {
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {std::string("no terminator"), {"no terminator"}},
        {std::string("cut\0here\0", 9), {"cut"}},
        {std::string(), {""}},
        {std::string(IpcComBase::MaxMessageSize + 1, 'x'), {}},
        {std::string("###HEARTBEAT###x\0", 17), {"###HEARTBEAT###x"}},
    };
    for (const auto& c : cases) {
        received.clear();
        ASSERT_TRUE(SendRaw(server.OwnPath(), c.bytes));
        // On a Unix datagram socket the datagram is already queued when sendto returns, so a few
        // polls suffice without sleeping.
        for (int i = 0; i < 3; ++i) server.Poll();
        // The length labels a failure, since the bytes themselves may not print.
        EXPECT_EQ(received, c.expected) << c.bytes.size();
    }
}

TEST(StatusChannel, EveryWaitingDatagramIsReadInOnePoll) {
    IpcComServer server("VigilonLink");
    std::vector<std::string> received;
    server.onMessage = [&](const std::string& t) { received.push_back(t); };
    // The kernel queues ten datagrams: a flood fills the queue, the real request waits last.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(SendRaw(server.OwnPath(), "junk"));
    ASSERT_TRUE(SendRaw(server.OwnPath(), "<request method=\"Status\"/>"));
    // A single Poll has to drain the queue; reading one datagram per poll would leave the request
    // behind the nine junk ones.
    server.Poll();
    ASSERT_EQ(received.size(), 10u);
    EXPECT_EQ(received.back(), "<request method=\"Status\"/>");
}

// A text of several hundred KiB, as a status answer for a thousand panels is.
std::string LongText(std::size_t size) {
    std::string text;
    // Elements are appended whole, so the text may pass size by part of one element but is never
    // shorter than size.
    for (int i = 0; text.size() < size; ++i)
        text += "<panel address=\"/P" + std::to_string(i) + "\"/>";
    return text;
}

TEST(StatusChannel, LongTextsTravelInPartsThatOnlyAClientJoins) {
    IpcComServer server("VigilonLink");
    IpcComClient client("VigilonLink");
    std::vector<std::string> atServer, atClient;
    server.onMessage = [&](const std::string& t) { atServer.push_back(t); };
    client.onMessage = [&](const std::string& t) { atClient.push_back(t); };
    const std::string answer = LongText(400 * 1024);
    // The long text and the short one go out back to back; the client must hand them on whole and
    // in this order.
    ASSERT_TRUE(server.Send(answer));
    ASSERT_TRUE(server.Send("short"));
    for (int i = 0; i < 2000 && atClient.size() < 2; ++i) {
        server.Poll();
        client.Poll();
        usleep(1000);
    }
    ASSERT_EQ(atClient.size(), 2u);
    // Sizes are compared first, and == is used inside EXPECT_TRUE, so a failure does not print two
    // 400 KiB texts.
    EXPECT_EQ(atClient[0].size(), answer.size());
    EXPECT_TRUE(atClient[0] == answer);
    EXPECT_EQ(atClient[1], "short");

    // What the service takes in stays below the cap: parts reach it as they are.
    ASSERT_TRUE(client.Send(answer));
    // Loops until neither end reports a queued datagram, so every part has crossed before the
    // checks.
    for (int i = 0; i < 2000 && server.QueuedDatagrams() + client.QueuedDatagrams() > 0; ++i) {
        server.Poll();
        client.Poll();
        usleep(1000);
    }
    for (int i = 0; i < 20; ++i) server.Poll();
    ASSERT_FALSE(atServer.empty());
    for (const std::string& text : atServer) {
        // Each part, with its marker header, stays strictly below the cap.
        EXPECT_LT(text.size(), IpcComBase::MaxMessageSize);
        EXPECT_TRUE(text.starts_with(IpcComBase::PartMarker));
    }
}

TEST(StatusChannel, PartsOutOfOrderOrAnnouncingTooManyAreDropped) {
    IpcComClient client("VigilonLink");
    std::vector<std::string> received;
    client.onMessage = [&](const std::string& t) { received.push_back(t); };
    const std::vector<std::string> hostile = {
        "###PART### 7 1 2\nB",    // no first part
        "###PART### 7 0 300\nA",  // more parts than a text may have
        "###PART### 8 0 2\nA",    // started ...
        "###PART### 9 1 2\nB",    // ... but finished by another text
        "###PART### 10 0 2\nA",   // started ...
        "###PART### 10 0 3\nA",   // ... and restarted with another count
        "###PART### 10 1 2\nB",   // so this one fits nothing
        "###PART### x\n",         // no numbers
        "###PART### 11 2 2\nC",   // index past the count
        "###PART### 12 0 2",      // no line end
    };
    for (const std::string& datagram : hostile) {
        // Each datagram is polled on its own, so any text the client joined would show at once.
        ASSERT_TRUE(SendRaw(client.OwnPath(), datagram));
        client.Poll();
    }
    EXPECT_TRUE(received.empty());
    // A well-formed pair: text 5, parts 0 and 1 of 2. One poll reads both queued parts and joins
    // their payloads into "AB", so the hostile parts have left the client still able to join.
    ASSERT_TRUE(SendRaw(client.OwnPath(), "###PART### 5 0 2\nA"));
    ASSERT_TRUE(SendRaw(client.OwnPath(), "###PART### 5 1 2\nB"));
    client.Poll();
    EXPECT_EQ(received, std::vector<std::string>{"AB"});
}

TEST(StatusChannel, AClientThatTrustsCertainUsersDropsEveryoneElse) {
    IpcComClient client("VigilonLink");
    std::vector<std::string> received;
    client.onMessage = [&](const std::string& t) { received.push_back(t); };
    // The sender's user id is checked on each datagram. Only getuid() + 1 is trusted, which is not
    // this process, so "forged" is dropped.
    client.TrustSenders({getuid() + 1});
    ASSERT_TRUE(SendRaw(client.OwnPath(), "forged"));
    client.Poll();
    EXPECT_TRUE(received.empty());
    // Trusting this process's own user id lets the same kind of raw datagram through.
    client.TrustSenders({getuid()});
    ASSERT_TRUE(SendRaw(client.OwnPath(), "genuine"));
    client.Poll();
    EXPECT_EQ(received, std::vector<std::string>{"genuine"});
}

// The application answers "Status" (exactly) on the client end; nothing else gets an answer.
struct StatusAnswer : ::testing::Test {
    // Removing the config file lets the next test's VigilonLink start without one.
    ~StatusAnswer() override { std::remove(link.configPath.c_str()); }
    std::vector<std::string> Ask(const std::string& request) {
        std::vector<std::string> answers;
        client.onMessage = [&](const std::string& t) { answers.push_back(t); };
        EXPECT_TRUE(client.Send(request));
        // A fixed 300 rounds, with no early stop at the first answer, so a second or late answer
        // would also be counted.
        for (int i = 0; i < 300; ++i) {
            link.Tick();
            client.Poll();
            usleep(1000);
        }
        return answers;
    }

    // Declaration order builds link before client and destroys client first.
    VigilonLink link;
    IpcComClient client{"VigilonLink"};
};

TEST_F(StatusAnswer, StatusRequestGetsTheLinkAndPanelDocument) {
    const auto answers = Ask("<request method=\"Status\"/>");
    ASSERT_EQ(answers.size(), 1u);
    Util::XmlDocument document;
    ASSERT_TRUE(document.Parse(answers[0]));
    const Util::XmlElement root = document.Root();
    EXPECT_EQ(root.Name(), "response");
    EXPECT_EQ(root.Attribute("method"), "Status");
    const Util::XmlElement linkElement = root.Child("link");
    ASSERT_FALSE(linkElement.Empty());
    // Without a cloud client both texts are present and empty.
    EXPECT_TRUE(linkElement.HasAttribute("address"));
    EXPECT_TRUE(linkElement.HasAttribute("alternateHostname"));
    EXPECT_EQ(linkElement.Attribute("address"), "");
    // So are the broker host in use and the count of refused messages.
    EXPECT_EQ(linkElement.Attribute("brokerHost"), "");
    EXPECT_EQ(linkElement.Attribute("refusedMessages"), "0");
    // The whole answer is one line, with no newline anywhere.
    EXPECT_EQ(answers[0].find('\n'), std::string::npos);
}

TEST_F(StatusAnswer, PanelsAreListedInPathOrderWithTheirCommunicationState) {
    LinkConfiguration configuration;
    for (const char* address : {"QMX809999999", "QMX800000001"}) {
        PanelEntry panel;
        panel.address = address;
        panel.ip = "127.0.0.1";
        panel.port = 1;  // nothing listens there
        panel.userCode = "1234";
        configuration.panels.push_back(panel);
    }
    // Saved to the link's own config path and loaded directly, without waiting for the file watch.
    ASSERT_TRUE(configuration.Save(link.configPath));
    link.LoadConfiguration();
    const auto answers = Ask("<request method=\"Status\"/>");
    ASSERT_EQ(answers.size(), 1u);
    Util::XmlDocument document;
    ASSERT_TRUE(document.Parse(answers[0]));
    std::vector<std::pair<std::string, std::string>> panels;
    for (Util::XmlElement child : document.Root()) {
        if (child.Name() == "panel") {
            panels.emplace_back(child.Attribute("address"), child.Attribute("connectionTrouble"));
        }
    }
    // The order is by address, not the order saved: each address gains a leading slash, and
    // QMX800000001 sorts first. Both panels report trouble because nothing listens on port 1.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/QMX800000001", "Unable to Communicate with Panel"},
        {"/QMX809999999", "Unable to Communicate with Panel"}};
    EXPECT_EQ(panels, expected);
}

TEST_F(StatusAnswer, OtherRequestsAreIgnored) {
    // These differ from the exact request in letter case, a trailing space, the element name, a
    // missing attribute or an unclosed element, or they are not XML at all; "" goes out as an
    // empty datagram.
    for (const char* request : {"<request method=\"status\"/>", "<request method=\"Status \"/>",
                                "<Request method=\"Status\"/>", "<request/>", "Status",
                                "<request method=\"Status\">", ""}) {
        EXPECT_TRUE(Ask(request).empty()) << request;
    }
}

}  // namespace
}  // namespace Telvar
