// Random and mutated inputs for the parsers that read untrusted text: they must give a result,
// never crash, and stay consistent with what they accept.
#include <gtest/gtest.h>

#include <random>

#include "util/Base64.h"
#include "util/DataProtection.h"
#include "util/FormatText.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar::Util {
namespace {

// A small document that still uses a declaration, a DOCTYPE, an entity, single and double quotes,
// CDATA, a comment and an empty element, so mutations reach each of these parser paths.
constexpr const char* Seed =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE link><link name=\"A &amp; B\" "
    "user='x'><panel ip=\"10.0.0.1\" port=\"3001\">text&#38;<![CDATA[<raw>]]></panel>"
    "<!-- note --><panel/></link>";

std::string Mutate(std::string text, std::mt19937& random) {
    // The embedded "\0" is a real character choice; only the final terminator is excluded by
    // sizeof minus one.
    const char alphabet[] = "<>/=\"'&;!?-[]# \n\0abcxyz019";
    const int edits = 1 + static_cast<int>(random() % 4);
    // Stops once the text is empty, because the position modulo text.size() would divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
        std::size_t at = random() % text.size();
        char c = alphabet[random() % (sizeof alphabet - 1)];
        switch (random() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + static_cast<long>(at), c);
                break;
            default:
                // Removes between 1 and 8 characters; erase clamps the count at the end of the
                // string.
                text.erase(at, 1 + random() % 8);
                break;
        }
    }
    return text;
}

TEST(HostileInput, MutatedXmlParsesOrFailsAndReprintsStably) {
    // A fixed seed makes each run use the same 5000 mutations, so a failure can be reproduced.
    std::mt19937 random(12345);
    int parsed = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string text = Mutate(Seed, random);
        XmlDocument document;
        if (!document.Parse(text)) {
            // A failed parse must leave no partial tree behind.
            EXPECT_TRUE(document.Root().Empty());
            continue;
        }
        ++parsed;
        // What we print we can read back, and it prints the same again.
        const std::string printed = document.Print();
        XmlDocument again;
        ASSERT_TRUE(again.Parse(printed)) << text;
        EXPECT_EQ(again.Print(), printed) << text;
    }
    // Shows that at least some mutations still parse, so the round-trip checks actually run.
    EXPECT_GT(parsed, 0);
}

TEST(HostileInput, RandomBytesNeverCrashTheDecoders) {
    std::mt19937 random(777);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes(random() % 64, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        XmlDocument document;
        document.Parse(bytes);
        std::vector<std::uint8_t> decoded;
        if (Base64Decode(bytes, decoded)) {
            // Accepted Base64 is in its padded form, so encoding the decoded bytes again gives
            // back exactly as many characters as the input.
            EXPECT_EQ(Base64Encode(decoded).size(), bytes.size());
        }
        Utf8ToWide(bytes);
        FormatText(bytes, {1, "x", 2.5});
    }
}

TEST(HostileInput, RandomProtectedTextsAreRejected) {
    std::mt19937 random(99);
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> blob(random() % 80);
        for (auto& b : blob) b = static_cast<std::uint8_t>(random());
        // Half of the blobs of at least 4 bytes start with the real header, so rejection is tested
        // after the header check too.
        if (blob.size() >= 4 && i % 2 == 0) std::copy_n("VLP1", 4, blob.begin());
        std::vector<std::uint8_t> plain;
        EXPECT_FALSE(DataProtection::Unprotect(Base64Encode(blob), plain));
    }
}

}  // namespace
}  // namespace Telvar::Util
