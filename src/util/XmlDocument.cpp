/*
 * Wraps rapidxml behind an owning tree of XmlNode objects. Parse screens the text (byte-order
 * mark, NUL bytes, nesting depth), lets rapidxml parse a private copy in place, then copies the
 * element tree into XmlNodes, refusing any name, value or attribute that holds a NUL. XmlElement
 * is a handle onto an XmlNode; the owned flag marks nodes already adopted by a parent or a
 * document, which AddChild and SetRoot refuse to adopt twice. Print rebuilds a temporary rapidxml
 * document over the tree's strings and turns named entities into numeric references.
 */
#include "util/XmlDocument.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Telvar::Util {

namespace {

using RapidDocument = rapidxml::xml_document<char>;
using RapidNode = rapidxml::xml_node<char>;

// Files above 64 MiB (64 << 20 bytes) are refused while reading.
constexpr std::size_t MaxFileSize = 64u << 20;

struct Replacement {
    std::string_view from;
    std::string_view to;
};

// Printed entities become numeric references, which every reader of our files accepts.
constexpr Replacement NumericReferences[] = {
    {"&amp;", "&#38;"},  {"&lt;", "&#60;"},   {"&gt;", "&#62;"},
    {"&quot;", "&#34;"}, {"&apos;", "&#39;"},
};

// One pass that builds a new text, so a large text full of entities stays linear.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    // With no match the text is left untouched and nothing is allocated.
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string result;
    result.reserve(text.size() + text.size() / 4);
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find(from, copied)) {
        result.append(text, copied, at - copied);
        result.append(to);
        copied = at + from.size();
    }
    result.append(text, copied, std::string::npos);
    text.swap(result);
}

// Position just after the terminator, or the text end if it never appears, so an unclosed comment
// ends the scan.
std::size_t Skip(std::string_view text, std::size_t from, std::string_view end) {
    std::size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
}

// End of a start tag (after its ">"), honouring quoted attribute values as the parser does.
std::size_t SkipTag(std::string_view text, std::size_t i, bool& selfClosing) {
    char quote = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            // A '>' right after "/" marks a self-closing tag such as <a/>; i - 1 never precedes
            // the "<" that started the tag.
            selfClosing = text[i - 1] == '/';
            return i + 1;
        }
    }
    return text.size();
}

// The parser recurses once per nesting level; measure the nesting first so that a hostile text
// cannot exhaust the stack. Mirrors how the parser opens and closes elements.
bool DepthWithinLimit(std::string_view text, int limit) {
    int depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
        } else if (text.substr(i, 4) == "<!--") {
            i = Skip(text, i + 4, "-->");
        } else if (text.substr(i, 9) == "<![CDATA[") {
            i = Skip(text, i + 9, "]]>");
        } else if (text.substr(i, 2) == "<?") {
            i = Skip(text, i + 2, "?>");
        } else if (text.substr(i, 2) == "<!") {
            i = Skip(text, i + 2, ">");
        } else if (text.substr(i, 2) == "</") {
            // A stray closing tag at depth zero is not counted, so depth never goes negative.
            if (depth > 0) --depth;
            i = Skip(text, i + 2, ">");
        } else {
            bool selfClosing = false;
            i = SkipTag(text, i + 1, selfClosing);
            // Only tags that open an element raise the depth; e.g. with limit 2, "<a><b><c>" fails
            // at c.
            if (!selfClosing && ++depth > limit) return false;
        }
    }
    return true;
}

// A NUL character is not allowed in XML; "&#0;" or "&#;" would smuggle one into a value, where
// it would cut every later reading of the printed text short. Such a document is refused.
bool AssignText(std::string& target, const char* text, std::size_t size) {
    target.assign(text, size);
    // The text is copied first; the result only reports whether it is free of NUL.
    return target.find('\0') == std::string::npos;
}

