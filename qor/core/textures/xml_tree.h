#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qor::core::xml_tree {

// An element of a small XML tree: a tag, attributes in the order they were added, and
// child elements. Enough for documents that carry their data in attributes.
struct Element {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;

    Element& attr(std::string name, std::string value);
    Element& add(Element child);
};

// The document as UTF-8 text: "<?xml version='1.0' encoding='utf-8'?>", a line break, then
// the elements, one tag per line, indented by two blanks per level; attribute values in
// double quotes with &, <, >, " escaped and CR, LF, TAB as character references; a
// childless element as "<tag ... />"; no line break after the root.
// Throws std::invalid_argument for text that is not UTF-8 or holds characters XML 1.0
// cannot carry (control characters other than TAB, LF and CR).
std::string to_text(const Element& root);

}  // namespace qor::core::xml_tree
