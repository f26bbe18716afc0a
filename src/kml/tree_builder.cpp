#include "kml/tree_builder.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kml/entities.h"

namespace kavrel::kml {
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

}  // namespace

// Frames hold pointers to the records of the open elements; a record only
// gains list entries while it is the innermost open record, so the entries
// its open ancestors point to never move.
struct TreeBuilder::Frame {
  Target kind;
  void* record;
};

namespace {

using Frame = TreeBuilder::Frame;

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

// The KML geometries a placemark can hold (gx:Track and gx:MultiTrack by
// their local names).
bool isGeometry(const char* local) {
  static constexpr const char* kGeometries[] = {"Point",   "LineString",    "LinearRing",
                                                "Polygon", "MultiGeometry", "Model",
                                                "Track",   "MultiTrack"};
  for (const char* geometry : kGeometries) {
    if (equals(local, geometry)) {
      return true;
    }
  }
  return false;
}

// Whether a frame of `kind` points to a record of type T: what `as` relies on
// when it casts the record back.
template <class T>
bool holdsRecord(Target kind) {
  if constexpr (std::is_same_v<T, kml::Kml>) {
    return kind == Target::kRoot;
  } else if constexpr (std::is_same_v<T, kml::GroupStructure>) {
    return kind == Target::kGroup;
  } else if constexpr (std::is_same_v<T, kml::Placemark>) {
    return kind == Target::kPlacemark;
  } else if constexpr (std::is_same_v<T, kml::Polygon>) {
    return kind == Target::kPolygon;
  } else if constexpr (std::is_same_v<T, kml::OuterBoundary>) {
    return kind == Target::kOuterBounary;
  } else if constexpr (std::is_same_v<T, kml::InnerBoundary>) {
    return kind == Target::kInnerBounary;
  } else if constexpr (std::is_same_v<T, kml::LinearRing>) {
    return kind == Target::kLinearRing;
  } else if constexpr (std::is_same_v<T, kml::MultiGeometry>) {
    return kind == Target::kMultiGeometry || kind == Target::kAllPolygons;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kind == Target::kName;
  } else {
    static_assert(std::is_same_v<T, SharedText>, "no frame holds this record");
    return kind == Target::kCoordinates;
  }
}

template <class T>
T& as(const Frame& frame) {
  assert(holdsRecord<T>(frame.kind));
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
        return Frame{Target::kOuterBounary, &polygon.OuterBoundary};
      }
      if (child == Element::kInnerBoundaryIs) {
        return Frame{Target::kInnerBounary, &polygon.InnerBoundary};
      }
      return std::nullopt;
    }
    case Target::kOuterBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing, &as<kml::OuterBoundary>(parent).LinearRing};
    case Target::kInnerBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing, &as<kml::InnerBoundary>(parent).LinearRing.emplace_back()};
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

}  // namespace

TreeBuilder::TreeBuilder(XML_Parser parser, std::string_view input, DecodeOptions options)
    : ParseState(parser, input),
      options_(options),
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
        classify(local) == Element::kPolygon) {
      holder_->PolygonInside = holderName_;
    }
    return;
  }
  if (skipDepth_ > 0 || stack_.empty() || stack_.back().kind != Target::kPlacemark) {
    return;
  }
  holder_ = &as<kml::Placemark>(stack_.back());
  holderDepth_ = depth_;
  holderName_ = local;
  if (isGeometry(local)) {
    holder_->Geometries.emplace_back(local);
  }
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
    as<std::string>(closed).assign(text);
    store_->drop();
  } else if (text.empty()) {
    as<SharedText>(closed) = SharedText();
  } else {
    if (!staged_) {
      store_->append(text);
    }
    as<SharedText>(closed) = SharedText(store_->keep(), store_);
  }
  staged_ = false;
  runBegin_ = runEnd_ = nullptr;
  collecting_ = false;
}

}  // namespace kavrel::kml
