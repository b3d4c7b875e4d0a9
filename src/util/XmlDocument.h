// The XML tree every XML file and message of the system goes through. An XmlDocument owns a
// tree of plain nodes; an XmlElement is a non-owning handle to one node, valid while the
// document (or the parent that owns the node) lives. Parsing and printing use RapidXML, whose
// DOM never leaves XmlDocument.cpp. A document and its handles belong to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Telvar::Util {

struct XmlNode {
    std::string name;
    std::string value;
    std::vector<std::unique_ptr<XmlNode>> children;
    std::vector<std::pair<std::string, std::string>> attributes;
    // Set once a parent or a document owns the node, so it cannot be given a second owner.
    bool owned = false;
};

class XmlElement {
public:
    class Iterator {
    public:
        using Position = std::vector<std::unique_ptr<XmlNode>>::const_iterator;
        explicit Iterator(Position position) : position(position) {}
        XmlElement operator*() const { return XmlElement(position->get()); }
        Iterator& operator++() {
            ++position;
            return *this;
        }
        bool operator==(const Iterator& other) const { return position == other.position; }
        bool operator!=(const Iterator& other) const { return position != other.position; }

    private:
        Position position;
    };

    XmlElement() = default;
    explicit XmlElement(XmlNode* node) : node(node) {}
    // A new detached node; it must be attached with AddChild or made a document's root, which
    // then owns it. A detached node that is never attached is leaked, as it has no owner.
    explicit XmlElement(std::string_view name);
    virtual ~XmlElement() = default;
    XmlElement(const XmlElement&) = default;
    XmlElement& operator=(const XmlElement&) = default;

    bool Empty() const { return node == nullptr; }
    XmlNode* Node() const { return node; }

    std::string Name() const;
    std::string Text() const;
    void SetText(std::string_view text);

    std::string Attribute(std::string_view name) const;
    // Leading white space and sign allowed, trailing characters ignored; 0 when there is no
    // number or it is outside the 32-bit range.
    int IntAttribute(std::string_view name) const;
    bool HasAttribute(std::string_view name) const;
    void SetAttribute(std::string_view name, std::string_view value);

    // Takes ownership of the element's node; ignored when that node already has an owner.
    void AddChild(const XmlElement& child);
    // Convenience: a new child with that name, attached at the end.
    XmlElement AddChild(std::string_view name);
    // First child element with exactly that name; an empty handle when there is none.
    XmlElement Child(std::string_view name) const;

    Iterator begin() const;
    Iterator end() const;

private:
    XmlNode* node = nullptr;
};

class XmlDocument {
public:
    XmlDocument() = default;
    virtual ~XmlDocument() = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // False on any parse error, an empty text, a text without an element, or nesting deeper
    // than MaxDepth; the document then has no root.
    bool Parse(std::string_view text);
    // Joins the file's lines without their line ends, then parses.
    bool LoadFile(const std::string& path);

    XmlElement Root() const { return XmlElement(root.get()); }
    // Takes ownership of the element's node; ignored when that node already has an owner.
    void SetRoot(const XmlElement& element);

    // The tree without indentation or line breaks, with numeric character references.
    std::string Print() const;
    // Appends an element's text as Print writes it, for writers of very large files that print
    // their elements themselves rather than build the tree.
    static void AppendText(std::string& out, std::string_view text);

    static constexpr int MaxDepth = 256;

private:
    std::unique_ptr<XmlNode> root;
};

// Whether the text is well-formed UTF-8 made only of characters XML 1.0 allows (tab, line feed,
// carriage return, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF): no other control character,
// no NUL, no surrogate, no U+FFFE/U+FFFF, no overlong or truncated sequence. A text that fails
// cannot be put into a document any reader will accept, escaped or not.
bool IsXmlText(std::string_view text);

}  // namespace Telvar::Util
