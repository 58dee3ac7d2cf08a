/*
 * Builds and reads XML with one element per member, on top of pugixml. For writing, CreateRoot
 * makes the root, the typed Add functions turn a value into text or a nil mark and end in Add, and
 * ToString turns the tree into text. For reading, Parse fills a document, then the Read functions
 * find an element with Child, check IsNil and convert the text. The document owns the nodes, so a
 * returned handle is valid only while it lives.
 */
#include "app/DataContract.hpp"

#include <charconv>
#include <sstream>

namespace Kelvane::GUI::DataContract {

namespace {

std::string Namespace(std::string_view contractNamespace) {
    return std::string(NamespacePrefix) + std::string(contractNamespace);
}

// The result is a view into the caller's text, which must outlive it. For " 42\n" first is 1 and
// last is 2, so substr(1, 2) gives "42"; text of nothing but white space gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

pugi::xml_node CreateRoot(pugi::xml_document& document, const char* name,
                          std::string_view contractNamespace) {
    auto root = document.append_child(name);
    root.append_attribute("xmlns").set_value(Namespace(contractNamespace).c_str());
    root.append_attribute("xmlns:i").set_value(std::string(InstanceNamespace).c_str());
    return root;
}

pugi::xml_node Add(pugi::xml_node parent, const char* name, std::string_view text,
                   std::string_view contractNamespace) {
    auto node = parent.append_child(name);
    if (!contractNamespace.empty())
        node.append_attribute("xmlns").set_value(Namespace(contractNamespace).c_str());
    // Empty text adds no text node, and Add sets no nil mark, so ReadString gives back an empty
    // string for it and not a null.
    if (!text.empty())
        node.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
    return node;
}

pugi::xml_node AddBool(pugi::xml_node parent, const char* name, bool value,
                       std::string_view contractNamespace) {
    return Add(parent, name, value ? "true" : "false", contractNamespace);
}

pugi::xml_node AddInt(pugi::xml_node parent, const char* name, std::int64_t value,
                      std::string_view contractNamespace) {
    return Add(parent, name, std::to_string(value), contractNamespace);
}

pugi::xml_node AddNil(pugi::xml_node parent, const char* name, std::string_view contractNamespace) {
    auto node = Add(parent, name, {}, contractNamespace);
    // The prefix is written literally, so the element must sit under a root from CreateRoot, which
    // binds it.
    node.append_attribute("i:nil").set_value("true");
    return node;
}

pugi::xml_node AddString(pugi::xml_node parent, const char* name, const std::optional<std::string>& value,
                         std::string_view contractNamespace) {
    if (!value)
        return AddNil(parent, name, contractNamespace);
    return Add(parent, name, *value, contractNamespace);
}

pugi::xml_node AddOptionalInt(pugi::xml_node parent, const char* name, std::optional<std::int64_t> value,
                              std::string_view contractNamespace) {
    if (!value)
        return AddNil(parent, name, contractNamespace);
    return AddInt(parent, name, *value, contractNamespace);
}

std::string ToString(const pugi::xml_document& document) {
    std::ostringstream out;
    // Raw output: no indentation, so that text content is kept exactly.
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + out.str();
}

bool Parse(pugi::xml_document& document, std::string_view text) {
    // parse_eol is left out: a carriage return written as a character
    // reference must come back as one.
    const unsigned options = (pugi::parse_default & ~pugi::parse_eol);
    // Empty text fails too, as it holds no root element. pugixml parses its own copy, so text may
    // go away after the call.
    return document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8).status ==
           pugi::status_ok;
}

std::string_view LocalName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An empty parent has no children and gives an empty node, so lookups can be chained without a
// test at each step. Of duplicate elements the first wins.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view localName) {
    for (auto child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && LocalName(child) == localName)
            return child;
    return {};
}

bool IsNil(const pugi::xml_node& node) {
    for (auto attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        std::string_view name = attribute.name();
        const auto colon = name.find(':');
        // A plain nil without a prefix does not count; the first prefixed one decides, and only
        // the value "true" marks the element.
        if (colon != std::string_view::npos && name.substr(colon + 1) == "nil")
            return Trim(attribute.value()) == "true";
    }
    return false;
}

std::optional<std::int64_t> ReadOptionalInt(const pugi::xml_node& parent, std::string_view localName) {
    const auto node = Child(parent, localName);
    if (!node || IsNil(node))
        return std::nullopt;
    const auto text = Trim(node.text().get());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" stops at the x and gives nothing, as do a leading
    // plus sign, empty text and a value beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::int64_t ReadInt(const pugi::xml_node& parent, std::string_view localName) {
    return ReadOptionalInt(parent, localName).value_or(0);
}

std::optional<bool> ReadOptionalBool(const pugi::xml_node& parent, std::string_view localName) {
    const auto node = Child(parent, localName);
    if (!node || IsNil(node))
        return std::nullopt;
    const auto text = Trim(node.text().get());
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    // Matching is case-sensitive, so "True" ends here and ReadBool turns it into false.
    return std::nullopt;
}

bool ReadBool(const pugi::xml_node& parent, std::string_view localName) {
    return ReadOptionalBool(parent, localName).value_or(false);
}

std::optional<std::string> ReadString(const pugi::xml_node& parent, std::string_view localName) {
    const auto node = Child(parent, localName);
    if (!node || IsNil(node))
        return std::nullopt;
    // Not trimmed, unlike numbers and booleans, because spaces can be part of the value.
    return std::string(node.text().get());
}

} // namespace Kelvane::GUI::DataContract
