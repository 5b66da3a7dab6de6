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
// side prepares as many statements and frees them with DEALLOCATE). The cost
// of a text's length: text4084, text4104 and text10014 (SELECT 1+1 of so many
// characters, run with ExecuteImmediate), cast (SELECT 1::int+1) and
// prepared10 ... prepared10014 (the same texts prepared once, executed each
// time; libpq's side: PQprepare, PQexecPrepared). Large messages: row10m and
// row101m (one text value of 10 and 101 MiB), error10m and error101m (an
// error whose message repeats such a value; `check` leaves the 101 MiB ones
// out).
//
// Every value is read through the getter of the type the driver reports for
// its column; libpq's side (text results, as a libpq user reads them) converts
// each text into that same form. Both sides then take every value, in order,
// the same way: each execution folds them into one number (Fold); the first,
// checked execution, outside the timed ones, also writes each as the text
// the server makes of it (floats as their shortest round-trip text) and
// hashes the rows in order (Digest). Its row count and digest must equal the
// server's own over the same query (batch: over the table after the run),
// and each timed execution's fold the checked one's. Every result code is
// checked; any difference ends the process with exit code 1. `run` prints
// one JSON line: seconds per execution (the timed loop is TimedLoop, for
// callgrind's --toggle-collect), rows per execution, the process's peak
// resident memory (VmHWM), the column kinds and the digest. `check` runs
// every case once on both sides (a correctness check, no timing). Needs the
// test cluster (KW_PGHOST, KW_PGPORT); KW_BENCH_LIBRARY=<libkelpwire.so>
// loads another build of the library.

// MD5 through OpenSSL's low-level calls, which it marks deprecated: its EVP
// calls would load its providers, 2 MB more in the peak memory this bench
// reports.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <libpq-fe.h>
#include <openssl/md5.h>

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

// ---- each value in order ----

// Every value of an execution folded, in order, into one number: cheap
// enough for the timed executions, equal for equal reads (a value changed
// anywhere changes it).
struct Fold {
  uint64_t Hash = 0;

  void Mix(uint64_t v) { Hash = (Hash ^ v) * 0x9E3779B97F4A7C15u; }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    Mix(n);
    for (; n >= 8; b += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, b, 8);
      Mix(w);
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, b, n);
      Mix(w);
    }
  }
  void Null() { Mix(0x4e554c4cu); }
  void Int(int64_t v) { Mix(static_cast<uint64_t>(v)); }
  void Single(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    Mix(b);
  }
  void Double(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    Mix(b);
  }
  // Precision, sign and places, and the digits.
  void Bcd(const TBcd& b) { Raw(&b, std::min(sizeof b, size_t{2} + (b.Precision + 1u) / 2)); }
  void TimeStamp(const TSQLTimeStamp& t) { Raw(&t, sizeof t); }
  // The value as read: 1 or 0, anything else is not a Boolean's.
  void Boolean(uint16_t v) { Mix(v); }
  void Text8(const char* p, size_t n) { Raw(p, n); }
  void Text16(const char16_t* p, size_t n) { Raw(p, n * sizeof(char16_t)); }
  void Bytes(const uint8_t* p, size_t n) { Raw(p, n); }
  void EndRow() {}
};

// A float as the server writes it (extra_float_digits above 0, the
// default): the shortest text that reads back as the same value, in fixed
// notation for decimal exponents from -4 to below `fixedBelow` (15 for
// float8, 6 for float4), else as d.ddde+XX.
template <typename F>
std::string FloatText(F v, int fixedBelow) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char b[64];
  auto r = std::to_chars(b, b + sizeof b - 1, v, std::chars_format::scientific);
  if (r.ec != std::errc()) Fail("to_chars");
  *r.ptr = 0;
  const int exponent = std::atoi(std::strchr(b, 'e') + 1);
  if (exponent >= -4 && exponent < fixedBelow) r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  if (r.ec != std::errc()) Fail("to_chars");
  return std::string(b, r.ptr);
}

