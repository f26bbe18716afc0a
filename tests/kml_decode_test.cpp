// The KML decoder on small documents written as string literals: which
// element fills which field of which record, what the text fields hold,
// which documents are errors and with which message, that nothing after the
// root's end tag is read, and decoding from a buffer, a file and a pipe; at
// the end, the decoder's text store on its own. Decoded records are
// compared in a compact text form, see render().

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "kml/decode.h"
#include "kml/text_store.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

using namespace std::string_literals;

// A text in double quotes with \n, \r, \t, \" and \\ escaped.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

bool isEmpty(const kml::Polygon& polygon) {
  return polygon.OuterBoundary.LinearRing.Coordinates.empty() &&
         polygon.InnerBoundary.LinearRing.empty();
}

// The outer ring's text, then " / " and each inner ring's text.
std::string render(const kml::Polygon& polygon) {
  std::string out = quote(polygon.OuterBoundary.LinearRing.Coordinates);
  for (const kml::LinearRing& ring : polygon.InnerBoundary.LinearRing)
    out += " / " + quote(ring.Coordinates);
  return out;
}

// P("name" poly ... mg ...), leaving out empty polygons.
std::string render(const kml::Placemark& placemark) {
  std::string out = "P(" + quote(placemark.Name);
  if (!isEmpty(placemark.Polygon)) out += " poly " + render(placemark.Polygon);
  if (!isEmpty(placemark.MultiGeometry.Polygon))
    out += " mg " + render(placemark.MultiGeometry.Polygon);
  return out + ")";
}

std::string render(const kml::GroupStructure& group);

// The groups rendered and joined with ", ".
std::string join(const std::vector<kml::GroupStructure>& groups) {
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) out += (i > 0 ? ", " : "") + render(groups[i]);
  return out;
}

// ("name" F[...] D[...] P(...) P(...)), leaving out empty lists.
std::string render(const kml::GroupStructure& group) {
  std::string out = "(" + quote(group.Name);
  if (!group.Folders.empty()) out += " F[" + join(group.Folders) + "]";
  if (!group.Documents.empty()) out += " D[" + join(group.Documents) + "]";
  for (const kml::Placemark& placemark : group.Placemarks) out += " " + render(placemark);
  return out + ")";
}

// "D[...] F[...]": the root's documents, then its folders.
std::string render(const kml::Kml& kml) {
  return "D[" + join(kml.Documents) + "] F[" + join(kml.Folders) + "]";
}

// The decoded tree in render() form, or "error: " and the message.
std::string decodeToText(std::string_view input) {
  auto [kml, err] = decodeKml(input);
  if (err) return "error: " + err->message;
  return render(kml);
}

struct Case {
  const char* what;
  std::string input;
  std::string expected;  // render() form, or "error: " and the message
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeToText(c.input), c.expected) << "input: " << c.input;
  }
}

// A document whose one root Folder holds one Placemark with `body` inside.
std::string placemarkIn(const std::string& body) {
  return "<kml><Folder><Placemark>" + body + "</Placemark></Folder></kml>";
}

// A LinearRing holding the coordinates text as written.
std::string ring(const std::string& coordinates) {
  return "<LinearRing><coordinates>" + coordinates + "</coordinates></LinearRing>";
}

// The root element, whatever its name, gives only its direct Folder and
// Document children; every other element is matched to a field of its
// parent's record by its name after the last ':', letter case included, or
// skipped with all it holds.
TEST(KmlDecode, RootAndMatching) {
  runCases({
      {"the common shape: folders inside a root Document",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2">
<Document><name>doc</name><Folder><name>f</name></Folder></Document>
</kml>
)",
       R"(D[("doc" F[("f")])] F[])"},
      {"root of any name", "<anything><Folder><name>a</name></Folder></anything>",
       R"(D[] F[("a")])"},
      {"root Folder: its own name and placemarks are not kept",
       "<Folder><name>root</name><Placemark><name>p</name></Placemark>"
       "<Folder><name>f</name></Folder><Document><name>d</name></Document>"
       "</Folder>",
       R"(D[("d")] F[("f")])"},
      {"root Polygon holds no group",
       "<Polygon><outerBoundaryIs>" + ring("1,2") + "</outerBoundaryIs></Polygon>", "D[] F[]"},
      {"prefixes declared",
       R"(<k:kml xmlns:k="http://www.opengis.net/kml/2.2" xmlns="urn:x">)"
       "<k:Folder><k:name>a</k:name><Folder><name>b</name></Folder>"
       "</k:Folder></k:kml>",
       R"(D[] F[("a" F[("b")])])"},
      {"prefixes never declared, on elements and attributes",
       R"(<kml:kml xsi:schemaLocation="x"><kml:Document><kml:name>a</kml:name>)"
       "</kml:Document><a:b:Folder><name>c</name></a:b:Folder></kml:kml>",
       R"(D[("a")] F[("c")])"},
      {"letter case counts: other cases are skipped with their content",
       "<kml><folder><name>x</name></folder><FOLDER/><document/>"
       "<Folder><Name>N</Name><NAME>N</NAME><placemark/>"
       "<Placemark><polygon><outerBoundaryIs>" +
           ring("p") +
           "</outerBoundaryIs></polygon><Polygon><outerBoundaryIs><LinearRing>"
           "<Coordinates>C</Coordinates></LinearRing></outerBoundaryIs>"
           "</Polygon></Placemark></Folder></kml>",
       R"(D[] F[("" P(""))])"},
      {"direct children only",
       "<kml><Placemark><name>at root</name></Placemark><name>root name</name>"
       "<Extra><Folder><name>inside unknown</name></Folder></Extra>"
       "<Folder><Placemark><Folder><name>in placemark</name></Folder>"
       "<name>p</name><Polygon><name>in polygon</name>"
       "<coordinates>in polygon</coordinates><LinearRing>" +
           ring("ring in polygon") +
           "</LinearRing></Polygon>"
           "<outerBoundaryIs>" +
           ring("outer in placemark") +
           "</outerBoundaryIs><LinearRing><coordinates>ring in placemark"
           "</coordinates></LinearRing></Placemark></Folder></kml>",
       R"(D[] F[("" P("p"))])"},
      {"attributes are ignored",
       R"(<kml name="n"><Folder id="f" name="attr"><name lang="x">a</name>)"
       "</Folder></kml>",
       R"(D[] F[("a")])"},
      {"Folder and Document interleaved, each list in file order",
       "<kml><Document><name>d1</name></Document><Folder><name>f1</name>"
       "<Document><name>d3</name></Document><Folder><name>f3</name></Folder>"
       "<Document><name>d4</name></Document></Folder>"
       "<Document><name>d2</name></Document><Folder><name>f2</name></Folder>"
       "</kml>",
       R"(D[("d1"), ("d2")] F[("f1" F[("f3")] D[("d3"), ("d4")]), ("f2")])"},
      {"a kml element nested in a Folder is an unknown element",
       "<kml><Folder><kml><Document><Folder/></Document></kml></Folder></kml>", R"(D[] F[("")])"},
      {"self-closing elements are empty",
       "<kml><Folder/><Folder><name/><Placemark/><Folder/></Folder></kml>",
       R"(D[] F[(""), ("" F[("")] P(""))])"},
  });
}

