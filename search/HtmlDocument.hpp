// A small read-only DOM over libxml2's forgiving HTML parser: what the
// providers need of a results page and no more. Parsing recovers from broken
// markup and never touches the network; entities are decoded by the parser,
// once, in text and attributes alike. Element names are lower case.
//
// HtmlNode is a light handle into its document: it is valid while the
// HtmlDocument lives. Walks are iterative, so deeply nested markup cannot
// exhaust the stack.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace Kelvane::SearchProviders {

class HtmlNode {
public:
    HtmlNode() = default;
    explicit HtmlNode(_xmlNode* node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    bool IsElement() const;

    // Lower-case element name; empty for other nodes.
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

    bool operator==(const HtmlNode& other) const { return node_ == other.node_; }

private:
    template <typename Visit> void Walk(Visit visit) const;
    _xmlNode* node_ = nullptr;
};

class HtmlDocument {
public:
    // Parses the page as UTF-8 (a page that is not falls back as libxml2
    // decides); never fails on malformed markup. A page libxml2 cannot make
    // any tree of gives an empty document.
    static HtmlDocument Parse(std::string_view text);

    // The document node: Descendants() of it are every element of the page.
    HtmlNode Root() const;

private:
    struct Free {
        void operator()(_xmlDoc* doc) const noexcept;
    };
    std::unique_ptr<_xmlDoc, Free> doc_;
};

} // namespace Kelvane::SearchProviders
