#include "report/report_text.h"

#include <charconv>

#include "base/text.h"

namespace kavrel {
namespace {

void appendHex4(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xf];
  }
}

}  // namespace

void appendInt(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendDouble(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendJsonString(std::string& out, std::string_view text, bool inScript) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    const bool special =
        ch.codePoint < 0x20 || ch.codePoint == 0x7f ||
        (inScript && (ch.codePoint == '<' || ch.codePoint == '>' || ch.codePoint == '&' ||
                      ch.codePoint == 0x2028 || ch.codePoint == 0x2029));
    if (!ch.valid) {
      out += inScript ? R"(\ufffd)" : "\xef\xbf\xbd";
    } else if (ch.codePoint == '"' || ch.codePoint == '\\') {
      out += '\\';
      out += text[pos];
    } else if (ch.codePoint == '\n') {
      out += R"(\n)";
    } else if (ch.codePoint == '\t') {
      out += R"(\t)";
    } else if (special) {
      appendHex4(out, ch.codePoint);
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  out += '"';
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (!ch.valid) {
      out += "\xef\xbf\xbd";
    } else if (ch.codePoint == '&') {
      out += "&amp;";
    } else if (ch.codePoint == '<') {
      out += "&lt;";
    } else if (ch.codePoint == '>') {
      out += "&gt;";
    } else if (ch.codePoint == '"') {
      out += "&quot;";
    } else if (ch.codePoint == '\'') {
      out += "&#39;";
    } else if (ch.codePoint < 0x20 && ch.codePoint != '\t' && ch.codePoint != '\n') {
      out += ' ';
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace kavrel
