#include "store/table_engines.h"

#include <array>

namespace kavrel {
namespace {

constexpr std::string_view kTagTable = "orvo_tag";
constexpr std::string_view kAssignmentTable = "orvo_tag_access_point";
constexpr std::string_view kAccessPointTable = "orvo_access_point";

bool isWritten(std::string_view table) { return table == kTagTable || table == kAssignmentTable; }

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

std::optional<Error> readEngines(Connection& db, TableEngines& engines) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kBytes};
  const Param params[] = {kTagTable, kAssignmentTable, kAccessPointTable};
  return db.queryRows(
      "SELECT t.TABLE_NAME, IFNULL(t.ENGINE, ''), IFNULL(e.TRANSACTIONS, '') "
      "FROM information_schema.TABLES t LEFT JOIN information_schema.ENGINES e "
      "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME IN (?, ?, ?) "
      "ORDER BY t.TABLE_NAME",
      params, kColumns, [&engines](const Row& row) -> std::optional<Error> {
        const std::string table(row.bytes(0));
        const std::string engine(row.bytes(1));
        // A view has no engine of its own; the rows it writes land in a
        // base table this check does not see.
        if (isWritten(table) && !engine.empty() && row.bytes(2) != "YES") {
          engines.nonTransactional.push_back(table + " (" + engine + ")");
        }
        return std::nullopt;
      });
}

// A key that identifies every row: the primary key, or a unique key
// whose columns are all NOT NULL (the server then treats it as one).
constexpr std::string_view kHasRowKey =
    "EXISTS (SELECT 1 FROM information_schema.STATISTICS s WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA "
    "AND s.TABLE_NAME = t.TABLE_NAME AND s.NON_UNIQUE = 0 GROUP BY s.INDEX_NAME "
    "HAVING SUM(s.NULLABLE = 'YES') = 0)";

}  // namespace

Result<std::vector<std::string>> readTablesUnfitForGroup(Connection& db) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kInt};
  const Param params[] = {kTagTable, kAssignmentTable};
  std::vector<std::string> unfit;
  std::optional<Error> err = db.queryRows(
      "SELECT t.TABLE_NAME, t.ENGINE, " + std::string(kHasRowKey) +
          " FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = DATABASE() "
          "AND t.TABLE_TYPE = 'BASE TABLE' AND t.TABLE_NAME IN (?, ?) ORDER BY t.TABLE_NAME",
      params, kColumns, [&unfit](const Row& row) -> std::optional<Error> {
        const std::string table(row.bytes(0));
        if (row.bytes(1) != "InnoDB") {
          unfit.push_back(table + " (" + std::string(row.bytes(1)) + ")");
        } else if (row.integer(2) == 0) {
          unfit.push_back(table + " (no primary key)");
        }
        return std::nullopt;
      });
  if (err) {
    return {{},
            Error{"cannot read the tables' storage engines and keys: " + err->message, err->code}};
  }
  return {std::move(unfit), std::nullopt};
}

Result<TableEngines> readTableEngines(Connection& db) {
  TableEngines engines;
  if (auto err = readEngines(db, engines)) {
    return {{}, Error{"cannot read the tables' storage engines: " + err->message, err->code}};
  }
  return {std::move(engines), std::nullopt};
}

std::string nonTransactionalNotice(const TableEngines& engines) {
  const std::string tables = joined(engines.nonTransactional);
  if (tables.empty()) {
    return "";
  }
  return "kavrel: " + tables +
         " cannot roll back (its storage engine is not transactional): a placemark's removals "
         "and assignments are not atomic there, and a placemark that fails part way keeps the "
         "changes made before the failure.\n";
}

std::optional<Error> checkTableEngines(Connection& db, RunOutput& out) {
  auto [engines, err] = readTableEngines(db);
  if (err) {
    return err;
  }
  const std::string notice = nonTransactionalNotice(engines);
  if (!notice.empty()) {
    out.notice("%s", notice.c_str());
  }
  return std::nullopt;
}

}  // namespace kavrel
