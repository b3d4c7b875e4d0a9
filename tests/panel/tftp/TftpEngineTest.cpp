// The TFTP transfer engine fed datagrams and times from memory: no socket, no clock but the
// times the tests pass in.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "panel/tftp/TftpMessage.h"
#include "panel/tftp/TftpTransfer.h"

namespace Telvar::Util {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = TftpTransfer::TftpState;
using Failure = TftpTransfer::Failure;

// Server, Port and Other share one host and differ only in port. Intruder has Port's port on
// another host, so the cases can tell a check on the port from a check on the host. Addresses go
// through htonl, so they are held in network byte order.
const TftpEndpoint Server{htonl(0x0a000005), 69};
const TftpEndpoint Port{htonl(0x0a000005), 40001};   // the server's transfer endpoint
const TftpEndpoint Other{htonl(0x0a000005), 40002};  // same host, another port
const TftpEndpoint Intruder{htonl(0x0a000009), 40001};

Bytes Block(std::size_t size, std::uint8_t fill) {
    return Bytes(size, fill);
}
// Encodes a DATA packet with a 4-byte header before the payload, so a full block is 516 bytes (as
// passed at 481) and Data(0, Short) is 14 bytes (as at 521).
Bytes Data(int block, const Bytes& payload) {
    return DATA(block, payload.data(), payload.size()).encode();
}
Bytes Ack(int block) {
    return ACK(block).encode();
}
// The exact request Engine's start is expected to queue: file "f" in octet mode.
Bytes Rrq() {
    return RRQ("f", "octet").encode();
}

// The defaulted equality lets EXPECT_EQ compare whole vectors of sends, destination and bytes
// alike.
struct Sent {
    TftpEndpoint to;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};

// gtest uses this to print failures. The second byte is the low byte of the two-byte opcode, or -1
// when the datagram is shorter than two bytes.
void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{port " << s.to.port << ", " << s.bytes.size() << " bytes, opcode "
        << (s.bytes.size() >= 2 ? s.bytes[1] : -1) << "}";
}

// One step of a scripted exchange: a datagram in (from, bytes) or time passing (waitMs), then
// what the engine sends and the state it is in.
struct Step {
    TftpEndpoint from;
    Bytes bytes;
    // A positive waitMs makes the step a time step and from and bytes are ignored. Zero delivers
    // the datagram instead.
    std::int64_t waitMs = 0;
    std::vector<Sent> sends;
    State state;
};

Step In(TftpEndpoint from, Bytes bytes, std::vector<Sent> sends, State state) {
    return {from, std::move(bytes), 0, std::move(sends), state};
}
Step Wait(std::int64_t ms, std::vector<Sent> sends, State state) {
    return {{}, {}, ms, std::move(sends), state};
}

struct Case {
    const char* name;
    std::size_t sizeLimit;
    std::vector<Step> steps;
    Failure failure;
    Bytes file;  // the file handed over when the transfer completed
};

// Sets the limit before start, so the request is already queued when the constructor returns and
// each test's first sent() drains it, as at 453 and 511.
class Engine {
public:
    explicit Engine(std::size_t limit) {
        transfer.setSizeLimit(limit);
        transfer.start(Server, "f", now);
    }
    // Drains every queued datagram. Calling it after each step means the sends checked for a step
    // are exactly those that step caused.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        TftpTransfer::Datagram d;
        while (transfer.nextDatagram(d)) out.push_back({d.to, d.bytes});
        return out;
    }
    // Milliseconds become nanoseconds, e.g. Wait(2000) moves now by 2,000,000,000. Time moves only
    // on wait steps, so a datagram arrives at the current now.
    void run(const Step& step) {
        if (step.waitMs > 0) {
            now += step.waitMs * 1'000'000;
            transfer.advance(now);
        } else {
            transfer.receive(step.bytes.data(), step.bytes.size(), step.from, now);
        }
    }

