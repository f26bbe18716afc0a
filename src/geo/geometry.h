#pragma once

// Names of user variables and the polygon text of one KML ring. Pure text:
// nothing here reads global state, talks to the database, writes output or
// fails. Any bytes are accepted; text that is not valid UTF-8 passes through
// unchanged except where fitVariableName says otherwise.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

/// The longest user-variable name, in characters, that the server accepts.
inline constexpr std::size_t kMaxVariableNameLength = 64;

/// The user-variable name for `value`: each of the twelve characters
/// space - & < > = ? ! ' " ) ( becomes one underscore, then every character is
/// lowered by its simple lower-case mapping ("Ä" -> "ä", A-Z -> a-z). Nothing
/// else changes: no merging of underscores, no trimming, no shortening; tab,
/// line feed, no-break space, back-quote, "." "," "/" ";" ":" "%" stay. The
/// empty text gives the empty text; invalid bytes are kept as they are.
std::string sanitize(std::string_view value);

/// How a statement writes the user variable `name`: "@`", the name with every
/// back-quote doubled, "`". No other character is changed (a line feed stays)
/// and `sanitize` is not applied.
std::string quoteVariableName(std::string_view name);

/// The assignment of one ring's polygon to a user variable.
struct AreaSql {
  /// "SET @`name` = ST_GEOMFROMTEXT(?)": the same text for a given name
  /// whatever the ring; no character of the coordinates text stands in it.
  std::string statement;
  /// "POLYGON((" point list "))", the value to bind to the one "?".
  std::string polygon;
  /// Why the ring cannot be a polygon's ring, as a phrase that follows "the
  /// outer ring of ...": "has 1 point; ..." or "is not closed: ...". Empty
  /// when it has at least four points and its last point is its first, or
  /// when its fields are not numbers the client can compare (the server
  /// then judges them).
  std::string fault;
};

/// The statement that sets the user variable `name` (already sanitized; only
/// quoted here) to the polygon of the coordinates text `boundary`.
/// The text is split at each of XML's white-space characters (space, tab,
/// line feed, carriage return), so tuples may stand on lines of their own;
/// an empty piece or one without a comma is skipped; every other piece gives
/// "first second," from its first two comma-separated fields, further fields
/// dropped. The point list then loses all commas at both ends, then all
/// White_Space characters at both ends, in that order, one pass each. Fields
/// are copied as text, never changed: an empty or comma-less `boundary`
/// gives "POLYGON(())", and letters pass through. `fault` says whether the
/// points can make a ring; the statement and polygon are made all the same.
AreaSql createGeometryAreaSQL(std::string_view name, std::string_view boundary);

/// `sanitizedName`, which ends with `suffix` (such as "_main"), in a form the
/// server accepts as a user-variable name.
/// A name of at most kMaxVariableNameLength characters that holds only
/// characters of the Basic Multilingual Plane other than U+0000 is returned
/// unchanged. Any other name (too long, a character above U+FFFF such as an
/// emoji, U+0000, invalid UTF-8) becomes: its leading characters without the
/// suffix, each refused one (or invalid sequence) written as "_", then "_",
/// the 64-bit FNV-1a hash of the whole of `sanitizedName` as 16 lower-case hex
/// digits, then `suffix`; the leading part is as long as keeps the result at
/// kMaxVariableNameLength characters, or shorter when the name is. The result
/// is deterministic, valid UTF-8 within the BMP, never cuts a character in
/// half, and differs for different names unless their hashes collide (a name
/// chosen to look like a mapped one can collide with it). When `sanitizedName`
/// does not end with `suffix`, or the suffix is too long (over 47 characters)
/// or refused itself, the suffix is treated as empty.
std::string fitVariableName(std::string_view sanitizedName, std::string_view suffix);

/// The boundary variable of the placemark called `placemarkName`:
/// fitVariableName(sanitize(placemarkName + "_main"), "_main"). Names the
/// server accepts as they are stay exactly sanitize(placemarkName + "_main").
std::string boundaryVariableName(std::string_view placemarkName);

/// The temporary variable of inner ring `index` (counted from 0): "0_tmp",
/// "1_tmp", ...; the same for every placemark.
std::string innerRingVariableName(std::size_t index);

/// The variable in which the polygon of number `index` (counted from 0) of
/// a MultiGeometry is built before it joins the boundary: "1_part",
/// "2_part", ...; the same for every placemark.
std::string partVariableName(std::size_t index);

}  // namespace kavrel