// A decimal without trailing zeros after the point (the server's
// trim_scale).
std::string DecimalText(const TBcd& b) {
  std::string t = BcdToText(b);
  if (t.find('.') != std::string::npos) {
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// The values of an execution as text the server makes too (ServerDigest):
// each value "<bytes>:<text>" (NULL: "N"), each row's md5 of its values,
// and the md5 of those, row after row (hex). A value is hashed as it comes,
// in pieces (a large one is never copied whole).
class Digest {
public:
  Digest() {
    MD5_Init(&FRows);
    MD5_Init(&FRow);
  }
  void Value(std::string_view text) {
    BeginValue(text.size());
    Part(text);
  }
  // A value of `bytes` bytes, given as Part after Part.
  void BeginValue(size_t bytes) {
    char n[24];
    char* end = std::to_chars(n, n + sizeof n - 1, bytes).ptr;
    *end++ = ':';
    Part({n, static_cast<size_t>(end - n)});
  }
  void Part(std::string_view text) { MD5_Update(&FRow, text.data(), text.size()); }
  void Null() { Part("N"); }
  void EndRow() {
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5_Final(md, &FRow);
    const std::string hex = Hex(md);
    MD5_Update(&FRows, hex.data(), hex.size());
    MD5_Init(&FRow);
  }
  std::string Final() {
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5_Final(md, &FRows);
    return Hex(md);
  }

private:
  static std::string Hex(const unsigned char* md) { return HexText(md, MD5_DIGEST_LENGTH).substr(2); }  // no "\x"
  MD5_CTX FRows;
  MD5_CTX FRow;
};

// The checked execution: the fold, and each value's text into the digest.
struct Checked : Fold {
  Digest Values;

  void Null() {
    Fold::Null();
    Values.Null();
  }
  void Int(int64_t v) {
    Fold::Int(v);
    Values.Value(std::to_string(v));
  }
  void Single(float v) {
    Fold::Single(v);
    Values.Value(FloatText(v, 6));
  }
  void Double(double v) {
    Fold::Double(v);
    Values.Value(FloatText(v, 15));
  }
  void Bcd(const TBcd& b) {
    Fold::Bcd(b);
    Values.Value(DecimalText(b));
  }
  void TimeStamp(const TSQLTimeStamp& t) {
    Fold::TimeStamp(t);
    Values.Value(TimeStampText(t));
  }
  void Boolean(uint16_t v) {
    Fold::Boolean(v);
    Values.Value(v == 1 ? "true" : v == 0 ? "false" : "Boolean " + std::to_string(v));
  }
  void Text8(const char* p, size_t n) {
    Fold::Text8(p, n);
    Values.Value({p, n});
  }
  // As UTF-8, a piece at a time (a piece never ends inside a surrogate pair).
  void Text16(const char16_t* p, size_t n) {
    Fold::Text16(p, n);
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      const char16_t c = p[i];
      if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
        bytes += 4;
        ++i;
      } else {
        bytes += 3;
      }
    }
    Values.BeginValue(bytes);
    constexpr size_t kPiece = 1 << 16;
    for (size_t i = 0; i < n;) {
      size_t end = std::min(n, i + kPiece);
      if (end < n && p[end - 1] >= 0xD800 && p[end - 1] < 0xDC00) --end;
      Values.Part(U8({p + i, end - i}));
      i = end;
    }
  }
  void Bytes(const uint8_t* p, size_t n) {
    Fold::Bytes(p, n);
    Values.Value(HexText(p, n));
  }
  void EndRow() { Values.EndRow(); }
};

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

// One execution: its rows, the form of each column, the fold of its values
// and, for the checked execution, their digest.
struct Result {
  int64_t Rows = 0;
  std::string Kinds;
  uint64_t Fold = 0;
  std::string Digest;
};

struct Param {
  enum { Int32, Boolean } Type;
  int32_t Value;
  std::string Text() const { return Type == Boolean ? (Value ? "true" : "false") : std::to_string(Value); }
};

// How the driver's side runs a case's text: ExecuteImmediate (a case with
// parameters is prepared once, they are set for every execution), prepared
// once and executed each time, or run to its expected failure.
enum class Road { Immediate, Prepared, Fails };

struct CaseSpec {
  const char* Name;
  std::string Sql;  // parameters as $n (libpq); the driver's text has ? for them
  std::vector<Param> Params;
  bool CacheDigest;  // the server's digest is kept in _digests (it takes seconds)
  Road How = Road::Immediate;
  // Fails: the server's error repeats the value, a run of this many "x".
  int64_t FailsWith = 0;
};

// "SELECT 1+1" made `n` characters long (n >= 10) with conditions that hold
// ("WHERE true AND 1 = 1 ..."), blanks after SELECT filling up: the cost of
// a text's length, its result the same.
std::string TextOfLength(size_t n) {
  std::string tail = " 1+1";
  if (n > 10) tail += " WHERE true";
  while (6 + tail.size() + 10 <= n) tail += " AND 1 = 1";
  if (6 + tail.size() > n) Fail("no text of " + std::to_string(n) + " characters");
  return "SELECT" + std::string(n - 6 - tail.size(), ' ') + tail;
}

