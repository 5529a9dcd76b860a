// Metadata: properties of the header comment's XML, keyed by dotted path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mdf/model.h"
#include "busrover/metadata/metadata.h"
#include "mdf_test_builder.h"

using namespace busrover;
using namespace mdftest;

namespace {

// One entry as a line, so a whole map compares in one assertion:
// path|name|description|unit|type|ro|value
std::string line(const std::string& path, const MetadataEntry& e) {
    // Joins the entry's fields with '|' and writes read_only as "ro" or "rw". For example, the
    // "attributes" case becomes "HDcomment.v|v|speed|km/h|float|ro|12.5", and empty fields show up
    // as adjacent bars.
    return path + "|" + e.name + "|" + e.description + "|" + e.unit + "|" + e.type + "|" + (e.read_only ? "ro" : "rw") +
           "|" + e.value;
}

// Iterates map.entries in its stored order, so comparing against an expected vector also checks
// the order of entries, which the "document order" case depends on.
std::vector<std::string> lines(const MetadataMap& map) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : map.entries) out.push_back(line(path, entry));
    return out;
}

// ok is the expected return of parse_metadata_xml, and entries is compared only when ok is true.
struct ParseCase {
    const char* what;
    std::string xml;
    bool ok;
    std::vector<std::string> entries;  // in document order
};

// Wraps the properties in an HDcomment root with a TX sibling placed before common_properties, so
// every path starts with "HDcomment." and each case also shows that the TX text creates no entry.
std::string doc(const std::string& properties) {
    return "<HDcomment><TX>note</TX><common_properties>" + properties + "</common_properties></HDcomment>";
}

// A path is the root name followed by each named tree or plain element down to the e name, joined
// by dots. Nameless e and tree elements drop everything inside them. In the Latin-1 case, the
// single input byte comes out as the two UTF-8 bytes written in the expected line.
const std::vector<ParseCase> kCases = {
    {"property directly under common_properties",
     doc(R"(<e name="driver">Ann</e>)"),
     true,
     {"HDcomment.driver|driver||||rw|Ann"}},
    {"attributes",
     doc(R"(<e name="v" description="speed" unit="km/h" type="float" ro="true">12.5</e>)"),
     true,
     {"HDcomment.v|v|speed|km/h|float|ro|12.5"}},
    {"nested trees",
     doc(R"(<tree name="Device"><tree name="Hw"><e name="Serial">7</e></tree></tree>)"),
     true,
     {"HDcomment.Device.Hw.Serial|Serial||||rw|7"}},
    {"ordinary element is a path component",
     doc(R"(<group><e name="x">1</e></group>)"),
     true,
     {"HDcomment.group.x|x||||rw|1"}},
    {"first of two equal paths wins, text included",
     doc(R"(<e name="a" unit="s">first</e><e name="a" unit="ms">second</e>)"),
     true,
     {"HDcomment.a|a||s||rw|first"}},
    {"ro is true only as lowercase true",
     doc(R"(<e name="a" ro="True"/><e name="b" ro="1"/><e name="c" ro="TRUE"/><e name="d" ro="true"/><e name="e"/>)"),
     true,
     {"HDcomment.a|a||||rw|", "HDcomment.b|b||||rw|", "HDcomment.c|c||||rw|", "HDcomment.d|d||||ro|",
      "HDcomment.e|e||||rw|"}},
    {"leading spaces go, other white space stays",
     doc("<e name=\"a\">  42</e><e name=\"b\">42  </e><e name=\"c\">\n 1</e><e name=\"d\"> \t2</e>"
         "<e name=\"f\">   </e><e name=\"g\"> x y </e>"),
     true,
     {"HDcomment.a|a||||rw|42", "HDcomment.b|b||||rw|42  ", "HDcomment.c|c||||rw|\n 1", "HDcomment.d|d||||rw|\t2",
      "HDcomment.f|f||||rw|", "HDcomment.g|g||||rw|x y "}},
    {"leading spaces across entity pieces", doc("<e name=\"a\"> &#32; &amp;b</e>"), true, {"HDcomment.a|a||||rw|&b"}},
    {"text after a child element is not captured", doc(R"(<e name="a">x<b/>y</e>)"), true, {"HDcomment.a|a||||rw|x"}},
    {"tree and e outside common_properties create nothing",
     R"(<HDcomment><e name="a">1</e><tree name="t"><e name="b">2</e></tree><common_properties/></HDcomment>)",
     true,
     {}},
    {"common_properties deeper than the root's child is ordinary",
     R"(<HDcomment><x><common_properties><e name="a">1</e></common_properties></x></HDcomment>)",
     true,
     {}},
    {"no common_properties", "<HDcomment><TX>only text</TX></HDcomment>", true, {}},
    {"e without name creates no entry, siblings still do",
     doc(R"(<e>lost</e><e name="kept">1</e><e name="">empty</e>)"),
     true,
     {"HDcomment.kept|kept||||rw|1"}},
    {"tree without name hides what is inside it",
     doc(R"(<tree><e name="a">1</e><tree name="t"><e name="b">2</e></tree></tree><e name="c">3</e>)"),
     true,
     {"HDcomment.c|c||||rw|3"}},
    {"e inside a nameless e creates nothing", doc(R"(<e><e name="a">1</e></e>)"), true, {}},
    {"document order, not path order",
     doc(R"(<e name="z">1</e><tree name="m"><e name="a">2</e></tree><e name="b">3</e>)"),
     true,
     {"HDcomment.z|z||||rw|1", "HDcomment.m.a|a||||rw|2", "HDcomment.b|b||||rw|3"}},
    {"any root name",
     R"(<Root><common_properties><e name="a">1</e></common_properties></Root>)",
     true,
     {"Root.a|a||||rw|1"}},
    {"encoding from the declaration, delivered as UTF-8",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc("<e name=\"t\">\xB0"
                                                             "C</e>"),
     true,
     {"HDcomment.t|t||||rw|\xC2\xB0"
      "C"}},
    {"malformed: unclosed element", "<HDcomment><common_properties><e name=\"a\">1</e>", false, {}},
    {"malformed: not XML", "just text", false, {}},
    {"malformed: empty", "", false, {}},
};

