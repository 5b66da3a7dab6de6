// The driver through its exported interface (the built library loaded with
// dlopen, default options) next to libpq on the same server, one case and one
// side per process; bench/compare.sh runs the rounds and prints the table.
//
//   bench_DbxPg_bench setup [--db NAME] [--wide-rows N]
//   bench_DbxPg_bench run CASE dbx|pq [--db NAME] [--wide-rows N] [--commands N] [--min-time S] [--iterations N]
//   bench_DbxPg_bench check [--db NAME] [--wide-rows N] [--commands N]
//
// Cases: one (SELECT 1+1), series (1000 rows of generate_series), pgtype (a
// 12-column pg_type select with two parameters), bytes (100 bytea rows of
// 1000 bytes), batch (1000 parameterised INSERTs of 7 columns in one
// transaction), wide (a 7-column table of 1,000,000 rows) and free (30,000
// commands prepared on the server, then freed, and the next statement, which
// counts those the server still holds: the preparing is not timed; libpq's
// side prepares as many statements and frees them with DEALLOCATE).
//
// Every value is read through the getter of the type the driver reports for
// its column; libpq's side (text results, as a libpq user reads them) converts
// each text into that same form. Both sides then add up every column the same
// way, and each execution's row count and column sums must equal the server's
// own aggregates over the same query (batch: the table's after the run).
// Every result code is checked; any difference ends the process with exit
// code 1. `run` prints one JSON line: seconds per execution (the timed loop
// is TimedLoop, for callgrind's --toggle-collect), rows per execution, the
// process's peak resident memory (VmHWM), the column kinds and sums.
// `check` runs every case once on both sides (a correctness check, no
// timing). Needs the test cluster (KW_PGHOST, KW_PGPORT);
// KW_BENCH_LIBRARY=<libkelpwire.so> loads another build of the library.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DbxClient.h"

using namespace dbxclient;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_DbxPg_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// ---- column sums ----

using Int128 = __int128;

constexpr int kFracDigits = 30;

Int128 Pow10(int n) {
  Int128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

const Int128 kFracUnit = Pow10(kFracDigits);

// The sum of a column's values. Numbers (integers, decimals), booleans (the
// trues), time stamps (milliseconds since 1970-01-01) and the units of text
// and bytes add up exactly in Int and Frac (10^-30 units); floats in Float.
struct Sum {
  Int128 Int = 0;
  Int128 Frac = 0;
  double Float = 0;
  int64_t Length = 0;  // text and bytes: their units
  int64_t Nulls = 0;

  // Frac below one unit with the sign of Int: equal sums, equal fields.
  void Normalize() {
    Int += Frac / kFracUnit;
    Frac %= kFracUnit;
    if (Frac < 0 && Int > 0) {
      Int -= 1;
      Frac += kFracUnit;
    } else if (Frac > 0 && Int < 0) {
      Int += 1;
      Frac -= kFracUnit;
    }
  }
};

std::string Int128Text(Int128 v) {
  const bool negative = v < 0;
  std::string s;
  do {
    const int digit = static_cast<int>(v % 10);
    s.insert(s.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    v /= 10;
  } while (v != 0);
  return negative ? "-" + s : s;
}

// "int.frac;float;length;nulls", the same text for equal sums.
std::string SumText(Sum s) {
  s.Normalize();
  std::string number = Int128Text(s.Int < 0 ? -s.Int : s.Int);
  if (s.Frac != 0) {
    std::string frac = Int128Text(s.Frac < 0 ? -s.Frac : s.Frac);
    frac.insert(0, static_cast<size_t>(kFracDigits) - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    number += "." + frac;
  }
  if (s.Int < 0 || s.Frac < 0) number.insert(0, "-");
  char f[32];
  std::snprintf(f, sizeof f, "%.17g", s.Float);
  return number + ";" + f + ";" + std::to_string(s.Length) + ";" + std::to_string(s.Nulls);
}

// Decimal text ("-12.5", no exponent) into Int and Frac.
void ParseDecimal(std::string_view t, Int128& whole, Int128& frac) {
  whole = frac = 0;
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) ++i;
  int places = -1;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && places < 0) {
      places = 0;
    } else if (c >= '0' && c <= '9') {
      if (places < 0) {
        whole = whole * 10 + (c - '0');
      } else if (places < kFracDigits) {
        frac = frac * 10 + (c - '0');
        ++places;
      } else if (c != '0') {
        Fail("more than " + std::to_string(kFracDigits) + " decimal places: " + std::string(t));
      }
    } else {
      Fail("not a decimal number: " + std::string(t));
    }
  }
  if (places > 0) frac *= Pow10(kFracDigits - places);
  if (negative) {
    whole = -whole;
    frac = -frac;
  }
}

Sum ParseSum(std::string_view t) {
  Sum s;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t semi; (semi = t.find(';', start)) != std::string_view::npos; start = semi + 1)
    parts.emplace_back(t.substr(start, semi - start));
  parts.emplace_back(t.substr(start));
  if (parts.size() != 4) Fail("not a column sum: " + std::string(t));
  ParseDecimal(parts[0], s.Int, s.Frac);
  s.Float = std::strtod(parts[1].c_str(), nullptr);
  s.Length = std::atoll(parts[2].c_str());
  s.Nulls = std::atoll(parts[3].c_str());
  return s;
}

// Equal, floats within their summing order (the server may add up in
// parallel).
bool SameSum(Sum a, Sum b) {
  a.Normalize();
  b.Normalize();
  const double tolerance = 1e-9 * std::max(1.0, std::fabs(b.Float));
  return a.Int == b.Int && a.Frac == b.Frac && std::fabs(a.Float - b.Float) <= tolerance && a.Length == b.Length &&
         a.Nulls == b.Nulls;
}

// ---- adding values, the same on both sides ----

void AddInt(Sum& s, int64_t v) { s.Int += v; }

void AddFloat(Sum& s, double v) { s.Float += v; }

void AddBcd(Sum& s, const TBcd& b) {
  const int digits = b.Precision;
  const int places = b.SignSpecialPlaces & 0x3F;
  if (digits > 64 || places > kFracDigits || digits - places > 38) Fail("decimal out of the summed range");
  static const std::vector<Int128> kScale = [] {
    std::vector<Int128> v;
    for (int i = 0; i <= kFracDigits; ++i) v.push_back(Pow10(kFracDigits - i));
    return v;
  }();
  Int128 whole = 0, frac = 0;
  for (int d = 0; d < digits; ++d) {
    const int v = (d & 1) ? (b.Fraction[d >> 1] & 0x0F) : (b.Fraction[d >> 1] >> 4);
    if (d < digits - places)
      whole = whole * 10 + v;
    else
      frac = frac * 10 + v;
  }
  frac *= kScale[static_cast<size_t>(places)];
  if (b.SignSpecialPlaces & 0x80) {
    s.Int -= whole;
    s.Frac -= frac;
  } else {
    s.Int += whole;
    s.Frac += frac;
  }
}

