/*
 * Tests SocketAddress. Dotted text is parsed at once with no lookup, while host names go through a
 * non-blocking lookup that resolveStep advances until it returns true. The reserved local name
 * resolves to this machine. resolving marks a lookup under way, ip stays 0 while nothing is known,
 * and a copy or reassignment must neither carry a lookup along nor break one under way.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>

#include "NetTestSupport.h"
#include "net/SocketAddress.h"
#include "support/AsyncLookup.h"

namespace Telvar::Util {
namespace {

using Telvar::Test::Loopback;

// resolveStep returns true once the address has settled, resolved or not; polling it never blocks
// the test.
bool ResolveWithin(SocketAddress& address, int milliseconds) {
    return Telvar::Test::WaitFor([&] { return address.resolveStep(); }, milliseconds);
}

TEST(SocketAddressTest, DottedTextNeedsNoLookup) {
    SocketAddress address("10.0.0.5", 80);
    // Dotted text leaves host empty, so there is nothing to look up and resolveStep is done at
    // once.
    EXPECT_TRUE(address.host.empty());
    EXPECT_TRUE(address.resolveStep());
    EXPECT_FALSE(address.resolving);
    EXPECT_EQ(address.ip, inet_addr("10.0.0.5"));
    EXPECT_EQ(address.toString(), "10.0.0.5");
    sockaddr_in raw = address.toSockaddr();
    EXPECT_EQ(raw.sin_family, AF_INET);
    EXPECT_EQ(ntohs(raw.sin_port), 80);
    EXPECT_EQ(raw.sin_addr.s_addr, address.ip);
}

TEST(SocketAddressTest, TextForms) {
    // An ip of 0 means no address and prints as empty text; an address holding only a name prints
    // the name.
    EXPECT_EQ(ipToString(0), "");
    EXPECT_EQ(ipToString(Loopback()), "127.0.0.1");
    EXPECT_EQ(SocketAddress().toString(), "");
    EXPECT_EQ(SocketAddress("gateway.example", 1).toString(), "gateway.example");
    EXPECT_TRUE(SocketAddress().resolveStep());
}

TEST(SocketAddressTest, NameIsResolvedWithoutBlocking) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    SocketAddress address("localhost", 7);
    EXPECT_EQ(address.host, "localhost");
    EXPECT_EQ(address.ip, 0u);
    ASSERT_TRUE(ResolveWithin(address, 10000));
    EXPECT_FALSE(address.resolving);
    EXPECT_EQ(address.ip, Loopback());
}

TEST(SocketAddressTest, UnknownNameEndsWithNoAddress) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    SocketAddress address("no-such-host.invalid", 7);
    // An unknown name still finishes, with ip left at 0. The 60 s limit allows for slow lookup
    // failures.
    ASSERT_TRUE(ResolveWithin(address, 60000));
    EXPECT_EQ(address.ip, 0u);
}

TEST(SocketAddressTest, ReservedLocalNameYieldsThisMachine) {
    SocketAddress address(SocketAddress::LocalHostName, 7);
    SocketAddress own;
    bool known = localHostAddress(own);
    EXPECT_TRUE(address.resolveStep());
    EXPECT_EQ(address.ip, own.ip);
    // localHostAddress returns true exactly when it found a non-zero address.
    EXPECT_EQ(known, own.ip != 0);
}

TEST(SocketAddressTest, CopiesAndAbandonedLookupsAreSafe) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    for (int i = 0; i < 20; ++i) {
        SocketAddress address("localhost", 1);
        // The first step starts the lookup and reports that it is not done.
        EXPECT_FALSE(address.resolveStep());
        SocketAddress copy = address;
        // The copy gets the name but not the lookup, so resolving is false.
        EXPECT_FALSE(copy.resolving);
        EXPECT_EQ(copy.host, "localhost");
        address = SocketAddress("10.1.2.3", 2);  // drops the lookup under way
        EXPECT_EQ(address.ip, inet_addr("10.1.2.3"));
    }
    SocketAddress last("localhost", 1);
    EXPECT_TRUE(ResolveWithin(last, 10000));
    EXPECT_EQ(last.ip, Loopback());
}

TEST(SocketAddressTest, LocalAddressListSkipsLoopbackUnlessAlone) {
    auto list = listLocalAddresses();
    ASSERT_FALSE(list.empty());
    // Listed addresses carry no port.
    for (const auto& entry : list) EXPECT_EQ(entry.port, 0);
    bool hasLoopback = std::any_of(list.begin(), list.end(),
                                   [](const SocketAddress& a) { return a.ip == Loopback(); });
    // Loopback appears only as the single entry.
    if (hasLoopback) {
        EXPECT_EQ(list.size(), 1u);
    }
}

}  // namespace
}  // namespace Telvar::Util
