#include "kml/decode.h"

// The library is built with DTD support (it reads entity declarations);
// its header declares the settings of the guard against entity
// amplification only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kml/text_store.h"

namespace kavrel {
namespace {

// The element names the records are filled from.
enum class Element : unsigned char {
  kOther,
  kDocument,
  kFolder,
  kName,
  kPlacemark,
  kPolygon,
  kMultiGeometry,
  kOuterBoundaryIs,
  kInnerBoundaryIs,
  kLinearRing,
  kCoordinates,
};

// What an open element fills; kName and kCoordinates collect character data,
// into a string and into a ring's coordinates text.
enum class Target : unsigned char {
  kRoot,
  kGroup,
  kPlacemark,
  kPolygon,
  kOuterBounary,
  kInnerBounary,
  kLinearRing,
  kMultiGeometry,
  kAllPolygons,  // a MultiGeometry whose every polygon, nested ones included, is kept
  kName,
  kCoordinates,
};

bool collectsText(Target target) {
  return target == Target::kName || target == Target::kCoordinates;
}

struct Frame {
  Target kind;
  void* record;
};

// The part of an element name after its last ':'.
const char* localName(const char* name) {
  const char* local = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == ':') {
      local = c + 1;
    }
  }
  return local;
}

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

Element classify(const char* local) {
  switch (local[0]) {
    case 'D':
      return equals(local, "Document") ? Element::kDocument : Element::kOther;
    case 'F':
      return equals(local, "Folder") ? Element::kFolder : Element::kOther;
    case 'n':
      return equals(local, "name") ? Element::kName : Element::kOther;
    case 'P':
      if (equals(local, "Placemark")) {
        return Element::kPlacemark;
      }
      return equals(local, "Polygon") ? Element::kPolygon : Element::kOther;
    case 'M':
      return equals(local, "MultiGeometry") ? Element::kMultiGeometry : Element::kOther;
    case 'o':
      return equals(local, "outerBoundaryIs") ? Element::kOuterBoundaryIs : Element::kOther;
    case 'i':
      return equals(local, "innerBoundaryIs") ? Element::kInnerBoundaryIs : Element::kOther;
    case 'L':
      return equals(local, "LinearRing") ? Element::kLinearRing : Element::kOther;
    case 'c':
      return equals(local, "coordinates") ? Element::kCoordinates : Element::kOther;
    default:
      return Element::kOther;
  }
}

template <class T>
T& as(const Frame& frame) {
  return *static_cast<T*>(frame.record);
}

// The frame that a child element `child` of `parent` fills, or nullopt when
// the child is skipped. A list field gets a new entry; a single field is
// decoded into again.
std::optional<Frame> childFrame(const Frame& parent, Element child, const DecodeOptions& options) {
  switch (parent.kind) {
    case Target::kRoot: {
      auto& root = as<kml::Kml>(parent);
      if (child == Element::kFolder) {
        return Frame{Target::kGroup, &root.Folders.emplace_back()};
      }
      if (child == Element::kDocument) {
        return Frame{Target::kGroup, &root.Documents.emplace_back()};
      }
      return std::nullopt;
    }
    case Target::kGroup: {
      auto& group = as<kml::GroupStructure>(parent);
      switch (child) {
        case Element::kName:
          return Frame{Target::kName, &group.Name};
        case Element::kFolder:
          return Frame{Target::kGroup, &group.Folders.emplace_back()};
        case Element::kDocument:
          return Frame{Target::kGroup, &group.Documents.emplace_back()};
        case Element::kPlacemark:
          return Frame{Target::kPlacemark, &group.Placemarks.emplace_back()};
        default:
          return std::nullopt;
      }
    }
    case Target::kPlacemark: {
      auto& placemark = as<kml::Placemark>(parent);
      if (child == Element::kName) {
        return Frame{Target::kName, &placemark.Name};
      }
      if (child == Element::kPolygon) {
        return Frame{Target::kPolygon, &placemark.Polygon};
      }
      if (child == Element::kMultiGeometry) {
        return Frame{options.multiGeometryPolygons ? Target::kAllPolygons : Target::kMultiGeometry,
                     &placemark.MultiGeometry};
      }
      return std::nullopt;
    }
    case Target::kPolygon: {
      auto& polygon = as<kml::Polygon>(parent);
      if (child == Element::kOuterBoundaryIs) {
        return Frame{Target::kOuterBounary, &polygon.OuterBounary};
      }
      if (child == Element::kInnerBoundaryIs) {
        return Frame{Target::kInnerBounary, &polygon.InnerBounary};
      }
      return std::nullopt;
    }
    case Target::kOuterBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing, &as<kml::OuterBounary>(parent).LinearRing};
    case Target::kInnerBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing, &as<kml::InnerBounary>(parent).LinearRing.emplace_back()};
    case Target::kLinearRing:
      if (child != Element::kCoordinates) {
        return std::nullopt;
      }
      return Frame{Target::kCoordinates, &as<kml::LinearRing>(parent).Coordinates};
    case Target::kMultiGeometry:
      if (child != Element::kPolygon) {
        return std::nullopt;
      }
      return Frame{Target::kPolygon, &as<kml::MultiGeometry>(parent).Polygon};
    case Target::kAllPolygons:
      // Each polygon whole, in document order; a nested MultiGeometry adds
      // its polygons to the same list.
      if (child == Element::kPolygon) {
        return Frame{Target::kPolygon, &as<kml::MultiGeometry>(parent).Polygons.emplace_back()};
      }
      if (child == Element::kMultiGeometry) {
        return Frame{Target::kAllPolygons, parent.record};
      }
      return std::nullopt;
    case Target::kName:
    case Target::kCoordinates:
      return std::nullopt;
  }
  return std::nullopt;
}

