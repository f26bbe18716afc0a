#include "kml/entities.h"

#include <cstddef>
#include <string_view>

namespace kavrel::kml {
namespace {

// The first reference "&name;" in `text` to an entity other than the five
// predefined ones, or empty. Character references are passed over.
std::string_view firstNamedReference(std::string_view text) {
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos;
       amp = text.find('&', amp + 1)) {
    std::size_t semicolon = text.find(';', amp);
    if (semicolon == std::string_view::npos) {
      return {};
    }
    std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
    if (name.empty() || name[0] == '#' || name == "amp" || name == "lt" || name == "gt" ||
        name == "apos" || name == "quot") {
      continue;
    }
    return text.substr(amp, semicolon - amp + 1);
  }
  return {};
}

void failEntity(ParseState& state, std::string_view reference) {
  state.fail("entity reference " + std::string(reference) + " is not allowed" + state.here());
}

// The document's text of the event being reported: a start tag, or the
// quoted default value in an attribute-list declaration, whose length
// the parser does not report (it runs to the closing quote, which the
// value cannot hold). Empty when the event is not in the input.
std::string_view eventText(const ParseState& state) {
  XML_Index index = XML_GetCurrentByteIndex(state.parser());
  std::string_view input = state.input();
  if (index < 0 || static_cast<std::size_t>(index) >= input.size()) {
    return {};
  }
  std::string_view rest = input.substr(static_cast<std::size_t>(index));
  int count = XML_GetCurrentByteCount(state.parser());
  if (count > 0) {
    return rest.substr(0, static_cast<std::size_t>(count));
  }
  if (rest[0] != '"' && rest[0] != '\'') {
    return {};
  }
  std::size_t close = rest.find(rest[0], 1);
  if (close == std::string_view::npos) {
    return {};
  }
  return rest.substr(0, close + 1);
}

// Fails on a reference to a named entity other than the predefined ones
// in the text of the event being reported; returns whether there was
// none.
bool checkEventReferences(ParseState& state) {
  std::string_view reference = firstNamedReference(eventText(state));
  if (reference.empty()) {
    return true;
  }
  failEntity(state, reference);
  return false;
}

void onDoctype(void* userData, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
               const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
  ParseState::of(userData).noteDoctype();
}

// In content, only entity references that the parser does not replace
// itself arrive here; before the root, the prolog's unhandled parts do.
void onDefault(void* userData, const XML_Char* text, int length) {
  if (ParseState::of(userData).depth() == 0 || length == 0 || text[0] != '&') {
    return;
  }
  ParseState::guarded<ParseState>(userData, [&](ParseState& state) {
    failEntity(state, std::string_view(text, static_cast<std::size_t>(length)));
  });
}

// Called for each attribute an attribute-list declaration in the DTD
// names. The parser has replaced the references in a default value
// already (as far as the guard against amplification lets it), so the
// declaration's own text is checked, as a start tag's is: a default
// holding a named entity would otherwise be accepted with the entity's
// text expanded into it.
void onAttlistDecl(void* userData, const XML_Char* /*element*/, const XML_Char* /*attribute*/,
                   const XML_Char* /*type*/, const XML_Char* defaultValue, int /*required*/) {
  if (defaultValue == nullptr) {
    return;
  }
  ParseState::guarded<ParseState>(userData, [](ParseState& state) { checkEventReferences(state); });
}

void onSkippedEntity(void* userData, const XML_Char* name, int isParameterEntity) {
  if (isParameterEntity != 0) {
    return;
  }
  ParseState::guarded<ParseState>(userData, [&](ParseState& state) {
    // Built by appending: GCC 12 at -O3 wrongly reports overlapping
    // copies (-Wrestrict) in `"&" + std::string(name)`.
    std::string reference(1, '&');
    reference.append(name).push_back(';');
    failEntity(state, reference);
  });
}

// Whether the parser stops with `code` at a reference to a named entity
// that it would not replace, or whose replacement the guard against
// amplification stopped.
bool refusesReference(XML_Error code) {
  switch (code) {
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_RECURSIVE_ENTITY_REF:
    case XML_ERROR_BINARY_ENTITY_REF:
    case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
      return true;
    default:
      return false;
  }
}

// The first reference to a named entity other than the predefined ones
// at or after the place where the parser stopped (a reference in content,
// the start tag whose attribute holds one, or the quoted default value
// in an attribute-list declaration), or empty.
std::string_view referenceAtError(const ParseState& state) {
  XML_Index index = XML_GetCurrentByteIndex(state.parser());
  std::string_view input = state.input();
  if (index < 0 || static_cast<std::size_t>(index) >= input.size()) {
    return {};
  }
  return firstNamedReference(input.substr(static_cast<std::size_t>(index)));
}

}  // namespace

void keepEntityRules(ParseState& state) {
  XML_Parser parser = state.parser();
  // Without handlers of their own, comments, processing instructions and
  // CDATA markers would reach the default handler; with these, in content
  // only entity references do. Setting a default handler (rather than its
  // expanding variant) stops the expansion of entities declared in a DTD,
  // so their references reach it too.
  XML_SetCommentHandler(parser, [](void*, const XML_Char*) {});
  XML_SetProcessingInstructionHandler(parser, [](void*, const XML_Char*, const XML_Char*) {});
  XML_SetCdataSectionHandler(
      parser, [](void*) {}, [](void*) {});
  XML_SetDefaultHandler(parser, &onDefault);
  XML_SetSkippedEntityHandler(parser, &onSkippedEntity);
  XML_SetStartDoctypeDeclHandler(parser, &onDoctype);
  XML_SetAttlistDeclHandler(parser, &onAttlistDecl);
  // The guard against entity amplification, tightened. No document the
  // decoder accepts has a declared entity expanded: references in
  // content reach the default handler unexpanded, and every other
  // reference to a named entity is an error. The guard's factor is
  // (bytes read + bytes expanded) / bytes read, and all it counts as
  // expanded in an accepted document is the character that a predefined
  // reference in content or in a declared default stands for: a run of
  // "&lt;" gives (4 + 1) / 4, so the factor stays below 1.25. A limit of
  // 1.3 leaves room for the rounding of the guard's float arithmetic,
  // and checking from the first byte on (a threshold of 0 rather than
  // the usual megabytes) lets a hostile document have entities expanded
  // to at most about 30% of the bytes read before the parser stops,
  // instead of megabytes from a few hundred bytes. The error is reported
  // as the reference that caused it.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 1.3f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 0);
}

bool checkStartTag(ParseState& state, const XML_Char** attributes) {
  // The parser replaces entity references in attribute values itself;
  // without a document type declaration, every named entity other than
  // the predefined ones is undeclared and an error already.
  if (!state.doctypeSeen() || attributes[0] == nullptr) {
    return true;
  }
  return checkEventReferences(state);
}

std::string describeRefusedReference(const ParseState& state, XML_Error code) {
  if (!refusesReference(code)) {
    return {};
  }
  std::string_view reference = referenceAtError(state);
  if (reference.empty()) {
    return {};
  }
  return "entity reference " + std::string(reference) + " is not allowed" + state.here();
}

}  // namespace kavrel::kml
