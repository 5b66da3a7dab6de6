/*
 * Runs SQL text through a Command and renders the result as psql's aligned table. RunSql executes
 * the text, marks numeric columns right-aligned and collects each row's values as optional texts.
 * AlignedTable then splits every cell into display lines, measures them in terminal cells under a
 * temporary C.UTF-8 locale, and writes the header, a rule and the body through AppendRow. A
 * DbxError becomes an "ERROR:" text with Failed set.
 */
#include "ResultTable.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>

namespace dbxclient {

namespace {

// For its lifetime the calling thread classifies characters as C.UTF-8
// does, so wcwidth knows every character whatever the process's locale.
class Utf8Widths {
public:
  // When C.UTF-8 cannot be made, FLocale is null and the thread keeps its locale, so the
  // destructor has nothing to restore and Width counts 1 per character.
  Utf8Widths() : FLocale(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (FLocale) FOld = uselocale(FLocale);
  }
  ~Utf8Widths() {
    if (!FLocale) return;
    uselocale(FOld);
    freelocale(FLocale);
  }
  Utf8Widths(const Utf8Widths&) = delete;
  Utf8Widths& operator=(const Utf8Widths&) = delete;
  // Terminal cells of a printable character (unknown ones count 1).
  size_t Width(char32_t cp) const {
    const int w = FLocale ? wcwidth(static_cast<wchar_t>(cp)) : 1;
    return w < 0 ? 1 : static_cast<size_t>(w);
  }

private:
  locale_t FLocale;
  locale_t FOld = nullptr;
};

struct Line {
  std::string Text;
  size_t Width = 0;
};

// Writes v as `digits` uppercase hex digits, most significant first; the callers' prefixes are two
// characters, so 0x1B with 2 digits gives "\x1B" and width 4.
void AppendEscape(Line& line, const char* prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789ABCDEF";
  line.Text += prefix;
  for (int d = digits - 1; d >= 0; --d) line.Text += kHex[(v >> (4 * d)) & 15];
  line.Width += 2 + static_cast<size_t>(digits);
}

// The lines a text shows as in a cell.
std::vector<Line> CellLines(std::string_view text, const Utf8Widths& widths) {
  std::vector<Line> lines(1);
  for (size_t i = 0; i < text.size();) {
    Line& line = lines.back();
    char32_t cp;
    const size_t n = DecodeUtf8(text, i, cp);
    // Only the one ill-formed byte is escaped and skipped, so decoding resumes at the very next
    // byte.
    if (n == 0) {
      AppendEscape(line, "\\x", static_cast<unsigned char>(text[i++]), 2);
      continue;
    }
    if (cp == '\n') {
      lines.emplace_back();
    } else if (cp == '\t') {
      // Advances to the next multiple of 8: width 5 gets 3 spaces to reach 8, and width 8 goes on
      // to 16.
      const size_t stop = (line.Width / 8 + 1) * 8;
      line.Text.append(stop - line.Width, ' ');
      line.Width = stop;
    } else if (cp == '\r') {
      line.Text += "\\r";
      line.Width += 2;
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendEscape(line, "\\x", cp, 2);
    } else if (cp >= 0x80 && cp < 0xA0) {
      AppendEscape(line, "\\u", cp, 4);
    } else {
      line.Text.append(text, i, n);
      line.Width += widths.Width(cp);
    }
    i += n;
  }
  return lines;
}

using CellLinesRow = std::vector<std::vector<Line>>;

void AppendRow(std::string& out, const CellLinesRow& cells, const std::vector<TableColumn>& columns,
               const std::vector<size_t>& width, bool header) {
  // A row is as tall as its tallest cell; shorter cells print empty lines below their text.
  size_t height = 1;
  for (const auto& c : cells) height = std::max(height, c.size());
  for (size_t k = 0; k < height; ++k) {
    for (size_t i = 0; i < cells.size(); ++i) {
      const Line empty;
      const bool beyond = k >= cells[i].size();
      const Line& line = beyond ? empty : cells[i][k];
      const bool more = k + 1 < cells[i].size();
      const bool last = i + 1 == cells.size();
      // width[i] is the widest line of column i, this one included, and an empty line has width 0,
      // so pad never underflows.
      const size_t pad = width[i] - line.Width;
      out += i ? "| " : " ";
      // A row's last column is padded only to align a number or a marker.
      if (header) {
        out.append(pad / 2, ' ');
        out += line.Text;
        out.append(pad - pad / 2, ' ');
      } else if (columns[i].RightAligned) {
        // In the last column, lines below a shorter cell's end stay unpadded, leaving no trailing
        // blanks.
        if (!last || !beyond) out.append(pad, ' ');
        out += line.Text;
      } else {
        out += line.Text;
        // The last column is padded only when a '+' marker has to line up after it.
        if (!last || more) out.append(pad, ' ');
      }
      // '+' marks that the value goes on below; body lines of the last column end without a space.
      if (more)
        out += '+';
      else if (!last || header)
        out += ' ';
    }
    out += '\n';
  }
}

// "1 row", "2 rows": psql's count under a table, and the count of rows a
// statement without rows affected.
std::string RowCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

bool IsNumeric(const Column& c) {
  switch (c.Type) {
    case DBXTypeInt16:
    case DBXTypeInt32:
    case DBXTypeInt64:
    case DBXTypeInt8:
    case DBXTypeUInt8:
    case DBXTypeUInt32:
    case DBXTypeDouble:
    case DBXTypeSingle:
    case DBXTypeBcd:
    case DBXTypeFmtBcd: return true;
    default: return false;
  }
}

}  // namespace

std::string AlignedTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                         std::string_view nullText) {
  const Utf8Widths widths;
  std::vector<size_t> width(columns.size());
  auto lines = [&](std::string_view text, size_t column) {
    std::vector<Line> l = CellLines(text, widths);
    for (const Line& line : l) width[column] = std::max(width[column], line.Width);
    return l;
  };
  CellLinesRow header;
  for (size_t i = 0; i < columns.size(); ++i) header.push_back(lines(columns[i].Name, i));
  std::vector<CellLinesRow> body;
  for (const TableRow& row : rows) {
    CellLinesRow& cells = body.emplace_back();
    // NULL cells are laid out from nullText, which widens the column like any value; row.at throws
    // std::out_of_range when a row has fewer cells than there are columns.
    for (size_t i = 0; i < columns.size(); ++i) cells.push_back(lines(row.at(i) ? *row[i] : nullText, i));
  }
  std::string out;
  AppendRow(out, header, columns, width, true);
  // Each dash run is width+2, covering the cell's leading and trailing space, and the '+' falls
  // where the "| " separator's bar stands.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += '+';
    out.append(width[i] + 2, '-');
  }
  out += '\n';
  for (const CellLinesRow& cells : body) AppendRow(out, cells, columns, width, false);
  out += "(" + RowCount(rows.size()) + ")\n\n";
  return out;
}

RunOutput RunSql(Connection& conn, const std::string& sql, std::string_view nullText) {
  RunOutput out;
  try {
    Command cmd(conn);
    std::optional<Reader> r = cmd.ExecuteImmediate(sql);
    if (!r) {
      // No reader means no rows came back, so only the count shows, e.g. 3 gives "(3 rows
      // affected)".
      out.Text = "(" + RowCount(static_cast<uint64_t>(cmd.RowsAffected())) + " affected)\n";
      return out;
    }
    std::vector<TableColumn> columns;
    for (const Column& c : r->Columns()) columns.push_back({c.Name, IsNumeric(c)});
    std::vector<TableRow> rows;
    while (r->Next()) {
      TableRow& row = rows.emplace_back();
      for (size_t i = 0; i < columns.size(); ++i) {
        Value v = r->Get(static_cast<int32_t>(i));
        row.push_back(v.IsNull ? std::nullopt : std::optional<std::string>(std::move(v.Text)));
      }
    }
    out.Text = AlignedTable(columns, rows, nullText);
  } catch (const DbxError& e) {
    out.Failed = true;
    out.Text = "ERROR: " + (e.Message.empty() ? std::string(e.what()) : e.Message) + "\n";
  }
  return out;
}

}  // namespace dbxclient