// A name holds its element's character data as the parser reports it:
// white space kept, CDATA and references replaced, line ends made LF, the
// text of comments, PIs and child elements left out; the last name counts.
TEST(KmlDecode, TextFields) {
  runCases({
      {"white space and line breaks are kept",
       "<kml><Folder><name>  two words \n\t</name></Folder></kml>",
       R"(D[] F[("  two words \n\t")])"},
      {"CDATA section taken literally",
       "<kml><Folder><name><![CDATA[<b>a & b</b>]]></name></Folder></kml>",
       R"(D[] F[("<b>a & b</b>")])"},
      {"text joined across comments, PIs, CDATA and child elements",
       "<kml><Folder><name> a <!-- c --> b<![CDATA[ c ]]>d<?pi data?>e"
       "<b>inner<name>x</name></b>f </name></Folder></kml>",
       R"(D[] F[(" a  b c def ")])"},
      {"predefined and character references replaced",
       "<kml><Folder><name>&amp;&lt;&gt;&apos;&quot;&#65;&#x42;&#xe9;&#x1F600;"
       "</name></Folder></kml>",
       "D[] F[(\"&<>'\\\"AB\xC3\xA9\xF0\x9F\x98\x80\")]"},
      {"CR LF and lone CR become LF, surrounding white space intact",
       "<kml><Folder><Placemark><name>a\r\nb\rc</name><Polygon>"
       "<outerBoundaryIs>" +
           ring("\r\n  1,2,0\r\n  3,4,0 \r\n") +
           "</outerBoundaryIs></Polygon></Placemark></Folder></kml>",
       R"(D[] F[("" P("a\nb\nc" poly "\n  1,2,0\n  3,4,0 \n"))])"},
      {"a character reference to CR stays CR",
       "<kml><Folder><name>a&#13;&#10;b</name></Folder></kml>", R"(D[] F[("a\r\nb")])"},
      {"non-ASCII text",
       "<kml><Folder><name>\xE0\xA4\xB5\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xA1 "
       "1</name></Folder></kml>",
       "D[] F[(\"\xE0\xA4\xB5\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xA1 1\")]"},
      {"the last name counts, also an empty one",
       "<kml><Folder><name>a</name><name>b</name></Folder>"
       "<Folder><name>a</name><name/></Folder></kml>",
       R"(D[] F[("b"), ("")])"},
  });
}

// Coordinates texts are kept apart from names (in the tree's text store);
// most of a text is taken from the input as it stands, and anything the
// parser changes or leaves out makes the decoder build the text piece by
// piece instead. Either way the text is what the parser reports.
TEST(KmlDecode, CoordinatesText) {
  auto outer = [](const std::string& coordinates) {
    return placemarkIn("<Polygon><outerBoundaryIs>" + ring(coordinates) +
                       "</outerBoundaryIs></Polygon>");
  };
  runCases({
      {"lines and indentation as written", outer("\n\t\t1,2,0\n\t\t3,4,0\n\t"),
       R"(D[] F[("" P("" poly "\n\t\t1,2,0\n\t\t3,4,0\n\t"))])"},
      {"only a line feed", outer("\n"), R"(D[] F[("" P("" poly "\n"))])"},
      {"CR LF first, inside and last", outer("\r\n1,2\r\n3,4\r\n"),
       R"(D[] F[("" P("" poly "\n1,2\n3,4\n"))])"},
      {"a lone CR after a line feed", outer("1,2\n\r3,4"),
       R"(D[] F[("" P("" poly "1,2\n\n3,4"))])"},
      {"references first, inside and last", outer("&#49;,2\n&lt;3&#10;4&amp;"),
       R"(D[] F[("" P("" poly "1,2\n<3\n4&"))])"},
      {"a line feed written as a reference after a line feed", outer("1,2\n&#10;"),
       R"(D[] F[("" P("" poly "1,2\n\n"))])"},
      {"CDATA first; a comment, a skipped element and a PI left out",
       outer("<![CDATA[1,2\n]]>3,4<!-- c -->\n5,6<x>7,8\n</x> 9,9<?p?>\n"),
       R"(D[] F[("" P("" poly "1,2\n3,4\n5,6 9,9\n"))])"},
      {"texts built piece by piece and taken whole, names between",
       placemarkIn("<name>&lt;a</name><Polygon><outerBoundaryIs>" + ring("o&amp;1\r\n") +
                   "</outerBoundaryIs><innerBoundaryIs>" + ring("h1\n") +
                   "</innerBoundaryIs></Polygon><name>b&gt;" + "</name><Polygon><innerBoundaryIs>" +
                   ring("h&#50;") + ring("\nh3") + "</innerBoundaryIs></Polygon>"),
       R"(D[] F[("" P("b>" poly "o&1\n" / "h1\n" / "h2" / "\nh3"))])"},
  });
}

