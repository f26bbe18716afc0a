#include "kml/parse_state.h"

#include <utility>

namespace kavrel::kml {

void ParseState::fail(std::string message) {
  if (error_) {
    return;
  }
  error_ = Error{std::move(message)};
  XML_StopParser(parser_, XML_FALSE);
}

std::optional<Error> ParseState::failure() const {
  if (outOfMemory_) {
    return makeError("out of memory");
  }
  return error_;
}

std::string ParseState::here() const {
  return " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser_));
}

}  // namespace kavrel::kml
