// The search of the UPnP answers' XML (device descriptions, SOAP answers):
// the first element in document order that matches, found by walking the
// tree rather than by recursion. The answers come from any host on the local
// network, and a document nested tens of thousands deep must cost time, not
// the stack.
#pragma once

#include <pugixml.hpp>

namespace Kelvane::NAT {

template <typename F> pugi::xml_node FindFirstElement(const pugi::xml_node& root, F matches) {
    for (pugi::xml_node node = root.first_child(); node;) {
        const bool element = node.type() == pugi::node_element;
        if (element && matches(node))
            return node;
        if (element && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling())
            node = node.parent();
        if (node == root)
            break;
        node = node.next_sibling();
    }
    return {};
}

} // namespace Kelvane::NAT
