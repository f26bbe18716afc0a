#pragma once

#include <string>

#include "kml/parse_state.h"

// The decoder's rules on entities, beyond the XML parser's own: a document
// refers to no named entity other than the five predefined ones (amp, lt,
// gt, apos, quot), in content, in attribute values, or in the default
// values its DTD declares for attributes; character references are fine,
// and so are entities declared and never used. Declared entities are never
// expanded. A broken rule fails the parse with "entity reference &name; is
// not allowed at line L, column C".

namespace kavrel::kml {

/// Sets up the parser of `state` to keep the rules: the handlers of the
/// document type declaration, of attribute-list declarations, of skipped
/// entities and of default text (which in content receives only the
/// references the parser leaves unreplaced), handlers that keep comments,
/// processing instructions and CDATA markers away from the latter, and the
/// guard against entity amplification, tightened so that a hostile
/// document stops after little work. `state` must stay the parser's user
/// data; the handlers of elements and character data are left alone.
void keepEntityRules(ParseState& state);

/// Checks the start tag being reported, whose attributes are `attributes`:
/// returns false, having failed the parse, when an attribute's value refers
/// to a named entity other than the predefined ones. Only a document that
/// declares a DTD can get that far: in one without, the parser reports
/// such a reference itself.
bool checkStartTag(ParseState& state, const XML_Char** attributes);

/// The message for the parser's own error `code` when the parser stopped
/// at a reference to a named entity that it would not replace, or whose
/// replacement the guard against amplification stopped: "entity reference
/// &name; is not allowed" and where the parser is. Empty for any other
/// error, and when the reference cannot be found in the input.
std::string describeRefusedReference(const ParseState& state, XML_Error code);

}  // namespace kavrel::kml
