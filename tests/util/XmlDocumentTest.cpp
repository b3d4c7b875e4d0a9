/*
 * Exercises the XmlDocument parser, printer and element handles, and the IsXmlText character
 * check, through GoogleTest cases. Each test parses or builds a document, then checks the tree
 * through Root, Child, Attribute, Text and iteration and compares Print output byte for byte. A
 * failed parse is expected to leave Root empty. Several cases parse printed output again to check
 * that printing and parsing round-trip. The LoadFile case writes a scratch file under the test
 * environment's root folder.
 */
#include "util/XmlDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TestEnv.h"

namespace Telvar::Util {
namespace {

// The input mixes a declaration, a comment and a processing instruction with named and numeric
// references. The expected print shows that only elements survive, that references come back in
// numeric form such as &#38;, and that single-quoted attributes are printed with double quotes.
TEST(XmlDocument, ParsesTreeAttributesAndText) {
    XmlDocument document;
    ASSERT_TRUE(
        document.Parse("\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><root a=\"1\" b='x &amp; y'>"
                       "<config name=\"n\">text &#38; more<sub/></config><other/><?pi x?></root>"));
    XmlElement root = document.Root();
    EXPECT_EQ(root.Name(), "root");
    EXPECT_EQ(root.Attribute("b"), "x & y");
    EXPECT_EQ(root.IntAttribute("a"), 1);
    std::vector<std::string> names;
    // Range-for over an element visits only its direct element children, in document order; sub is
    // nested inside config, so it does not appear.
    for (XmlElement child : root) names.push_back(child.Name());
    EXPECT_EQ(names, (std::vector<std::string>{"config", "other"}));
    EXPECT_EQ(root.Child("config").Text(), "text & more");
    EXPECT_EQ(root.Child("config").Attribute("Name"), "");  // names match with case
    // Child on a name that does not exist returns an empty handle rather than failing.
    EXPECT_TRUE(root.Child("missing").Empty());
    // The output carries no declaration, comment or processing instruction, and an element without
    // content prints in the self-closing form.
    EXPECT_EQ(document.Print(),
              "<root a=\"1\" b=\"x &#38; y\"><config name=\"n\">text &#38; more<sub/></config>"
              "<other/></root>");
}

TEST(XmlDocument, RejectsBadTexts) {
    // Covers empty and whitespace-only input, a declaration without a root, unclosed tags and
    // quotes, bare text, an unknown entity, and numeric references to zero or with no digits, in
    // both text and attributes.
    const char* bad[] = {"",
                         "   ",
                         "<?xml version=\"1.0\"?>",
                         "<a>",
                         "<a></b",
                         "<a b=\"1></a>",
                         "text only",
                         "<a>&bogus;</a",
                         "\xEF\xBB\xBF",
                         "<<>>",
                         "<a>&#0;</a>",
                         "<a x=\"&#;\"/>",
                         "<a><b>&#;</b></a>"};
    for (const char* text : bad) {
        XmlDocument document;
        EXPECT_FALSE(document.Parse(text)) << text;
        // A failed parse must not leave a partial tree reachable through Root.
        EXPECT_TRUE(document.Root().Empty());
    }
}

TEST(XmlDocument, EmbeddedNulIsRefused) {
    XmlDocument document;
    // The length is passed explicitly so that the NUL and the bytes after it reach the parser;
    // without the count the constructor would stop at the NUL.
    EXPECT_FALSE(document.Parse(std::string("<a/>\0<b/>", 9)));
    EXPECT_FALSE(document.Parse(std::string("<a>x\0y</a>", 10)));
}

TEST(XmlDocument, DeepNestingFailsInsteadOfExhaustingTheStack) {
    std::string deep;
    // 100000 unclosed opening tags; the parse must return false rather than recurse until the
    // stack runs out.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    XmlDocument document;
    EXPECT_FALSE(document.Parse(deep));
    // Quoted "/>" and comments do not hide nesting.
    std::string hidden;
    // Each repeat opens an element whose attribute value holds "/>" and then adds a comment
    // holding "</a>". Neither closes the element, so nesting keeps growing.
    for (int i = 0; i < 1000; ++i) hidden += "<a x=\"/>\"><!-- </a> -->";
    EXPECT_FALSE(document.Parse(hidden));
    // Shows that the quoted "/>" is not rejected in itself: 100 nested elements inside r, each
    // properly closed, parse.
    std::string fine = "<r>";
    for (int i = 0; i < 100; ++i) fine += "<a x=\"/>\">";
    for (int i = 0; i < 100; ++i) fine += "</a>";
    EXPECT_TRUE(document.Parse(fine + "</r>"));
}

TEST(XmlDocument, TruncatedTextsNeverCrash) {
    const std::string text =
        "<root a=\"1\"><config name=\"x&amp;y\">v<![CDATA[<z>]]></config><p/><!-- c --></root>";
    XmlDocument whole;
    ASSERT_TRUE(whole.Parse(text));
    // Every prefix shorter than the whole text is parsed and printed. The results are ignored; the
    // test only requires that neither call crashes on a text cut inside a tag, a reference, the
    // CDATA section or the comment.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        XmlDocument document;
        document.Parse(text.substr(0, cut));
        document.Print();
    }
}

TEST(XmlDocument, BuildsAndPrintsWithNumericReferences) {
    XmlDocument document;
    // The element is created detached and attached with SetRoot before it gets attributes and
    // children. Later calls through root still show up in Print, so the handle refers to the node
    // the document now holds.
    XmlElement root("settings");
    document.SetRoot(root);
    root.SetAttribute("a", "1");
    root.SetAttribute("b", "2");
    // Setting an existing name keeps its original position, so a still prints before b, with the
    // new value.
    root.SetAttribute("a", "3");  // replaced in place
    XmlElement child("entry");
    child.SetAttribute("value", "R&D <\"x\">");
    child.SetText("it's");
    root.AddChild(child);
    // Adding the same child handle a second time adds no copy; Print shows a single entry.
    root.AddChild(child);  // already owned: ignored
    root.AddChild("empty");
    const std::string printed = document.Print();
    // The value holds a double quote but no apostrophe, so the printer picks single quotes and
    // leaves the double quotes raw, while &, < and > become numeric references. In text the
    // apostrophe becomes &#39;.
    EXPECT_EQ(printed,
              "<settings a=\"3\" b=\"2\"><entry value='R&#38;D &#60;\"x\"&#62;'>it&#39;s</entry>"
              "<empty/></settings>");
    XmlDocument again;
    ASSERT_TRUE(again.Parse(printed));
    EXPECT_EQ(again.Root().Child("entry").Attribute("value"), "R&D <\"x\">");
    EXPECT_EQ(again.Root().Child("entry").Text(), "it's");
    EXPECT_EQ(again.Print(), printed);
}

TEST(XmlDocument, LargeTextsFullOfEntitiesPrint) {
    XmlDocument document;
    XmlElement root("r");
    document.SetRoot(root);
    root.SetText(std::string(200000, '<'));
    const std::string printed = document.Print();
    // Each '<' prints as "&#60;", five bytes, between the 3 bytes of "<r>" and the 4 of "</r>": 3
    // + 1000000 + 4 = 1000007.
    EXPECT_EQ(printed.size(), 3 + 200000 * 5 + 4);
    XmlDocument again;
    ASSERT_TRUE(again.Parse(printed));
    EXPECT_EQ(again.Root().Text(), std::string(200000, '<'));
}

TEST(XmlDocument, IntAttributeReadsLeadingNumbersOnly) {
    XmlDocument document;
    ASSERT_TRUE(document.Parse(
        "<r a=\" -42x\" b=\"abc\" c=\"2147483648\" d=\"-2147483648\" e=\"+7\" f=\"\"/>"));
    XmlElement r = document.Root();
    // Leading whitespace is skipped and reading stops at the first non-digit, giving -42.
    EXPECT_EQ(r.IntAttribute("a"), -42);
    EXPECT_EQ(r.IntAttribute("b"), 0);
    // 2147483648 is one past the 32-bit int maximum and yields 0, neither clamped nor wrapped; the
    // minimum on the next check is read exactly.
    EXPECT_EQ(r.IntAttribute("c"), 0);
    EXPECT_EQ(r.IntAttribute("d"), -2147483647 - 1);
    EXPECT_EQ(r.IntAttribute("e"), 7);
    EXPECT_EQ(r.IntAttribute("f"), 0);
    EXPECT_EQ(r.IntAttribute("missing"), 0);
}

TEST(XmlDocument, EmptyHandlesAreInert) {
    // A default-constructed element refers to no node. Reads return empty values, writes do
    // nothing, AddChild returns another empty handle, and iteration yields nothing.
    XmlElement empty;
    EXPECT_EQ(empty.Name(), "");
    EXPECT_EQ(empty.Attribute("a"), "");
    empty.SetAttribute("a", "b");
    empty.SetText("t");
    EXPECT_TRUE(empty.AddChild("x").Empty());
    EXPECT_EQ(empty.begin(), empty.end());
    XmlDocument document;
    EXPECT_EQ(document.Print(), "");
}

TEST(XmlDocument, LoadFileJoinsLines) {
    const auto path = Telvar::Test::TestRoot() / "file.xml";
    // The file has LF and CRLF line ends, one of them inside b's text. That text comes back as
    // "tu", so line ends are dropped, not turned into spaces.
    std::ofstream(path) << "<a\nx=\"1\">\r\n<b>t\r\nu</b>\n</a>\n";
    XmlDocument document;
    ASSERT_TRUE(document.LoadFile(path.string()));
    EXPECT_EQ(document.Root().Child("b").Text(), "tu");
    // Truncating the file to zero bytes leaves nothing to parse, so LoadFile fails; a file that
    // does not exist fails too.
    std::ofstream(path, std::ios::trunc).flush();
    EXPECT_FALSE(document.LoadFile(path.string()));
    EXPECT_FALSE(document.LoadFile((Telvar::Test::TestRoot() / "missing.xml").string()));
}

// What XML 1.0 can carry, by the character: the allowed controls and the edges of each range,
// then every kind of byte run that is not a character at all.
TEST(XmlText, AllowsOnlyWellFormedXmlCharacters) {
    struct Case {
        std::string text;
        bool allowed;
    };
    // Each case pairs a byte string with whether IsXmlText must accept it. Below 0x20 only tab, CR
    // and LF are allowed, and byte runs that are not well-formed UTF-8 are rejected.
    const Case cases[] = {
        {"", true},
        {"3D1-5 \t\r\n", true},
        {"\x20\x7E\x7F", true},      // DEL is a character in XML 1.0
        {"\xC2\x80\xC2\xA0", true},  // U+0080, U+00A0
        {"\xED\x9F\xBF", true},      // U+D7FF
        {"\xEE\x80\x80", true},      // U+E000
        {"\xEF\xBF\xBD", true},      // U+FFFD
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {std::string("12\0"
                     "34",
                     5),
         false},  // NUL
        {"\x01", false},
        {"a\x08b", false},
        {"\x0B", false},
        {"\x1F", false},
        {"\xED\xA0\x80", false},          // lone high surrogate U+D800
        {"\xED\xBF\xBF", false},          // lone low surrogate U+DFFF
        {"\xEF\xBF\xBE", false},          // U+FFFE
        {"\xEF\xBF\xBF", false},          // U+FFFF
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\x80", false},          // overlong NUL
        {"\xC2", false},                  // truncated
        {"ab\xE2\x82", false},            // truncated at the end
        {"\x80", false},                  // stray continuation
        {"\xC2\x41", false},              // missing continuation
        {"\xF8\x88\x80\x80\x80", false},  // five-byte form
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        // PrintToString renders the bytes escaped, so the text of a failing case stays readable in
        // the output.
        EXPECT_EQ(IsXmlText(c.text), c.allowed) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace Telvar::Util
