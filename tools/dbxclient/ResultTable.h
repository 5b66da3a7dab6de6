// dbxsql's runner: runs SQL through the client and prints a result in
// psql's aligned form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DbxClient.h"

namespace dbxclient {

struct TableColumn {
  std::string Name;
  bool RightAligned = false;
};

// A cell holds the value's text, or nothing for NULL.
using TableRow = std::vector<std::optional<std::string>>;

// The table as psql prints it aligned: headers centred, numbers to the
// right, columns as wide as their widest line in terminal cells (wcwidth
// under C.UTF-8: East Asian wide characters count 2, combining marks 0; 1
// per character where that locale is missing). A value's line breaks
// continue it on the next line, with '+' at the end of the column; tabs
// expand to the next multiple of 8, other control characters show as \r,
// \xHH or \uHHHH, bytes that are no UTF-8 as \xHH. NULL shows as nullText.
// Ends with the row count and an empty line.
std::string AlignedTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                         std::string_view nullText);

struct RunOutput {
  std::string Text;
  bool Failed = false;
};

// Runs one SQL text (all of its statements) and renders what comes back: the
// last statement's rows as an aligned table, or its count of rows affected.
RunOutput RunSql(Connection& conn, const std::string& sql, std::string_view nullText);

}  // namespace dbxclient