    // Arbitrary start time, 7,000 s in nanoseconds. Deadlines are checked relative to it, never to
    // zero.
    std::int64_t now = 7'000'000'000'000;
    TftpTransfer transfer;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The two full blocks differ in fill, so a dropped, repeated or swapped block shows in the file.
// Short's 10 bytes end a transfer.
const Bytes Full1 = Block(512, 1), Full2 = Block(512, 2), Short = Block(10, 3);

// Timers fire strictly after their interval: a wait of 2000 ms sends nothing and one more
// millisecond does. In the silent case, the repeats come at 2,001 and 4,002 ms, and failure at
// 2,001 + 2,001 + 998 + 1 = 5,001 ms. The lost-block case has the same sum: the data time-out
// counts from the last accepted block, not from the repeated acknowledgements. The linger ends at
// 3,001 ms.
std::vector<Case> Cases() {
    using S = State;
    // Until the server answers from its transfer port, packets from another host are dropped. So
    // is a stray ACK or out-of-order block from the server's host: only a DATA 1 from Port fixes
    // the port.
    return {
        {"ShortFileAcknowledgedAtOnceThenLingers",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, Data(2, Short), {{Port, Ack(2)}}, S::Linger),
          // A repeated last block is read and dropped; the acknowledgement is not repeated.
          In(Port, Data(2, Short), {}, S::Linger), Wait(3000, {}, S::Linger), Wait(1, {}, S::Done)},
         Failure::None,
         Concat({Full1, Short})},
        {"SilentServerGetsTheRequestTwiceMoreThenTimesOut",
         0,
         {Wait(2000, {}, S::AwaitData), Wait(1, {{Server, Rrq()}}, S::AwaitData),
          Wait(2000, {}, S::AwaitData), Wait(1, {{Server, Rrq()}}, S::AwaitData),
          Wait(998, {}, S::AwaitData), Wait(1, {}, S::Failed)},
         Failure::TimedOut,
         {}},
        {"LostBlockRepeatsTheLastAcknowledgementEveryTwoSeconds",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          Wait(2001, {{Port, Ack(1)}}, S::AwaitData), Wait(2001, {{Port, Ack(1)}}, S::AwaitData),
          Wait(998, {}, S::AwaitData), Wait(1, {}, S::Failed)},
         Failure::TimedOut,
         {}},
        {"DuplicateBlockIsNeitherKeptNorAcknowledged",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, Data(1, Full1), {}, S::AwaitData),
          In(Port, Data(2, Short), {{Port, Ack(2)}}, S::Linger)},
         Failure::None,
         Concat({Full1, Short})},
        {"OtherPortsAndHostsAreIgnoredOnceTheServerAnswered",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Other, Data(2, Short), {}, S::AwaitData),
          In(Intruder, Data(2, Short), {}, S::AwaitData),
          In(Other, ERR(0, "stop").encode(), {}, S::AwaitData),
          In(Port, Data(2, Full2), {{Port, Ack(2)}}, S::AwaitData),
          In(Port, Data(3, {}), {{Port, Ack(3)}}, S::Linger)},
         Failure::None,
         Concat({Full1, Full2})},
        {"AnotherHostCannotAnswerFirst",
         0,
         {In(Intruder, Data(1, Short), {}, S::AwaitData),
          In(Intruder, ERR(1, "x").encode(), {}, S::AwaitData),
          // A stray packet from the server's host that takes no part does not fix the port.
          In(Other, Ack(1), {}, S::AwaitData), In(Other, Data(2, Short), {}, S::AwaitData),
          In(Port, Data(1, Short), {{Port, Ack(1)}}, S::Linger)},
         Failure::None,
         Short},
        {"ErrorPacketEndsTheTransfer",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, ERR(2, "Access violation").encode(), {}, S::Failed), Wait(10000, {}, S::Failed)},
         Failure::ServerError,
         {}},
        {"MalformedPacketsAreIgnored",
         0,
         {In(Port, {0, 5, 0, 1, 'x'}, {}, S::AwaitData),  // error without its zero byte
          In(Port, {0, 4, 0, 1, 0}, {}, S::AwaitData),    // five-byte acknowledgement
          In(Port, {0, 3, 0}, {}, S::AwaitData),          // truncated
          In(Port, {0, 9, 0, 1}, {}, S::AwaitData),       // unknown opcode
          In(Port, Data(1, Block(513, 4)), {}, S::AwaitData),
          In(Port, Data(1, Short), {{Port, Ack(1)}}, S::Linger)},
         Failure::None,
         Short},
        {"FileOverTheLimitIsRefusedAndTheServerTold",
         1000,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, Data(2, Full2), {{Port, ERR(3, "File too large").encode()}}, S::Failed)},
         Failure::TooLarge,
         {}},
        {"FileOfExactlyTheLimitIsTaken",
         1024,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, Data(2, Full2), {{Port, Ack(2)}}, S::AwaitData),
          In(Port, Data(3, {}), {{Port, Ack(3)}}, S::Linger)},
         Failure::None,
         Concat({Full1, Full2})},
        {"ExactMultipleOfTheBlockSizeEndsWithAnEmptyBlock",
         0,
         {In(Port, Data(1, Full1), {{Port, Ack(1)}}, S::AwaitData),
          In(Port, Data(2, {}), {{Port, Ack(2)}}, S::Linger)},
         Failure::None,
         Full1},
        {"EmptyFile", 0, {In(Port, Data(1, {}), {{Port, Ack(1)}}, S::Linger)}, Failure::None, {}},
        {"BlockAfterTheDataTimeOutIsTooLate",
         0,
         {Wait(5001, {}, S::Failed), In(Port, Data(1, Short), {}, S::Failed)},
         Failure::TimedOut,
         {}},
    };
}

// Runs Exchange once for each Case.
class TftpEngineCases : public testing::TestWithParam<Case> {};