bool equalsIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
    if (x != y) {
      return false;
    }
  }
  return *a == *b;
}

std::string at(unsigned long line, unsigned long column) {
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Rejects the starts that make the XML parser read the input as UTF-16 even
// when told it is UTF-8: a UTF-16 byte-order mark, or a NUL byte among the
// first two bytes. A NUL byte further on is an invalid character that the
// parser reports itself, unless it follows the root's end tag, where nothing
// is read.
std::optional<Error> checkUtf8Start(std::string_view input) {
  std::string_view start = input.substr(0, 2);
  if (start == "\xFE\xFF" || start == "\xFF\xFE") {
    return makeError("UTF-16 byte-order mark at line 1, column 0: the file must be UTF-8");
  }
  std::size_t nul = start.find('\0');
  if (nul == std::string_view::npos) {
    return std::nullopt;
  }
  return makeError("NUL byte at line 1, column " + std::to_string(nul) +
                   ": the file must be UTF-8 text");
}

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

// Builds the record tree from the parser's events. Frames hold pointers to
// the records of the open elements; a record only gains list entries while
// it is the innermost open record, so the entries its open ancestors point
// to never move. A skipped element and everything inside it only count
// `skipDepth_`.
class TreeBuilder {
 public:
  TreeBuilder(XML_Parser parser, std::string_view input, DecodeOptions options)
      : parser_(parser),
        input_(input),
        options_(options),
        // The texts take no more bytes than the input: each piece of
        // character data stands for at least as many bytes of it (declared
        // entities are never expanded in content).
        store_(std::make_shared<kml::TextStore>(input.size())) {
    stack_.reserve(32);
    XML_SetUserData(parser, this);
    XML_SetXmlDeclHandler(parser, &TreeBuilder::onXmlDecl);
    XML_SetElementHandler(parser, &TreeBuilder::onStart, &TreeBuilder::onEnd);
    XML_SetCharacterDataHandler(parser, &TreeBuilder::onText);
    // Without handlers of their own, comments, processing instructions and
    // CDATA markers would reach the default handler; with these, in content
    // only entity references do. Setting a default handler (rather than its
    // expanding variant) stops the expansion of entities declared in a DTD,
    // so their references reach it too.
    XML_SetCommentHandler(parser, [](void*, const XML_Char*) {});
    XML_SetProcessingInstructionHandler(parser, [](void*, const XML_Char*, const XML_Char*) {});
    XML_SetCdataSectionHandler(
        parser, [](void*) {}, [](void*) {});
    XML_SetDefaultHandler(parser, &TreeBuilder::onDefault);
    XML_SetSkippedEntityHandler(parser, &TreeBuilder::onSkippedEntity);
    XML_SetStartDoctypeDeclHandler(parser, &TreeBuilder::onDoctype);
    XML_SetAttlistDeclHandler(parser, &TreeBuilder::onAttlistDecl);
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

  // The outcome of a parse that returned `status`.
  Result<kml::Kml> finish(XML_Status status) {
    if (outOfMemory_) {
      return {{}, makeError("out of memory")};
    }
    if (error_) {
      return {{}, error_};
    }
    if (rootEnded_) {
      return {std::move(kml_), std::nullopt};
    }
    if (status == XML_STATUS_OK) {
      return {{}, makeError("no element found")};
    }
    return {{}, makeError(describeParserError())};
  }

 private:
  static TreeBuilder& self(void* userData) { return *static_cast<TreeBuilder*>(userData); }

  // Runs a handler's work; running out of memory there stops the parse
  // without allocating, and without an exception crossing the parser.
  template <class Work>
  static void guarded(void* userData, Work&& work) {
    TreeBuilder& builder = self(userData);
    try {
      work(builder);
    } catch (const std::bad_alloc&) {
      builder.outOfMemory_ = true;
      XML_StopParser(builder.parser_, XML_FALSE);
    }
  }

  static void onXmlDecl(void* userData, const XML_Char* version, const XML_Char* encoding,
                        int /*standalone*/) {
    guarded(userData, [&](TreeBuilder& builder) { builder.checkDeclaration(version, encoding); });
  }

  static void onDoctype(void* userData, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                        const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    self(userData).doctypeSeen_ = true;
  }

  static void onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
    guarded(userData, [&](TreeBuilder& builder) {
      // The parser replaces entity references in attribute values itself;
      // without a document type declaration, every named entity other than
      // the predefined ones is undeclared and an error already.
      if (builder.doctypeSeen_ && attributes[0] != nullptr && !builder.checkEventReferences()) {
        return;
      }
      builder.start(name);
    });
  }

  static void onEnd(void* userData, const XML_Char* /*name*/) {
    guarded(userData, [](TreeBuilder& builder) { builder.end(); });
  }

  static void onText(void* userData, const XML_Char* text, int length) {
    TreeBuilder& builder = self(userData);
    if (!builder.collecting_) {
      return;
    }
    // Most pieces are the input's own bytes, straight after the previous
    // piece: the text grows without a copy.
    if (text == builder.runEnd_) {
      builder.runEnd_ += length;
      return;
    }
    guarded(userData, [&](TreeBuilder& b) {
      b.addText(std::string_view(text, static_cast<std::size_t>(length)));
    });
  }

  // In content, only entity references that the parser does not replace
  // itself arrive here; before the root, the prolog's unhandled parts do.
  static void onDefault(void* userData, const XML_Char* text, int length) {
    if (self(userData).depth_ == 0 || length == 0 || text[0] != '&') {
      return;
    }
    guarded(userData, [&](TreeBuilder& builder) {
      builder.failEntity(std::string_view(text, static_cast<std::size_t>(length)));
    });
  }

  // Called for each attribute an attribute-list declaration in the DTD
  // names. The parser has replaced the references in a default value
  // already (as far as the guard against amplification lets it), so the
  // declaration's own text is checked, as a start tag's is: a default
  // holding a named entity would otherwise be accepted with the entity's
  // text expanded into it.
  static void onAttlistDecl(void* userData, const XML_Char* /*element*/,
                            const XML_Char* /*attribute*/, const XML_Char* /*type*/,
                            const XML_Char* defaultValue, int /*required*/) {
    if (defaultValue == nullptr) {
      return;
    }
    guarded(userData, [](TreeBuilder& builder) { builder.checkEventReferences(); });
  }

  static void onSkippedEntity(void* userData, const XML_Char* name, int isParameterEntity) {
    if (isParameterEntity != 0) {
      return;
    }
    guarded(userData, [&](TreeBuilder& builder) {
      // Built by appending: GCC 12 at -O3 wrongly reports overlapping
      // copies (-Wrestrict) in `"&" + std::string(name)`.
      std::string reference(1, '&');
      reference.append(name).push_back(';');
      builder.failEntity(reference);
    });
  }

  void checkDeclaration(const XML_Char* version, const XML_Char* encoding) {
    if (version != nullptr && !equals(version, "1.0")) {
      fail("XML version " + std::string(version) + " is not supported: the file must be XML 1.0");
      return;
    }
    if (encoding != nullptr && !equalsIgnoringAsciiCase(encoding, "UTF-8")) {
      fail("encoding " + std::string(encoding) + " is not supported: the file must be UTF-8");
    }
  }

  void start(const XML_Char* name) {
    if (error_ || outOfMemory_) {
      return;
    }
    if (depth_ == kMaxNestingDepth) {
      fail("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels" + here());
      return;
    }
    ++depth_;
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    if (stack_.empty()) {
      stack_.push_back({Target::kRoot, &kml_});
      return;
    }
    std::optional<Frame> child = childFrame(stack_.back(), classify(localName(name)), options_);
    if (!child) {
      skipDepth_ = 1;
      collecting_ = false;
      return;
    }
    stack_.push_back(*child);
    collecting_ = collectsText(child->kind);
  }

  void end() {
    if (error_ || outOfMemory_) {
      return;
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
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  // The character data of the open text element is kept as a run of the
  // input, [runBegin_, runEnd_), for as long as each piece is the input's
  // own bytes right after the run: those delivered in place, and a line
  // feed that stands in the input as a line feed. Any other piece (a line
  // end written CR LF, a reference, a CDATA section's text, text after a
  // comment or a skipped element) ends the run: from then on, the text is
  // built as the store's open text (`staged_`).
  void addText(std::string_view piece) {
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
  }

  // Starts the run with `piece` when it is the input's own bytes.
  bool startsRun(std::string_view piece) {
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
  bool continuesRun(std::string_view piece) {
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
  const char* inInput(std::string_view piece) const {
    const char* begin = input_.data();
    const char* end = begin + input_.size();
    if (piece.data() >= begin && piece.data() < end) {
      return piece.data();
    }
    if (piece != "\n" || XML_GetCurrentByteCount(parser_) != 1) {
      return nullptr;
    }
    XML_Index index = XML_GetCurrentByteIndex(parser_);
    if (index < 0 || static_cast<std::size_t>(index) >= input_.size() ||
        input_[static_cast<std::size_t>(index)] != '\n') {
      return nullptr;
    }
    return begin + index;
  }

  std::string_view run() const {
    return {runBegin_, static_cast<std::size_t>(runEnd_ - runBegin_)};
  }

  // Stores the closed text element's character data in its field.
  void closeText(const Frame& closed) {
    std::string_view text = staged_ ? store_->open() : run();
    if (closed.kind == Target::kName) {
      as<std::string>(closed).assign(text);
      store_->drop();
    } else if (text.empty()) {
      as<kml::SharedText>(closed) = kml::SharedText();
    } else {
      if (!staged_) {
        store_->append(text);
      }
      as<kml::SharedText>(closed) = kml::SharedText(store_->keep(), store_);
    }
    staged_ = false;
    runBegin_ = runEnd_ = nullptr;
    collecting_ = false;
  }

  // Fails on a reference to a named entity other than the predefined ones
  // in the text of the event being reported; returns whether there was
  // none.
  bool checkEventReferences() {
    std::string_view reference = firstNamedReference(eventText());
    if (reference.empty()) {
      return true;
    }
    failEntity(reference);
    return false;
  }

  // The document's text of the event being reported: a start tag, or the
  // quoted default value in an attribute-list declaration, whose length
  // the parser does not report (it runs to the closing quote, which the
  // value cannot hold). Empty when the event is not in the input.
  std::string_view eventText() const {
    XML_Index index = XML_GetCurrentByteIndex(parser_);
    if (index < 0 || static_cast<std::size_t>(index) >= input_.size()) {
      return {};
    }
    std::string_view rest = input_.substr(static_cast<std::size_t>(index));
    int count = XML_GetCurrentByteCount(parser_);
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

  std::string here() const {
    return at(XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_));
  }

  void failEntity(std::string_view reference) {
    fail("entity reference " + std::string(reference) + " is not allowed" + here());
  }

  void fail(std::string message) {
    if (error_) {
      return;
    }
    error_ = Error{std::move(message)};
    XML_StopParser(parser_, XML_FALSE);
  }

  // The parser's own error, in terms of the file.
  std::string describeParserError() const {
    XML_Error code = XML_GetErrorCode(parser_);
    if (refusesReference(code)) {
      std::string_view reference = referenceAtError();
      if (!reference.empty()) {
        return "entity reference " + std::string(reference) + " is not allowed" + here();
      }
    }
    if (code == XML_ERROR_NO_ELEMENTS && depth_ > 0) {
      return "unexpected end of file with " + std::to_string(depth_) +
             (depth_ == 1 ? " element" : " elements") + " still open" + here();
    }
    const XML_LChar* reason = XML_ErrorString(code);
    return std::string(reason != nullptr ? reason : "XML error") + here();
  }

  // Whether the parser stops with `code` at a reference to a named entity
  // that it would not replace, or whose replacement the guard against
  // amplification stopped.
  static bool refusesReference(XML_Error code) {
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
  std::string_view referenceAtError() const {
    XML_Index index = XML_GetCurrentByteIndex(parser_);
    if (index < 0 || static_cast<std::size_t>(index) >= input_.size()) {
      return {};
    }
    return firstNamedReference(input_.substr(static_cast<std::size_t>(index)));
  }

  XML_Parser parser_;
  std::string_view input_;
  DecodeOptions options_;
  std::shared_ptr<kml::TextStore> store_;  // the decoded texts
  kml::Kml kml_;
  std::vector<Frame> stack_;        // the open records, the root's first
  bool collecting_ = false;         // whether character data is kept
  const char* runBegin_ = nullptr;  // the open text as a run of the input
  const char* runEnd_ = nullptr;
  bool staged_ = false;  // whether the open text is the store's instead
  int depth_ = 0;        // open elements, skipped ones included
  int skipDepth_ = 0;    // open elements inside a skipped subtree
  bool rootEnded_ = false;
  bool doctypeSeen_ = false;  // whether the document declares a DTD
  bool outOfMemory_ = false;
  std::optional<Error> error_;
};

std::string readError(int error) {
  return "cannot read the file: " + std::string(std::strerror(error));
}

// Reads what is left of `fd` into a string, for files of unknown size. It
// stops with an error past what the parser can take, so an endless source
// (a device, a pipe that never closes its end) cannot exhaust memory.
Result<std::string> readAll(int fd, std::size_t limit) {
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return {{}, makeError(readError(errno))};
    }
    if (n == 0) {
      return {std::move(content), std::nullopt};
    }
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return {{},
              makeError("the file is too large (more than " + std::to_string(limit) + " bytes)")};
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

KmlDecoder::KmlDecoder(DecodeOptions options)
    : parser_(XML_ParserCreate("UTF-8")), options_(options) {}

KmlDecoder::~KmlDecoder() {
  if (parser_ != nullptr) {
    XML_ParserFree(parser_);
  }
}

Result<char*> KmlDecoder::buffer(std::size_t size) {
  if (parser_ == nullptr) {
    return {nullptr, makeError("out of memory")};
  }
  if (size > kMaxKmlFileBytes) {
    return {nullptr, makeError("the file is too large (" + std::to_string(size) + " bytes)")};
  }
  if (size == 0) {
    return {nullptr, std::nullopt};
  }
  void* room = XML_GetBuffer(parser_, static_cast<int>(size));
  if (room == nullptr) {
    return {nullptr,
            makeError("the file is too large (" + std::to_string(size) + " bytes): out of memory")};
  }
  buffer_ = static_cast<char*>(room);
  size_ = size;
  return {buffer_, std::nullopt};
}

Result<kml::Kml> KmlDecoder::decode(std::size_t length) {
  if (parser_ == nullptr) {
    return {{}, makeError("out of memory")};
  }
  if (length > size_) {
    length = size_;
  }
  std::string_view input(buffer_, length);
  Result<kml::Kml> result;
  if (std::optional<Error> err = checkUtf8Start(input)) {
    result.err = std::move(err);
  } else {
    TreeBuilder builder(parser_, input, options_);
    // The whole input in one call: tokens are never split across pieces.
    XML_Status status = length == 0 ? XML_Parse(parser_, nullptr, 0, XML_TRUE)
                                    : XML_ParseBuffer(parser_, static_cast<int>(length), XML_TRUE);
    result = builder.finish(status);
  }
  XML_ParserFree(parser_);
  parser_ = nullptr;
  buffer_ = nullptr;
  size_ = 0;
  return result;
}

Result<kml::Kml> decodeKml(std::string_view bytes, DecodeOptions options) {
  KmlDecoder decoder(options);
  auto [room, err] = decoder.buffer(bytes.size());
  if (err) {
    return {{}, err};
  }
  if (!bytes.empty()) {
    std::memcpy(room, bytes.data(), bytes.size());
  }
  return decoder.decode(bytes.size());
}

Result<kml::Kml> decodeKmlFile(int fd, std::size_t maxBytes, DecodeOptions options) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return {{}, makeError(readError(errno))};
  }
  if (!S_ISREG(info.st_mode)) {
    auto [content, err] = readAll(fd, maxBytes);
    if (err) {
      return {{}, err};
    }
    return decodeKml(content, options);
  }
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  off_t left = position < 0 ? info.st_size : info.st_size - position;
  auto size = static_cast<std::size_t>(left > 0 ? left : 0);
  if (size > maxBytes) {
    return {{},
            makeError("the file is too large (more than " + std::to_string(maxBytes) + " bytes)")};
  }
  KmlDecoder decoder(options);
  auto [room, err] = decoder.buffer(size);
  if (err) {
    return {{}, err};
  }
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, room + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return {{}, makeError(readError(errno))};
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return decoder.decode(got);
}

}  // namespace kavrel