// A ring's text lives as long as any copy of the ring, beyond the tree it
// was decoded in (a sanitizer build sees a read of freed memory).
TEST(KmlDecode, RingCopiesOutliveTheTree) {
  std::vector<kml::LinearRing> copies;
  {
    auto [kml, err] = decodeKml(placemarkIn("<Polygon><outerBoundaryIs>" + ring("1,2\n3,4") +
                                            "</outerBoundaryIs><innerBoundaryIs>" +
                                            ring("5&#44;6") + "</innerBoundaryIs></Polygon>"));
    ASSERT_FALSE(err) << err->message;
    const kml::Polygon& polygon = kml.Folders.at(0).Placemarks.at(0).Polygon;
    copies.push_back(polygon.OuterBoundary.LinearRing);
    copies.push_back(polygon.InnerBoundary.LinearRing.at(0));
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].Coordinates, "1,2\n3,4");
  EXPECT_EQ(copies[1].Coordinates, "5,6");
}

// Which rings land in which polygon: outer and inner boundaries in any
// order, repeated boundaries, coordinates and polygons, MultiGeometry, and
// geometry standing where it fills nothing.
TEST(KmlDecode, Geometry) {
  const std::string outerA = "<outerBoundaryIs>" + ring("A") + "</outerBoundaryIs>";
  const std::string outerB = "<outerBoundaryIs>" + ring("B") + "</outerBoundaryIs>";
  runCases({
      {"a polygon with two inner rings in two innerBoundaryIs",
       placemarkIn("<name>p</name><Polygon>" + outerA + "<innerBoundaryIs>" + ring("h1") +
                   "</innerBoundaryIs><innerBoundaryIs>" + ring("h2") +
                   "</innerBoundaryIs></Polygon>"),
       R"(D[] F[("" P("p" poly "A" / "h1" / "h2"))])"},
      {"two rings in one innerBoundaryIs",
       placemarkIn("<Polygon>" + outerA + "<innerBoundaryIs>" + ring("h1") + ring("h2") +
                   "</innerBoundaryIs></Polygon>"),
       R"(D[] F[("" P("" poly "A" / "h1" / "h2"))])"},
      {"inner before outer",
       placemarkIn("<Polygon><innerBoundaryIs>" + ring("h1") + "</innerBoundaryIs>" + outerA +
                   "</Polygon>"),
       R"(D[] F[("" P("" poly "A" / "h1"))])"},
      {"innerBoundaryIs without rings",
       placemarkIn("<Polygon>" + outerA +
                   "<innerBoundaryIs/><innerBoundaryIs></innerBoundaryIs>"
                   "</Polygon>"),
       R"(D[] F[("" P("" poly "A"))])"},
      {"a second outerBoundaryIs replaces the outer text",
       placemarkIn("<Polygon>" + outerA + outerB + "</Polygon>"), R"(D[] F[("" P("" poly "B"))])"},
      {"a later outerBoundaryIs without coordinates keeps the text",
       placemarkIn("<Polygon>" + outerA +
                   "<outerBoundaryIs><LinearRing/></outerBoundaryIs>"
                   "<outerBoundaryIs/></Polygon>"),
       R"(D[] F[("" P("" poly "A"))])"},
      {"an empty coordinates element replaces the text with empty",
       placemarkIn("<Polygon>" + outerA +
                   "<outerBoundaryIs><LinearRing>"
                   "<coordinates/></LinearRing></outerBoundaryIs></Polygon>"),
       R"(D[] F[("" P(""))])"},
      {"a second Polygon: outer replaced, inner rings add up",
       placemarkIn("<Polygon>" + outerA + "<innerBoundaryIs>" + ring("h1") +
                   "</innerBoundaryIs></Polygon><Polygon>" + outerB + "<innerBoundaryIs>" +
                   ring("h2") + "</innerBoundaryIs></Polygon>"),
       R"(D[] F[("" P("" poly "B" / "h1" / "h2"))])"},
      {"two coordinates in one ring: the last counts",
       placemarkIn("<Polygon><outerBoundaryIs><LinearRing><coordinates>1"
                   "</coordinates><coordinates>2</coordinates></LinearRing>"
                   "</outerBoundaryIs></Polygon>"),
       R"(D[] F[("" P("" poly "2"))])"},
      {"a polygon inside MultiGeometry leaves Placemark.Polygon empty",
       placemarkIn("<name>m</name><MultiGeometry><Point/><Polygon>" + outerA + "<innerBoundaryIs>" +
                   ring("h1") + "</innerBoundaryIs></Polygon></MultiGeometry>"),
       R"(D[] F[("" P("m" mg "A" / "h1"))])"},
      {"several polygons in MultiGeometry merge; nested MultiGeometry skipped",
       placemarkIn("<MultiGeometry><Polygon>" + outerA + "</Polygon><MultiGeometry><Polygon>" +
                   outerB + "</Polygon></MultiGeometry><Polygon><innerBoundaryIs>" + ring("h") +
                   "</innerBoundaryIs></Polygon></MultiGeometry>"),
       R"(D[] F[("" P("" mg "A" / "h"))])"},
      {"direct Polygon beside MultiGeometry",
       placemarkIn("<MultiGeometry><Polygon>" + outerA + "</Polygon></MultiGeometry><Polygon>" +
                   outerB + "</Polygon>"),
       R"(D[] F[("" P("" poly "B" mg "A"))])"},
      {"other geometries and KML elements skipped",
       placemarkIn("<name>p</name><description><![CDATA[<p>x</p>]]>"
                   "</description><Style><PolyStyle><color>ff</color>"
                   "</PolyStyle></Style><ExtendedData><Data name=\"a\"><value>"
                   "<name>no</name></value></Data></ExtendedData><Point>"
                   "<coordinates>1,2</coordinates></Point><LineString>"
                   "<coordinates>1,2 3,4</coordinates></LineString>"
                   "<LinearRing><coordinates>9</coordinates></LinearRing>"),
       R"(D[] F[("" P("p"))])"},
  });
}

