// The report of a run: a self-contained HTML map and a GeoJSON file.
//
// The HTML page carries its data as one JSON block (a `<script>` of type
// application/json that the page's own script parses) and draws it on a
// canvas; it asks nothing of any other address, and its Content Security
// Policy forbids it to. Text from the map and the database (names) only ever
// reaches the page as JSON strings in that block, with `<`, `>` and `&`
// escaped so that no name can end the block, and is put into the page with
// textContent, never as markup. The title and the source, written as markup,
// are HTML-escaped. Each name is isolated for bidirectional text (a <bdi>
// in tooltips, unicode-bidi: isolate in the legend, isolate marks in the
// legend's native tooltips), so that a direction mark in one name cannot
// reorder the text around it.
//
// What the page shows: placemark polygons filled in a pale shade of their
// area's colour (palette by the area's place among the run's area tags),
// holes left open (even-odd fill), every polygon of a region stroked with a
// thick line in the region's colour under the fills so that each region is
// outlined; the access points as dots in their area's colour (a region's
// colour when they carry a region tag but no area tag, grey when they carry
// none of the run's tags; smaller where they would cover the map); points
// missing their placemark's tag larger with a red ring. After the first draw, <body> gets
// data-view="scale offsetX offsetY cosLat0": a point (lon, lat) is drawn at canvas CSS pixel
// (offsetX + lon * cosLat0 * scale, offsetY - lat * scale); data-canvas
// "left top width height" places the canvas in the page (CSS pixels); both
// are set again after every draw (a resized window is fitted anew until
// the map is panned or zoomed);
// data-load-ms and data-draw-ms give the time the script took to read the
// data and the first draw's time (until the canvas has finished it),
// data-ready-ms the time from the start of the page's loading to the end of
// that draw; data-ready="1" says the page is drawn.
//
// The page's script (report/page.js) reads the data block, projects longitude x as
// x * cos(lat0) (lat0: the middle latitude of everything shown; a plane map
// keeps x as it is) and latitude as is, fits everything into the canvas, and draws: background,
// region outlines, placemark fills (even-odd, so holes stay open), the outline of the placemarks
// under the pointer, then the dots stamped into one image (fast for hundreds of thousands), then
// the rings of the points missing their tag. Hover finds a dot through a grid of buckets, else the
// topmost placemark under the pointer.

#include "report/report.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/atomic_file.h"
#include "report/report_data_block.h"
#include "report/report_text.h"
#include "report_page_text.h"

namespace kavrel {
namespace {

// `page` with each `{{name}}` replaced by the value of that name in
// `values`, in one pass: a value is never searched for placeholders, so no
// name from the map can bring in the script or the data. A placeholder
// without a value stays as it is.
std::string filledPage(std::string_view page,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values,
                       std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t open = page.find("{{", pos);
    const std::size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    out.append(page.substr(pos, open - pos));
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const auto* value = std::find_if(values.begin(), values.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    if (value == values.end()) {
      out.append(page.substr(open, close + 2 - open));
    } else {
      out.append(value->second);
    }
    pos = close + 2;
  }
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != suffix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string geojsonPathFor(const std::string& htmlPath) {
  const std::size_t slash = htmlPath.rfind('/');
  const std::string_view name =
      std::string_view(htmlPath).substr(slash == std::string::npos ? 0 : slash + 1);
  for (std::string_view extension : {".html", ".htm"}) {
    // The extension alone (a file named ".html") is a name, not an extension.
    if (name.size() > extension.size() && endsWithNoCase(name, extension)) {
      return htmlPath.substr(0, htmlPath.size() - extension.size()) + ".geojson";
    }
  }
  return htmlPath + ".geojson";
}

std::string reportHtml(const ReportData& data) {
  const std::string source = htmlEscaped(data.source);
  const std::string block = reportDataBlock(data);
  constexpr std::string_view kDryTitle = " (dry run \xe2\x80\x94 nothing was written)";
  constexpr std::string_view kDryNote =
      "<p class=\"dry\">Dry run \xe2\x80\x94 nothing was written</p>\n";
  return filledPage(
      kPageHtml,
      {{"source", source},
       {"dry-title", data.dryRun ? kDryTitle : ""},
       {"dry-note", data.dryRun ? kDryNote : ""},
       {"style", kPageCss},
       {"data", block},
       {"script", kPageJs}},
      block.size() + kPageHtml.size() + kPageCss.size() + kPageJs.size() + 2 * source.size() + 200);
}

std::optional<Error> writeReport(const ReportData& data, const std::string& htmlPath) {
  const std::string geojsonPath = geojsonPathFor(htmlPath);
  auto failed = [](const std::string& path, const Error& why) {
    std::string message = "cannot write the report ";
    message += path;
    message += ": ";
    message += why.message;
    return Error{message};
  };
  auto [html, htmlErr] = PendingFile::write(htmlPath, reportHtml(data));
  if (htmlErr) {
    return failed(htmlPath, *htmlErr);
  }
  auto [geojson, geojsonErr] = PendingFile::write(geojsonPath, reportGeojson(data));
  if (geojsonErr) {
    return failed(geojsonPath, *geojsonErr);
  }
  // Both files are complete before either replaces what was there; the
  // GeoJSON goes first, so that no new page ever stands beside an old or
  // missing GeoJSON. A file not renamed is removed as its PendingFile goes.
  if (std::optional<Error> err = geojson.commit()) {
    return failed(geojsonPath, *err);
  }
  if (std::optional<Error> err = html.commit()) {
    return failed(htmlPath, *err);
  }
  return std::nullopt;
}

}  // namespace kavrel
