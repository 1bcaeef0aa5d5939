#pragma once

// The small tag scanner presence documents are read with: not a general XML
// parser, it finds tags by '<' and '>' and leaves structure to its caller.
// Nothing here recurses or expands entities, and the scan stops at
// kMaxXmlTags, so a hostile body costs at most time and memory linear in its
// length.
// Thread: any; free functions without state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// Far more tags than a presence document carries (one of ours has a dozen,
// a device list with many tuples a few hundred).
inline constexpr size_t kMaxXmlTags = 1024;

struct XmlTag {
    // The element name with any prefix up to the first ':' removed.
    std::string name;
    // The raw text after the name to the end of the tag, beginning with the
    // white space that separates it; empty when there is none.
    std::string attributes;
    bool closing = false;
    bool selfClosing = false;
    // Offset just after the tag's '>'.
    size_t end = 0;

    bool operator==(const XmlTag&) const = default;
};

// The tags of text in document order; starts receives the offset of each tag's
// '<'. Comments, declarations and processing instructions are skipped. An
// unclosed '<' ends the scan, and so does reaching kMaxXmlTags, which sets
// *truncated when given.
std::vector<XmlTag> tokenizeXml(std::string_view text, std::vector<size_t>& starts, bool* truncated = nullptr);

// The text between tag i and the next tag, trimmed and unescaped; empty when
// tag i is self-closing or the last one.
std::string xmlElementText(const std::vector<XmlTag>& tags, size_t i, const std::vector<size_t>& starts,
                           std::string_view text);

// The unescaped value of the attribute name within a tag's attribute text;
// empty when absent.
std::string xmlAttribute(const std::string& attributes, std::string_view name);

std::string xmlEscape(std::string_view text);
// The five predefined entities and character references; characters are
// written as UTF-8, and references to surrogates, to 0 or beyond U+10FFFF
// are dropped. Anything else passes unchanged.
std::string xmlUnescape(std::string_view text);

}  // namespace qvsip
