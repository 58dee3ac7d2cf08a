#include "search/HtmlDocument.hpp"
#include "search/TextCase.hpp"

#include "platform/Exceptions.hpp"
#include "platform/TextEncoding.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <limits>

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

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

// libxml2's HTML parser reads an attribute value a character at a time
// through its generic input layer, and on a results page over half the bytes
// are attribute values (magnet links above all). So before the parse, quoted
// values the parser would hand back unchanged but for "&amp;" (printable
// ASCII, no quote, no other reference) are cut out of the page, decoded here
// into the document's strings, and a marker (the one character CutMarker) is
// left in their place: a value of one character also spares the parser a
// realloc. The parse is then the same as the page's own if every marker came
// back whole as an attribute value (they come in page order): the
// parser was inside a quoted value at each cut, where those characters cannot
// change what it does next. Anything else (a value the scan below took for
// one and the parser did not, a marker in a <meta> tag) and the page is parsed
// again as it is. The scan follows the parser's own reading of tags, comments
// and script, so on real pages that second parse does not happen.
constexpr char CutMarker = '\x7F';
constexpr std::size_t ShortestCut = 2;

struct CutPage {
    std::string text;         // the page with its values cut out
    std::vector<Span> values; // each cut value, decoded, in the document's strings
};

// Character classes of the parser's tags, as bits of one table.
enum : std::uint8_t { Blank = 1, Letter = 2, NameStart = 4, NameChar = 8, Cuttable = 16 };
constexpr auto Classes = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            bits |= Blank;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            bits |= Letter | NameStart | NameChar;
        if (c == '_' || c == ':' || c == '.')
            bits |= NameStart | NameChar;
        if ((c >= '0' && c <= '9') || c == '-')
            bits |= NameChar;
        // What a cut value may hold: printable ASCII but the quotes.
        if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\'')
            bits |= Cuttable;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

bool Is(char c, std::uint8_t classes) {
    return (Classes[static_cast<unsigned char>(c)] & classes) != 0;
}
bool IsBlank(char c) {
    return Is(c, Blank);
}
bool IsLetter(char c) {
    return Is(c, Letter);
}
bool IsNameStart(char c) {
    return Is(c, NameStart);
}
bool IsNameChar(char c) {
    return Is(c, NameChar);
}
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

// Whether the page could make a value look like a marker by itself: the byte
// itself, or a character reference to it.
bool MayForgeMarkers(std::string_view page) {
    if (page.find(CutMarker) != std::string_view::npos)
        return true;
    for (std::size_t at = page.find("&#"); at != std::string_view::npos; at = page.find("&#", at + 2)) {
        std::size_t i = at + 2;
        const bool hex = i < page.size() && (page[i] == 'x' || page[i] == 'X');
        if (hex)
            ++i;
        unsigned value = 0;
        for (; i < page.size() && value <= 0xFF; ++i) {
            const int digit = hex ? Platform::TextEncoding::HexValue(page[i])
                                  : (page[i] >= '0' && page[i] <= '9' ? page[i] - '0' : -1);
            if (digit < 0)
                break;
            value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        }
        if (value == static_cast<unsigned char>(CutMarker))
            return true;
    }
    return false;
}

// Whether one of the eight bytes of word may need a closer look: below
// 0x20, above 0x7E, a quote or an ampersand.
bool WordNeedsLook(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const std::uint64_t low = (word - ones * 0x20) & ~word;     // a byte below 0x20
    const std::uint64_t high = word | ((word & ~highs) + ones); // a byte of 0x7F or above
    return ((low | high) & highs) != 0 || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\'')) ||
           hasZero(word ^ (ones * '&'));
}

// Whether the value between start and end may be cut: the parser would give
// it back as it stands, but for "&amp;" (ampersands tells whether it has any).
bool CanCut(const char* start, const char* end, bool& ampersands) {
    if (static_cast<std::size_t>(end - start) < ShortestCut)
        return false;
    ampersands = false;
    const char* at = start;
    while (at < end) {
        if (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if (!WordNeedsLook(word)) {
                at += 8;
                continue;
            }
        }
        if (!Is(*at, Cuttable))
            return false;
        if (*at == '&') {
            if (end - at < 5 || std::memcmp(at, "&amp;", 5) != 0)
                return false;
            ampersands = true;
            at += 5;
        } else {
            ++at;
        }
    }
    return true;
}