const int32_t kDay1970 = DayNumber(1970, 1, 1);

void AddTimeStamp(Sum& s, const TSQLTimeStamp& t) {
  const int64_t days = DayNumber(t.Year, t.Month, t.Day) - kDay1970;
  s.Int += ((days * 24 + t.Hour) * 60 + t.Minute) * 60000 + t.Second * 1000 + t.Fractions;
}

void AddUnits(Sum& s, const char16_t* p, size_t n) {
  int64_t units = 0;
  for (size_t i = 0; i < n; ++i) units += p[i];
  s.Int += units;
  s.Length += static_cast<int64_t>(n);
}

void AddBytes(Sum& s, const uint8_t* p, size_t n) {
  int64_t units = 0;
  for (size_t i = 0; i < n; ++i) units += p[i];
  s.Int += units;
  s.Length += static_cast<int64_t>(n);
}

// ---- the form a column's values are read in ----

// One letter per form, so the sides' column lists compare as text.
enum class Kind : char {
  Int16 = 'h',
  Int32 = 'i',
  UInt32 = 'u',
  Int64 = 'l',
  Single = 'f',
  Double = 'd',
  Bcd = 'n',
  TimeStamp = 't',
  Boolean = 'b',
  String = 's',      // 8-bit, NUL-terminated
  WideString = 'w',  // UTF-16, NUL-terminated
  Memo = 'm',        // 8-bit BLOB
  WideMemo = 'M',    // UTF-16 BLOB
  Bytes = 'x',       // binary BLOB
};

// The form of a column the driver reports.
Kind KindOfDbx(int64_t type, int64_t subType) {
  switch (type) {
    case DBXTypeInt16: return Kind::Int16;
    case DBXTypeInt32: return Kind::Int32;
    case DBXTypeUInt32: return Kind::UInt32;
    case DBXTypeInt64: return Kind::Int64;
    case DBXTypeSingle: return Kind::Single;
    case DBXTypeDouble: return Kind::Double;
    case DBXTypeBcd:
    case DBXTypeFmtBcd: return Kind::Bcd;
    case DBXTypeTimeStamp: return Kind::TimeStamp;
    case DBXTypeBoolean: return Kind::Boolean;
    case DBXTypeString: return Kind::String;
    case DBXTypeWideString: return Kind::WideString;
    case DBXTypeBlob:
      if (subType == DBXSubTypeWide) return Kind::WideMemo;
      if (subType == DBXSubTypeMemo) return Kind::Memo;
      return Kind::Bytes;
    case DBXTypeBytes: return Kind::Bytes;
    default: Fail("no sum for the column type " + std::to_string(type) + "/" + std::to_string(subType));
  }
}

// The form libpq's side converts a column's text into: the one the driver
// reports for it with its default options.
Kind KindOfPq(Oid type) {
  switch (type) {
    case 16: return Kind::Boolean;       // bool
    case 17: return Kind::Bytes;         // bytea
    case 18: return Kind::WideString;    // "char"
    case 19: return Kind::WideString;    // name
    case 20: return Kind::Bcd;           // int8
    case 21: return Kind::Int16;         // int2
    case 23: return Kind::Int32;         // int4
    case 25: return Kind::WideMemo;      // text
    case 26: return Kind::Int32;         // oid
    case 700: return Kind::Single;       // float4
    case 701: return Kind::Double;       // float8
    case 1043: return Kind::WideString;  // varchar
    case 1114: return Kind::TimeStamp;   // timestamp
    case 1700: return Kind::Bcd;         // numeric
    default: Fail("no form for the type oid " + std::to_string(type));
  }
}

// ---- libpq's conversions of text into the driver's forms ----

template <typename T>
T Number(const char* s, int n) {
  T v{};
  const auto [end, ec] = std::from_chars(s, s + n, v);
  if (ec != std::errc() || end != s + n) Fail("not a number: " + std::string(s, static_cast<size_t>(n)));
  return v;
}

void TextToBcd(const char* s, int n, TBcd& b) {
  b = TBcd{};
  int i = 0, digits = 0, places = 0;
  bool point = false;
  const bool negative = n > 0 && s[0] == '-';
  if (n > 0 && (s[0] == '-' || s[0] == '+')) ++i;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') Fail("not a decimal number: " + std::string(s, static_cast<size_t>(n)));
    if (!point && digits == 0 && c == '0') continue;  // leading zero
    if (digits == 64) Fail("more than 64 digits: " + std::string(s, static_cast<size_t>(n)));
    const auto v = static_cast<uint8_t>(c - '0');
    b.Fraction[digits >> 1] |= (digits & 1) ? v : static_cast<uint8_t>(v << 4);
    ++digits;
    if (point) ++places;
  }
  b.Precision = static_cast<uint8_t>(digits ? digits : 1);
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
}

int Digits(const char* s, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') Fail("not a time stamp");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (fractions to milliseconds).
void TextToTimeStamp(const char* s, int n, TSQLTimeStamp& t) {
  if (n < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    Fail("not a time stamp: " + std::string(s, static_cast<size_t>(n)));
  t.Year = static_cast<int16_t>(Digits(s, 4));
  t.Month = static_cast<uint16_t>(Digits(s + 5, 2));
  t.Day = static_cast<uint16_t>(Digits(s + 8, 2));
  t.Hour = static_cast<uint16_t>(Digits(s + 11, 2));
  t.Minute = static_cast<uint16_t>(Digits(s + 14, 2));
  t.Second = static_cast<uint16_t>(Digits(s + 17, 2));
  t.Fractions = 0;
  if (n > 19) {
    if (s[19] != '.') Fail("not a time stamp: " + std::string(s, static_cast<size_t>(n)));
    uint32_t ms = 0;
    for (int i = 20; i < 23; ++i) ms = ms * 10 + static_cast<uint32_t>(i < n ? Digits(s + i, 1) : 0);
    t.Fractions = ms;
  }
}

// UTF-8 into `out` (grown as needed); the number of UTF-16 units.
size_t Utf8ToUtf16(const char* s, size_t n, std::vector<char16_t>& out) {
  if (out.size() < n) out.resize(n);
  char16_t* d = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + n;
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      *d++ = static_cast<char16_t>(c);
      ++p;
      continue;
    }
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    if (c < 0xC2 || c > 0xF4 || end - p <= more) Fail("not UTF-8");
    char32_t cp = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      if ((p[k] & 0xC0) != 0x80) Fail("not UTF-8");
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    p += more + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *d++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *d++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *d++ = static_cast<char16_t>(cp);
    }
  }
  return static_cast<size_t>(d - out.data());
}

