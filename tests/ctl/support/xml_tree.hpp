#pragma once
// The XML that tornelctl writes (its SVG chart) as a plain tree for the tests, read by
// pugixml. It refuses what is not well-formed, so a test that reads a chart through it
// also checks that the chart is a document a viewer opens.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ctltest {

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;  // values with their entities replaced
    std::string text;                               // character data directly inside
    std::vector<XmlElement> children;

    std::string attribute(const std::string& key) const {
        const auto it = attributes.find(key);
        return it == attributes.end() ? std::string() : it->second;
    }
    // Whether the class attribute holds `word` among its space-separated words.
    bool hasClass(const std::string& word) const;
};

// The document's root element. Throws std::runtime_error naming the byte offset and what
// is wrong there when `text` is not one well-formed XML document.
XmlElement parseXml(const std::string& text);

// Every element in `root`'s tree (root included), in document order, that `match` takes.
std::vector<const XmlElement*> findAll(const XmlElement& root,
                                       const std::function<bool(const XmlElement&)>& match);

}  // namespace ctltest