// Where a run of raw text (script, style) ends: at "</" and the element's name,
// in any case; or the page's end.
std::size_t EndOfRawText(std::string_view page, std::size_t from, std::string_view name) {
    for (std::size_t at = page.find("</", from); at != std::string_view::npos; at = page.find("</", at + 2)) {
        if (TextCase::EqualsIgnoringCase(page.substr(at + 2, name.size()), name))
            return at;
    }
    return page.size();
}

// Cuts the values out of a page, reading tags as the parser does. Returns
// false when nothing was cut, when the page could forge a marker, and when it
// is not UTF-8 (it names a charset, and libxml2 reads it through that
// charset's decoder).
bool CutValues(std::string_view page, bool utf8, Data& data, CutPage& cut) {
    if (!utf8 || MayForgeMarkers(page))
        return false;
    const std::size_t n = page.size();
    const char* p = page.data();
    cut.text.reserve(n);
    std::size_t copied = 0; // the page up to here is in cut.text
    std::size_t i = 0;
    const auto skipBlanks = [&](std::size_t& j) {
        while (j < n && IsBlank(p[j]))
            ++j;
    };
    while (i < n) {
        const void* next = std::memchr(p + i, '<', n - i);
        if (!next)
            break;
        i = static_cast<std::size_t>(static_cast<const char*>(next) - p);
        if (i + 1 >= n)
            break;
        const char c1 = p[i + 1];
        if (c1 == '!' && page.compare(i, 4, "<!--") == 0) {
            // A comment ends at "-->" or "--!>", its dashes after the opening.
            const std::size_t a = page.find("-->", i + 4);
            const std::size_t b = page.find("--!>", i + 4);
            const std::size_t end = std::min(a, b);
            if (end == std::string_view::npos)
                break;
            i = end + 3;
            continue;
        }
        if (c1 == '/' && i + 2 < n && IsNameStart(p[i + 2])) {
            // An end tag runs to the next '>', quotes or not.
            const void* close = std::memchr(p + i + 2, '>', n - i - 2);
            if (!close)
                break;
            i = static_cast<std::size_t>(static_cast<const char*>(close) - p) + 1;
            continue;
        }
        if (!IsLetter(c1)) {
            ++i;
            continue;
        }
        // A start tag: its name (the parser reads at most 100 characters of a
        // name at once), then its attributes.
        std::size_t j = i + 1;
        char name[8] = {};
        std::size_t nameLength = 0;
        while (j < n && IsNameChar(p[j]) && nameLength < 100) {
            if (nameLength < sizeof name)
                name[nameLength] = Lower(p[j]);
            ++nameLength;
            ++j;
        }
        const std::string_view tag(name, std::min(nameLength, sizeof name));
        const bool known = nameLength <= sizeof name;
        const bool meta = known && tag == "meta";
        bool ended = false, empty = false;
        while (j < n) {
            skipBlanks(j);
            if (j >= n || p[j] == 0)
                break;
            if (p[j] == '>') {
                ++j;
                ended = true;
                break;
            }
            if (p[j] == '/' && j + 1 < n && p[j + 1] == '>') {
                j += 2;
                ended = empty = true;
                break;
            }
            if (!IsNameStart(p[j])) {
                // The parser drops what it cannot read up to a blank or the tag's end.
                while (j < n && p[j] != 0 && !IsBlank(p[j]) && p[j] != '>' &&
                       !(p[j] == '/' && j + 1 < n && p[j + 1] == '>'))
                    ++j;
                continue;
            }
            for (std::size_t length = 0; j < n && IsNameChar(p[j]) && length < 100; ++length)
                ++j;
            skipBlanks(j);
            if (j >= n || p[j] != '=')
                continue;
            ++j;
            skipBlanks(j);
            if (j >= n)
                break;
            if (p[j] == '"' || p[j] == '\'') {
                const std::size_t start = j + 1;
                const void* close = std::memchr(p + start, p[j], n - start);
                if (!close) {
                    j = n;
                    break;
                }
                const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - p);
                bool ampersands = false;
                if (!meta && CanCut(p + start, p + end, ampersands)) {
                    cut.text.append(p + copied, start - copied);
                    cut.text += CutMarker;
                    copied = end;
                    // Stored as it stands, then "&amp;" read in place.
                    Span value = data.Store(p + start, end - start);
                    if (ampersands) {
                        char* const first = data.strings.data() + value.offset;
                        char* out = first;
                        for (const char* in = first; in < first + value.length; ++in) {
                            *out++ = *in;
                            if (*in == '&')
                                in += 4;
                        }
                        value.length = static_cast<std::uint32_t>(out - first);
                        data.strings.resize(value.offset + value.length);
                    }
                    cut.values.push_back(value);
                }
                j = end + 1;
            } else {
                // Unquoted: up to a blank or the tag's end.
                while (j < n && p[j] != 0 && !IsBlank(p[j]) && p[j] != '>')
                    ++j;
            }
        }
        i = j;
        if (ended && !empty && known && (tag == "script" || tag == "style"))
            i = EndOfRawText(page, i, tag);
    }
    if (cut.values.empty())
        return false;
    cut.text.append(p + copied, n - copied);
    return true;
}