// ---- libpq plumbing ----

struct PqFree {
  void operator()(PGconn* c) const { PQfinish(c); }
  void operator()(PGresult* r) const { PQclear(r); }
};
using PqConn = std::unique_ptr<PGconn, PqFree>;
using PqResult = std::unique_ptr<PGresult, PqFree>;

PqConn PqConnect(const std::string& db) {
  const std::string info = std::string("host=") + Env("KW_PGHOST", "127.0.0.1") + " port=" + Env("KW_PGPORT", "5432") +
                           " dbname=" + db + " user=kw_trust sslmode=disable gssencmode=disable";
  PqConn c(PQconnectdb(info.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) Fail("libpq connect: " + std::string(PQerrorMessage(c.get())));
  return c;
}

void PqCheck(PGconn* c, const PGresult* r, ExecStatusType want, const std::string& what) {
  if (PQresultStatus(r) != want) Fail(what + ": " + PQerrorMessage(c));
}

// Text parameters; the result checked for `want`.
PqResult PqRun(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {},
               ExecStatusType want = PGRES_TUPLES_OK) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PqResult r(params.empty() ? PQexec(c, sql.c_str())
                            : PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                           nullptr, nullptr, 0));
  PqCheck(c, r.get(), want, sql);
  return r;
}

// ---- the cases ----

// One execution: its rows, the form of each column and each column's sum.
struct Result {
  int64_t Rows = 0;
  std::string Kinds;
  std::vector<Sum> Sums;

  void Reset(size_t columns) {
    Rows = 0;
    Sums.assign(columns, Sum{});
  }
};

struct Param {
  enum { Int32, Boolean } Type;
  int32_t Value;
  std::string Text() const { return Type == Boolean ? (Value ? "true" : "false") : std::to_string(Value); }
};

struct CaseSpec {
  const char* Name;
  const char* Sql;  // parameters as $n (libpq); the driver's text has ? for them
  std::vector<Param> Params;
  bool CacheSums;  // the server's sums are kept in _sums (they take seconds)
};

const CaseSpec kCases[] = {
    {"one", "SELECT 1+1", {}, false},
    {"series", "SELECT i FROM generate_series(1, 1000) AS i", {}, false},
    {"pgtype",
     "select typname, typnamespace, typowner, typlen, typbyval, typcategory, typispreferred, typisdefined, typdelim, "
     "typrelid, typelem, typarray from pg_type where typtypmod = $1 and typisdefined = $2",
     {{Param::Int32, -1}, {Param::Boolean, 1}},
     false},
    {"bytes", "SELECT b FROM _bytes", {}, false},
    {"batch", "INSERT INTO _test VALUES ($1, $2, $3, $4, $5, $6, $7)", {}, false},
    {"wide", "SELECT id, big, dbl, txt, num, ts, flag FROM _wide", {}, true},
    // The freed statements' text holds the word; this one's only joins it.
    {"free", "SELECT count(*) FROM pg_prepared_statements WHERE strpos(statement, 'kw_' || 'freed') > 0", {}, false},
};

// The statement each command of the free case prepares.
constexpr const char* kFreedSql = "SELECT 1 AS kw_freed";

const CaseSpec& FindCase(const std::string& name) {
  for (const auto& c : kCases)
    if (name == c.Name) return c;
  Fail("no case " + name);
}

std::string WithMarkers(const std::string& sql) {
  std::string s = sql;
  for (size_t p; (p = s.find('$')) != std::string::npos;) {
    size_t e = p + 1;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    s.replace(p, e - p, "?");
  }
  return s;
}

std::vector<std::string> ParamTexts(const CaseSpec& spec) {
  std::vector<std::string> v;
  for (const auto& p : spec.Params) v.push_back(p.Text());
  return v;
}

// The server's row count and column sums of a query, by the column types.
struct Expected {
  int64_t Rows = 0;
  std::vector<Sum> Sums;
};

std::string SumCell(const PGresult* r, int col) { return PQgetisnull(r, 0, col) ? "0" : PQgetvalue(r, 0, col); }

Expected ServerSums(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
  PqResult shape = PqRun(c, "SELECT * FROM (" + sql + ") AS q LIMIT 0", params);
  const int n = PQnfields(shape.get());
  std::string names;
  for (int i = 0; i < n; ++i) names += (i ? ", c" : "c") + std::to_string(i);
  const std::string from = " FROM (" + sql + ") AS q(" + names + ")";
  std::string agg = "SELECT count(*)";
  std::vector<std::string> unitQueries(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string col = "q.c" + std::to_string(i);
    switch (PQftype(shape.get(), i)) {
      case 16: agg += ", count(*) FILTER (WHERE " + col + ")"; break;
      case 21:
      case 23:
      case 26: agg += ", sum(" + col + "::int8)"; break;
      case 20:
      case 1700: agg += ", sum(" + col + ")"; break;
      case 700:
      case 701: agg += ", sum(" + col + "::float8)"; break;
      case 1114: agg += ", sum(floor(extract(epoch FROM " + col + ") * 1000))"; break;
      case 18:
      case 19:
      case 25:
      case 1043:
        agg += ", sum(length(" + col + "::text))";
        unitQueries[static_cast<size_t>(i)] =
            "SELECT sum(ascii(x))" + from + ", string_to_table(" + col + "::text, NULL) AS x";
        break;
      case 17:
        agg += ", sum(length(" + col + "))";
        unitQueries[static_cast<size_t>(i)] =
            "SELECT sum(get_byte(" + col + ", k))" + from + ", generate_series(0, length(" + col + ") - 1) AS k";
        break;
      default: Fail("no server sum for the type oid " + std::to_string(PQftype(shape.get(), i)));
    }
    agg += ", count(*) - count(" + col + ")";
  }
  PqResult r = PqRun(c, agg + from, params);
  Expected e;
  e.Rows = std::atoll(PQgetvalue(r.get(), 0, 0));
  for (int i = 0; i < n; ++i) {
    Sum s;
    const std::string v = SumCell(r.get(), 1 + 2 * i);
    const Oid type = PQftype(shape.get(), i);
    if (type == 700 || type == 701) {
      s.Float = std::strtod(v.c_str(), nullptr);
    } else if (!unitQueries[static_cast<size_t>(i)].empty()) {
      s.Length = std::atoll(v.c_str());
      PqResult u = PqRun(c, unitQueries[static_cast<size_t>(i)], params);
      ParseDecimal(SumCell(u.get(), 0), s.Int, s.Frac);
    } else {
      ParseDecimal(v, s.Int, s.Frac);
    }
    s.Nulls = std::atoll(PQgetvalue(r.get(), 0, 2 + 2 * i));
    e.Sums.push_back(s);
  }
  return e;
}

