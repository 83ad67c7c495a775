/*
 * Builds an element tree by value and serialises it depth first into one string. attr and add fill
 * the tree; to_text writes the declaration and hands the root to write, which recurses and appends
 * to one shared buffer. Names go through checked_tag and values through escape_attribute first, so
 * bad text ends in an exception and no partial document is returned.
 */
#include "qor/core/textures/xml_tree.h"

#include <stdexcept>

#include "qor/core/common/pytext.h"

namespace qor::core::xml_tree {

Element& Element::attr(std::string name, std::string value)
{
    attributes.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Returns the stored child, not this element, so calls can descend. The reference points into the
// children vector: another add on the same parent may reallocate it and leave the reference
// dangling.
Element& Element::add(Element child)
{
    children.push_back(std::move(child));
    return children.back();
}

namespace {

void check_text(const std::string& text)
{
    if (!pytext::is_valid_utf8(text))
        throw std::invalid_argument("XML text is not UTF-8");
    for (const char ch : text) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw std::invalid_argument("XML text holds a control character");
    }
    // U+FFFE and U+FFFF are not XML characters either.
    if (text.find("\xef\xbf\xbe") != std::string::npos || text.find("\xef\xbf\xbf") != std::string::npos)
        throw std::invalid_argument("XML text holds a non-character");
}

std::string escape_attribute(const std::string& value)
{
    check_text(value);
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // XML parsers turn literal line breaks and tabs in attribute values into blanks; character
        // references survive.
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        case '\t': out += "&#09;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string checked_tag(const std::string& tag)
{
    if (tag.empty() || tag.find_first_of(" \t\r\n<>&\"'/=") != std::string::npos)
        throw std::invalid_argument("not an XML name: " + tag);
    check_text(tag);
    return tag;
}

void write(const Element& e, int level, std::string& out)
{
    out.append(static_cast<std::size_t>(level) * 2, ' ');
    out += '<';
    out += checked_tag(e.tag);
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += checked_tag(name);
        out += "=\"";
        out += escape_attribute(value);
        out += '"';
    }
    if (e.children.empty()) {
        out += " />";
        return;
    }
    out += ">\n";
    for (const Element& child : e.children) {
        write(child, level + 1, out);
        out += '\n';
    }
    out.append(static_cast<std::size_t>(level) * 2, ' ');
    out += "</" + e.tag + ">";
}

}  // namespace

std::string to_text(const Element& root)
{
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
    write(root, 0, out);
    return out;
}

}  // namespace qor::core::xml_tree