// Each case runs on a fresh map, and SCOPED_TRACE adds the case's label to any failure message, so
// a failing row in the table can be identified.
TEST(Metadata, ParsesPropertiesByPath) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.what);
        MetadataMap map;
        // The size is passed explicitly, so the empty case hands over zero bytes rather than
        // relying on a terminator.
        EXPECT_EQ(parse_metadata_xml(c.xml.data(), c.xml.size(), &map), c.ok);
        // What a failed parse left in the map is not defined.
        if (c.ok) {
            EXPECT_EQ(lines(map), c.entries);
        }
    }
}

TEST(Metadata, MapFindsByPathAndRefusesDuplicates) {
    MetadataMap map;
    // insert returns the new entry for a fresh path and nullptr for a path already present, as the
    // next assertions show.
    MetadataEntry* a = map.insert("A.b");
    ASSERT_NE(a, nullptr);
    a->value = "1";
    EXPECT_EQ(map.insert("A.b"), nullptr);
    ASSERT_NE(map.insert("A.c"), nullptr);
    ASSERT_NE(map.find("A.b"), nullptr);
    EXPECT_EQ(map.find("A.b")->value, "1");
    // Lookup matches the whole path only, so "A", a prefix of both stored paths, is not found.
    EXPECT_EQ(map.find("A"), nullptr);
    EXPECT_EQ(map.size(), 2u);
    // A copy finds its own entries once the original is gone.
    auto copy = std::make_unique<MetadataMap>(map);
    map.clear();
    MetadataMap moved = std::move(*copy);
    copy.reset();
    ASSERT_NE(moved.find("A.b"), nullptr);
    EXPECT_EQ(moved.find("A.b")->value, "1");
    // Refusal of duplicates still works after copy and move, so the index moved together with the
    // entries.
    EXPECT_EQ(moved.insert("A.c"), nullptr);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find("A.b"), nullptr);
}

// Documents built to exhaust time or memory end as a failed parse.
TEST(Metadata, HostileDocumentsFailWithinBounds) {
    // Entity expansion: expat's amplification limit refuses it.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
    // Each entity l1 to l9 is ten references to the one before. l0 is 30 characters, so l1 expands
    // to 300 and l9 to 30 times ten to the ninth characters.
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r><common_properties><e name=\"a\">&l9;</e></common_properties></r>";

    // A long tree name repeated in the path of many properties: the paths
    // alone would be far larger than the document.
    std::string repeated = "<r><common_properties><tree name=\"" + std::string(1 << 20, 'n') + "\">";
    // 20000 entries under a tree name of 1,048,576 characters would together need about 21 GB of
    // path text from a document of roughly 1.3 MB.
    for (int i = 0; i < 20000; ++i) repeated += "<e name=\"" + std::to_string(i) + "\"/>";
    repeated += "</tree></common_properties></r>";

    // Deep nesting around many properties: every path has 20000 components.
    std::string deep = "<r><common_properties>";
    // Each property sits beneath 20000 unnamed-attribute elements. Plain elements become path
    // components, so each path would carry 20000 "a" parts.
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "<e name=\"" + std::to_string(i) + "\"/>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    deep += "</common_properties></r>";

    // Iterating over pointers avoids copying these multi-megabyte strings into the initializer
    // list.
    for (const std::string* xml : {&laughs, &repeated, &deep}) {
        MetadataMap map;
        EXPECT_FALSE(parse_metadata_xml(xml->data(), xml->size(), &map));
    }
}

