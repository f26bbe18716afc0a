#include "kml/decode.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "kml/entities.h"
#include "kml/parse_state.h"
#include "kml/tree_builder.h"

namespace kavrel {
namespace {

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

// Fails the parse on an XML declaration of another version than 1.0 or of
// another encoding than UTF-8.
void onXmlDecl(void* userData, const XML_Char* version, const XML_Char* encoding,
               int /*standalone*/) {
  kml::ParseState::guarded<kml::ParseState>(userData, [&](kml::ParseState& state) {
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      state.fail("XML version " + std::string(version) +
                 " is not supported: the file must be XML 1.0");
      return;
    }
    if (encoding != nullptr && !equalsIgnoringAsciiCase(encoding, "UTF-8")) {
      state.fail("encoding " + std::string(encoding) + " is not supported: the file must be UTF-8");
    }
  });
}

// The parser's own error, in terms of the file.
std::string describeParserError(const kml::ParseState& state) {
  XML_Error code = XML_GetErrorCode(state.parser());
  if (std::string refused = kml::describeRefusedReference(state, code); !refused.empty()) {
    return refused;
  }
  int depth = state.depth();
  if (code == XML_ERROR_NO_ELEMENTS && depth > 0) {
    return "unexpected end of file with " + std::to_string(depth) +
           (depth == 1 ? " element" : " elements") + " still open" + state.here();
  }
  const XML_LChar* reason = XML_ErrorString(code);
  return std::string(reason != nullptr ? reason : "XML error") + state.here();
}

// The outcome of a parse that returned `status`. The parser's own
// allocation refused by the budget reads as running out of memory: the
// budget's message says why.
Result<kml::Kml> outcome(kml::TreeBuilder& builder, XML_Status status,
                         const kml::MemoryBudget& budget) {
  if (std::optional<Error> failure = builder.failure()) {
    return {{}, std::move(failure)};
  }
  if (status != XML_STATUS_OK && budget.exceeded()) {
    return {{}, makeError(budget.message() + builder.here())};
  }
  if (builder.rootEnded()) {
    return {builder.takeTree(), std::nullopt};
  }
  if (status == XML_STATUS_OK) {
    return {{}, makeError("no element found")};
  }
  return {{}, makeError(describeParserError(builder))};
}

}  // namespace

KmlDecoder::KmlDecoder(DecodeOptions options)
    : parser_(kml::createBudgetedParser()), options_(options) {}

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
    // The input's own bytes (the parser's buffer) count nowhere; everything
    // the parse adds counts against the budget.
    budget_.arm(kml::budgetFor(length));
    kml::BudgetScope scope(budget_);
    kml::TreeBuilder builder(parser_, input, options_, budget_);
    kml::keepEntityRules(builder);
    XML_SetXmlDeclHandler(parser_, &onXmlDecl);
    // The whole input in one call: tokens are never split across pieces.
    XML_Status status = length == 0 ? XML_Parse(parser_, nullptr, 0, XML_TRUE)
                                    : XML_ParseBuffer(parser_, static_cast<int>(length), XML_TRUE);
    result = outcome(builder, status, budget_);
  }
  XML_ParserFree(parser_);
  parser_ = nullptr;
  buffer_ = nullptr;
  size_ = 0;
  return result;
}

Result<kml::Kml> decodeKml(std::string&& bytes, DecodeOptions options) {
  KmlDecoder decoder(options);
  auto [room, err] = decoder.buffer(bytes.size());
  if (err) {
    return {{}, err};
  }
  const std::size_t length = bytes.size();
  if (length > 0) {
    std::memcpy(room, bytes.data(), length);
  }
  std::string().swap(bytes);
  return decoder.decode(length);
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

}  // namespace kavrel