std::unique_ptr<XmlNode> CopyFromRapid(const RapidNode& source) {
    auto node = std::make_unique<XmlNode>();
    node->owned = true;
    if (!AssignText(node->name, source.name(), source.name_size()) ||
        !AssignText(node->value, source.value(), source.value_size())) {
        return nullptr;
    }
    for (auto* a = source.first_attribute(); a; a = a->next_attribute()) {
        auto& [name, value] = node->attributes.emplace_back();
        if (!AssignText(name, a->name(), a->name_size()) ||
            !AssignText(value, a->value(), a->value_size())) {
            return nullptr;
        }
    }
    for (auto* child = source.first_node(); child; child = child->next_sibling()) {
        // Only element children are copied; text reaches the copy through the source's value
        // above.
        if (child->type() != rapidxml::node_element) continue;
        auto copy = CopyFromRapid(*child);
        if (!copy) return nullptr;
        node->children.push_back(std::move(copy));
    }
    return node;
}

RapidNode* CopyToRapid(RapidDocument& document, const XmlNode& source) {
    // The rapidxml nodes point at the XmlNode strings with explicit sizes instead of copying them,
    // so the document built here must not outlive source.
    auto* node = document.allocate_node(rapidxml::node_element, source.name.data(), nullptr,
                                        source.name.size());
    for (const auto& [name, value] : source.attributes) {
        node->append_attribute(
            document.allocate_attribute(name.data(), value.data(), name.size(), value.size()));
    }
    // Text becomes a single data child; an empty value adds none.
    if (!source.value.empty()) {
        node->append_node(document.allocate_node(rapidxml::node_data, nullptr, source.value.data(),
                                                 0, source.value.size()));
    }
    for (const auto& child : source.children) node->append_node(CopyToRapid(document, *child));
    return node;
}

}  // namespace

// A new element's node starts unowned until AddChild or SetRoot adopts it.
XmlElement::XmlElement(std::string_view name) : node(new XmlNode) {
    node->name = std::string(name);
}

std::string XmlElement::Name() const {
    return node ? node->name : std::string();
}

std::string XmlElement::Text() const {
    return node ? node->value : std::string();
}

void XmlElement::SetText(std::string_view text) {
    if (node) node->value = std::string(text);
}

std::string XmlElement::Attribute(std::string_view name) const {
    if (!node) return {};
    for (const auto& [key, value] : node->attributes) {
        if (key == name) return value;
    }
    return {};
}

bool XmlElement::HasAttribute(std::string_view name) const {
    if (!node) return false;
    for (const auto& attribute : node->attributes) {
        if (attribute.first == name) return true;
    }
    return false;
}