// A value of `bytes` "x" (a text column read whole), and the error that
// repeats it (the server's "invalid input syntax for type integer").
std::string BigValue(int64_t bytes) { return "SELECT repeat('x', " + std::to_string(bytes) + ")"; }
std::string BigError(int64_t bytes) { return BigValue(bytes) + "::int"; }

constexpr int64_t kMiB = 1024 * 1024;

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
    // The cost of a text: "one" at other lengths, run as it is and prepared,
    // and one with a cast ("::", which no marker scan may take for a marker).
    {"text4084", TextOfLength(4084), {}, false},
    {"text4104", TextOfLength(4104), {}, false},
    {"text10014", TextOfLength(10014), {}, false},
    {"cast", "SELECT 1::int+1", {}, false},
    {"prepared10", TextOfLength(10), {}, false, Road::Prepared},
    {"prepared4084", TextOfLength(4084), {}, false, Road::Prepared},
    {"prepared4104", TextOfLength(4104), {}, false, Road::Prepared},
    {"prepared10014", TextOfLength(10014), {}, false, Road::Prepared},
    // Large messages: one DataRow, one ErrorResponse of 10 MiB and of 101 MiB.
    {"row10m", BigValue(10 * kMiB), {}, false},
    {"error10m", BigError(10 * kMiB), {}, false, Road::Fails, 10 * kMiB},
    {"row101m", BigValue(101 * kMiB), {}, false},
    {"error101m", BigError(101 * kMiB), {}, false, Road::Fails, 101 * kMiB},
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

// The server's row count and digest of a query.
struct Expected {
  int64_t Rows = 0;
  std::string Digest;
};

// The text the server makes of column `c` of the type, as Checked makes it of
// the value read.
std::string ValueTextSql(Oid type, const std::string& c) {
  switch (type) {
    case 16:    // bool: true, false
    case 18:    // "char"
    case 19:    // name
    case 21:    // int2
    case 23:    // int4
    case 25:    // text
    case 26:    // oid (read as int32: below 2^31 here)
    case 700:   // float4
    case 701:   // float8
    case 1043:  // varchar
      return c + "::text";
    case 17: return "'\\x' || encode(" + c + ", 'hex')";                                      // bytea
    case 20:                                                                                  // int8
    case 1700: return "trim_scale(" + c + "::numeric)::text";                                 // numeric
    case 1114: return "replace(to_char(" + c + ", 'YYYY-MM-DD HH24:MI:SS.MS'), '.000', '')";  // timestamp
    default: Fail("no value text for the type oid " + std::to_string(type));
  }
}

// The rows of the query as Checked digests them, in the order the query
// gives them (the bench's database scans its tables in their stored order).
Expected ServerDigest(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
  PqResult shape = PqRun(c, "SELECT * FROM (" + sql + ") AS q LIMIT 0", params);
  const int n = PQnfields(shape.get());
  std::string names, row = n ? "" : "''";
  for (int i = 0; i < n; ++i) {
    const std::string col = "c" + std::to_string(i);
    const std::string text = ValueTextSql(PQftype(shape.get(), i), "r." + col);
    names += (i ? ", " : "") + col;
    row += (i ? " || " : "") + ("coalesce(octet_length(" + text + ") || ':' || " + text + ", 'N')");
  }
  PqResult r = PqRun(c,
                     "SELECT count(*), md5(coalesce(string_agg(md5(" + row +
                         "), '' ORDER BY r.n), '')) FROM (SELECT row_number() OVER () AS n, q.* FROM (" + sql +
                         ") AS q(" + names + ")) AS r",
                     params);
  return {std::atoll(PQgetvalue(r.get(), 0, 0)), PQgetvalue(r.get(), 0, 1)};
}

// A failing case's reading: no rows, and its error's run of "x".
std::string FailureDigest(int64_t run) { return "an error repeating " + std::to_string(run) + " x"; }

Expected ServerDigestOf(PGconn* c, const CaseSpec& spec) {
  if (spec.How == Road::Fails) return {0, FailureDigest(spec.FailsWith)};
  if (!spec.CacheDigest) return ServerDigest(c, spec.Sql, ParamTexts(spec));
  PqResult cached = PqRun(c, "SELECT rows, digest FROM _digests WHERE name = $1", {spec.Name});
  if (PQntuples(cached.get()) == 1) return {std::atoll(PQgetvalue(cached.get(), 0, 0)), PQgetvalue(cached.get(), 0, 1)};
  Expected e = ServerDigest(c, spec.Sql, ParamTexts(spec));
  PqRun(c, "INSERT INTO _digests VALUES ($1, $2, $3)", {spec.Name, std::to_string(e.Rows), e.Digest}, PGRES_COMMAND_OK);
  return e;
}

