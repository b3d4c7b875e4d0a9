#include "util/FormatText.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Telvar::Util {
namespace {

TEST(FormatText, PlaceholdersAndBraces) {
    struct Case {
        const char* pattern;
        const char* expected;
    };
    const Case cases[] = {
        {"{0}/{1}", "a/b"},
        {"{0}_{1}", "a_b"},
        {"{1}{0}", "ba"},
        {"{2}", ""},       // index beyond the arguments
        {"x}}y", "x}y"},   // two closing braces give one
        {"{{0}}", "{0}"},  // escaped placeholder
        {"end}", "end"},   // a trailing closing brace is lost
        {"}ab", "ab"},     // the character after a lone closing brace is copied
        {"{0x}z", "z"},    // a bad character abandons the placeholder and is dropped
        {"{12{", "{"},     // an opening brace inside the index is output
        {"{}", ""},        // empty index
        {"{0", ""},        // unterminated
        {"{0:5", ""},      // unterminated spec
        {"{99999999999}", ""},
        {"no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatText(c.pattern, {"a", std::string("b")}), c.expected) << c.pattern;
    }
}

TEST(FormatText, ConvertsEveryArgumentKind) {
    EXPECT_EQ(FormatText("{0:02X}", {10}), "0A");
    EXPECT_EQ(FormatText("{0:x}", {255}), "ff");
    EXPECT_EQ(FormatText("{0}.{1}.{2}.{3}", {192, 168, 1, 20}), "192.168.1.20");
    EXPECT_EQ(FormatText("{0}", {-5L}), "-5");
    EXPECT_EQ(FormatText("{0}", {-9000000000LL}), "-9000000000");
    EXPECT_EQ(FormatText("{0}", {4000000000u}), "4000000000");
    EXPECT_EQ(FormatText("{0:X}", {0xFFFFFFFFFFULL}), "FFFFFFFFFF");
    EXPECT_EQ(FormatText("{0}", {1.5}), "1.500000");
    EXPECT_EQ(FormatText("{0:.2}", {2.25f}), "2.25");
    EXPECT_EQ(FormatText("{0:.1}", {3.25L}), "3.2");
    EXPECT_EQ(FormatText("{0}/{1:5}", {true, false}), "true/false");
    EXPECT_EQ(FormatText("{0}", {u"wide \u00e9"}), "wide \xc3\xa9");
    EXPECT_EQ(FormatText("[{0:5}]", {"ab"}), "[   ab]");
    EXPECT_EQ(FormatText("[{0:-4}]", {std::string("ab")}), "[ab  ]");
    EXPECT_EQ(FormatText("{0:03}", {static_cast<std::uint8_t>(7)}), "007");
    EXPECT_EQ(FormatText("Signal{0}Trouble", {"Panel"}), "SignalPanelTrouble");
    const char* none = nullptr;
    EXPECT_EQ(FormatText("<{0}>", {none}), "<>");
}

TEST(FormatText, SpecLettersThatDoNotFitTheTypeAreReplaced) {
    // A spec must never make printf read an argument of another type.
    EXPECT_EQ(FormatText("{0:s}", {42}), "42");
    EXPECT_EQ(FormatText("{0:n}", {42}), "42");
    EXPECT_EQ(FormatText("{0:d}", {1.0}), "1.000000");
    EXPECT_EQ(FormatText("{0:d}", {"text"}), "text");
    EXPECT_EQ(FormatText("{0:*d}", {7}), "7");
}

TEST(FormatText, EachArgumentIsLimited) {
    std::string big(20000, 'x');
    EXPECT_EQ(FormatText("{0}", {big}).size(), 8192u);
    EXPECT_EQ(FormatText("{0:99999}", {1}).size(), 8192u);
}

TEST(FormatText, DateTimeUsesStrftimeOnLocalFields) {
    DateTime value;
    value.year = 24;
    value.month = 0;
    value.day = 5;
    value.hour = 7;
    value.minute = 8;
    value.second = 9;
    EXPECT_EQ(FormatText("{0:%Y-%m-%d %H:%M:%S}", {value}), "2024-01-05 07:08:09");
    EXPECT_EQ(FormatText("{0}", {value}), "2024-01-05 07:08:09");
}

}  // namespace
}  // namespace Telvar::Util
