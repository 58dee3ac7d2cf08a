// A small read-only DOM over libxml2's forgiving HTML parser: what the
// providers need of a results page and no more. Parsing recovers from broken
// markup and never touches the network; entities are decoded by the parser,
// once, in text and attributes alike. Element and attribute names are lower
// case.
//
// The parser's events are kept in one flat table in document order (no tree
// of heap nodes): a node's descendants are the run of entries after it, so
// every walk is a loop, deep markup cannot exhaust the stack, and a page
// costs a few allocations. HtmlNode is a light handle: valid while its
// HtmlDocument lives (a moved document keeps its nodes valid).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::SearchProviders {

class HtmlDocument;

class HtmlNode {
public:
    HtmlNode() = default;

    explicit operator bool() const { return data_ != nullptr; }
    bool IsElement() const;

    // Lower-case element name; empty for the document node.
    std::string_view Name() const;
    bool HasAttribute(std::string_view name) const;
    // The attribute's value, or the default when it is missing.
    std::string Attribute(std::string_view name, std::string_view defaultValue = {}) const;
    // The text of every text descendant, concatenated in document order.
    std::string InnerText() const;

    // Every element below this node, in document order.
    std::vector<HtmlNode> Descendants() const;
    // The elements below this node with that (lower-case) name.
    std::vector<HtmlNode> Descendants(std::string_view name) const;
    // The first element below this node with that name, or an empty node.
    HtmlNode FirstDescendant(std::string_view name) const;

    bool operator==(const HtmlNode& other) const = default;

    struct Data;

private:
    friend class HtmlDocument;
    HtmlNode(const Data* data, std::uint32_t index) : data_(data), index_(index) {}
    const Data* data_ = nullptr;
    std::uint32_t index_ = 0;
};

class HtmlDocument {
public:
    HtmlDocument();
    ~HtmlDocument();
    HtmlDocument(HtmlDocument&&) noexcept;
    HtmlDocument& operator=(HtmlDocument&&) noexcept;

    // Parses the page as UTF-8 (bytes that are not fall back as libxml2
    // decides); never fails on malformed markup. An empty page is a document
    // without elements.
    static HtmlDocument Parse(std::string_view text);

    // Fast cuts long attribute values out before the parser sees them and
    // puts them back (the same document, in about half the time); AsIs hands
    // the parser the page as it stands. Both give the same document.
    enum class Reading { Fast, AsIs };
    static HtmlDocument Parse(std::string_view text, Reading reading);

    // Every node in document order, one a line, indented by depth: elements
    // with their attributes, text quoted. For tests and diagnostics.
    std::string Outline() const;

    // The document node: Descendants() of it are every element of the page.
    HtmlNode Root() const;

private:
    std::unique_ptr<HtmlNode::Data> data_;
};

} // namespace Kelvane::SearchProviders