void CheckResult(const CaseSpec& spec, const char* side, const Result& got, const Expected& want) {
  if (got.Rows != want.Rows)
    Fail(std::string(spec.Name) + " (" + side + "): " + std::to_string(got.Rows) + " rows, the server counts " +
         std::to_string(want.Rows));
  if (got.Digest != want.Digest)
    Fail(std::string(spec.Name) + " (" + side + "): the values differ from the server's (digest " + got.Digest +
         ", the server's " + want.Digest + ")");
}

// One side of one case.
class Runner {
public:
  virtual ~Runner() = default;
  // Untimed work before each execution (when HasReady).
  virtual void Ready() {}
  bool HasReady() const { return FHasReady; }
  // One execution, its values folded (the timed one).
  virtual void Execute(Result& out) = 0;
  // One execution, its values folded and digested.
  virtual void ExecuteChecked(Result& out) = 0;
  // The server's view after the executions (batch: the table they filled).
  virtual void Verify(PGconn*, int64_t /*executions*/) {}

protected:
  bool FHasReady = false;
};

// A side that reads rows: Side::Read(sink, out) hands every value to the
// sink.
template <class Side>
class Reads : public Runner {
public:
  void Execute(Result& out) override {
    Fold sink;
    static_cast<Side*>(this)->Read(sink, out);
    out.Fold = sink.Hash;
    out.Digest.clear();
  }
  void ExecuteChecked(Result& out) override {
    Checked sink;
    static_cast<Side*>(this)->Read(sink, out);
    out.Fold = sink.Hash;
    out.Digest = sink.Values.Final();
  }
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

class DbxRead : public Reads<DbxRead> {
public:
  DbxRead(const std::string& db, const CaseSpec& spec, const Options& extra = {})
      : FSession(db, extra), FCmd(FSession.conn), FSpec(spec) {
    if (spec.Params.empty() && spec.How == Road::Immediate) {
      FSql = U16(spec.Sql);
      return;
    }
    FCmd.Prepare(WithMarkers(spec.Sql));
    for (size_t i = 0; i < spec.Params.size(); ++i)
      FCmd.Describe(static_cast<int32_t>(i), DBXParameterDirectionIn,
                    spec.Params[i].Type == Param::Boolean ? DBXTypeBoolean : DBXTypeInt32);
  }