std::string ExpectedText(const Expected& e) {
  std::string t = std::to_string(e.Rows);
  for (const auto& s : e.Sums) t += "\n" + SumText(s);
  return t;
}

Expected ParseExpected(const std::string& t) {
  Expected e;
  size_t start = 0, nl = t.find('\n');
  e.Rows = std::atoll(t.substr(0, nl).c_str());
  while (nl != std::string::npos) {
    start = nl + 1;
    nl = t.find('\n', start);
    e.Sums.push_back(ParseSum(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
  }
  return e;
}

Expected ServerSumsOf(PGconn* c, const CaseSpec& spec) {
  if (!spec.CacheSums) return ServerSums(c, spec.Sql, ParamTexts(spec));
  PqResult cached = PqRun(c, "SELECT value FROM _sums WHERE name = $1", {spec.Name});
  if (PQntuples(cached.get()) == 1) return ParseExpected(PQgetvalue(cached.get(), 0, 0));
  Expected e = ServerSums(c, spec.Sql, ParamTexts(spec));
  PqRun(c, "INSERT INTO _sums VALUES ($1, $2)", {spec.Name, ExpectedText(e)}, PGRES_COMMAND_OK);
  return e;
}

void CheckResult(const CaseSpec& spec, const char* side, const Result& got, const Expected& want) {
  if (got.Rows != want.Rows)
    Fail(std::string(spec.Name) + " (" + side + "): " + std::to_string(got.Rows) + " rows, the server counts " +
         std::to_string(want.Rows));
  if (got.Sums.size() != want.Sums.size())
    Fail(std::string(spec.Name) + " (" + side + "): " + std::to_string(got.Sums.size()) + " columns, the server has " +
         std::to_string(want.Sums.size()));
  for (size_t i = 0; i < got.Sums.size(); ++i)
    if (!SameSum(got.Sums[i], want.Sums[i]))
      Fail(std::string(spec.Name) + " (" + side + "): column " + std::to_string(i) + " sums to " +
           SumText(got.Sums[i]) + ", the server's sum is " + SumText(want.Sums[i]));
}

// One side of one case: Execute runs it once into `out`.
class Runner {
public:
  virtual ~Runner() = default;
  // Untimed work before each execution (when HasReady).
  virtual void Ready() {}
  bool HasReady() const { return FHasReady; }
  virtual void Execute(Result& out) = 0;
  // The server's view after the executions (batch: the table they filled).
  virtual void Verify(PGconn*, int64_t /*executions*/) {}
  void ReadyAndExecute(Result& out) {
    Ready();
    Execute(out);
  }

protected:
  bool FHasReady = false;
};

// ---- the driver's side ----

const Library& Lib() {
  static Library lib(Env("KW_BENCH_LIBRARY", KW_LIBRARY_PATH));
  return lib;
}

// Every result code is checked where the call is made; the message kept for
// the handle goes with a failure.
#define DBX_OK(call, handle)                                                                                  \
  do {                                                                                                        \
    const DBXResult rc_ = (call);                                                                             \
    if (rc_ != DBXErrNone)                                                                                    \
      Fail(std::string(#call) + ": " + Lib().ErrorMessage((handle), rc_) + " (" + std::to_string(rc_) + ")"); \
  } while (0)

struct DbxSession {
  Driver driver{Lib()};
  Connection conn{driver};
  explicit DbxSession(const std::string& db, const Options& extra = {}) {
    Options o = {{"HostName", std::string(Env("KW_PGHOST", "127.0.0.1")) + ":" + Env("KW_PGPORT", "5432")},
                 {"Database", db},
                 {"User_Name", "kw_trust"}};
    o.insert(o.end(), extra.begin(), extra.end());
    conn.ConnectOrThrow(o);
  }
};

class DbxRead : public Runner {
public:
  DbxRead(const std::string& db, const CaseSpec& spec, const Options& extra = {})
      : FSession(db, extra), FCmd(FSession.conn), FSpec(spec) {
    if (spec.Params.empty()) {
      FSql = U16(spec.Sql);
      return;
    }
    FCmd.Prepare(WithMarkers(spec.Sql));
    for (size_t i = 0; i < spec.Params.size(); ++i)
      FCmd.Describe(static_cast<int32_t>(i), DBXParameterDirectionIn,
                    spec.Params[i].Type == Param::Boolean ? DBXTypeBoolean : DBXTypeInt32);
  }

  void Execute(Result& out) override {
    const DbxApi& api = Lib().Api();
    DBXHandle cmd = FCmd.Handle();
    DBXHandle r = nullptr;
    if (FSpec.Params.empty()) {
      DBX_OK(api.DBXCommand_ExecuteImmediate(cmd, FSql.c_str(), &r), cmd);
    } else {
      for (size_t i = 0; i < FSpec.Params.size(); ++i) {
        const auto ordinal = static_cast<int32_t>(i);
        const Param& p = FSpec.Params[i];
        if (p.Type == Param::Boolean)
          DBX_OK(api.DBXWritableRow_SetBoolean(cmd, ordinal, static_cast<uint8_t>(p.Value)), cmd);
        else
          DBX_OK(api.DBXWritableRow_SetInt32(cmd, ordinal, p.Value), cmd);
      }
      DBX_OK(api.DBXCommand_Execute(cmd, &r), cmd);
    }
    if (!r) Fail(std::string(FSpec.Name) + ": no reader");
    Describe(r, out);
    const auto columns = static_cast<int32_t>(FColumns.size());
    for (;;) {
      const DBXResult rc = api.DBXReader_Next(r);
      if (rc == DBXErrEOF) break;
      DBX_OK(rc, r);
      for (int32_t col = 0; col < columns; ++col) Read(api, r, col, out.Sums[static_cast<size_t>(col)]);
      ++out.Rows;
    }
    DBX_OK(api.DBXBase_Close(r), r);
  }

private:
  struct ColumnForm {
    Kind Form;
    int64_t Length;
  };

  // The columns as the framework reads them on every open: count, then each
  // one's metadata.
  void Describe(DBXHandle r, Result& out) {
    const DbxApi& api = Lib().Api();
    int64_t count = 0;
    DBX_OK(api.DBXReader_GetColumnCount(r, &count), r);
    FColumns.clear();
    out.Kinds.clear();
    size_t longest = 0;
    for (int32_t i = 0; i < count; ++i) {
      char16_t name[DBX_COLUMN_NAME_CHARS];
      int64_t type = 0, subType = 0, length = 0, precision = 0, scale = 0, flags = 0;
      DBX_OK(api.DBXReader_GetColumnMetadata(r, i, name, &type, &subType, &length, &precision, &scale, &flags), r);
      const Kind k = KindOfDbx(type, subType);
      FColumns.push_back({k, length});
      out.Kinds += static_cast<char>(k);
      longest = std::max(longest, static_cast<size_t>(length) + 1);
    }
    if (FText.size() < longest) FText.resize(longest);
    out.Reset(FColumns.size());
  }

  using Getter = DBXResult (*)(DBXHandle, int32_t, void*, int32_t*);

  // A fixed-size value through its getter, added unless null.
  template <typename T, typename Add>
  static void Get(Getter getter, DBXHandle r, int32_t col, Sum& s, int32_t& isNull, Add add) {
    T v{};
    DBX_OK(getter(r, col, &v, &isNull), r);
    if (!isNull) add(s, v);
  }

  void Read(const DbxApi& api, DBXHandle r, int32_t col, Sum& s) {
    int32_t isNull = 0;
    switch (FColumns[static_cast<size_t>(col)].Form) {
      case Kind::Int16: Get<int16_t>(api.DBXRow_GetInt16, r, col, s, isNull, AddInt); break;
      case Kind::Int32: Get<int32_t>(api.DBXRow_GetInt32, r, col, s, isNull, AddInt); break;
      case Kind::UInt32: Get<uint32_t>(api.DBXRow_GetInt32, r, col, s, isNull, AddInt); break;
      case Kind::Int64: Get<int64_t>(api.DBXRow_GetInt64, r, col, s, isNull, AddInt); break;
      case Kind::Single: Get<float>(api.DBXRow_GetSingle, r, col, s, isNull, AddFloat); break;
      case Kind::Double: Get<double>(api.DBXRow_GetDouble, r, col, s, isNull, AddFloat); break;
      case Kind::Bcd: Get<TBcd>(api.DBXRow_GetBcd, r, col, s, isNull, AddBcd); break;
      case Kind::TimeStamp: Get<TSQLTimeStamp>(api.DBXRow_GetTimeStamp, r, col, s, isNull, AddTimeStamp); break;
      case Kind::Boolean:
        Get<uint16_t>(api.DBXRow_GetBoolean, r, col, s, isNull, [](Sum& sum, uint16_t v) { AddInt(sum, v != 0); });
        break;
      case Kind::String: {
        char* p = reinterpret_cast<char*>(FText.data());
        DBX_OK(api.DBXRow_GetString(r, col, p, &isNull), r);
        if (!isNull)
          AddBytes(s, reinterpret_cast<const uint8_t*>(p),
                   strnlen(p, static_cast<size_t>(FColumns[static_cast<size_t>(col)].Length)));
        break;
      }
      case Kind::WideString: {
        DBX_OK(api.DBXRow_GetWideString(r, col, FText.data(), &isNull), r);
        if (!isNull) {
          size_t n = 0;
          while (FText[n]) ++n;
          AddUnits(s, FText.data(), n);
        }
        break;
      }
      case Kind::Memo:
      case Kind::WideMemo:
      case Kind::Bytes: {
        int64_t length = 0, got = 0;
        DBX_OK(api.DBXRow_GetByteLength(r, col, &length, &isNull), r);
        if (isNull) break;
        if (FBlob.size() < static_cast<size_t>(length) / 2 + 1) FBlob.resize(static_cast<size_t>(length) / 2 + 1);
        DBX_OK(api.DBXRow_GetBytes(r, col, 0, FBlob.data(), length, 0, length, &got, &isNull), r);
        if (got != length) Fail("GetBytes gave " + std::to_string(got) + " of " + std::to_string(length) + " bytes");
        if (FColumns[static_cast<size_t>(col)].Form == Kind::WideMemo)
          AddUnits(s, FBlob.data(), static_cast<size_t>(got) / 2);
        else
          AddBytes(s, reinterpret_cast<const uint8_t*>(FBlob.data()), static_cast<size_t>(got));
        break;
      }
    }
    if (isNull) ++s.Nulls;
  }

protected:
  DbxSession FSession;

private:
  Command FCmd;
  const CaseSpec& FSpec;
  std::u16string FSql;
  std::vector<ColumnForm> FColumns;
  std::vector<char16_t> FText;  // string getters: the longest column's units and NUL
  std::vector<char16_t> FBlob;  // BLOB values (char16_t keeps UTF-16 aligned)
};

// ---- libpq's side ----

class PqRead : public Runner {
public:
  PqRead(const std::string& db, const CaseSpec& spec) : FConn(PqConnect(db)), FSpec(spec) {
    for (const auto& p : spec.Params) FParams.push_back(p.Text());
    for (const auto& p : FParams) FValues.push_back(p.c_str());
  }

  void Execute(Result& out) override {
    PGconn* c = FConn.get();
    PqResult res(FSpec.Params.empty() ? PQexec(c, FSpec.Sql)
                                      : PQexecParams(c, FSpec.Sql, static_cast<int>(FValues.size()), nullptr,
                                                     FValues.data(), nullptr, nullptr, 0));
    PGresult* r = res.get();
    PqCheck(c, r, PGRES_TUPLES_OK, FSpec.Name);
    const int columns = PQnfields(r);
    FForms.clear();
    out.Kinds.clear();
    for (int i = 0; i < columns; ++i) {
      FForms.push_back(KindOfPq(PQftype(r, i)));
      out.Kinds += static_cast<char>(FForms.back());
    }
    out.Reset(FForms.size());
    const int rows = PQntuples(r);
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < columns; ++col) {
        Sum& s = out.Sums[static_cast<size_t>(col)];
        if (PQgetisnull(r, row, col)) {
          ++s.Nulls;
          continue;
        }
        Read(PQgetvalue(r, row, col), PQgetlength(r, row, col), FForms[static_cast<size_t>(col)], s);
      }
      ++out.Rows;
    }
  }

private:
  void Read(const char* t, int n, Kind form, Sum& s) {
    switch (form) {
      case Kind::Int16: AddInt(s, Number<int16_t>(t, n)); break;
      case Kind::Int32: AddInt(s, Number<int32_t>(t, n)); break;
      case Kind::UInt32: AddInt(s, Number<uint32_t>(t, n)); break;
      case Kind::Int64: AddInt(s, Number<int64_t>(t, n)); break;
      case Kind::Single: AddFloat(s, Number<float>(t, n)); break;
      case Kind::Double: AddFloat(s, Number<double>(t, n)); break;
      case Kind::Bcd: {
        TBcd v;
        TextToBcd(t, n, v);
        AddBcd(s, v);
        break;
      }
      case Kind::TimeStamp: {
        TSQLTimeStamp v;
        TextToTimeStamp(t, n, v);
        AddTimeStamp(s, v);
        break;
      }
      case Kind::Boolean: AddInt(s, t[0] == 't'); break;
      case Kind::String:
      case Kind::Memo: AddBytes(s, reinterpret_cast<const uint8_t*>(t), static_cast<size_t>(n)); break;
      case Kind::WideString:
      case Kind::WideMemo: {
        const size_t units = Utf8ToUtf16(t, static_cast<size_t>(n), FText);
        AddUnits(s, FText.data(), units);
        break;
      }
      case Kind::Bytes: {
        size_t length = 0;
        unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(t), &length);
        if (!b) Fail("PQunescapeBytea");
        AddBytes(s, b, length);
        PQfreemem(b);
        break;
      }
    }
  }

protected:
  PqConn FConn;

private:
  const CaseSpec& FSpec;
  std::vector<std::string> FParams;
  std::vector<const char*> FValues;
  std::vector<Kind> FForms;
  std::vector<char16_t> FText;
};

// ---- free: commands prepared on the server, freed, then the next statement ----

// Prepared on, so each command's prepare makes a statement on the server.
class DbxFreeing : public DbxRead {
public:
  DbxFreeing(const std::string& db, const CaseSpec& spec, int64_t commands)
      : DbxRead(db, spec, {{"Prepared", "True"}}), FCount(commands) {
    FHasReady = true;
  }

  void Ready() override {
    while (static_cast<int64_t>(FCommands.size()) < FCount) {
      FCommands.push_back(std::make_unique<Command>(FSession.conn));
      FCommands.back()->Prepare(kFreedSql);
    }
  }

  void Execute(Result& out) override {
    FCommands.clear();
    DbxRead::Execute(out);
  }

private:
  int64_t FCount;
  std::vector<std::unique_ptr<Command>> FCommands;
};

class PqFreeing : public PqRead {
public:
  PqFreeing(const std::string& db, const CaseSpec& spec, int64_t commands) : PqRead(db, spec), FCount(commands) {
    FHasReady = true;
  }

  void Ready() override {
    PGconn* c = FConn.get();
    FDeallocate.clear();
    for (int64_t i = 0; i < FCount; ++i) {
      const std::string name = "kw_free_" + std::to_string(i);
      PqResult r(PQprepare(c, name.c_str(), kFreedSql, 0, nullptr));
      PqCheck(c, r.get(), PGRES_COMMAND_OK, "PQprepare");
      FDeallocate += "DEALLOCATE " + name + ";";
    }
  }

  void Execute(Result& out) override {
    PGconn* c = FConn.get();
    if (!FDeallocate.empty()) PqRun(c, FDeallocate, {}, PGRES_COMMAND_OK);
    PqRead::Execute(out);
  }

private:
  int64_t FCount;
  std::string FDeallocate;
};

// ---- batch: 1000 INSERTs of 7 columns in one transaction ----

constexpr int kBatchRows = 1000;

// The rows every batch inserts, in both sides' forms, and the sums they add
// to the table.
struct BatchRows {
  std::vector<int32_t> A, B, C, F;
  std::vector<float> E;
  std::vector<std::string> D8, G8;
  std::vector<std::u16string> D16, G16;
  std::vector<Sum> Sums = std::vector<Sum>(7);

  BatchRows() {
    for (int i = 0; i < kBatchRows; ++i) {
      A.push_back(i);
      B.push_back(2 * i + 1);
      C.push_back(-i);
      D8.push_back("row " + std::to_string(i));
      E.push_back(static_cast<float>(i) * 0.25f);
      F.push_back(i % 7);
      G8.push_back("value " + std::to_string(i * 7919));
      D16.push_back(U16(D8.back()));
      G16.push_back(U16(G8.back()));
      AddInt(Sums[0], A.back());
      AddInt(Sums[1], B.back());
      AddInt(Sums[2], C.back());
      AddUnits(Sums[3], D16.back().data(), D16.back().size());
      AddFloat(Sums[4], E.back());
      AddInt(Sums[5], F.back());
      AddUnits(Sums[6], G16.back().data(), G16.back().size());
    }
  }
};

void BatchResult(const BatchRows& rows, Result& out) {
  out.Rows = kBatchRows;
  out.Kinds = "-";
  out.Sums = rows.Sums;
}

// The table holds `executions` batches.
void VerifyBatch(PGconn* oracle, const BatchRows& rows, int64_t executions) {
  const Expected got = ServerSums(oracle, "SELECT a, b, c, d, e, f, g FROM _test", {});
  Result want;
  want.Rows = executions * kBatchRows;
  for (Sum s : rows.Sums) {
    s.Int *= executions;
    s.Frac *= executions;
    s.Float *= static_cast<double>(executions);
    s.Length *= executions;
    s.Nulls *= executions;
    want.Sums.push_back(s);
  }
  static const CaseSpec& spec = FindCase("batch");
  // The server's table against what was sent.
  CheckResult(spec, "table", Result{got.Rows, "-", got.Sums}, Expected{want.Rows, want.Sums});
}

class DbxBatch : public Runner {
public:
  explicit DbxBatch(const std::string& db) : FSession(db), FCmd(FSession.conn) {
    FCmd.Prepare(WithMarkers(FindCase("batch").Sql));
    const int32_t types[] = {DBXTypeInt32,  DBXTypeInt32, DBXTypeInt32,     DBXTypeWideString,
                             DBXTypeSingle, DBXTypeInt32, DBXTypeWideString};
    for (int32_t i = 0; i < 7; ++i) FCmd.Describe(i, DBXParameterDirectionIn, types[i]);
  }

  void Execute(Result& out) override {
    const DbxApi& api = Lib().Api();
    DBXHandle conn = FSession.conn.Handle();
    DBXHandle cmd = FCmd.Handle();
    DBXHandle tx = nullptr;
    DBX_OK(api.DBXConnection_BeginTransaction(conn, &tx, 0), conn);
    for (size_t i = 0; i < kBatchRows; ++i) {
      DBX_OK(api.DBXWritableRow_SetInt32(cmd, 0, FRows.A[i]), cmd);
      DBX_OK(api.DBXWritableRow_SetInt32(cmd, 1, FRows.B[i]), cmd);
      DBX_OK(api.DBXWritableRow_SetInt32(cmd, 2, FRows.C[i]), cmd);
      DBX_OK(api.DBXWritableRow_SetWideString(cmd, 3, FRows.D16[i].data(), static_cast<int64_t>(FRows.D16[i].size())),
             cmd);
      DBX_OK(api.DBXWritableRow_SetSingle(cmd, 4, FRows.E[i]), cmd);
      DBX_OK(api.DBXWritableRow_SetInt32(cmd, 5, FRows.F[i]), cmd);
      DBX_OK(api.DBXWritableRow_SetWideString(cmd, 6, FRows.G16[i].data(), static_cast<int64_t>(FRows.G16[i].size())),
             cmd);
      DBXHandle r = nullptr;
      DBX_OK(api.DBXCommand_Execute(cmd, &r), cmd);
      if (r) Fail("batch: an INSERT gave a reader");
    }
    DBX_OK(api.DBXConnection_Commit(conn, tx), conn);
    BatchResult(FRows, out);
  }

  void Verify(PGconn* oracle, int64_t executions) override { VerifyBatch(oracle, FRows, executions); }

private:
  DbxSession FSession;
  Command FCmd;
  BatchRows FRows;
};

class PqBatch : public Runner {
public:
  explicit PqBatch(const std::string& db) : FConn(PqConnect(db)) {}

  void Execute(Result& out) override {
    PGconn* c = FConn.get();
    PqResult begin(PQexec(c, "BEGIN"));
    PqCheck(c, begin.get(), PGRES_COMMAND_OK, "BEGIN");
    const char* sql = FindCase("batch").Sql;
    char a[16], b[16], cc[16], e[32], f[16];
    auto text = [](char* buf, size_t size, auto v) {
      const auto [end, ec] = std::to_chars(buf, buf + size - 1, v);
      if (ec != std::errc()) Fail("to_chars");
      *end = 0;
      return buf;
    };
    for (size_t i = 0; i < kBatchRows; ++i) {
      const char* values[] = {text(a, sizeof a, FRows.A[i]),
                              text(b, sizeof b, FRows.B[i]),
                              text(cc, sizeof cc, FRows.C[i]),
                              FRows.D8[i].c_str(),
                              text(e, sizeof e, FRows.E[i]),
                              text(f, sizeof f, FRows.F[i]),
                              FRows.G8[i].c_str()};
      PqResult r(PQexecParams(c, sql, 7, nullptr, values, nullptr, nullptr, 0));
      PqCheck(c, r.get(), PGRES_COMMAND_OK, "batch INSERT");
    }
    PqResult commit(PQexec(c, "COMMIT"));
    PqCheck(c, commit.get(), PGRES_COMMAND_OK, "COMMIT");
    BatchResult(FRows, out);
  }

  void Verify(PGconn* oracle, int64_t executions) override { VerifyBatch(oracle, FRows, executions); }

private:
  PqConn FConn;
  BatchRows FRows;
};

// ---- fixtures ----

struct BenchOptions {
  std::string Db = "kwbench";
  int64_t WideRows = 1000000;
  int64_t Commands = 30000;  // free: the commands each execution frees
  double MinTime = 2.0;
  int64_t Iterations = 0;  // exactly this many timed executions when above 0
};

// The bench's own database and tables, made once (again when the wide row
// count changes).
void EnsureFixtures(const BenchOptions& o) {
  {
    PqConn admin = PqConnect(Env("KW_BENCH_ADMIN_DB", "kwtest"));
    PqResult have = PqRun(admin.get(), "SELECT 1 FROM pg_database WHERE datname = $1", {o.Db});
    if (PQntuples(have.get()) == 0)
      PqRun(admin.get(), "CREATE DATABASE \"" + o.Db + "\" TEMPLATE template0", {}, PGRES_COMMAND_OK);
  }
  PqConn c = PqConnect(o.Db);
  PqResult marker = PqRun(c.get(), "SELECT to_regclass('_fixture') IS NOT NULL");
  if (PQgetvalue(marker.get(), 0, 0)[0] == 't') {
    PqResult rows = PqRun(c.get(), "SELECT wide_rows FROM _fixture");
    if (PQntuples(rows.get()) == 1 && std::atoll(PQgetvalue(rows.get(), 0, 0)) == o.WideRows) return;
  }
  const std::string wideRows = std::to_string(o.WideRows);
  for (const std::string& sql : {
           std::string("SET client_min_messages = warning"),
           std::string("DROP TABLE IF EXISTS _fixture, _sums, _bytes, _test, _wide"),
           std::string("CREATE TABLE _bytes (b bytea)"),
           std::string("INSERT INTO _bytes SELECT repeat('a', 1000)::bytea FROM generate_series(1, 100)"),
           std::string("CREATE TABLE _test (a int, b int, c int, d text, e real, f int, g text)"),
           "CREATE TABLE _wide AS SELECT i AS id, i::int8 * 1000003 AS big, i * 0.5::float8 AS dbl, md5(i::text) AS "
           "txt, (i % 100000)::numeric(12,2) / 7 AS num, timestamp '2000-01-01' + i * interval '1 second' AS ts, "
           "(i % 2 = 0) AS flag FROM generate_series(1, " +
               wideRows + ") i",
           std::string("VACUUM (ANALYZE) _bytes, _wide"),
           std::string("CREATE TABLE _sums (name text PRIMARY KEY, value text)"),
           std::string("CREATE TABLE _fixture (wide_rows int8)"),
           "INSERT INTO _fixture VALUES (" + wideRows + ")",
       })
    PqRun(c.get(), sql, {}, PGRES_COMMAND_OK);
}

// ---- timing ----

struct Timing {
  int64_t Executions = 0;
  double Seconds = 0;
};

std::unique_ptr<Runner> MakeRunner(const CaseSpec& spec, bool driver, const BenchOptions& o) {
  const std::string& db = o.Db;
  if (std::string_view(spec.Name) == "free") {
    if (driver) return std::make_unique<DbxFreeing>(db, spec, o.Commands);
    return std::make_unique<PqFreeing>(db, spec, o.Commands);
  }
  const bool batch = std::string_view(spec.Name) == "batch";
  if (driver) return batch ? std::unique_ptr<Runner>(new DbxBatch(db)) : std::make_unique<DbxRead>(db, spec);
  return batch ? std::unique_ptr<Runner>(new PqBatch(db)) : std::make_unique<PqRead>(db, spec);
}

}  // namespace

