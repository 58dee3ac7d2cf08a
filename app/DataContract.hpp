// The XML form of the app's saved classes (engine settings, per-torrent
// settings, history): the layout a data-contract serializer gives them, so the
// files look alike on every platform the app has run on.
//
//   <Root xmlns="http://schemas.datacontract.org/2004/07/<namespace>"
//         xmlns:i="http://www.w3.org/2001/XMLSchema-instance">
//     <Member>value</Member>                         one element per member
//     <Inherited xmlns="...other namespace">1</Inherited>
//     <Absent i:nil="true"/>                         empty optional, null text
//     <List><ItemContract>...</ItemContract></List>
//   </Root>
//
// Enumerations are written as member names, booleans as true/false. Reading
// is tolerant: elements are matched by local name whatever their prefix or
// namespace, unknown elements are skipped, and an absent member reads as
// 0, false or null (the callers decide what that means).
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace Kelvane::GUI::DataContract {

inline constexpr std::string_view NamespacePrefix = "http://schemas.datacontract.org/2004/07/";
inline constexpr std::string_view InstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Makes the document's root with both namespace declarations.
pugi::xml_node CreateRoot(pugi::xml_document& document, const char* name, std::string_view contractNamespace);

// Appends a member. A member of another namespace than its parent's gets its
// own xmlns (pass that namespace, e.g. "Kelvane.Client").
pugi::xml_node Add(pugi::xml_node parent, const char* name, std::string_view text,
                   std::string_view contractNamespace = {});
pugi::xml_node AddBool(pugi::xml_node parent, const char* name, bool value,
                       std::string_view contractNamespace = {});
pugi::xml_node AddInt(pugi::xml_node parent, const char* name, std::int64_t value,
                      std::string_view contractNamespace = {});
pugi::xml_node AddNil(pugi::xml_node parent, const char* name, std::string_view contractNamespace = {});
pugi::xml_node AddString(pugi::xml_node parent, const char* name, const std::optional<std::string>& value,
                         std::string_view contractNamespace = {});
pugi::xml_node AddOptionalInt(pugi::xml_node parent, const char* name, std::optional<std::int64_t> value,
                              std::string_view contractNamespace = {});

// The document as text, with an XML declaration, UTF-8.
std::string ToString(const pugi::xml_document& document);
// Parses text; false when it is not well-formed XML.
bool Parse(pugi::xml_document& document, std::string_view text);

// The element's name without its prefix.
std::string_view LocalName(const pugi::xml_node& node);
// The first child element with this local name; empty when none.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view localName);
// i:nil="true" (any prefix bound to the instance namespace counts; a prefix "i" too).
bool IsNil(const pugi::xml_node& node);

// Member readers: an absent or nil element gives the zero value; text that
// does not parse gives the zero value too (a hand-edited file loses only that member).
std::int64_t ReadInt(const pugi::xml_node& parent, std::string_view localName);
std::optional<std::int64_t> ReadOptionalInt(const pugi::xml_node& parent, std::string_view localName);
bool ReadBool(const pugi::xml_node& parent, std::string_view localName);
std::optional<bool> ReadOptionalBool(const pugi::xml_node& parent, std::string_view localName);
std::optional<std::string> ReadString(const pugi::xml_node& parent, std::string_view localName);

} // namespace Kelvane::GUI::DataContract
