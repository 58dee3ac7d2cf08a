#include "search/HtmlDocument.hpp"

#include "platform/Exceptions.hpp"

#include <climits>
#include <cstring>
#include <limits>

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

namespace Kelvane::SearchProviders {

namespace {

enum class Kind : std::uint8_t { Document, Element, Text };

struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

} // namespace

struct HtmlNode::Data {
    struct Node {
        Kind kind = Kind::Document;
        std::uint32_t end = 0; // one past the last descendant
        Span text;             // the name of an element, the text of a text node
        std::uint32_t firstAttribute = 0;
        std::uint32_t attributeCount = 0;
    };
    struct Attribute {
        Span name;
        Span value;
    };

    std::vector<Node> nodes;
    std::vector<Attribute> attributes;
    std::string strings;

    std::string_view View(Span span) const {
        return std::string_view(strings).substr(span.offset, span.length);
    }

    Span Store(const char* text, std::size_t length) {
        if (strings.size() + length > std::numeric_limits<std::uint32_t>::max())
            throw Platform::ArgumentOutOfRangeException("text", "The page is too large to parse");
        Span span{static_cast<std::uint32_t>(strings.size()), static_cast<std::uint32_t>(length)};
        strings.append(text, length);
        return span;
    }
};

namespace {

using Data = HtmlNode::Data;

// Receives the parser's events. No exception may cross libxml2: a failure
// (out of memory) stops the parser and is rethrown once it has returned.
struct Builder {
    Data* data = nullptr;
    std::vector<std::uint32_t> open; // elements not yet closed
    bool lastIsText = false;         // the last node is text that may grow
    std::exception_ptr failure;
    xmlParserCtxtPtr context = nullptr;