// Asked to keep every polygon of a MultiGeometry, the decoder lists them
// whole, nested MultiGeometry included, and leaves the rest as it was.
TEST(KmlDecode, MultiGeometryPolygonsOnRequest) {
  const std::string outerA = "<outerBoundaryIs>" + ring("A") + "</outerBoundaryIs>";
  const std::string outerB = "<outerBoundaryIs>" + ring("B") + "</outerBoundaryIs>";
  const std::string outerC = "<outerBoundaryIs>" + ring("C") + "</outerBoundaryIs>";
  const std::string doc =
      placemarkIn("<MultiGeometry><Polygon>" + outerA + "<innerBoundaryIs>" + ring("h") +
                  "</innerBoundaryIs></Polygon><Point/><MultiGeometry><Polygon>" + outerB +
                  "</Polygon></MultiGeometry><Polygon>" + outerC + "</Polygon></MultiGeometry>");
  auto [kml, err] = decodeKml(doc, {.multiGeometryPolygons = true});
  ASSERT_FALSE(err) << err->message;
  const kml::Placemark& placemark = kml.Folders.at(0).Placemarks.at(0);
  const auto& polygons = placemark.MultiGeometry.Polygons;
  ASSERT_EQ(polygons.size(), 3u);
  EXPECT_EQ(polygons[0].OuterBoundary.LinearRing.Coordinates, "A");
  ASSERT_EQ(polygons[0].InnerBoundary.LinearRing.size(), 1u);
  EXPECT_EQ(polygons[0].InnerBoundary.LinearRing[0].Coordinates, "h");
  EXPECT_EQ(polygons[1].OuterBoundary.LinearRing.Coordinates, "B");
  EXPECT_EQ(polygons[2].OuterBoundary.LinearRing.Coordinates, "C");
  EXPECT_TRUE(polygons[2].InnerBoundary.LinearRing.empty());
  EXPECT_TRUE(placemark.Polygon.OuterBoundary.LinearRing.Coordinates.empty());

  auto [plain, plainErr] = decodeKml(doc);
  ASSERT_FALSE(plainErr);
  EXPECT_TRUE(plain.Folders.at(0).Placemarks.at(0).MultiGeometry.Polygons.empty());
}

// What a placemark holds is kept for saying why it has no polygon: the
// geometries among its children, and the child a deeper Polygon stood in.
TEST(KmlDecode, WhatAPlacemarkHolds) {
  struct HoldCase {
    const char* what;
    std::string body;
    std::vector<std::string> geometries;
    std::string polygonInside;
  };
  const std::string polygon =
      "<Polygon><outerBoundaryIs>" + ring("A") + "</outerBoundaryIs></Polygon>";
  const HoldCase kCases[] = {
      {"a polygon", "<name>p</name>" + polygon, {"Polygon"}, ""},
      {"nothing", "<name>p</name><description>d</description>", {}, ""},
      {"a point and a line",
       "<Point/><gx:Track/><LineString><coordinates>1,2 3,4</coordinates>"
       "</LineString>",
       {"Point", "Track", "LineString"},
       ""},
      {"polygon in MultiGeometry",
       "<MultiGeometry>" + polygon + "</MultiGeometry>",
       {"MultiGeometry"},
       "MultiGeometry"},
      {"polygon in nested MultiGeometry",
       "<MultiGeometry><Point/><MultiGeometry>" + polygon + "</MultiGeometry></MultiGeometry>",
       {"MultiGeometry"},
       "MultiGeometry"},
      {"polygon in an unknown element", "<Shape><Ring>" + polygon + "</Ring></Shape>", {}, "Shape"},
      {"the first holder counts",
       "<x:Wrap>" + polygon + "</x:Wrap><MultiGeometry>" + polygon + "</MultiGeometry>",
       {"MultiGeometry"},
       "Wrap"},
      {"a Polygon inside Polygon is no other holder",
       "<Polygon><Polygon/></Polygon>",
       {"Polygon"},
       ""},
  };
  for (const HoldCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto [kml, err] = decodeKml(placemarkIn(c.body) + "");
    ASSERT_FALSE(err) << err->message;
    const kml::Placemark& placemark = kml.Folders.at(0).Placemarks.at(0);
    EXPECT_EQ(placemark.Geometries, c.geometries);
    EXPECT_EQ(placemark.PolygonInside, c.polygonInside);
  }
  // A folder's later placemark starts afresh.
  auto [kml, err] = decodeKml("<kml><Folder><Placemark><MultiGeometry>" + polygon +
                              "</MultiGeometry></Placemark><Placemark><Point/></Placemark>"
                              "</Folder></kml>");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(kml.Folders.at(0).Placemarks.at(1).PolygonInside, "");
  EXPECT_EQ(kml.Folders.at(0).Placemarks.at(1).Geometries, std::vector<std::string>{"Point"});
}

