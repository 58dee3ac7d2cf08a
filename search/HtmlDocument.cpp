#include "search/HtmlDocument.hpp"

#include "platform/Exceptions.hpp"

#include <climits>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

namespace Kelvane::SearchProviders {

namespace {

std::string_view NameOf(const xmlNode* node) {
    return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

// The next node after this one in document order, staying below root.
xmlNode* NextInside(xmlNode* node, const xmlNode* root, bool enterChildren) {
    // Only elements lead further down: the children of a DTD or an entity
    // reference belong to declarations, not to the page.
    if (enterChildren && node->children && node->type == XML_ELEMENT_NODE)
        return node->children;
    while (node && node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
}

} // namespace

bool HtmlNode::IsElement() const {
    return node_ && node_->type == XML_ELEMENT_NODE;
}

std::string_view HtmlNode::Name() const {
    return IsElement() ? NameOf(node_) : std::string_view();
}

bool HtmlNode::HasAttribute(std::string_view name) const {
    if (!IsElement())
        return false;
    for (xmlAttr* attribute = node_->properties; attribute; attribute = attribute->next)
        if (NameOf(reinterpret_cast<xmlNode*>(attribute)) == name)
            return true;
    return false;
}

std::string HtmlNode::Attribute(std::string_view name, std::string_view defaultValue) const {
    if (!IsElement())
        return std::string(defaultValue);
    for (xmlAttr* attribute = node_->properties; attribute; attribute = attribute->next) {
        if (NameOf(reinterpret_cast<xmlNode*>(attribute)) != name)
            continue;
        std::string value;
        // An attribute's value is a list of text (and entity) children.
        for (xmlNode* part = attribute->children; part; part = part->next)
            if (part->content)
                value += reinterpret_cast<const char*>(part->content);
        return value;
    }
    return std::string(defaultValue);
}

template <typename Visit> void HtmlNode::Walk(Visit visit) const {
    if (!node_)
        return;
    for (xmlNode* node = node_->children; node; node = NextInside(node, node_, true))
        visit(node);
}

std::string HtmlNode::InnerText() const {
    std::string text;
    if (node_ && (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE)) {
        if (node_->content)
            text = reinterpret_cast<const char*>(node_->content);
        return text;
    }
    Walk([&](xmlNode* node) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content)
            text += reinterpret_cast<const char*>(node->content);
    });
    return text;
}

std::vector<HtmlNode> HtmlNode::Descendants() const {
    std::vector<HtmlNode> found;
    Walk([&](xmlNode* node) {
        if (node->type == XML_ELEMENT_NODE)
            found.emplace_back(node);
    });
    return found;
}

std::vector<HtmlNode> HtmlNode::Descendants(std::string_view name) const {
    std::vector<HtmlNode> found;
    Walk([&](xmlNode* node) {
        if (node->type == XML_ELEMENT_NODE && NameOf(node) == name)
            found.emplace_back(node);
    });
    return found;
}

HtmlNode HtmlNode::FirstDescendant(std::string_view name) const {
    if (!node_)
        return {};
    for (xmlNode* node = node_->children; node; node = NextInside(node, node_, true))
        if (node->type == XML_ELEMENT_NODE && NameOf(node) == name)
            return HtmlNode(node);
    return {};
}

void HtmlDocument::Free::operator()(_xmlDoc* doc) const noexcept {
    xmlFreeDoc(doc);
}

HtmlDocument HtmlDocument::Parse(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw Platform::ArgumentOutOfRangeException("text", "The page is too large to parse");
    HtmlDocument document;
    document.doc_.reset(htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                       HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                           HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT));
    return document;
}

HtmlNode HtmlDocument::Root() const {
    return HtmlNode(reinterpret_cast<xmlNode*>(doc_.get()));
}

} // namespace Kelvane::SearchProviders
