#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kml/base.h"
#include "kml/decode.h"
#include "kml/frames.h"
#include "kml/memory_budget.h"
#include "kml/parse_state.h"
#include "kml/text_store.h"

namespace kavrel::kml {

/// Builds the record tree from the XML parser's element and character data
/// events. The first element is the root, whatever its name; each child is
/// matched to a field of the record its parent fills by the part of its
/// name after the last ':', letter case included, and an element that
/// fills nothing is skipped with everything inside it. A list field gets a
/// new entry for each element; a single field is filled again. At the
/// root's end tag the parser is stopped: what follows is never read.
///
/// Nesting deeper than kMaxNestingDepth fails the parse ("nesting deeper
/// than 1000 levels at line L, column C"). Other handlers of the parser are
/// left to others; a start tag is taken only once the entity rules pass it
/// (checkStartTag()).
class TreeBuilder : public ParseState {
 public:
  /// Sets the parser's element and character data handlers and makes this
  /// object its user data. `input` is the whole document, in the parser's
  /// own buffer.
  /// Every record, list entry and text it keeps is counted in `budget`
  /// (which must outlive the builder): one that does not fit fails the
  /// parse with the budget's message and where.
  TreeBuilder(XML_Parser parser, std::string_view input, DecodeOptions options,
              MemoryBudget& budget);
  ~TreeBuilder();

  /// Whether the root's end tag has been read.
  bool rootEnded() const { return rootEnded_; }

  /// The tree, moved out: whole once rootEnded() and not failed().
  Kml takeTree() { return std::move(kml_); }

 private:
  static void onStart(void* userData, const XML_Char* name, const XML_Char** attributes);
  static void onEnd(void* userData, const XML_Char* name);
  static void onText(void* userData, const XML_Char* text, int length);

  void start(const XML_Char* name);
  void end();
  void noteGeometry(const char* local);
  void addText(std::string_view piece);
  bool startsRun(std::string_view piece);
  bool continuesRun(std::string_view piece);
  const char* inInput(std::string_view piece) const;
  std::string_view run() const {
    return {runBegin_, static_cast<std::size_t>(runEnd_ - runBegin_)};
  }
  void closeText(const Frame& closed);
  void overBudget();
  void countStore();

  DecodeOptions options_;
  MemoryBudget& budget_;
  std::size_t storeCounted_ = 0;      // the text store's memory counted so far
  std::shared_ptr<TextStore> store_;  // the decoded texts
  Kml kml_;
  std::vector<Frame> stack_;        // the open records, the root's first
  bool collecting_ = false;         // whether character data is kept
  const char* runBegin_ = nullptr;  // the open text as a run of the input
  const char* runEnd_ = nullptr;
  bool staged_ = false;  // whether the open text is the store's instead
  int skipDepth_ = 0;    // open elements inside a skipped subtree
  bool rootEnded_ = false;
  // The placemark whose direct child is open, that child's depth and
  // local name: what noteGeometry() records into.
  kml::Placemark* holder_ = nullptr;
  int holderDepth_ = 0;
  std::string holderName_;
};

}  // namespace kavrel::kml
