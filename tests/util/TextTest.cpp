/*
 * Tests the text helpers: converting between UTF-8 and UTF-16, case and whitespace helpers, title
 * casing with fixed upper-case words, number formatting, wiping strings and splitting component
 * paths.
 */
#include "util/Text.h"

#include <gtest/gtest.h>

namespace Telvar::Util {
namespace {

TEST(Text, Utf8ToWideDecodesUpToThreeBytes) {
    EXPECT_EQ(Utf8ToWide("A\xc3\xa9\xe2\x82\xac"), u"A\u00e9\u20ac");
    EXPECT_EQ(Utf8ToWide(""), u"");
    for (const char* bad :
         {"\x80", "a\xbf", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xc3\x41", "\xff"}) {
        // Any sequence longer than three bytes, truncated, with a stray continuation byte or with
        // the invalid byte 0xff gives this fixed text instead of a partial result.
        EXPECT_EQ(Utf8ToWide(bad), u"malformed utf8") << bad;
    }
}

TEST(Text, WideToUtf8EncodesEachUnit) {
    EXPECT_EQ(WideToUtf8(u"A\u00e9\u20ac"), "A\xc3\xa9\xe2\x82\xac");
    // Each unit is encoded on its own, so a lone surrogate becomes a three-byte sequence instead
    // of being rejected.
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD83D))), "\xed\xa0\xbd");
    std::u16string all;
    // Steps by 7 through the units below the surrogate range, all of which must survive a round
    // trip.
    for (char16_t c = 1; c < 0xD800; c += 7) all.push_back(c);
    EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

TEST(Text, CaseAndWhitespace) {
    EXPECT_EQ(ToLower("AbC 1"), "abc 1");
    EXPECT_EQ(RemoveWhitespace(" Vigilon\tLink\n"), "VigilonLink");
    EXPECT_EQ(TitleCase("dc power supply"), "DC Power Supply");
    EXPECT_EQ(TitleCase("CLASSA slc-loop, ip/pc dact"), "Class A SLC-Loop, IP/PC DACT");
    EXPECT_EQ(TitleCase(""), "");
    EXPECT_EQ(NumberToWide(-12), u"-12");
    EXPECT_EQ(NumberToWide(255u, true), u"FF");
    EXPECT_EQ(NumberToWide(4000000000u), u"4000000000");
}

TEST(Text, WipeClearsTheCharacters) {
    std::string secret = "hunter2";
    const char* data = secret.data();
    Wipe(secret);
    EXPECT_TRUE(secret.empty());
    // Reads the old buffer after the call, which shows that Wipe zeroes the characters in place
    // before emptying the string.
    EXPECT_EQ(std::string(data, 7), std::string(7, '\0'));
}

TEST(Text, ComponentPaths) {
    EXPECT_EQ(JoinPath("/a", ""), "/a");
    EXPECT_EQ(JoinPath("/", "b"), "/b");
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    using Parts = std::vector<std::string>;
    EXPECT_EQ(SplitPath(""), Parts{});
    EXPECT_EQ(SplitPath("/"), Parts{});
    EXPECT_EQ(SplitPath("/a/b"), (Parts{"a", "b"}));
    // The first component is dropped whatever it is, and empty pieces between or after slashes are
    // kept.
    EXPECT_EQ(SplitPath("x/a//b/"), (Parts{"a", "", "b", ""}));
    EXPECT_EQ(PathTail("/a/b/c"), "/b/c");
    EXPECT_EQ(PathTail("/a"), "/");
    EXPECT_EQ(PathTail("/"), "/");
    // When nothing is left after the first component, PathTail gives the root.
    EXPECT_EQ(PathTail(""), "/");
    EXPECT_EQ(PathTail("/a/"), "/");
}

}  // namespace
}  // namespace Telvar::Util