  template <class Sink>
  void Read(Sink& sink, Result& out) {
    const DbxApi& api = Lib().Api();
    DBXHandle cmd = FCmd.Handle();
    DBXHandle r = nullptr;
    if (!FSql.empty()) {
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
      for (int32_t col = 0; col < columns; ++col) Value(api, r, col, sink);
      sink.EndRow();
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
    out.Rows = 0;
  }

  using Getter = DBXResult (*)(DBXHandle, int32_t, void*, int32_t*);

  // A fixed-size value through its getter.
  template <typename T>
  static T Get(Getter getter, DBXHandle r, int32_t col, int32_t& isNull) {
    T v{};
    DBX_OK(getter(r, col, &v, &isNull), r);
    return v;
  }

  template <class Sink>
  void Value(const DbxApi& api, DBXHandle r, int32_t col, Sink& sink) {
    int32_t isNull = 0;
    switch (FColumns[static_cast<size_t>(col)].Form) {
      case Kind::Int16:
        if (const auto v = Get<int16_t>(api.DBXRow_GetInt16, r, col, isNull); !isNull) sink.Int(v);
        break;
      case Kind::Int32:
        if (const auto v = Get<int32_t>(api.DBXRow_GetInt32, r, col, isNull); !isNull) sink.Int(v);
        break;
      case Kind::UInt32:
        if (const auto v = Get<uint32_t>(api.DBXRow_GetInt32, r, col, isNull); !isNull) sink.Int(v);
        break;
      case Kind::Int64:
        if (const auto v = Get<int64_t>(api.DBXRow_GetInt64, r, col, isNull); !isNull) sink.Int(v);
        break;
      case Kind::Single:
        if (const auto v = Get<float>(api.DBXRow_GetSingle, r, col, isNull); !isNull) sink.Single(v);
        break;
      case Kind::Double:
        if (const auto v = Get<double>(api.DBXRow_GetDouble, r, col, isNull); !isNull) sink.Double(v);
        break;
      case Kind::Bcd:
        if (const auto v = Get<TBcd>(api.DBXRow_GetBcd, r, col, isNull); !isNull) sink.Bcd(v);
        break;
      case Kind::TimeStamp:
        if (const auto v = Get<TSQLTimeStamp>(api.DBXRow_GetTimeStamp, r, col, isNull); !isNull) sink.TimeStamp(v);
        break;
      case Kind::Boolean:
        if (const auto v = Get<uint16_t>(api.DBXRow_GetBoolean, r, col, isNull); !isNull) sink.Boolean(v);
        break;
      case Kind::String: {
        char* p = reinterpret_cast<char*>(FText.data());
        DBX_OK(api.DBXRow_GetString(r, col, p, &isNull), r);
        if (!isNull) sink.Text8(p, strnlen(p, static_cast<size_t>(FColumns[static_cast<size_t>(col)].Length)));
        break;
      }
      case Kind::WideString: {
        DBX_OK(api.DBXRow_GetWideString(r, col, FText.data(), &isNull), r);
        if (!isNull) {
          size_t n = 0;
          while (FText[n]) ++n;
          sink.Text16(FText.data(), n);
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
        const Kind form = FColumns[static_cast<size_t>(col)].Form;
        if (form == Kind::WideMemo)
          sink.Text16(FBlob.data(), static_cast<size_t>(got) / 2);
        else if (form == Kind::Memo)
          sink.Text8(reinterpret_cast<const char*>(FBlob.data()), static_cast<size_t>(got));
        else
          sink.Bytes(reinterpret_cast<const uint8_t*>(FBlob.data()), static_cast<size_t>(got));
        break;
      }
    }
    if (isNull) sink.Null();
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

class PqRead : public Reads<PqRead> {
public:
  PqRead(const std::string& db, const CaseSpec& spec) : FConn(PqConnect(db)), FSpec(spec) {
    for (const auto& p : spec.Params) FParams.push_back(p.Text());
    for (const auto& p : FParams) FValues.push_back(p.c_str());
    if (spec.How == Road::Prepared) {
      PqResult r(PQprepare(FConn.get(), kPrepared, spec.Sql.c_str(), 0, nullptr));
      PqCheck(FConn.get(), r.get(), PGRES_COMMAND_OK, "PQprepare");
    }
  }

  template <class Sink>
  void Read(Sink& sink, Result& out) {
    PGconn* c = FConn.get();
    const int n = static_cast<int>(FValues.size());
    PqResult res(FSpec.How == Road::Prepared ? PQexecPrepared(c, kPrepared, n, FValues.data(), nullptr, nullptr, 0)
                 : FSpec.Params.empty()
                     ? PQexec(c, FSpec.Sql.c_str())
                     : PQexecParams(c, FSpec.Sql.c_str(), n, nullptr, FValues.data(), nullptr, nullptr, 0));
    PGresult* r = res.get();
    PqCheck(c, r, PGRES_TUPLES_OK, FSpec.Name);
    const int columns = PQnfields(r);
    FForms.clear();
    out.Kinds.clear();
    for (int i = 0; i < columns; ++i) {
      FForms.push_back(KindOfPq(PQftype(r, i)));
      out.Kinds += static_cast<char>(FForms.back());
    }
    out.Rows = 0;
    const int rows = PQntuples(r);
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < columns; ++col) {
        if (PQgetisnull(r, row, col))
          sink.Null();
        else
          Value(PQgetvalue(r, row, col), PQgetlength(r, row, col), FForms[static_cast<size_t>(col)], sink);
      }
      sink.EndRow();
      ++out.Rows;
    }
  }

private:
  static constexpr const char* kPrepared = "kw_bench";

  template <class Sink>
  void Value(const char* t, int n, Kind form, Sink& sink) {
    switch (form) {
      case Kind::Int16: sink.Int(Number<int16_t>(t, n)); break;
      case Kind::Int32: sink.Int(Number<int32_t>(t, n)); break;
      case Kind::UInt32: sink.Int(Number<uint32_t>(t, n)); break;
      case Kind::Int64: sink.Int(Number<int64_t>(t, n)); break;
      case Kind::Single: sink.Single(Number<float>(t, n)); break;
      case Kind::Double: sink.Double(Number<double>(t, n)); break;
      case Kind::Bcd: {
        TBcd v;
        TextToBcd(t, n, v);
        sink.Bcd(v);
        break;
      }
      case Kind::TimeStamp: {
        TSQLTimeStamp v;
        TextToTimeStamp(t, n, v);
        sink.TimeStamp(v);
        break;
      }
      case Kind::Boolean: sink.Boolean(t[0] == 't' ? 1 : 0); break;
      case Kind::String:
      case Kind::Memo: sink.Text8(t, static_cast<size_t>(n)); break;
      case Kind::WideString:
      case Kind::WideMemo: sink.Text16(FText.data(), Utf8ToUtf16(t, static_cast<size_t>(n), FText)); break;
      case Kind::Bytes: {
        size_t length = 0;
        unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(t), &length);
        if (!b) Fail("PQunescapeBytea");
        sink.Bytes(b, length);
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
  void ExecuteChecked(Result& out) override {
    FCommands.clear();
    DbxRead::ExecuteChecked(out);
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
    Deallocate();
    PqRead::Execute(out);
  }
  void ExecuteChecked(Result& out) override {
    Deallocate();
    PqRead::ExecuteChecked(out);
  }

private:
  void Deallocate() {
    if (!FDeallocate.empty()) PqRun(FConn.get(), FDeallocate, {}, PGRES_COMMAND_OK);
    FDeallocate.clear();
  }

  int64_t FCount;
  std::string FDeallocate;
};

// ---- fails: the server refuses the text with an error that repeats a value ----

// The longest run of "x" in a message.
template <typename Char>
int64_t LongestRunOfX(const Char* p, size_t n) {
  int64_t longest = 0, run = 0;
  for (size_t i = 0; i < n; ++i) {
    run = p[i] == Char('x') ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A side whose execution fails: Side::Message() runs the text and gives the
// longest run of "x" in its error message.
template <class Side>
class Fails : public Runner {
public:
  void Execute(Result& out) override {
    out.Rows = 0;
    out.Kinds = "E";
    out.Fold = static_cast<uint64_t>(static_cast<Side*>(this)->Run());
    out.Digest.clear();
  }
  void ExecuteChecked(Result& out) override {
    Execute(out);
    out.Digest = FailureDigest(static_cast<int64_t>(out.Fold));
  }
};

class DbxFails : public Fails<DbxFails> {
public:
  DbxFails(const std::string& db, const CaseSpec& spec) : FSession(db), FCmd(FSession.conn), FSql(U16(spec.Sql)) {}

  int64_t Run() {
    const DbxApi& api = Lib().Api();
    DBXHandle cmd = FCmd.Handle();
    DBXHandle r = nullptr;
    const DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, FSql.c_str(), &r);
    if (rc == DBXErrNone) Fail("the text ran: it was to fail");
    int64_t length = 0;
    DBX_OK(api.DBXBase_GetErrorMessageLength(cmd, rc, &length), cmd);
    if (FMessage.size() < static_cast<size_t>(length) + 1) FMessage.resize(static_cast<size_t>(length) + 1);
    DBX_OK(api.DBXBase_GetErrorMessage(cmd, rc, FMessage.data()), cmd);
    return LongestRunOfX(FMessage.data(), static_cast<size_t>(length));
  }

private:
  DbxSession FSession;
  Command FCmd;
  std::u16string FSql;
  std::vector<char16_t> FMessage;
};

class PqFails : public Fails<PqFails> {
public:
  PqFails(const std::string& db, const CaseSpec& spec) : FConn(PqConnect(db)), FSpec(spec) {}

  int64_t Run() {
    PqResult r(PQexec(FConn.get(), FSpec.Sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_FATAL_ERROR) Fail("the text ran: it was to fail");
    const char* message = PQresultErrorMessage(r.get());
    return LongestRunOfX(message, std::strlen(message));
  }

private:
  PqConn FConn;
  const CaseSpec& FSpec;
};

// ---- batch: 1000 INSERTs of 7 columns in one transaction ----

constexpr int kBatchRows = 1000;

// The rows every batch inserts, in both sides' forms.
struct BatchRows {
  std::vector<int32_t> A, B, C, F;
  std::vector<float> E;
  std::vector<std::string> D8, G8;
  std::vector<std::u16string> D16, G16;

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
    }
  }

  // The digest of `batches` batches one after the other, as the table holds
  // them.
  std::string Digest(int64_t batches) const {
    Checked sink;
    for (int64_t b = 0; b < batches; ++b)
      for (size_t i = 0; i < kBatchRows; ++i) {
        sink.Int(A[i]);
        sink.Int(B[i]);
        sink.Int(C[i]);
        sink.Text8(D8[i].data(), D8[i].size());
        sink.Single(E[i]);
        sink.Int(F[i]);
        sink.Text8(G8[i].data(), G8[i].size());
        sink.EndRow();
      }
    return sink.Values.Final();
  }
};

// A side that inserts: Side::Insert() runs one batch.
template <class Side>
class Inserts : public Runner {
public:
  void Execute(Result& out) override {
    static_cast<Side*>(this)->Insert();
    out.Rows = kBatchRows;
    out.Kinds = "-";
    out.Fold = 0;
    out.Digest.clear();
  }
  void ExecuteChecked(Result& out) override {
    Execute(out);
    out.Digest = FRows.Digest(1);
  }
  // The table holds `executions` batches, in the order they were sent.
  void Verify(PGconn* oracle, int64_t executions) override {
    static const CaseSpec& spec = FindCase("batch");
    CheckResult(spec, "sent", Result{executions * kBatchRows, "-", 0, FRows.Digest(executions)},
                ServerDigest(oracle, "SELECT a, b, c, d, e, f, g FROM _test", {}));
  }

protected:
  BatchRows FRows;
};

class DbxBatch : public Inserts<DbxBatch> {
public:
  explicit DbxBatch(const std::string& db) : FSession(db), FCmd(FSession.conn) {
    FCmd.Prepare(WithMarkers(FindCase("batch").Sql));
    const int32_t types[] = {DBXTypeInt32,  DBXTypeInt32, DBXTypeInt32,     DBXTypeWideString,
                             DBXTypeSingle, DBXTypeInt32, DBXTypeWideString};
    for (int32_t i = 0; i < 7; ++i) FCmd.Describe(i, DBXParameterDirectionIn, types[i]);
  }

  void Insert() {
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
  }

private:
  DbxSession FSession;
  Command FCmd;
};

class PqBatch : public Inserts<PqBatch> {
public:
  explicit PqBatch(const std::string& db) : FConn(PqConnect(db)) {}

  void Insert() {
    PGconn* c = FConn.get();
    PqResult begin(PQexec(c, "BEGIN"));
    PqCheck(c, begin.get(), PGRES_COMMAND_OK, "BEGIN");
    const char* sql = FindCase("batch").Sql.c_str();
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
  }

private:
  PqConn FConn;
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
// count changes). Its sessions read a table in the order it is stored (no
// scan starts where another left off, none runs in parallel), the order
// ServerDigest numbers the rows in.
void EnsureFixtures(const BenchOptions& o) {
  {
    PqConn admin = PqConnect(Env("KW_BENCH_ADMIN_DB", "kwtest"));
    PqResult have = PqRun(admin.get(), "SELECT 1 FROM pg_database WHERE datname = $1", {o.Db});
    if (PQntuples(have.get()) == 0)
      PqRun(admin.get(), "CREATE DATABASE \"" + o.Db + "\" TEMPLATE template0", {}, PGRES_COMMAND_OK);
  }
  PqConn c = PqConnect(o.Db);
  PqResult marker = PqRun(c.get(), "SELECT to_regclass('_digests') IS NOT NULL");
  if (PQgetvalue(marker.get(), 0, 0)[0] == 't') {
    PqResult rows = PqRun(c.get(), "SELECT wide_rows FROM _fixture");
    if (PQntuples(rows.get()) == 1 && std::atoll(PQgetvalue(rows.get(), 0, 0)) == o.WideRows) return;
  }
  const std::string wideRows = std::to_string(o.WideRows);
  for (const std::string& sql : {
           std::string("SET client_min_messages = warning"),
           "ALTER DATABASE \"" + o.Db + "\" SET synchronize_seqscans = off",
           "ALTER DATABASE \"" + o.Db + "\" SET max_parallel_workers_per_gather = 0",
           std::string("DROP TABLE IF EXISTS _fixture, _sums, _digests, _bytes, _test, _wide"),
           // Every byte value in every row.
           std::string("CREATE TABLE _bytes (b bytea)"),
           std::string("INSERT INTO _bytes SELECT decode(string_agg(lpad(to_hex((k + j) % 256), 2, '0'), '' ORDER BY "
                       "j), 'hex') FROM generate_series(1, 100) AS k, generate_series(0, 999) AS j GROUP BY k ORDER "
                       "BY k"),
           std::string("CREATE TABLE _test (a int, b int, c int, d text, e real, f int, g text)"),
           "CREATE TABLE _wide AS SELECT i AS id, i::int8 * 1000003 AS big, i * 0.5::float8 AS dbl, md5(i::text) AS "
           "txt, (i % 100000)::numeric(12,2) / 7 AS num, timestamp '2000-01-01' + i * interval '1 second' AS ts, "
           "(i % 2 = 0) AS flag FROM generate_series(1, " +
               wideRows + ") i",
           std::string("VACUUM (ANALYZE) _bytes, _wide"),
           std::string("CREATE TABLE _digests (name text PRIMARY KEY, rows int8, digest text)"),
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
  if (spec.How == Road::Fails) {
    if (driver) return std::make_unique<DbxFails>(db, spec);
    return std::make_unique<PqFails>(db, spec);
  }
  const bool batch = std::string_view(spec.Name) == "batch";
  if (driver) return batch ? std::unique_ptr<Runner>(new DbxBatch(db)) : std::make_unique<DbxRead>(db, spec);
  return batch ? std::unique_ptr<Runner>(new PqBatch(db)) : std::make_unique<PqRead>(db, spec);
}

}  // namespace

// The timed executions (named for callgrind's --toggle-collect): at least 3
// and at least minSeconds, or exactly `exact`; each one must read what the
// checked execution read. A runner's Ready before each is not counted.
__attribute__((noinline)) Timing TimedLoop(Runner& runner, const CaseSpec& spec, const char* side,
                                           const Result& checked, double minSeconds, int64_t exact) {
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
    ++t.Executions;
    if (out.Rows != checked.Rows || out.Fold != checked.Fold)
      Fail(std::string(spec.Name) + " (" + side + "): timed execution " + std::to_string(t.Executions) +
           " read other values than the checked one");
    t.Seconds = std::chrono::duration<double>(Clock::now() - start - untimed).count();
    if (exact > 0 ? t.Executions >= exact : t.Executions >= 3 && t.Seconds >= minSeconds) break;
  }
  return t;
}

namespace {

// One side of one case: the checked execution (a warm-up), the timed ones,
// the server's view; the JSON line.
int Run(const std::string& caseName, const std::string& side, const BenchOptions& o) {
  const CaseSpec& spec = FindCase(caseName);
  if (side != "dbx" && side != "pq") Fail("the side is dbx or pq");
  const bool driver = side == "dbx";
  const bool batch = caseName == "batch";
  PqConn oracle = PqConnect(o.Db);
  if (batch) PqRun(oracle.get(), "TRUNCATE _test", {}, PGRES_COMMAND_OK);
  std::unique_ptr<Runner> runner = MakeRunner(spec, driver, o);
  Result checked;
  runner->Ready();
  runner->ExecuteChecked(checked);
  if (!batch) CheckResult(spec, side.c_str(), checked, ServerDigestOf(oracle.get(), spec));
  const Timing t = TimedLoop(*runner, spec, side.c_str(), checked, o.MinTime, o.Iterations);
  runner->Verify(oracle.get(), t.Executions + 1);
  std::printf(
      "{\"case\":\"%s\",\"side\":\"%s\",\"executions\":%lld,\"seconds_per_execution\":%.9g,\"rows_per_execution\":%"
      "lld,\"commands\":%lld,\"peak_kb\":%ld,\"kinds\":\"%s\",\"digest\":\"%s\",\"library\":\"%s\"}\n",
      spec.Name, side.c_str(), static_cast<long long>(t.Executions), t.Seconds / static_cast<double>(t.Executions),
      static_cast<long long>(checked.Rows), static_cast<long long>(caseName == "free" ? o.Commands : 0), PeakKb(),
      checked.Kinds.c_str(), checked.Digest.c_str(), driver ? Env("KW_BENCH_LIBRARY", KW_LIBRARY_PATH) : "libpq");
  return 0;
}

// Every case once on both sides: each checked against the server, and the
// two sides' forms and values equal.
int Check(const BenchOptions& o) {
  PqConn oracle = PqConnect(o.Db);
  for (const auto& spec : kCases) {
    // A 101 MiB message takes a GiB and long seconds: `run` measures it.
    if (std::string_view(spec.Name).ends_with("101m")) continue;
    const bool batch = std::string_view(spec.Name) == "batch";
    Result got[2];
    for (int d = 0; d < 2; ++d) {
      const char* side = d ? "pq" : "dbx";
      if (batch) PqRun(oracle.get(), "TRUNCATE _test", {}, PGRES_COMMAND_OK);
      std::unique_ptr<Runner> runner = MakeRunner(spec, d == 0, o);
      runner->Ready();
      runner->ExecuteChecked(got[d]);
      if (!batch) CheckResult(spec, side, got[d], ServerDigestOf(oracle.get(), spec));
      runner->Verify(oracle.get(), 1);
    }
    if (got[0].Kinds != got[1].Kinds)
      Fail(std::string(spec.Name) + ": the driver reads the columns as " + got[0].Kinds + ", libpq's side as " +
           got[1].Kinds);
    if (got[0].Digest != got[1].Digest) Fail(std::string(spec.Name) + ": the driver's values differ from libpq's");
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
