// The file's metadata: the XML comment of the header block.
//
// The comment's "common_properties" section, directly under the root
// element, holds named properties ("e" elements), optionally grouped in
// named trees ("tree" elements) or under other elements. Each property
// becomes one MetadataEntry keyed by its dotted path: the root element's
// name, then the names of the trees and the element names of the ordinary
// elements around it, then its own "name" attribute
// ("HDcomment.Device.Serial"). The first property with a given path wins.
//
// An "e" without a "name" attribute (or with an empty one) has no path and
// gives no entry; neither do the properties inside a "tree" without one.
//
// Parsing is done by expat with its protections on (entity amplification is
// limited). On top of that a document may not make the map hold much more
// than it could by plain text (long paths repeated by many properties), so a
// hostile document ends as a failed parse within bounded time and memory.
//
// Parsing and reading never throw: failure is a false result or an empty
// map. MetadataMap::insert, which parsing calls, throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace busrover {

struct MdfModel;

struct MetadataEntry {
    std::string name;         // "name" attribute
    std::string description;  // "description" attribute
    std::string unit;         // "unit" attribute
    std::string type;         // "type" attribute
    std::string value;        // the element's text, without leading spaces
    bool read_only = false;   // "ro" attribute is exactly "true"
};

// Path -> entry, at most one entry per path, kept in document order.
struct MetadataMap {
    // (path, entry) in the order the properties appear in the document. A
    // deque: an entry stays where it is while later ones are added.
    std::deque<std::pair<std::string, MetadataEntry>> entries;
    std::unordered_map<std::string, std::size_t> index;  // path -> position in entries

    // The entry under path, or null.
    const MetadataEntry* find(const std::string& path) const;
    // A new empty entry under path; null when the path is already present.
    // Throws std::bad_alloc when memory runs out.
    MetadataEntry* insert(std::string path);
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void clear();
};

// Parses text (length bytes, one complete document; encoding as the
// document declares, UTF-8 when it declares none) and adds its properties
// to map. False when the document is malformed, too large for the map's
// bounds or memory runs out; the map may then hold part of the entries.
bool parse_metadata_xml(const char* text, std::size_t length, MetadataMap* map);

// The properties of the header comment. Empty when there is no header, the
// comment is not a metadata block, or its XML does not parse. The text ends
// at its first zero byte: writers pad the block with zeros.
MetadataMap mdf_model_metadata(const MdfModel* model);

}  // namespace busrover
