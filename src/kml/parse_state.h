#pragma once

// The library is built with DTD support (it reads entity declarations);
// its header declares the settings of the guard against entity
// amplification only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrel::kml {

/// What every handler of one parse shares: the XML parser, the whole input
/// it reads, how deep the open elements nest, whether the document declares
/// a DTD, and the first failure. The object is the parser's user data; a
/// handler that needs more reaches the type derived from it that set the
/// handler up.
class ParseState {
 public:
  /// Makes this object the user data of `parser`, which reads `input`
  /// (the whole document, in the parser's own buffer).
  ParseState(XML_Parser parser, std::string_view input) : parser_(parser), input_(input) {
    XML_SetUserData(parser, this);
  }
  ParseState(const ParseState&) = delete;
  ParseState& operator=(const ParseState&) = delete;

  XML_Parser parser() const { return parser_; }
  std::string_view input() const { return input_; }

  /// The open elements, skipped ones included; the root is level 1.
  int depth() const { return depth_; }

  /// Notes that the document declares a DTD.
  void noteDoctype() { doctypeSeen_ = true; }
  /// Whether the document has declared a DTD so far.
  bool doctypeSeen() const { return doctypeSeen_; }

  /// Records `message` as the failure of the parse, unless a failure is
  /// recorded already, and stops the parser.
  void fail(std::string message);

  /// Whether a failure is recorded: an error, or running out of memory.
  bool failed() const { return outOfMemory_ || error_.has_value(); }

  /// The recorded failure, if any; running out of memory comes first.
  std::optional<Error> failure() const;

  /// " at line L, column C": where the parser is in the input.
  std::string here() const;

  /// Runs `work` on the `State` (ParseState or a type derived from it) that
  /// is the user data `userData` of a handler's call. Running out of memory
  /// in `work` stops the parse, without allocating and without an exception
  /// crossing the parser.
  template <class State, class Work>
  static void guarded(void* userData, Work&& work) {
    ParseState& state = of(userData);
    try {
      work(static_cast<State&>(state));
    } catch (const std::bad_alloc&) {
      state.outOfMemory_ = true;
      XML_StopParser(state.parser_, XML_FALSE);
    }
  }

  /// The ParseState that is the user data `userData` of a handler's call.
  static ParseState& of(void* userData) { return *static_cast<ParseState*>(userData); }

 protected:
  int depth_ = 0;  // kept by the type that handles the element events

 private:
  XML_Parser parser_;
  std::string_view input_;
  bool doctypeSeen_ = false;
  bool outOfMemory_ = false;
  std::optional<Error> error_;
};

}  // namespace kavrel::kml