TEST_P(TftpEngineCases, Exchange) {
    const Case& c = GetParam();
    Engine engine(c.sizeLimit);
    // The request goes out at start, before any step.
    ASSERT_EQ(engine.sent(), (std::vector<Sent>{{Server, Rrq()}}));
    Bytes file;
    bool handedOver = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        engine.run(step);
        EXPECT_EQ(engine.sent(), step.sends) << "step " << i;
        EXPECT_EQ(engine.transfer.state(), step.state) << "step " << i;
        // The file is taken once, right after the step where it completes. For linger cases that
        // is before the linger ends.
        if (engine.transfer.fileComplete() && !handedOver) {
            handedOver = true;
            file = engine.transfer.takeFile();
        }
    }
    EXPECT_EQ(engine.transfer.failure(), c.failure);
    // A file is handed over exactly when the case expects no failure, so failed transfers never
    // report fileComplete.
    EXPECT_EQ(handedOver, c.failure == Failure::None);
    EXPECT_EQ(file, c.file);
}

// Each case's name becomes its test name, so names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Scripted, TftpEngineCases, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The owner sleeps until deadline(): it names the next retransmission, then the linger's end, and
// nothing once the transfer has ended.
TEST(TftpEngine, DeadlineFollowsTheTimers) {
    Engine engine(0);
    const std::int64_t t0 = engine.now;
    // One nanosecond past the retransmit interval, matching the strict "after" seen in the
    // scripted waits.
    EXPECT_EQ(engine.transfer.deadline(), t0 + TftpTransfer::RetransmitNanoseconds + 1);
    engine.now += 1'000'000'000;
    engine.transfer.receive(Data(1, Full1).data(), 516, Port, engine.now);
    // Block 1's arrival restarts the retransmit timer from the arrival time.
    EXPECT_EQ(engine.transfer.deadline(), engine.now + TftpTransfer::RetransmitNanoseconds + 1);
    engine.transfer.advance(engine.transfer.deadline());
    // Each advance to the deadline fires one repeat of ACK 1. After two, the data time-out at
    // block 1's arrival plus 5 s comes before a third repeat.
    engine.transfer.advance(engine.transfer.deadline());
    // Two retransmissions later the data time-out comes before the next one.
    EXPECT_EQ(engine.transfer.deadline(),
              t0 + 1'000'000'000 + TftpTransfer::DataTimeoutNanoseconds + 1);
    const Bytes last = Data(2, Short);
    // The last block arrives 4.5 s after block 1, just inside the data time-out, so the transfer
    // moves to Linger.
    engine.transfer.receive(last.data(), last.size(), Port, engine.now + 4'500'000'000);
    EXPECT_EQ(engine.transfer.state(), State::Linger);
    EXPECT_EQ(engine.transfer.deadline(),
              engine.now + 4'500'000'000 + TftpTransfer::LingerNanoseconds + 1);
    engine.transfer.advance(engine.transfer.deadline());
    EXPECT_EQ(engine.transfer.state(), State::Done);
    // Once Done, no deadline is left for the owner to wait on.
    EXPECT_EQ(engine.transfer.deadline(), TftpTransfer::NoDeadline);
}

TEST(TftpEngine, UnknownServerAddressFailsWithoutSending) {
    TftpTransfer transfer;
    // An address of 0 makes start fail at once with NoAddress and queue nothing.
    transfer.start(TftpEndpoint{0, 69}, "f", 0);
    EXPECT_EQ(transfer.state(), State::Failed);
    EXPECT_EQ(transfer.failure(), Failure::NoAddress);
    TftpTransfer::Datagram d;
    EXPECT_FALSE(transfer.nextDatagram(d));
}

// Without options block numbers are 16 bits and do not wrap: after block 65,535 a block 0 is
// not taken, and the transfer ends by its data time-out.
TEST(TftpEngine, BlockNumbersDoNotWrap) {
    Engine engine(0);
    // Drops the request so that acks below holds only acknowledgements.
    engine.sent();
    const Bytes payload = Block(512, 7);
    // All 65,535 full blocks arrive at one instant, so no timer can fire during the loop.
    for (int block = 1; block <= 65535; ++block) {
        const Bytes packet = Data(block, payload);
        engine.transfer.receive(packet.data(), packet.size(), Port, engine.now);
    }
    // The expected number has gone past 16 bits. Block 0 is therefore not taken as the next block,
    // and no acknowledgement follows.
    EXPECT_EQ(engine.transfer.expectedBlock(), 65536);
    const std::vector<Sent> acks = engine.sent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back(), (Sent{Port, Ack(65535)}));
    engine.transfer.receive(Data(0, Short).data(), 14, Port, engine.now);
    EXPECT_TRUE(engine.sent().empty());
    EXPECT_EQ(engine.transfer.state(), State::AwaitData);
    // With no block accepted since 65,535, the data time-out ends the transfer.
    engine.transfer.advance(engine.now + TftpTransfer::DataTimeoutNanoseconds + 1);
    EXPECT_EQ(engine.transfer.failure(), Failure::TimedOut);
}

}  // namespace
}  // namespace Telvar::Util
