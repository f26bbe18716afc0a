#include "apply/notices.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text.h"

namespace kavrel {

void explainUnwalkedDocuments(bool rootDocuments, const kml::Kml& kml, RunOutput& out) {
  if (rootDocuments || !kml.Folders.empty() || kml.Documents.empty()) {
    return;
  }
  out.notice(
      "kavrel: nothing applied: the file's root holds no Folder, only %zu Document "
      "element(s), and folders inside a root-level Document are not walked. Put the "
      "region folders directly under the root element, or give -root-documents.\n",
      kml.Documents.size());
}

void explainNoRegion(bool rootDocuments, const kml::Kml& kml, RunOutput& out) {
  const bool documentsExplained = !rootDocuments && kml.Folders.empty() && !kml.Documents.empty();
  if (documentsExplained || holdsRegion(WalkedGroups(kml, rootDocuments))) {
    return;
  }
  out.notice(
      "kavrel: nothing applied: no walked folder's name contains \"RNO\" (in capitals), "
      "so the file holds no region. Name each region folder with RNO and each area "
      "folder below it with ANO.\n");
}

Result<LocationSql> readLocationSql(Connection& db, RunOutput& out) {
  std::string notice;
  auto result = locationSqlFor(db, notice);
  if (!notice.empty()) {
    out.notice("%s", notice.c_str());
  }
  return result;
}

void noticeDryRunHoldsNoClusterLock(RunOutput& out) {
  out.notice(
      "kavrel: dry run on a cluster: it holds no run lock (the lock is a row it would write), "
      "so a run started meanwhile on any node could change what it reads.\n");
}

void SharedPlacemarkTags::tagTouched(std::int64_t id, const std::string& name, TagKind kind) {
  if (kind == TagKind::kPlacemark) {
    namesPerTag_[id].push_back(name);
  }
}

namespace {

// The distinct names of `names`, each quoted and escaped, in the order met,
// as one list.
std::string distinctNameList(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  for (const std::string& name : names) {
    std::string shown = "\"";
    shown += shownName(name);
    shown += '"';
    if (std::find(distinct.begin(), distinct.end(), shown) == distinct.end()) {
      distinct.push_back(std::move(shown));
    }
  }
  std::string list;
  for (const std::string& name : distinct) {
    if (!list.empty()) {
      list += ", ";
    }
    list += name;
  }
  return list;
}

}  // namespace

void SharedPlacemarkTags::tell(RunOutput& out) const {
  std::vector<std::pair<std::int64_t, const std::vector<std::string>*>> tags;
  for (const auto& [tagId, names] : namesPerTag_) {
    tags.emplace_back(tagId, &names);
  }
  auto order = [](std::int64_t id) { return std::pair(isNewTag(id), isNewTag(id) ? -id : id); };
  std::sort(tags.begin(), tags.end(),
            [&order](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
  for (const auto& [tagId, names] : tags) {
    if (names->size() < 2) {
      continue;
    }
    out.notice(
        "kavrel: %zu placemarks named %s share one tag (id %s): each of them now "
        "carries the access points of all of them.\n",
        names->size(), distinctNameList(*names).c_str(), shownTagId(tagId).c_str());
  }
}

}  // namespace kavrel