    void Fail() {
        failure = std::current_exception();
        xmlStopParser(context);
    }
};

Builder& Of(void* context) {
    return *static_cast<Builder*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void OnStart(void* context, const xmlChar* name, const xmlChar** attributes) {
    Builder& builder = Of(context);
    if (builder.failure)
        return;
    try {
        Data& data = *builder.data;
        Data::Node node;
        node.kind = Kind::Element;
        const char* text = reinterpret_cast<const char*>(name);
        node.text = data.Store(text, std::strlen(text));
        node.firstAttribute = static_cast<std::uint32_t>(data.attributes.size());
        for (const xmlChar** at = attributes; at && at[0]; at += 2) {
            const char* key = reinterpret_cast<const char*>(at[0]);
            const char* value = at[1] ? reinterpret_cast<const char*>(at[1]) : "";
            Data::Attribute attribute;
            attribute.name = data.Store(key, std::strlen(key));
            attribute.value = data.Store(value, std::strlen(value));
            data.attributes.push_back(attribute);
        }
        node.attributeCount = static_cast<std::uint32_t>(data.attributes.size()) - node.firstAttribute;
        builder.open.push_back(static_cast<std::uint32_t>(data.nodes.size()));
        data.nodes.push_back(node);
        builder.lastIsText = false;
    } catch (...) {
        builder.Fail();
    }
}

void OnEnd(void* context, const xmlChar*) {
    Builder& builder = Of(context);
    // The parser closes elements in nesting order (implied ends included).
    if (builder.failure || builder.open.empty())
        return;
    builder.data->nodes[builder.open.back()].end = static_cast<std::uint32_t>(builder.data->nodes.size());
    builder.open.pop_back();
    builder.lastIsText = false;
}

void OnText(void* context, const xmlChar* text, int length) {
    Builder& builder = Of(context);
    if (builder.failure || length <= 0)
        return;
    try {
        Data& data = *builder.data;
        // Adjacent pieces of one text are one node; its bytes are the last
        // ones stored, so it grows in place.
        if (builder.lastIsText) {
            data.Store(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
            data.nodes.back().text.length += static_cast<std::uint32_t>(length);
            return;
        }
        Data::Node node;
        node.kind = Kind::Text;
        node.text = data.Store(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        node.end = static_cast<std::uint32_t>(data.nodes.size()) + 1;
        data.nodes.push_back(node);
        builder.lastIsText = true;
    } catch (...) {
        builder.Fail();
    }
}

htmlSAXHandler MakeHandler() {
    htmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = &OnStart;
    handler.endElement = &OnEnd;
    handler.characters = &OnText;
    // Script and style bodies come as CDATA; blanks the parser deems
    // ignorable are dropped, as its own tree builder drops them.
    handler.cdataBlock = &OnText;
    return handler;
}

} // namespace

bool HtmlNode::IsElement() const {
    return data_ && data_->nodes[index_].kind == Kind::Element;
}

std::string_view HtmlNode::Name() const {
    return IsElement() ? data_->View(data_->nodes[index_].text) : std::string_view();
}

bool HtmlNode::HasAttribute(std::string_view name) const {
    if (!IsElement())
        return false;
    const auto& node = data_->nodes[index_];
    for (std::uint32_t i = 0; i < node.attributeCount; ++i)
        if (data_->View(data_->attributes[node.firstAttribute + i].name) == name)
            return true;
    return false;
}

std::string HtmlNode::Attribute(std::string_view name, std::string_view defaultValue) const {
    if (IsElement()) {
        const auto& node = data_->nodes[index_];
        for (std::uint32_t i = 0; i < node.attributeCount; ++i) {
            const auto& attribute = data_->attributes[node.firstAttribute + i];
            if (data_->View(attribute.name) == name)
                return std::string(data_->View(attribute.value));
        }
    }
    return std::string(defaultValue);
}

std::string HtmlNode::InnerText() const {
    std::string text;
    if (!data_)
        return text;
    const auto& self = data_->nodes[index_];
    if (self.kind == Kind::Text)
        return std::string(data_->View(self.text));
    for (std::uint32_t i = index_ + 1; i < self.end; ++i)
        if (data_->nodes[i].kind == Kind::Text)
            text += data_->View(data_->nodes[i].text);
    return text;
}

std::vector<HtmlNode> HtmlNode::Descendants() const {
    std::vector<HtmlNode> found;
    if (!data_)
        return found;
    for (std::uint32_t i = index_ + 1; i < data_->nodes[index_].end; ++i)
        if (data_->nodes[i].kind == Kind::Element)
            found.push_back(HtmlNode(data_, i));
    return found;
}

std::vector<HtmlNode> HtmlNode::Descendants(std::string_view name) const {
    std::vector<HtmlNode> found;
    if (!data_)
        return found;
    for (std::uint32_t i = index_ + 1; i < data_->nodes[index_].end; ++i)
        if (data_->nodes[i].kind == Kind::Element && data_->View(data_->nodes[i].text) == name)
            found.push_back(HtmlNode(data_, i));
    return found;
}

HtmlNode HtmlNode::FirstDescendant(std::string_view name) const {
    if (!data_)
        return {};
    for (std::uint32_t i = index_ + 1; i < data_->nodes[index_].end; ++i)
        if (data_->nodes[i].kind == Kind::Element && data_->View(data_->nodes[i].text) == name)
            return HtmlNode(data_, i);
    return {};
}

HtmlDocument::HtmlDocument() : data_(std::make_unique<HtmlNode::Data>()) {
    data_->nodes.emplace_back();
}
HtmlDocument::~HtmlDocument() = default;
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;

HtmlDocument HtmlDocument::Parse(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw Platform::ArgumentOutOfRangeException("text", "The page is too large to parse");
    HtmlDocument document;
    Data& data = *document.data_;
    data.strings.reserve(text.size());
    data.nodes.reserve(text.size() / 32 + 16);
    if (!text.empty()) {
        static const htmlSAXHandler handler = MakeHandler();
        htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
        if (!context)
            throw std::bad_alloc();
        Builder builder;
        builder.data = &data;
        builder.context = context;
        // Options first: they adjust the handler in place, and ours is shared.
        htmlCtxtUseOptions(context, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                        HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
        xmlSwitchEncoding(context, XML_CHAR_ENCODING_UTF8);
        htmlSAXHandlerPtr own = context->sax;
        context->sax = const_cast<htmlSAXHandlerPtr>(&handler);
        context->_private = &builder;
        context->userData = context;
        htmlParseDocument(context);
        context->sax = own;
        if (context->myDoc)
            xmlFreeDoc(context->myDoc);
        context->myDoc = nullptr;
        htmlFreeParserCtxt(context);
        if (builder.failure)
            std::rethrow_exception(builder.failure);
        // A parser that stopped early leaves elements open: they end here.
        for (std::uint32_t index : builder.open)
            data.nodes[index].end = static_cast<std::uint32_t>(data.nodes.size());
    }
    data.nodes[0].end = static_cast<std::uint32_t>(data.nodes.size());
    return document;
}

HtmlNode HtmlDocument::Root() const {
    return HtmlNode(data_.get(), 0);
}

} // namespace Kelvane::SearchProviders