// Damaged copies of a real comment: cut, bytes changed, pieces repeated.
// None may crash (the sanitizer build watches), and no parse may create more
// entries than the document has "e" tags.
TEST(Metadata, DamagedDocumentsNeverCrash) {
    const std::string base =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HDcomment><TX>trip &amp; test</TX><common_properties>"
        "<e name=\"driver\" type=\"string\">Ann</e><tree name=\"Device\"><e name=\"Serial\" ro=\"true\">7</e>"
        "<tree name=\"Hw\"><e name=\"Rev\" unit=\"-\">  B</e></tree></tree><list name=\"x\"><li>1</li></list>"
        "</common_properties></HDcomment>";
    // A linear congruential generator with a fixed seed, using wrapping uint32 arithmetic, so
    // every run applies the same 3000 damages.
    uint32_t state = 12345;
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 3000; ++round) {
        std::string xml = base;
        // Mode 0 truncates to a random length below the size, which can be zero. Mode 1 overwrites
        // four bytes using the generator's top eight bits. Mode 2 copies up to 39 bytes from one
        // place and inserts them at another, with substr shortening the copy at the end of the
        // string.
        switch (round % 3) {
            case 0: xml.resize(next() % xml.size()); break;
            case 1:
                for (int k = 0; k < 4; ++k) xml[next() % xml.size()] = static_cast<char>(next() >> 24);
                break;
            default: {
                const std::size_t at = next() % xml.size(), n = next() % 40;
                xml.insert(next() % xml.size(), xml.substr(at, n));
            }
        }
        std::size_t tags = 0;
        // Counts every "<e" in the text, including "<e" inside other names, so the count is an
        // upper bound on possible e tags.
        for (std::size_t p = xml.find("<e"); p != std::string::npos; p = xml.find("<e", p + 1)) ++tags;
        MetadataMap map;
        // The result is ignored on purpose, because only the absence of crashes and the entry
        // bound are checked.
        parse_metadata_xml(xml.data(), xml.size(), &map);
        EXPECT_LE(map.size(), tags) << xml;
    }
}

TEST(Metadata, LargeButPlainDocumentsParse) {
    // A huge attribute and a huge value are plain text: kept whole.
    const std::string big(8 << 20, 'x');
    const std::string xml =
        "<r><common_properties><e name=\"a\" description=\"" + big + "\">" + big + "</e></common_properties></r>";
    MetadataMap map;
    ASSERT_TRUE(parse_metadata_xml(xml.data(), xml.size(), &map));
    ASSERT_NE(map.find("r.a"), nullptr);
    EXPECT_EQ(map.find("r.a")->description.size(), big.size());
    EXPECT_EQ(map.find("r.a")->value.size(), big.size());
}

struct ModelCase {
    const char* what;
    // Builds the header comment; returns its offset (0: none).
    uint64_t (*comment)(MdfBuilder&);
    std::vector<std::string> entries;
};

const std::string kXml = doc(R"(<e name="a">1</e>)");

const std::vector<ModelCase> kModelCases = {
    {"metadata block", [](MdfBuilder& b) { return b.md(kXml); }, {"HDcomment.a|a||||rw|1"}},
    {"zero padding after the text",
     [](MdfBuilder& b) {
         // Nine zero bytes follow the XML inside the ##MD block, and the expected entry shows this
         // padding does not make the parse fail.
         std::vector<uint8_t> text(kXml.begin(), kXml.end());
         text.resize(text.size() + 9, 0);
         return b.block("##MD", {}, text);
     },
     {"HDcomment.a|a||||rw|1"}},
    {"text block", [](MdfBuilder& b) { return b.tx(kXml); }, {}},
    {"no comment", [](MdfBuilder&) { return uint64_t{0}; }, {}},
    {"malformed XML", [](MdfBuilder& b) { return b.md(doc(R"(<e name="a">1</e>)") + "<"); }, {}},
};

TEST(Metadata, ModelGivesHeaderCommentProperties) {
    for (const ModelCase& c : kModelCases) {
        SCOPED_TRACE(c.what);
        MdfBuilder b;
        // The comment block is built first because the header needs its offset.
        b.header({.comment = c.comment(b)});
        StreamPtr s = b.stream();
        MdfModelPtr m(mdf_model_open(s.get()));
        // ASSERT stops this test if the model fails to open, since the metadata call below would
        // otherwise receive a null model.
        ASSERT_TRUE(m);
        EXPECT_EQ(lines(mdf_model_metadata(m.get())), c.entries);
    }
    // A null model gives an empty map rather than failing.
    EXPECT_TRUE(mdf_model_metadata(nullptr).empty());
}

}  // namespace