// Receives the parser's events. No exception may cross libxml2: a failure
// (out of memory) stops the parser and is rethrown once it has returned.
struct Builder {
    Data* data = nullptr;
    std::vector<std::uint32_t> open; // elements not yet closed
    bool lastIsText = false;         // the last node is text that may grow
    std::exception_ptr failure;
    xmlParserCtxtPtr context = nullptr;
    // Values cut out of the page (see CutValues): the next one expected, and
    // whether every marker so far came back as it should.
    const std::vector<Span>* cutValues = nullptr;
    std::uint32_t nextCut = 0;
    bool cutsIntact = true;
    // Element and attribute names come from the parser's dictionary (or are
    // its own literals), one address per name for the whole parse: each is
    // stored once.
    struct StoredName {
        const xmlChar* name = nullptr;
        Span span;
    };
    std::array<StoredName, 64> names{};

    Span Name(const xmlChar* name) {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name));
        StoredName& slot = names[(key * 0x9E3779B97F4A7C15ULL) >> 58];
        if (slot.name != name) {
            const char* text = reinterpret_cast<const char*>(name);
            slot = {name, data->Store(text, std::strlen(text))};
        }
        return slot.span;
    }

    void Fail() {
        failure = std::current_exception();
        xmlStopParser(context);
    }

    // A marker must come back whole (the values are taken in order) and not
    // in a <meta> tag (the parser reads those values itself, to find the
    // page's encoding).
    Span TakeCut(const char* value, bool inMeta) {
        if (value[1] != 0 || nextCut >= cutValues->size() || inMeta) {
            cutsIntact = false;
            return {};
        }
        return (*cutValues)[nextCut++];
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
        node.text = builder.Name(name);
        node.firstAttribute = static_cast<std::uint32_t>(data.attributes.size());
        for (const xmlChar** at = attributes; at && at[0]; at += 2) {
            const char* value = at[1] ? reinterpret_cast<const char*>(at[1]) : "";
            Data::Attribute attribute;
            attribute.name = builder.Name(at[0]);
            if (value[0] == CutMarker && builder.cutValues)
                attribute.value = builder.TakeCut(value, data.View(node.text) == "meta");
            else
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

namespace {

// One run of the parser over text into data; false if the cut values did not
// all come back as they should.
void IgnoreLibxmlMessage(void*, const char*, ...) {}

bool RunParser(std::string_view text, Data& data, const std::vector<Span>* cutValues, bool ignoreEncoding) {
    // The parser's options silence its parse errors but not its encoders'
    // ("encoding error", "I/O error"), which go to this thread's handler.
    xmlSetGenericErrorFunc(nullptr, &IgnoreLibxmlMessage);
    static const htmlSAXHandler handler = MakeHandler();
    htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
    if (!context)
        throw std::bad_alloc();
    Builder builder;
    builder.data = &data;
    builder.context = context;
    builder.cutValues = cutValues;
    // Options first: they adjust the handler in place, and ours is shared.
    htmlCtxtUseOptions(context, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                    HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT |
                                    (ignoreEncoding ? HTML_PARSE_IGNORE_ENC : 0));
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
    return !cutValues || (builder.cutsIntact && builder.nextCut == cutValues->size());
}

// Whether the text names a charset (as a <meta> tag does), in any case.
bool NamesCharset(std::string_view text) {
    constexpr std::string_view name = "charset";
    for (std::size_t at = 0; at + name.size() <= text.size(); ++at)
        if (TextCase::EqualsIgnoringCase(text.substr(at, name.size()), name))
            return true;
    return false;
}

void Reset(Data& data) {
    data.nodes.resize(1);
    data.attributes.clear();
    data.strings.clear();
}

} // namespace

HtmlDocument HtmlDocument::Parse(std::string_view text) {
    return Parse(text, Reading::Fast);
}

HtmlDocument HtmlDocument::Parse(std::string_view text, Reading reading) {
    // A page that is not UTF-8 and names no charset before its first bad
    // sequence is read here once and for all as libxml2 means to read it:
    // UTF-8 up to that sequence, Latin-1 from there on (and no later <meta>
    // changes that). libxml2's own switch reads bytes before its buffer when
    // it happens inside a name, so its reading of such a page is not stable.
    std::string transcoded;
    bool ignoreEncoding = false;
    const std::size_t bad = Platform::TextEncoding::FirstInvalidUtf8(text);
    if (bad != std::string_view::npos && !NamesCharset(text.substr(0, bad))) {
        transcoded.reserve(text.size() + (text.size() - bad) / 2);
        transcoded.append(text.substr(0, bad));
        for (const char c : text.substr(bad))
            Platform::TextEncoding::AppendUtf8(transcoded, static_cast<unsigned char>(c));
        text = transcoded;
        ignoreEncoding = true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw Platform::ArgumentOutOfRangeException("text", "The page is too large to parse");
    HtmlDocument document;
    Data& data = *document.data_;
    data.strings.reserve(text.size());
    data.nodes.reserve(text.size() / 32 + 16);
    if (!text.empty()) {
        CutPage cut;
        const bool cutOut = reading == Reading::Fast &&
                            CutValues(text, bad == std::string_view::npos || ignoreEncoding, data, cut);
        if (!cutOut || !RunParser(cut.text, data, &cut.values, ignoreEncoding)) {
            if (cutOut)
                Reset(data);
            RunParser(text, data, nullptr, ignoreEncoding);
        }
    }
    data.nodes[0].end = static_cast<std::uint32_t>(data.nodes.size());
    return document;
}

std::string HtmlDocument::Outline() const {
    const Data& data = *data_;
    std::string outline;
    std::vector<std::uint32_t> ends;
    for (std::uint32_t i = 1; i < data.nodes.size(); ++i) {
        while (!ends.empty() && ends.back() <= i)
            ends.pop_back();
        const auto& node = data.nodes[i];
        outline.append(ends.size() * 2, ' ');
        if (node.kind == Kind::Text) {
            outline += '"';
            outline += data.View(node.text);
            outline += "\"\n";
            continue;
        }
        outline += data.View(node.text);
        for (std::uint32_t a = 0; a < node.attributeCount; ++a) {
            const auto& attribute = data.attributes[node.firstAttribute + a];
            outline += ' ';
            outline += data.View(attribute.name);
            outline += "=\"";
            outline += data.View(attribute.value);
            outline += '"';
        }
        outline += '\n';
        ends.push_back(node.end);
    }
    return outline;
}

HtmlNode HtmlDocument::Root() const {
    return HtmlNode(data_.get(), 0);
}

} // namespace Kelvane::SearchProviders
