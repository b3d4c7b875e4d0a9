#include <gtest/gtest.h>

#include <string>

#include "routing/Addressing.h"

using Telvar::Network::ConsumeDestination;
using Telvar::Network::PathContains;

TEST(Addressing, PathContainsMatchesWholeComponentsAfterTheFirstCharacter) {
    struct Case {
        const char* name;
        const char* path;
        bool expected;
    };
    for (const Case& c :
         {Case{"/A", "/B/A", true}, Case{"/A", "/B/A/C", true}, Case{"/A", "/A", false},
          Case{"/A", "/B/AB", false}, Case{"/A", "/B/AB/A", true}, Case{"/Own", "", false},
          Case{"/A/B", "/X/A/B", true}, Case{"/A", "/AA", false}}) {
        EXPECT_EQ(PathContains(c.name, c.path), c.expected) << c.name << " in " << c.path;
    }
}

TEST(Addressing, ConsumeDestinationTable) {
    struct Case {
        const char* router;
        const char* source;
        const char* destination;
        bool drop, toRouter, broadcast;
        const char* key;
        const char* newSource;
        const char* newDestination;
    };
    const Case cases[] = {
        // The embedded server's own broadcast gets the router's name as source.
        {"/Own", "", "/*", false, true, true, "/*", "/Own", "/*"},
        // A broadcast already starting with the router's name is left alone.
        {"/Own", "/Own/Panel1", "/*", false, true, true, "/*", "/Own/Panel1", "/*"},
        // A broadcast that passed this router before is dropped (no ping-pong).
        {"/Own", "/Peer/Own/Panel1", "/*", true, true, true, "/*", "/Peer/Own/Panel1", "/*"},
        {"/Own", "/Peer", "/*", false, true, true, "/*", "/Own/Peer", "/*"},
        // Two components: the first is consumed, the second names the route.
        {"/Own", "/Cloud", "/Own/Panel1", false, false, false, "/Panel1", "/Own/Cloud", "/Panel1"},
        // One component: addressed to this router, the route gets an empty destination.
        {"/Own", "/Cloud", "/Panel1", false, true, false, "/Panel1", "/Panel1/Cloud", ""},
        // A frame whose source already holds the consumed component has looped.
        {"/Own", "/X/Panel1", "/Panel1", true, true, false, "/Panel1", "/Panel1/X/Panel1", ""},
        {"/Own", "/X/Own", "/Own/Panel1", true, false, false, "/Panel1", "/Own/X/Own", "/Panel1"},
        // "/Own/*" is a broadcast after consuming /Own.
        {"/Own", "/Peer", "/Own/*", false, false, true, "/*", "/Own/Peer", "/*"},
        // Deeper destinations keep the rest for the next router.
        {"/Own", "", "/Peer/Far/Panel", false, false, false, "/Far", "/Peer", "/Far/Panel"},
        // A router without a name leaves broadcast sources untouched.
        {"", "/Panel", "/*", false, true, true, "/*", "/Panel", "/*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.router) + " " + c.source + " -> " + c.destination);
        const auto step = ConsumeDestination(c.router, c.source, c.destination);
        EXPECT_EQ(step.drop, c.drop);
        if (c.drop) continue;
        EXPECT_EQ(step.toRouter, c.toRouter);
        EXPECT_EQ(step.broadcast, c.broadcast);
        EXPECT_EQ(step.key, c.key);
        EXPECT_EQ(step.source, c.newSource);
        EXPECT_EQ(step.destination, c.newDestination);
    }
}
