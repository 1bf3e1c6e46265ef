#include "support/xml_tree.hpp"

#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ctltest {

bool XmlElement::hasClass(const std::string& word) const {
    std::istringstream words(attribute("class"));
    for (std::string w; words >> w;)
        if (w == word) return true;
    return false;
}

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    XmlElement document() {
        if (s_.compare(0, 5, "<?xml") == 0) {
            const std::size_t end = s_.find("?>");
            if (end == std::string::npos) fail("unterminated XML declaration");
            at_ = end + 2;
        }
        skipMisc();
        if (at_ >= s_.size() || s_[at_] != '<') fail("no root element");
        XmlElement root = element();
        skipMisc();
        if (at_ != s_.size()) fail("content after the root element");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("not well-formed XML at byte " + std::to_string(at_) + ": " +
                                 what);
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool nameStart(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    static bool nameChar(char c) {
        return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }

    void skipSpace() {
        while (at_ < s_.size() && space(s_[at_])) ++at_;
    }

    // Whitespace and comments between the parts of the document.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (s_.compare(at_, 4, "<!--") != 0) return;
            comment();
        }
    }

    void comment() {
        const std::size_t end = s_.find("-->", at_ + 4);
        if (end == std::string::npos) fail("unterminated comment");
        if (s_.find("--", at_ + 4) < end) fail("\"--\" inside a comment");
        at_ = end + 3;
    }

    std::string name() {
        if (at_ >= s_.size() || !nameStart(s_[at_])) fail("a name was expected");
        const std::size_t start = at_;
        while (at_ < s_.size() && nameChar(s_[at_])) ++at_;
        return s_.substr(start, at_ - start);
    }

    // The character an entity reference at at_ ('&') stands for, as UTF-8.
    std::string reference() {
        const std::size_t end = s_.find(';', at_);
        if (end == std::string::npos || end - at_ > 12) fail("'&' that starts no reference");
        const std::string body = s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        if (body == "amp") return "&";
        if (body == "lt") return "<";
        if (body == "gt") return ">";
        if (body == "quot") return "\"";
        if (body == "apos") return "'";
        if (body.size() < 2 || body[0] != '#') fail("unknown entity &" + body + ";");
        const bool hex = body[1] == 'x';
        const std::string digits = body.substr(hex ? 2 : 1);
        if (digits.empty() ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                std::string::npos)
            fail("bad character reference &" + body + ";");
        const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (code == 0 || code > 0x10FFFF) fail("character reference out of range");
        std::string out;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return out;
    }

    XmlElement element() {
        ++at_;  // '<'
        XmlElement e;
        e.name = name();
        std::set<std::string> seen;
        for (;;) {
            const std::size_t before = at_;
            skipSpace();
            if (at_ >= s_.size()) fail("unterminated start tag <" + e.name);
            if (s_.compare(at_, 2, "/>") == 0) {
                at_ += 2;
                return e;
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            if (at_ == before) fail("attributes must be separated by whitespace");
            const std::string key = name();
            if (!seen.insert(key).second) fail("attribute " + key + " given twice");
            skipSpace();
            if (at_ >= s_.size() || s_[at_] != '=') fail("'=' expected after " + key);
            ++at_;
            skipSpace();
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) fail("quoted value expected");
            const char quote = s_[at_++];
            std::string value;
            for (;;) {
                if (at_ >= s_.size()) fail("unterminated attribute value");
                const char c = s_[at_];
                if (c == quote) break;
                if (c == '<') fail("'<' in an attribute value");
                if (c == '&') {
                    value += reference();
                } else {
                    value += c;
                    ++at_;
                }
            }
            ++at_;
            e.attributes[key] = value;
        }
        // Content up to the matching end tag.
        for (;;) {
            if (at_ >= s_.size()) fail("element <" + e.name + "> is never closed");
            const char c = s_[at_];
            if (c == '&') {
                e.text += reference();
            } else if (c != '<') {
                if (s_.compare(at_, 3, "]]>") == 0) fail("\"]]>\" in text");
                e.text += c;
                ++at_;
            } else if (s_.compare(at_, 4, "<!--") == 0) {
                comment();
            } else if (s_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                const std::string closing = name();
                if (closing != e.name) fail("</" + closing + "> closes <" + e.name + ">");
                skipSpace();
                if (at_ >= s_.size() || s_[at_] != '>') fail("'>' expected");
                ++at_;
                return e;
            } else if (s_.compare(at_, 2, "<!") == 0 || s_.compare(at_, 2, "<?") == 0) {
                fail("markup tornelctl does not write");
            } else {
                e.children.push_back(element());
            }
        }
    }

    const std::string& s_;
    std::size_t at_ = 0;
};

void collect(const XmlElement& e, const std::function<bool(const XmlElement&)>& match,
             std::vector<const XmlElement*>& out) {
    if (match(e)) out.push_back(&e);
    for (const XmlElement& child : e.children) collect(child, match, out);
}

}  // namespace

XmlElement parseXml(const std::string& text) { return Reader(text).document(); }

std::vector<const XmlElement*> findAll(const XmlElement& root,
                                       const std::function<bool(const XmlElement&)>& match) {
    std::vector<const XmlElement*> out;
    collect(root, match, out);
    return out;
}

}  // namespace ctltest