// The timed executions (named for callgrind's --toggle-collect): at least 3
// and at least minSeconds, or exactly `exact`; each one checked. A runner's
// Ready before each is not counted.
__attribute__((noinline)) Timing TimedLoop(Runner& runner, const CaseSpec& spec, const char* side, const Expected* want,
                                           double minSeconds, int64_t exact) {
  using Clock = std::chrono::steady_clock;
  Timing t;
  Result out;
  const auto start = Clock::now();
  Clock::duration untimed{};
  for (;;) {
    if (runner.HasReady()) {
      const auto before = Clock::now();
      runner.Ready();
      untimed += Clock::now() - before;
    }
    runner.Execute(out);
    if (want) CheckResult(spec, side, out, *want);
    ++t.Executions;
    t.Seconds = std::chrono::duration<double>(Clock::now() - start - untimed).count();
    if (exact > 0 ? t.Executions >= exact : t.Executions >= 3 && t.Seconds >= minSeconds) break;
  }
  return t;
}

namespace {

std::string JsonList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

// One side of one case: a checked warm-up execution, the timed ones, the
// server's view; the JSON line.
int Run(const std::string& caseName, const std::string& side, const BenchOptions& o) {
  const CaseSpec& spec = FindCase(caseName);
  if (side != "dbx" && side != "pq") Fail("the side is dbx or pq");
  const bool driver = side == "dbx";
  const bool batch = caseName == "batch";
  PqConn oracle = PqConnect(o.Db);
  if (batch) PqRun(oracle.get(), "TRUNCATE _test", {}, PGRES_COMMAND_OK);
  std::optional<Expected> want;
  if (!batch) want = ServerSumsOf(oracle.get(), spec);
  std::unique_ptr<Runner> runner = MakeRunner(spec, driver, o);
  Result warm;
  runner->ReadyAndExecute(warm);
  if (want) CheckResult(spec, side.c_str(), warm, *want);
  const Timing t = TimedLoop(*runner, spec, side.c_str(), want ? &*want : nullptr, o.MinTime, o.Iterations);
  runner->Verify(oracle.get(), t.Executions + 1);
  std::vector<std::string> sums;
  for (const auto& s : warm.Sums) sums.push_back(SumText(s));
  std::printf(
      "{\"case\":\"%s\",\"side\":\"%s\",\"executions\":%lld,\"seconds_per_execution\":%.9g,\"rows_per_execution\":%"
      "lld,\"commands\":%lld,\"peak_kb\":%ld,\"kinds\":\"%s\",\"sums\":%s,\"library\":\"%s\"}\n",
      spec.Name, side.c_str(), static_cast<long long>(t.Executions), t.Seconds / static_cast<double>(t.Executions),
      static_cast<long long>(warm.Rows), static_cast<long long>(caseName == "free" ? o.Commands : 0), PeakKb(),
      warm.Kinds.c_str(), JsonList(sums).c_str(), driver ? Env("KW_BENCH_LIBRARY", KW_LIBRARY_PATH) : "libpq");
  return 0;
}

// Every case once on both sides: each checked against the server, and the
// two sides' forms and sums equal.
int Check(const BenchOptions& o) {
  PqConn oracle = PqConnect(o.Db);
  for (const auto& spec : kCases) {
    const bool batch = std::string_view(spec.Name) == "batch";
    Result got[2];
    for (int d = 0; d < 2; ++d) {
      const char* side = d ? "pq" : "dbx";
      if (batch) PqRun(oracle.get(), "TRUNCATE _test", {}, PGRES_COMMAND_OK);
      std::unique_ptr<Runner> runner = MakeRunner(spec, d == 0, o);
      runner->ReadyAndExecute(got[d]);
      if (!batch) CheckResult(spec, side, got[d], ServerSumsOf(oracle.get(), spec));
      runner->Verify(oracle.get(), 1);
    }
    if (got[0].Kinds != got[1].Kinds)
      Fail(std::string(spec.Name) + ": the driver reads the columns as " + got[0].Kinds + ", libpq's side as " +
           got[1].Kinds);
    for (size_t i = 0; i < got[0].Sums.size(); ++i)
      if (SumText(got[0].Sums[i]) != SumText(got[1].Sums[i]))
        Fail(std::string(spec.Name) + ": column " + std::to_string(i) + " sums to " + SumText(got[0].Sums[i]) +
             " through the driver, " + SumText(got[1].Sums[i]) + " through libpq");
    std::printf("%-7s %8lld rows  %-13s ok\n", spec.Name, static_cast<long long>(got[0].Rows), got[0].Kinds.c_str());
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_DbxPg_bench setup|check [--db NAME] [--wide-rows N] [--commands N]\n"
               "       bench_DbxPg_bench run CASE dbx|pq [--db NAME] [--wide-rows N] [--commands N] [--min-time S] "
               "[--iterations N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> words;
  BenchOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--db" && hasValue)
      o.Db = args[++i];
    else if (a == "--wide-rows" && hasValue)
      o.WideRows = std::atoll(args[++i].c_str());
    else if (a == "--commands" && hasValue)
      o.Commands = std::atoll(args[++i].c_str());
    else if (a == "--min-time" && hasValue)
      o.MinTime = std::atof(args[++i].c_str());
    else if (a == "--iterations" && hasValue)
      o.Iterations = std::atoll(args[++i].c_str());
    else if (a.rfind("--", 0) == 0)
      return Usage();
    else
      words.push_back(a);
  }
  if (words.empty()) return Usage();
  if (!std::getenv("KW_PGPORT")) Fail("no test cluster (KW_PGPORT)");
  try {
    if (words[0] == "setup" && words.size() == 1) {
      EnsureFixtures(o);
      return 0;
    }
    if (words[0] == "check" && words.size() == 1) {
      EnsureFixtures(o);
      return Check(o);
    }
    if (words[0] == "run" && words.size() == 3) {
      EnsureFixtures(o);
      return Run(words[1], words[2], o);
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return Usage();
}
