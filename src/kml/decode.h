#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kml/base.h"
#include "kml/memory_budget.h"

struct XML_ParserStruct;

namespace kavrel {

/// The deepest element nesting the decoder accepts, the root element being
/// level 1. A deeper document is a decoding error, so in a decoded tree
/// groups nest at most kMaxNestingDepth - 1 levels below `Kml`, and a walk
/// that descends once per group level goes at most that deep.
inline constexpr int kMaxNestingDepth = 1000;

/// The largest document the parser takes in one piece: 1 GiB. Its buffer
/// grows by doubling within an int, so one byte more cannot be had at any
/// amount of free memory.
inline constexpr std::size_t kMaxKmlFileBytes = std::size_t{1} << 30;

/// What the decoder keeps beyond the records' usual fields.
struct DecodeOptions {
  /// Fill MultiGeometry.Polygons with every polygon inside a placemark's
  /// MultiGeometry (nested ones included). Off: MultiGeometry's direct
  /// Polygon child fills MultiGeometry.Polygon, as always.
  bool multiGeometryPolygons = false;
};

/// Decodes a whole KML document held in memory into a new `Kml` record.
///
/// The first element is the root, whatever its name; its direct Folder and
/// Document children fill the record. Children are matched to fields by the
/// part of their name after the last ':' (prefixes need not be declared),
/// letter case included; other elements are skipped with their content.
/// Decoding stops at the root's end tag: what follows is never read.
///
/// Returns an error, and an empty record, when the document is not
/// well-formed UTF-8 XML 1.0 up to the root's end tag, refers to an entity
/// other than the predefined ones (in content, in an attribute value, or
/// in an attribute's default value declared in the DTD; character
/// references are fine, and so are entities declared and never used),
/// declares another encoding or version, starts with a UTF-16 byte-order
/// mark, has no element, or nests deeper than kMaxNestingDepth. A NUL byte
/// is an invalid character like any other, unless it follows the root.
/// Entities are never expanded beyond a fraction of the bytes read, so a
/// small document cannot cost much memory or time. Besides the document's
/// own bytes, decoding takes at most 3/2 of its size and 512 KiB (the
/// parser's structures, the records, the texts kept): a document that
/// would need more (one made of little but empty elements, distinct element
/// names or attributes) is an error, "the file's elements need more memory
/// than its size allows: ... at line L, column C".
/// The message names the broken rule and, where there is one, the line and
/// column: "mismatched tag at line 3, column 2", or "entity reference &e;
/// is not allowed at line 1, column 52".
Result<kml::Kml> decodeKml(std::string_view bytes, DecodeOptions options = {});

/// Decodes `bytes` as decodeKml() does, freeing them once they are in the
/// parser's buffer, so that a document read into a string (from a pipe) is
/// not held twice while it is decoded. `bytes` is left empty.
Result<kml::Kml> decodeKml(std::string&& bytes, DecodeOptions options = {});

/// Reads everything from the open file descriptor `fd` (from its current
/// position to the end) straight into the XML parser's own buffer and
/// decodes it as decodeKml() does, so the file's bytes are held in memory
/// once. `fd` stays open. A failed read is returned as an error whose
/// message ends with the operating system's text, such as
/// "cannot read the file: Is a directory".
/// A file holding more than `maxBytes` (by default, all the parser can
/// take) is an error before it is decoded; for a source of unknown size,
/// such as a device or a pipe, reading stops there.
Result<kml::Kml> decodeKmlFile(int fd, std::size_t maxBytes = kMaxKmlFileBytes,
                               DecodeOptions options = {});

/// Reads what is left of `fd` into memory, for sources of unknown size. It
/// stops with an error once more than `limit` bytes came, so an endless
/// source (a device, a pipe that never closes its end) cannot exhaust
/// memory. A failed read is returned as decodeKmlFile() returns it.
Result<std::string> readToEnd(int fd, std::size_t limit);

/// The two steps of decodeKml() apart, for a caller that fills the input
/// itself: buffer() hands out the XML parser's own input buffer, the caller
/// writes the document there, and decode() decodes it. One document per
/// object; each step is called once, in this order.
class KmlDecoder {
 public:
  explicit KmlDecoder(DecodeOptions options = {});
  ~KmlDecoder();
  KmlDecoder(const KmlDecoder&) = delete;
  KmlDecoder& operator=(const KmlDecoder&) = delete;

  /// Room for `size` bytes of input, owned by the decoder (a null pointer
  /// for size 0). Returns an error when the parser cannot take that much
  /// (the limit is about 1 GiB) or memory runs out.
  Result<char*> buffer(std::size_t size);

  /// Decodes the first `length` bytes written to the buffer (`length` at
  /// most the size asked of buffer(); 0 when buffer() was not called), as
  /// decodeKml() does, and frees the parser and its buffer.
  Result<kml::Kml> decode(std::size_t length);

 private:
  kml::MemoryBudget budget_;  // outlives the parser, whose blocks count in it
  XML_ParserStruct* parser_ = nullptr;
  DecodeOptions options_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kavrel
