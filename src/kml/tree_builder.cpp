#include "kml/tree_builder.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kml/entities.h"
#include "kml/memory_budget.h"

namespace kavrel::kml {

TreeBuilder::TreeBuilder(XML_Parser parser, std::string_view input, DecodeOptions options,
                         MemoryBudget& budget)
    : ParseState(parser, input),
      options_(options),
      budget_(budget),
      // The texts take no more bytes than the input: each piece of
      // character data stands for at least as many bytes of it (declared
      // entities are never expanded in content).
      store_(std::make_shared<TextStore>(input.size())) {
  stack_.reserve(32);
  XML_SetElementHandler(parser, &TreeBuilder::onStart, &TreeBuilder::onEnd);
  XML_SetCharacterDataHandler(parser, &TreeBuilder::onText);
}

TreeBuilder::~TreeBuilder() = default;

void TreeBuilder::onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  guarded<TreeBuilder>(userData, [&](TreeBuilder& builder) {
    if (checkStartTag(builder, attributes)) {
      builder.start(name);
    }
  });
}

void TreeBuilder::onEnd(void* userData, const XML_Char* /*name*/) {
  guarded<TreeBuilder>(userData, [](TreeBuilder& builder) { builder.end(); });
}

void TreeBuilder::onText(void* userData, const XML_Char* text, int length) {
  auto& builder = static_cast<TreeBuilder&>(of(userData));
  if (!builder.collecting_) {
    return;
  }
  // Most pieces are the input's own bytes, straight after the previous
  // piece: the text grows without a copy.
  if (text == builder.runEnd_) {
    builder.runEnd_ += length;
    return;
  }
  guarded<TreeBuilder>(userData, [&](TreeBuilder& b) {
    b.addText(std::string_view(text, static_cast<std::size_t>(length)));
  });
}

void TreeBuilder::start(const XML_Char* name) {
  if (failed()) {
    return;
  }
  if (depth_ == kMaxNestingDepth) {
    fail("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels" + here());
    return;
  }
  ++depth_;
  noteGeometry(localName(name));
  if (failed()) {
    return;
  }
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return;
  }
  if (stack_.empty()) {
    stack_.push_back({Target::kRoot, &kml_});
    return;
  }
  std::optional<Frame> child =
      childFrame(stack_.back(), classify(localName(name)), options_, budget_);
  if (!child) {
    skipDepth_ = 1;
    collecting_ = false;
    return;
  }
  if (child->record == nullptr) {
    overBudget();
    return;
  }
  stack_.push_back(*child);
  collecting_ = collectsText(child->kind);
}

void TreeBuilder::end() {
  if (failed()) {
    return;
  }
  if (holder_ != nullptr && depth_ == holderDepth_) {
    holder_ = nullptr;
  }
  --depth_;
  if (skipDepth_ > 0) {
    --skipDepth_;
    collecting_ = skipDepth_ == 0 && collectsText(stack_.back().kind);
    return;
  }
  Frame closed = stack_.back();
  stack_.pop_back();
  if (collectsText(closed.kind)) {
    closeText(closed);
  }
  if (stack_.empty()) {
    rootEnded_ = true;
    XML_StopParser(parser(), XML_FALSE);
  }
}

// Notes what a placemark holds: the geometries among its children, and the
// child inside which a Polygon stands deeper down, where no field takes it.
void TreeBuilder::noteGeometry(const char* local) {
  if (holder_ != nullptr) {
    if (holder_->PolygonInside.empty() && holderName_ != "Polygon" &&
        classify(local) == Element::kPolygon &&
        !assignCounted(holder_->PolygonInside, holderName_, budget_)) {
      overBudget();
    }
    return;
  }
  if (skipDepth_ > 0 || stack_.empty() || stack_.back().kind != Target::kPlacemark) {
    return;
  }
  holder_ = &as<kml::Placemark>(stack_.back());
  holderDepth_ = depth_;
  if (!assignCounted(holderName_, local, budget_)) {
    overBudget();
    return;
  }
  if (!isGeometry(local)) {
    return;
  }
  // The geometries' names fit in a string itself: a list entry is all.
  std::string* entry = appendCounted(holder_->Geometries, budget_);
  if (entry == nullptr) {
    overBudget();
    return;
  }
  *entry = local;
}

// Fails the parse: the records would take more memory than the budget has.
void TreeBuilder::overBudget() { fail(budget_.message() + here()); }

// Counts in the budget the memory the text store has taken since last
// counted; fails the parse when it does not fit.
void TreeBuilder::countStore() {
  const std::size_t footprint = store_->footprint();
  if (footprint > storeCounted_ && !budget_.take(footprint - storeCounted_)) {
    overBudget();
    return;
  }
  storeCounted_ = std::max(storeCounted_, footprint);
}

// The character data of the open text element is kept as a run of the
// input, [runBegin_, runEnd_), for as long as each piece is the input's
// own bytes right after the run: those delivered in place, and a line
// feed that stands in the input as a line feed. Any other piece (a line
// end written CR LF, a reference, a CDATA section's text, text after a
// comment or a skipped element) ends the run: from then on, the text is
// built as the store's open text (`staged_`).
void TreeBuilder::addText(std::string_view piece) {
  if (!staged_) {
    if (runBegin_ == nullptr && startsRun(piece)) {
      return;
    }
    if (runBegin_ != nullptr && continuesRun(piece)) {
      return;
    }
    store_->append(run());
    staged_ = true;
    runBegin_ = runEnd_ = nullptr;
  }
  store_->append(piece);
  countStore();
}

// Starts the run with `piece` when it is the input's own bytes.
bool TreeBuilder::startsRun(std::string_view piece) {
  const char* at = inInput(piece);
  if (at == nullptr) {
    return false;
  }
  runBegin_ = at;
  runEnd_ = at + piece.size();
  return true;
}

// Extends the run by `piece` when it is the input's bytes at the run's
// end (pieces delivered in place take the fast path in onText()).
bool TreeBuilder::continuesRun(std::string_view piece) {
  if (inInput(piece) != runEnd_) {
    return false;
  }
  runEnd_ += piece.size();
  return true;
}

// Where `piece` stands in the input as the bytes of the event being
// reported, or null: the piece lies in the input, or it is a line feed
// that the parser passes from a buffer of its own for a line feed that
// the event's single input byte is.
const char* TreeBuilder::inInput(std::string_view piece) const {
  std::string_view whole = input();
  const char* begin = whole.data();
  const char* end = begin + whole.size();
  if (piece.data() >= begin && piece.data() < end) {
    return piece.data();
  }
  if (piece != "\n" || XML_GetCurrentByteCount(parser()) != 1) {
    return nullptr;
  }
  XML_Index index = XML_GetCurrentByteIndex(parser());
  if (index < 0 || static_cast<std::size_t>(index) >= whole.size() ||
      whole[static_cast<std::size_t>(index)] != '\n') {
    return nullptr;
  }
  return begin + index;
}

// Stores the closed text element's character data in its field.
void TreeBuilder::closeText(const Frame& closed) {
  std::string_view text = staged_ ? store_->open() : run();
  if (closed.kind == Target::kName) {
    if (!assignCounted(as<std::string>(closed), text, budget_)) {
      overBudget();
    }
    store_->drop();
  } else if (text.empty()) {
    as<SharedText>(closed) = SharedText();
  } else {
    if (!staged_) {
      store_->append(text);
      countStore();
    }
    as<SharedText>(closed) = SharedText(store_->keep(), store_);
  }
  staged_ = false;
  runBegin_ = runEnd_ = nullptr;
  collecting_ = false;
}

}  // namespace kavrel::kml