// Documents that are not well-formed UTF-8 XML up to the root's end tag,
// or that refer to entities other than the predefined ones, are errors
// whose message names the fault and where it is; a few documents close to
// those decode.
TEST(KmlDecode, WellFormedness) {
  runCases({
      {"empty file", "", "error: no element found at line 1, column 0"},
      {"white space only", " \n ", "error: no element found at line 2, column 1"},
      {"comment and declaration only", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n",
       "error: no element found at line 3, column 0"},
      {"plain text", "File not found.\n", "error: syntax error at line 1, column 0"},
      {"truncated file",
       "<kml>\n<Folder>\n<Placemark><Polygon><outerBoundaryIs><LinearRing>\n"
       "<coordinates>1,2,0 3,4",
       "error: unexpected end of file with 7 elements still open at line 4, "
       "column 22"},
      {"truncated root", "<kml>",
       "error: unexpected end of file with 1 element "
       "still open at line 1, column 5"},
      {"truncated inside a tag", "<kml><Fold", "error: unclosed token at line 1, column 5"},
      {"mismatched end tag", "<kml>\n<Folder>\n</Document>\n</kml>",
       "error: mismatched tag at line 3, column 2"},
      {"mismatched end tag inside a skipped element", "<kml><Style><b></c></Style></kml>",
       "error: mismatched tag at line 1, column 17"},
      {"end tag that closes nothing", "</kml>",
       "error: not well-formed (invalid token) at line 1, column 1"},
      {"nbsp", "<kml><Folder><name>a&nbsp;b</name></Folder></kml>",
       "error: entity reference &nbsp; is not allowed at line 1, column 20"},
      {"nbsp in a skipped element", "<kml><description>a&nbsp;b</description></kml>",
       "error: entity reference &nbsp; is not allowed at line 1, column 19"},
      {"nbsp in an attribute", "<kml><Folder id=\"&nbsp;\"/></kml>",
       "error: entity reference &nbsp; is not allowed at line 1, column 5"},
      {"entity declared in the DTD and used",
       "<!DOCTYPE kml [\n<!ENTITY nbsp \"&#160;\">\n]>\n"
       "<kml><Folder><name>a&nbsp;b</name></Folder></kml>",
       "error: entity reference &nbsp; is not allowed at line 4, column 20"},
      {"entity declared in the DTD and used in an attribute",
       "<!DOCTYPE kml [<!ENTITY e \"x\">]><kml><Folder id=\"&amp;&#38;&e;\">"
       "<name>a</name></Folder></kml>",
       "error: entity reference &e; is not allowed at line 1, column 37"},
      {"undeclared entity in an attribute after an external DTD",
       "<!DOCTYPE kml SYSTEM \"kml.dtd\">\n<kml><Folder><Style a=\"&u;\"/>"
       "</Folder></kml>",
       "error: entity reference &u; is not allowed at line 2, column 13"},
      {"predefined and character references in attributes after a DTD",
       "<!DOCTYPE kml [<!ENTITY e \"x\">]><kml><Folder id=\"&amp;&lt;&#38;\" "
       "b='&quot;&apos;&gt;'/></kml>",
       R"(D[] F[("")])"},
      {"entity declared in the DTD, never used",
       "<!DOCTYPE kml [<!ENTITY e \"<Folder/>\">]><kml><Folder/></kml>", R"(D[] F[("")])"},
      {"undeclared entity after a DTD with a parameter entity reference",
       "<!DOCTYPE kml [<!ENTITY % p \"\">%p;]><kml>&u;</kml>",
       "error: entity reference &u; is not allowed at line 1, column 41"},
      {"invalid UTF-8 in a skipped element", "<kml><description>\xC3\x28</description></kml>",
       "error: not well-formed (invalid token) at line 1, column 18"},
      {"UTF-16 surrogate encoded in UTF-8", "<kml><name>\xED\xA0\x80</name></kml>",
       "error: not well-formed (invalid token) at line 1, column 11"},
      {"control character", "<kml><name>a\x01</name></kml>",
       "error: not well-formed (invalid token) at line 1, column 12"},
      {"character reference outside the XML range", "<kml><name>&#0;</name></kml>",
       "error: reference to invalid character number at line 1, column 11"},
      {"NUL byte in content", "<kml><name>a\0</name></kml>"s,
       "error: not well-formed (invalid token) at line 1, column 12"},
      {"NUL byte first", "\0<kml/>"s,
       "error: NUL byte at line 1, column 0: the file must be UTF-8 text"},
      {"UTF-16 LE document", "<\0k\0/\0>\0"s,
       "error: NUL byte at line 1, column 1: the file must be UTF-8 text"},
      {"UTF-16 BE byte-order mark", "\xFE\xFF\0<\0k\0/\0>"s,
       "error: UTF-16 byte-order mark at line 1, column 0: the file must be "
       "UTF-8"},
      {"UTF-16 LE byte-order mark", "\xFF\xFE<\0k\0/\0>\0"s,
       "error: UTF-16 byte-order mark at line 1, column 0: the file must be "
       "UTF-8"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF<kml><Folder/></kml>", R"(D[] F[("")])"},
      {"malformed attribute", "<kml><Folder id=x/></kml>",
       "error: not well-formed (invalid token) at line 1, column 16"},
      {"duplicate attribute", "<kml a=\"1\" a=\"2\"><Folder/></kml>",
       "error: duplicate attribute at line 1, column 11"},
      {"text before the root", "x<kml/>",
       "error: not well-formed (invalid token) at line 1, column 1"},
      {"two roots: the second is after the root, never read", "<kml/><kml><Folder/></kml>",
       "D[] F[]"},
  });
}

// An XML declaration may name version 1.0 and UTF-8 (in any letter case)
// only, and must stand at the very start.
TEST(KmlDecode, XmlDeclaration) {
  runCases({
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><kml><Folder/></kml>",
       "error: encoding ISO-8859-1 is not supported: the file must be UTF-8"},
      {"UTF8 without the hyphen", "<?xml version=\"1.0\" encoding=\"UTF8\"?><kml/>",
       "error: encoding UTF8 is not supported: the file must be UTF-8"},
      {"UTF-16 named in a UTF-8 file", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><kml/>",
       "error: encoding UTF-16 is not supported: the file must be UTF-8"},
      {"version 1.1", "<?xml version=\"1.1\" encoding=\"UTF-8\"?><kml/>",
       "error: XML version 1.1 is not supported: the file must be XML 1.0"},
      {"utf-8 in lower case, single quotes, standalone",
       "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<kml><Folder/></kml>",
       R"(D[] F[("")])"},
      {"Utf-8 in mixed case", "<?xml version=\"1.0\" encoding=\"Utf-8\"?><kml/>", "D[] F[]"},
      {"no encoding named", "<?xml version=\"1.0\"?><kml/>", "D[] F[]"},
      {"declaration not at the start", "\n<?xml version=\"1.0\"?><kml/>",
       "error: XML or text declaration not at start of entity at line 2, "
       "column 0"},
  });
}

