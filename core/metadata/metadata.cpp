#include "busrover/metadata/metadata.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/mdf/model.h"

namespace busrover {

const MetadataEntry* MetadataMap::find(const std::string& path) const {
    const auto it = index.find(path);
    return it == index.end() ? nullptr : &entries[it->second].second;
}

MetadataEntry* MetadataMap::insert(std::string path) {
    const auto [it, inserted] = index.try_emplace(path, entries.size());
    if (!inserted) return nullptr;
    try {
        entries.emplace_back(std::move(path), MetadataEntry{});
    } catch (...) {
        index.erase(it);
        throw;
    }
    return &entries.back().second;
}

void MetadataMap::clear() {
    index.clear();
    entries.clear();
}

namespace {

constexpr std::string_view kCommonProperties = "common_properties";

// What a document may make the parse store and build, in bytes: element
// names pushed, attribute values kept, paths built and text kept. A real
// comment stays far below; a document that repeats a long path for many
// properties (quadratic in its size) or expands entities into huge texts
// stops here.
constexpr std::size_t kBaseBudget = std::size_t{16} << 20;
constexpr std::size_t kBudgetPerByte = 16;

struct OpenElement {
    std::string name;       // element name, or the "name" value of a tree or property
    bool nameless = false;  // a tree or property without a "name" attribute
};

struct ParseContext {
    XML_Parser parser = nullptr;
    MetadataMap* map = nullptr;
    MetadataEntry* text_target = nullptr;
    std::vector<OpenElement> stack;
    std::size_t nameless_open = 0;  // nameless entries on the stack
    std::size_t budget = 0;
    bool failed = false;

    // Takes n bytes from the budget; false (and the parse stops) when it is spent.
    bool spend(std::size_t n) {
        if (n > budget) {
            fail();
            return false;
        }
        budget -= n;
        return true;
    }
    void fail() {
        if (!failed) {
            failed = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }
};

const char* attribute(const XML_Char** attributes, const char* name) {
    for (const XML_Char** a = attributes; a[0]; a += 2)
        if (std::strcmp(a[0], name) == 0) return a[1];
    return nullptr;
}

bool inside_common_properties(const ParseContext& c) {
    return c.stack.size() >= 3 && c.stack[1].name == kCommonProperties;
}

// Root.Tree.Property: every open element but "common_properties", from the root.
std::string property_path(ParseContext& c) {
    std::size_t length = 0;
    for (const OpenElement& e : c.stack) length += e.name.size() + 1;
    std::string path;
    // Held twice once inserted: by the entry and by the index.
    if (!c.spend(2 * length)) return path;
    path.reserve(length);
    for (const OpenElement& e : c.stack) {
        if (e.name == kCommonProperties) continue;
        if (!path.empty()) path += '.';
        path += e.name;
    }
    return path;
}

void assign(ParseContext& c, std::string& field, const char* value) {
    if (!value) return;
    const std::size_t n = std::strlen(value);
    if (c.spend(n)) field.assign(value, n);
}

void start_element(ParseContext& c, const XML_Char* name, const XML_Char** attributes) {
    const std::size_t name_length = std::strlen(name);
    if (!c.spend(name_length + sizeof(OpenElement))) return;
    c.stack.push_back(OpenElement{std::string(name, name_length), false});
    const bool tree = std::strcmp(name, "tree") == 0;
    const bool property = std::strcmp(name, "e") == 0;
    if (!(tree || property) || !inside_common_properties(c)) return;

    OpenElement& top = c.stack.back();
    const char* own_name = attribute(attributes, "name");
    if (!own_name || !*own_name) {
        // No path for it, nor for anything inside it (an empty name would
        // leave an empty component).
        top.nameless = true;
        ++c.nameless_open;
        return;
    }
    top.name.clear();
    assign(c, top.name, own_name);
    if (tree || c.failed || c.nameless_open) return;

    std::string path = property_path(c);
    if (c.failed) return;
    MetadataEntry* entry = c.map->insert(std::move(path));
    if (!entry) return;  // the first property with this path wins
    assign(c, entry->name, own_name);
    assign(c, entry->description, attribute(attributes, "description"));
    assign(c, entry->unit, attribute(attributes, "unit"));
    assign(c, entry->type, attribute(attributes, "type"));
    const char* ro = attribute(attributes, "ro");
    entry->read_only = ro && std::strcmp(ro, "true") == 0;
    if (!c.failed) c.text_target = entry;
}

void end_element(ParseContext& c) {
    if (!c.stack.empty()) {
        if (c.stack.back().nameless) --c.nameless_open;
        c.stack.pop_back();
    }
    c.text_target = nullptr;
}

void character_data(ParseContext& c, const XML_Char* text, int length) {
    if (!c.text_target || length <= 0) return;
    std::string_view piece(text, static_cast<std::size_t>(length));
    // Leading spaces of the whole value go; once it holds anything else,
    // every later piece is kept as it is.
    std::string& value = c.text_target->value;
    if (value.empty()) {
        const std::size_t first = piece.find_first_not_of(' ');
        piece.remove_prefix(first == std::string_view::npos ? piece.size() : first);
    }
    if (c.spend(piece.size())) value.append(piece);
}

// expat is C: nothing may be thrown through it. Running out of memory
// stops the parse as a failure.
template <class F>
void guarded(void* user_data, F&& f) {
    auto* c = static_cast<ParseContext*>(user_data);
    if (c->failed) return;
    try {
        f(*c);
    } catch (const std::bad_alloc&) {
        c->fail();
    }
}

void XMLCALL on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
    guarded(user_data, [&](ParseContext& c) { start_element(c, name, attributes); });
}

void XMLCALL on_end(void* user_data, const XML_Char*) {
    guarded(user_data, [&](ParseContext& c) { end_element(c); });
}

void XMLCALL on_text(void* user_data, const XML_Char* text, int length) {
    guarded(user_data, [&](ParseContext& c) { character_data(c, text, length); });
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool parse_metadata_xml(const char* text, std::size_t length, MetadataMap* map) {
    if (!map || (!text && length)) return false;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    try {
        ParseContext context;
        context.parser = parser.get();
        context.map = map;
        const std::size_t per_byte =
            length > (SIZE_MAX - kBaseBudget) / kBudgetPerByte ? SIZE_MAX - kBaseBudget : length * kBudgetPerByte;
        context.budget = kBaseBudget + per_byte;
        XML_SetUserData(parser.get(), &context);
        XML_SetElementHandler(parser.get(), on_start, on_end);
        XML_SetCharacterDataHandler(parser.get(), on_text);
        // expat takes an int length: a longer text goes in pieces, the last one final.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        do {
            const std::size_t n = length < kPiece ? length : kPiece;
            const bool last = n == length;
            if (XML_Parse(parser.get(), text, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
                return false;
            text += n;
            length -= n;
        } while (length);
        return !context.failed;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

MetadataMap mdf_model_metadata(const MdfModel* model) {
    MetadataMap map;
    std::string_view text = mdf_model_header_comment(model);
    // Writers pad the block with zeros, which XML does not allow.
    if (const std::size_t end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
    if (text.empty() || !parse_metadata_xml(text.data(), text.size(), &map)) map.clear();
    return map;
}

}  // namespace busrover
