/*
 * Parses text with pugixml into an owned tree of XmlElement values, copying each element's name,
 * attributes, child elements and directly contained character data. parseXml throws on malformed
 * input or a missing root, otherwise hands the root to convert, which recurses. findAll then walks
 * the finished tree, each element before its children, and returns pointers into it, which stay
 * valid only while that tree lives unchanged.
 */
#include "support/xml_tree.hpp"

#include <pugixml.hpp>

#include <sstream>
#include <stdexcept>

namespace ctltest {

bool XmlElement::hasClass(const std::string& word) const {
    // Stream extraction splits on any run of whitespace, so an absent class attribute gives no
    // words and false.
    std::istringstream words(attribute("class"));
    for (std::string w; words >> w;)
        if (w == word) return true;
    return false;
}

namespace {

XmlElement convert(const pugi::xml_node& node) {
    XmlElement e;
    e.name = node.name();
    for (const pugi::xml_attribute& a : node.attributes()) e.attributes[a.name()] = a.value();
    // Comments and processing instructions are dropped, and text pieces on both sides of a child
    // element are joined into one string, so where the text sat among the children is lost.
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element)
            e.children.push_back(convert(child));
        else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            e.text += child.value();
    }
    return e;
}

}  // namespace

XmlElement parseXml(const std::string& text) {
    pugi::xml_document doc;
    // Whitespace-only text is kept so `text` is the character data exactly as written.
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                        pugi::encoding_utf8);
    if (!result)
        throw std::runtime_error("not well-formed XML at byte " +
                                 std::to_string(result.offset) + ": " + result.description());
    const pugi::xml_node root = doc.document_element();
    if (!root) throw std::runtime_error("not well-formed XML: no root element");
    return convert(root);
}

std::vector<const XmlElement*> findAll(const XmlElement& root,
                                       const std::function<bool(const XmlElement&)>& match) {
    std::vector<const XmlElement*> out;
    std::function<void(const XmlElement&)> walk = [&](const XmlElement& e) {
        if (match(e)) out.push_back(&e);
        for (const XmlElement& c : e.children) walk(c);
    };
    walk(root);
    return out;
}

}  // namespace ctltest