// Whatever follows the root's end tag is never read, however broken.
TEST(KmlDecode, NothingAfterTheRootIsRead) {
  runCases({
      {"garbage", "<kml><Folder><name>a</name></Folder></kml><<<&nbsp;\xFF\x01", R"(D[] F[("a")])"},
      {"NUL bytes", "<kml><Folder/></kml>\0\0garbage"s, R"(D[] F[("")])"},
      {"self-closing root", "<kml/>&&</x>", "D[] F[]"},
      {"a second XML declaration", "<kml/><?xml version=\"1.1\"?>", "D[] F[]"},
      {"an unclosed element", "<Document><Folder/></Document><Folder>", R"(D[] F[("")])"},
  });
}

// `count` references to the entity `name`, one after another.
std::string references(const std::string& name, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "&" + name + ";";
  return out;
}

// A declaration of the entity `name` standing for `value`.
std::string entity(const std::string& name, const std::string& value) {
  return "<!ENTITY " + name + " \"" + value + "\">";
}

// An attribute's default value that holds a reference to a named entity is
// an error, like such a reference in a start tag: the parser would put the
// entity's text into the default before the decoder sees it.
TEST(KmlDecode, EntityReferencesInDeclaredDefaults) {
  const std::string a = entity("a", "x");
  const std::string root = "<kml><Folder/></kml>";
  runCases({
      {"a declared entity in the root's default",
       "<!DOCTYPE kml [" + a + "<!ATTLIST kml x CDATA \"&a;\">]>" + root,
       "error: entity reference &a; is not allowed at line 1, column 52"},
      {"in the default of an element that never occurs",
       "<!DOCTYPE kml [" + a + "<!ATTLIST Style x CDATA '&a;'>]>" + root,
       "error: entity reference &a; is not allowed at line 1, column 54"},
      {"in a fixed value", "<!DOCTYPE kml [" + a + "<!ATTLIST kml x CDATA #FIXED \"&a;\">]>" + root,
       "error: entity reference &a; is not allowed at line 1, column 59"},
      {"after predefined and character references, on a later line",
       "<!DOCTYPE kml [" + a +
           "\n<!ATTLIST kml\n y CDATA #IMPLIED\n"
           " x CDATA \"&amp;&#38;&lt;&a;\">]>" +
           root,
       "error: entity reference &a; is not allowed at line 4, column 9"},
      {"nested entities",
       "<!DOCTYPE kml [" + a + entity("b", "&a;&a;") + "<!ATTLIST kml x CDATA \"&b;\">]>" + root,
       "error: entity reference &b; is not allowed at line 1, column 72"},
      {"an entity that stands for nothing",
       "<!DOCTYPE kml [" + entity("e", "") + "<!ATTLIST kml x CDATA \"&e;\">]>" + root,
       "error: entity reference &e; is not allowed at line 1, column 51"},
      {"an entity declared only after the default",
       "<!DOCTYPE kml [<!ATTLIST kml x CDATA \"&a;\">" + a + "]>" + root,
       "error: entity reference &a; is not allowed at line 1, column 37"},
      {"an undeclared entity", "<!DOCTYPE kml [<!ATTLIST kml x CDATA \"&u;\">]>" + root,
       "error: entity reference &u; is not allowed at line 1, column 37"},
      {"a recursive entity",
       "<!DOCTYPE kml [" + entity("r", "&r;") + "<!ATTLIST kml x CDATA \"&r;\">]>" + root,
       "error: entity reference &r; is not allowed at line 1, column 54"},
      {"an external entity",
       "<!DOCTYPE kml [<!ENTITY ext SYSTEM \"ext.xml\">"
       "<!ATTLIST kml x CDATA \"&ext;\">]>" +
           root,
       "error: entity reference &ext; is not allowed at line 1, column 68"},
      {"an unparsed entity",
       "<!DOCTYPE kml [<!NOTATION n SYSTEM \"n\">"
       "<!ENTITY u SYSTEM \"u\" NDATA n><!ATTLIST kml x CDATA \"&u;\">]>" +
           root,
       "error: entity reference &u; is not allowed at line 1, column 92"},
      {"a standalone document, after a parameter entity reference",
       "<?xml version=\"1.0\" standalone=\"yes\"?>\n<!DOCTYPE kml [" + a +
           "<!ENTITY % p \"\">%p;<!ATTLIST kml x CDATA \"&a;\">]>" + root,
       "error: entity reference &a; is not allowed at line 2, column 71"},
      {"a parameter entity reference in an entity's text",
       "<!DOCTYPE kml [<!ENTITY % p \"x\">" + entity("a", "%p;") +
           "<!ATTLIST kml x CDATA \"&a;\">]>" + root,
       "error: illegal parameter entity reference at line 1, column 44"},
      {"predefined and character references are allowed",
       "<!DOCTYPE kml [" + a +
           "<!ATTLIST kml x CDATA \"&amp;&lt;&gt;&apos;&quot;&#38;&#x26;\""
           " y CDATA #IMPLIED z CDATA #REQUIRED>]>" +
           root,
       R"(D[] F[("")])"},
      {"a declared entity used in no default",
       "<!DOCTYPE kml [" + a + "<!ATTLIST kml x CDATA \"a\">]>" + root, R"(D[] F[("")])"},
  });
}