int XmlElement::IntAttribute(std::string_view name) const {
    const std::string text = Attribute(name);
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // Missing, non-numeric or out-of-int-range values give 0; trailing text is ignored, so "12abc"
    // gives 12.
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

void XmlElement::SetAttribute(std::string_view name, std::string_view value) {
    if (!node) return;
    // An existing attribute keeps its position and gets the new value; a new name is appended.
    for (auto& attribute : node->attributes) {
        if (attribute.first == name) {
            attribute.second = std::string(value);
            return;
        }
    }
    node->attributes.emplace_back(std::string(name), std::string(value));
}

void XmlElement::AddChild(const XmlElement& child) {
    // Refuses a null handle, a child already adopted elsewhere, and the element itself; the
    // children vector then owns the node.
    if (!node || !child.node || child.node->owned || child.node == node) return;
    child.node->owned = true;
    node->children.emplace_back(child.node);
}

XmlElement XmlElement::AddChild(std::string_view name) {
    if (!node) return {};
    XmlElement child(name);
    // The child is adopted before it is returned, so the returned handle refers into this tree.
    AddChild(child);
    return child;
}

XmlElement XmlElement::Child(std::string_view name) const {
    if (!node) return {};
    for (const auto& child : node->children) {
        if (child->name == name) return XmlElement(child.get());
    }
    return {};
}

XmlElement::Iterator XmlElement::begin() const {
    static const std::vector<std::unique_ptr<XmlNode>> none;
    return Iterator(node ? node->children.begin() : none.begin());
}

XmlElement::Iterator XmlElement::end() const {
    static const std::vector<std::unique_ptr<XmlNode>> none;
    return Iterator(node ? node->children.end() : none.end());
}

bool XmlDocument::Parse(std::string_view text) {
    // A failed parse leaves the document empty rather than holding the previous tree.
    root.reset();
    // A leading UTF-8 byte-order mark is dropped before parsing.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // rapidxml reads a NUL-terminated buffer, so an embedded NUL would end parsing early; such
    // text is refused.
    if (text.find('\0') != std::string_view::npos) return false;
    if (!DepthWithinLimit(text, MaxDepth)) return false;
    try {
        // rapidxml parses in place and modifies its buffer, so it works on a private
        // NUL-terminated copy.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        RapidDocument document;
        document.parse<rapidxml::parse_default>(buffer.data());
        const RapidNode* first = document.first_node();
        // The document's first node must be an element, which becomes the root.
        if (!first || first->type() != rapidxml::node_element) return false;
        root = CopyFromRapid(*first);
        return root != nullptr;
    } catch (...) {
        // Parser errors and allocation failures alike mean "not a usable document".
        root.reset();
        return false;
    }
}

bool XmlDocument::LoadFile(const std::string& path) {
    root.reset();
    std::ifstream in(path);
    if (!in) return false;
    std::string text, line;
    while (std::getline(in, line)) {
        // Lines are joined without their line breaks, and a trailing carriage return is removed
        // from each.
        if (!line.empty() && line.back() == '\r') line.pop_back();  // files written on Windows
        // The limit is checked before appending, so the text never exceeds MaxFileSize.
        if (text.size() + line.size() > MaxFileSize) return false;
        text += line;
    }
    return Parse(text);
}

void XmlDocument::SetRoot(const XmlElement& element) {
    XmlNode* node = element.Node();
    // Only an unowned node can become the root; the document then owns it.
    if (!node || node->owned) return;
    node->owned = true;
    root.reset(node);
}

std::string XmlDocument::Print() const {
    if (!root) return {};
    RapidDocument document;
    document.append_node(CopyToRapid(document, *root));
    std::string text;
    // Printed with no indentation or line breaks added.
    rapidxml::print(std::back_inserter(text), document, rapidxml::print_no_indenting);
    // Each named entity rapidxml printed is rewritten in numeric form, e.g. "&lt;" becomes
    // "&#60;".
    for (const auto& [from, to] : NumericReferences) ReplaceAll(text, from, to);
    return text;
}

// Escapes the five markup characters with the same numeric references Print produces; every other
// byte, control characters included, is copied as is.
void XmlDocument::AppendText(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&#38;";
                break;
            case '<':
                out += "&#60;";
                break;
            case '>':
                out += "&#62;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

namespace {

bool IsXmlCharacter(std::uint32_t c) {
    // XML 1.0 characters: tab, line feed and carriage return below 0x20, then everything except
    // surrogates, 0xFFFE, 0xFFFF and values above 0x10FFFF.
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c <= 0xD7FF) return true;
    if (c < 0xE000) return false;  // surrogates
    if (c <= 0xFFFD) return true;
    return c >= 0x10000 && c <= 0x10FFFF;
}

// Decodes one UTF-8 sequence at `at`; false for a stray, missing or overlong continuation.
bool NextCodePoint(std::string_view text, std::size_t& at, std::uint32_t& c) {
    struct Form {
        unsigned char mask, lead;
        std::size_t length;
        std::uint32_t smallest;
    };
    // Each row is mask, lead pattern, sequence length and the smallest value that length may
    // encode; e.g. 0xC0 0x80 decodes to 0, below 0x80, so that overlong form is refused.
    static constexpr Form Forms[] = {{0x80, 0x00, 1, 0},
                                     {0xE0, 0xC0, 2, 0x80},
                                     {0xF0, 0xE0, 3, 0x800},
                                     {0xF8, 0xF0, 4, 0x10000}};
    const auto lead = static_cast<unsigned char>(text[at]);
    for (const Form& form : Forms) {
        if ((lead & form.mask) != form.lead) continue;
        // Too few bytes remain for the sequence the lead announces.
        if (text.size() - at < form.length) return false;
        c = lead & static_cast<unsigned char>(~form.mask);
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        at += form.length;
        return c >= form.smallest;
    }
    // Leads matching no row (continuation bytes and 0xF8 upward) are refused.
    return false;
}

}  // namespace

bool IsXmlText(std::string_view text) {
    std::size_t at = 0;
    std::uint32_t c = 0;
    // Empty text passes; decoding stops at the first bad sequence or disallowed character.
    while (at < text.size()) {
        if (!NextCodePoint(text, at, c) || !IsXmlCharacter(c)) return false;
    }
    return true;
}

}  // namespace Telvar::Util