// Entities that expand to much more than the document are refused before
// they are expanded, in content, in attribute values and in declared
// defaults, with the reference that caused it as the error.
TEST(KmlDecode, EntityAmplification) {
  std::string entities = "<!DOCTYPE kml [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i)
    entities +=
        entity("lol" + std::to_string(i), references("lol" + std::to_string(i - 1), 10)) + "\n";
  // A few hundred bytes whose default value would take 6 MiB expanded:
  // below the parser's usual threshold for checking amplification, where
  // only the decoder's own limits stop it.
  const std::string small = "<!DOCTYPE kml [" + entity("a", std::string(64, 'x')) +
                            entity("b", references("a", 16)) + entity("c", references("b", 16)) +
                            entity("d", references("c", 16)) + "<!ATTLIST kml x CDATA \"" +
                            references("d", 24) + "\">]><kml><Folder/></kml>";
  runCases({
      {"billion laughs in content",
       entities + "]>\n<kml><Folder><name>&lol9;</name></Folder></kml>",
       "error: entity reference &lol9; is not allowed at line 13, column 19"},
      {"billion laughs in an attribute value", entities + "]>\n<kml><Folder id=\"&lol9;\"/></kml>",
       "error: entity reference &lol9; is not allowed at line 13, column 5"},
      {"billion laughs in a declared default",
       entities + "<!ATTLIST Folder id CDATA \"&lol9;\">]>\n"
                  "<kml><Folder/></kml>",
       "error: entity reference &lol9; is not allowed at line 12, column 26"},
      {"6 MiB from a few hundred bytes, in a declared default", small,
       "error: entity reference &d; is not allowed at line 1, column 301"},
  });
}

// The guard against amplification counts the character a predefined
// reference stands for as expanded output: documents made of little else
// still decode, in content and in a declared default.
TEST(KmlDecode, PredefinedReferencesInBulk) {
  const std::string many = references("lt", 1 << 18);
  auto [kml, err] = decodeKml("<!DOCTYPE kml [<!ATTLIST Folder id CDATA \"" + many +
                              "\">]>"
                              "<kml><Folder><name>" +
                              many + "</name></Folder></kml>");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Folders.size(), 1u);
  EXPECT_EQ(kml.Folders[0].Name, std::string(1 << 18, '<'));
}

// An external entity or DTD is never opened: the files named here would
// add a Folder or define the entity if they were read.
TEST(KmlDecode, ExternalEntitiesAreNeverRead) {
  test::TempDir dir;
  test::writeFile(dir.file("leak.xml"), "<Folder><name>read</name></Folder>");
  test::writeFile(dir.file("leak.dtd"), "<!ENTITY leak \"read\">");
  runCases({
      {"external general entity",
       "<!DOCTYPE kml [<!ENTITY leak SYSTEM \"file://" + dir.file("leak.xml") +
           "\">]>\n<kml>&leak;</kml>",
       "error: entity reference &leak; is not allowed at line 2, column 5"},
      {"external general entity, relative name",
       "<!DOCTYPE kml [<!ENTITY leak SYSTEM \"" + dir.file("leak.xml") +
           "\">]>\n<kml><Folder><name>&leak;</name></Folder></kml>",
       "error: entity reference &leak; is not allowed at line 2, column 19"},
      {"external DTD",
       "<!DOCTYPE kml SYSTEM \"" + dir.file("leak.dtd") +
           "\">\n<kml><Folder><name>&leak;</name></Folder></kml>",
       "error: entity reference &leak; is not allowed at line 2, column 19"},
      {"external DTD, entity unused",
       "<!DOCTYPE kml SYSTEM \"" + dir.file("leak.dtd") + "\">\n<kml><Folder/></kml>",
       R"(D[] F[("")])"},
      {"external parameter entity",
       "<!DOCTYPE kml [<!ENTITY % ext SYSTEM \"" + dir.file("leak.dtd") +
           "\">%ext;]>\n<kml><Folder><name>&leak;</name></Folder></kml>",
       "error: entity reference &leak; is not allowed at line 2, column 19"},
  });
}

std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// Elements nest at most kMaxNestingDepth levels, the root included,
// whether they fill records or are skipped, and however the document goes
// on after the bound.
TEST(KmlDecode, NestingDepth) {
  // The root is level 1, so kMaxNestingDepth - 1 Folders fit below it.
  const int folders = kMaxNestingDepth - 1;
  {
    auto [kml, err] = decodeKml("<kml>" + nested("<Folder>", "</Folder>", folders) + "</kml>");
    ASSERT_FALSE(err) << err->message;
    int depth = 0;
    for (const auto* list = &kml.Folders; !list->empty(); list = &list->front().Folders) ++depth;
    EXPECT_EQ(depth, folders);
  }
  const std::string tooDeep = "error: nesting deeper than " + std::to_string(kMaxNestingDepth) +
                              " levels at line 1, column ";
  runCases({
      {"folders one level too deep",
       "<kml>" + nested("<Folder>", "</Folder>", folders + 1) + "</kml>",
       tooDeep + std::to_string(5 + 8 * folders)},
      {"skipped elements at the bound", "<kml>" + nested("<a>", "</a>", folders) + "</kml>",
       "D[] F[]"},
      {"skipped elements one level too deep",
       "<kml>" + nested("<a>", "</a>", folders + 1) + "</kml>",
       tooDeep + std::to_string(5 + 3 * folders)},
      {"an empty element at the bound",
       "<kml>" + nested("<a>", "</a>", folders - 1).insert(3 * (folders - 1), "<b/>") + "</kml>",
       "D[] F[]"},
      {"an empty element one level too deep",
       "<kml>" + nested("<a>", "</a>", folders).insert(3 * folders, "<b/>") + "</kml>",
       tooDeep + std::to_string(5 + 3 * folders)},
      {"inside a text element",
       "<kml><Folder><name>" + nested("<a>", "</a>", folders - 1) + "</name></Folder></kml>",
       tooDeep + std::to_string(19 + 3 * (folders - 2))},
      {"far too deep and never closed", "<kml>" + nested("<a>", "", 100000),
       tooDeep + std::to_string(5 + 3 * folders)},
  });
}

// 20 MB of coordinates in one ring, whole: on LF lines (taken from the
// input as one run) and on CR LF lines (which reach the text as LF, built
// piece by piece).
TEST(KmlDecode, LargeCoordinatesText) {
  for (const char* lineEnd : {"\n", "\r\n"}) {
    SCOPED_TRACE(lineEnd[0] == '\r' ? "CR LF" : "LF");
    std::string coordinates;
    std::string expected;
    while (coordinates.size() < (20u << 20)) {
      coordinates += "  12.3456789,45.6789012,0"s + lineEnd;
      expected += "  12.3456789,45.6789012,0\n";
    }

    auto [kml, err] = decodeKml(placemarkIn("<Polygon><outerBoundaryIs>" + ring(coordinates) +
                                            "</outerBoundaryIs></Polygon>"));
    ASSERT_FALSE(err) << err->message;
    ASSERT_EQ(kml.Folders.size(), 1u);
    ASSERT_EQ(kml.Folders[0].Placemarks.size(), 1u);
    std::string_view decoded =
        kml.Folders[0].Placemarks[0].Polygon.OuterBoundary.LinearRing.Coordinates;
    EXPECT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected);
  }
}

// The decoder's two steps apart: the caller writes the document into the
// decoder's buffer (larger than the document here), or asks for none.
TEST(KmlDecode, DecoderWithOwnBuffer) {
  const std::string document = "<kml><Folder><name>a</name></Folder></kml>";
  KmlDecoder decoder;
  auto [room, err] = decoder.buffer(document.size() + 10);
  ASSERT_FALSE(err);
  document.copy(room, document.size());
  auto [kml, decodeErr] = decoder.decode(document.size());
  ASSERT_FALSE(decodeErr) << decodeErr->message;
  EXPECT_EQ(render(kml), R"(D[] F[("a")])");
}

TEST(KmlDecode, DecoderWithoutBuffer) {
  KmlDecoder decoder;
  auto [kml, err] = decoder.decode(0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "no element found at line 1, column 0");
}

// A document read from a file descriptor: a regular file (CR LF line ends
// as in memory), a directory (the system's error), an empty file.
TEST(KmlDecode, FromFileDescriptor) {
  test::TempDir dir;
  const std::string path = dir.file("doc.kml");
  test::writeFile(path, "<kml>\r\n<Folder><name>a\r\nb</name></Folder></kml>");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto [kml, err] = decodeKmlFile(fd);
  ::close(fd);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(render(kml), R"(D[] F[("a\nb")])");

  fd = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto [none, dirErr] = decodeKmlFile(fd);
  ::close(fd);
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr->message, "cannot read the file: Is a directory");

  const std::string empty = dir.file("empty.kml");
  test::writeFile(empty, "");
  fd = ::open(empty.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto [nothing, emptyErr] = decodeKmlFile(fd);
  ::close(fd);
  ASSERT_TRUE(emptyErr);
  EXPECT_EQ(emptyErr->message, "no element found at line 1, column 0");
}

// Sources of unknown size: one that never ends stops at the limit, a pipe
// is read to its end.
TEST(KmlDecode, EndlessSourceStopsAtTheLimit) {
  int fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto [kml, err] = decodeKmlFile(fd, 1 << 20);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "the file is too large (more than 1048576 bytes)");
}

// A file one byte over what the parser can take in one piece is refused
// by its size, naming the limit, before any memory is taken for it. (The
// file is sparse: it takes no room on the disk.)
TEST(KmlDecode, FileOverTheLimitIsRefusedBySize) {
  test::TempDir dir;
  const std::string path = dir.file("huge.kml");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxKmlFileBytes) + 1), 0);
  auto [kml, err] = decodeKmlFile(fd);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "the file is too large (1073741825 bytes; at most 1073741824 bytes can be decoded)");
}

TEST(KmlDecode, FromPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string document = "<kml><Folder/></kml>";
  ASSERT_EQ(::write(fds[1], document.data(), document.size()),
            static_cast<ssize_t>(document.size()));
  ::close(fds[1]);
  auto [kml, err] = decodeKmlFile(fds[0]);
  ::close(fds[0]);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(render(kml), R"(D[] F[("")])");
}

// The decoder's text store. `pattern(n, seed)`: n bytes that differ from
// those of another seed at most places, so a text copied to the wrong place
// or overwritten shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('!' + (i * 7 + seed * 13) % 90);
  return out;
}

// Texts kept in a store stay as they were while the store takes more:
// texts that outgrow a small first block (the open text moving to the next
// one), and, in a store expecting megabytes (mapped blocks made ready a
// stretch at a time), texts that run across the stretches and past the
// first block's end. A dropped text leaves its room to the next one.
TEST(KmlTextStore, KeptTextsStayAsTheStoreGrows) {
  struct StoreCase {
    const char* what;
    std::size_t expected;             // the store's expected size
    std::vector<std::size_t> pieces;  // appended to the open text
  };
  const std::size_t mib = std::size_t{1} << 20;
  const std::vector<StoreCase> cases = {
      {"a small first block outgrown", 8, {3, 0, 10, 10, 10, 1, 300, 5}},
      {"nothing expected", 0, {1, 1000, 1}},
      {"mapped blocks", 5 * mib, {100, mib, mib + 7, 3 * mib, 2 * mib, 9}},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    kml::TextStore store(c.expected);
    std::vector<std::string> written;
    std::vector<std::string_view> kept;
    unsigned seed = 0;
    for (std::size_t size : c.pieces) {
      // Every piece is first dropped once, then written again and kept;
      // every other kept text is two pieces long.
      store.append(pattern(size, 999));
      store.drop();
      ASSERT_TRUE(store.open().empty());
      std::string text = pattern(size, ++seed);
      store.append(text);
      if (seed % 2 == 0) {
        std::string more = pattern(size / 2 + 1, ++seed);
        store.append(more);
        text += more;
      }
      ASSERT_EQ(store.open(), text);
      written.push_back(text);
      kept.push_back(store.keep());
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(kept[i] == written[i]);
    }
  }
}

TEST(KmlTextStore, DroppedTextLeavesItsRoom) {
  kml::TextStore store(64);
  store.append("a");
  std::string_view a = store.keep();
  store.append("xyz");
  store.drop();
  store.append("b");
  std::string_view b = store.keep();
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  EXPECT_EQ(b.data(), a.data() + 1);
}

}  // namespace
}  // namespace kavrel
