// dbxsql: runs SQL through the driver library as the framework would and
// prints each result as psql prints an aligned table.
//   dbxsql [--trace] [--null=TEXT] [--library=PATH] [Name=Value ...] [--] [SQL ...]
// Name=Value pairs are connection options (HostName, Database, User_Name,
// Password, SSLMode, SSLCACert, ...); a name the driver does not know is
// warned about (the driver ignores it). Without SQL arguments the SQL is read
// from standard input. Every statement runs on its own, in order, in one
// session, and shows its result: a text, an argument as well as the script,
// is split into statements as the server reads it (Platform/SqlStatements.h).
// A statement that fails is reported and the next one runs, as psql runs a
// script by default. A password is best given in the environment
// (KW_PASSWORD), which other users cannot read; one given as Password=... is
// wiped from the argument list once read, but shows in the process list
// until then.
// Exit status: 0, 1 when a statement failed, 2 when the input cannot be
// passed on whole (a NUL byte, text that is not UTF-8), the library could not
// be loaded or the connection was refused.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DbxClient.h"
#include "Dbx/Common/DriverOptionTable.h"
#include "Platform/SqlStatements.h"
#include "ResultTable.h"

#ifndef KW_DEFAULT_LIBRARY
#define KW_DEFAULT_LIBRARY "libkelpwire.so"
#endif

namespace {

const char* kCategoryNames[] = {"prepare", "execute", "error",  "statement", "connect", "transaction",
                                "blob",    "misc",    "vendor", "data in",   "data out"};

std::string CategoryName(int32_t category) {
  for (int bit = 0; bit < 11; ++bit)
    if (category == (1 << bit)) return kCategoryNames[bit];
  return std::to_string(category);
}

struct KnownOption {
  const char* Name;
  bool Partial;
};

// The names the driver resolves, from its option table.
#define DBXSQL_OPTION_NAME(name, kind, code, partial, convert) {name, partial},
const KnownOption kDriverOptions[] = {KW_DRIVER_OPTION_TABLE(DBXSQL_OPTION_NAME)};
#undef DBXSQL_OPTION_NAME

// DBXConnection_Connect reads these itself, outside the table.
const char* const kLoginOptions[] = {"User_Name", "Password", "Database"};

// Matched as the driver matches: whole, ignoring ASCII case; a partial entry
// also inside a longer name, in its exact case.
bool DriverKnows(const std::string& name) {
  for (const char* n : kLoginOptions)
    if (strcasecmp(name.c_str(), n) == 0) return true;
  for (const KnownOption& o : kDriverOptions)
    if (strcasecmp(name.c_str(), o.Name) == 0 || (o.Partial && name.find(o.Name) != std::string::npos)) return true;
  return false;
}

// An option looks like Name=Value; names hold no blank except the driver's
// few names that do.
bool IsOption(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const std::string name = arg.substr(0, eq);
  if (name.find(' ') != std::string::npos) return DriverKnows(name);
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_';
}

bool IsPasswordOption(const std::string& name) { return strcasecmp(name.c_str(), "Password") == 0; }

// Why a text cannot go to the driver as it stands, empty when it can: the
// driver's strings end at the first NUL, so one would cut a statement and
// run what comes before it; and text that is not UTF-8 cannot be passed on
// unchanged.
std::string InputFault(std::string_view text) {
  if (const size_t at = text.find('\0'); at != std::string_view::npos)
    return "holds a NUL byte (at byte " + std::to_string(at) + ")";
  if (const size_t at = dbxclient::FindIllFormedUtf8(text); at != std::string_view::npos)
    return "is not UTF-8 (at byte " + std::to_string(at) + ")";
  return {};
}

void Usage() {
  std::cerr << "usage: dbxsql [--trace] [--null=TEXT] [--library=PATH] [Name=Value ...] [--] [SQL ...]\n"
               "  Name=Value  connection options: HostName=host[:port], Database, User_Name, Password,\n"
               "              SSLMode (disable, allow, prefer, require, verify-ca, verify-full),\n"
               "              SSLCACert=CA file (without it OpenSSL's default verify locations),\n"
               "              SSLCert, SSLKey, ...; a name the driver does not know is warned about\n"
               "              (the password is better given in the environment as KW_PASSWORD)\n"
               "  SQL         texts to run, in one session; read from standard input when none is given.\n"
               "              A text of several statements, an argument too, is split as the server\n"
               "              reads it, and each statement runs on its own and shows its result.\n"
               "              psql's backslash commands and COPY FROM STDIN data are not read.\n"
               "  --null=TEXT how NULL shows (default: an empty cell, as psql shows it)\n"
               "  Results show as psql's aligned tables: a line break continues a value on the next\n"
               "  line behind '+', other control characters show escaped (\\r, \\xHH, \\uHHHH). A\n"
               "  statement without rows shows the count of rows it affected.\n"
               "  A statement that fails shows its error on standard error (from standard input with\n"
               "  the line it starts on) and the next statement runs, as psql runs a script; what\n"
               "  ran before it stays done. In a transaction the SQL began (BEGIN) the failure\n"
               "  fails the transaction, as in psql: the statements after it fail until its COMMIT\n"
               "  or ROLLBACK, and that COMMIT rolls it back (and fails, saying nothing of it was\n"
               "  committed).\n"
               "  Exit status: 0; 1 when a statement failed; 2 when the input holds a NUL byte or is\n"
               "  not UTF-8 (nothing is sent), or the library or the connection failed.\n";
}

// Reads SQL statement by statement as the session reads it. The setting
// standard_conforming_strings changes only how a backslash in a '...'
// string reads, so for SQL that holds a backslash the session is asked for
// it where the two readings end a statement at different places. A failed
// transaction answers nothing until it ends, and holds the value it began
// with (a failed savepoint's own is not followed): that value is asked for
// right after a statement begins a transaction.
class StatementReader {
public:
  StatementReader(dbxclient::Connection& conn, bool backslashes) : FConn(conn), FBackslashes(backslashes) {}

  // The next statement of text from pos on; pos moves past it.
  bool Next(std::u16string_view text, size_t& pos, kw::TSqlStatement& statement) {
    const std::u16string_view rest = text.substr(pos);
    kw::TSqlStatement on, off;
    const bool hasOn = kw::TSqlStatements(rest, true).Next(on);
    const bool hasOff = kw::TSqlStatements(rest, false).Next(off);
    bool standard = true;  // the server's default
    if (hasOn != hasOff || on.End != off.End) standard = Ask().value_or(FAtBegin.value_or(true));
    if (!(standard ? hasOn : hasOff)) return false;
    statement = standard ? on : off;
    statement.Begin += pos;
    statement.Start += pos;
    statement.End += pos;
    pos = std::min(statement.End + 1, text.size());  // past its ";"
    return true;
  }

  // After statement ran without failing.
  void Ran(const kw::TSqlStatement& statement) {
    const kw::TSqlTransactionEffect effect = kw::TransactionEffect(statement);
    if (FBackslashes && (effect == kw::TSqlTransactionEffect::Begins || effect == kw::TSqlTransactionEffect::Chains))
      FAtBegin = Ask();
  }

private:
  // The session's setting; nothing when it cannot answer.
  std::optional<bool> Ask() {
    try {
      dbxclient::Command cmd(FConn);
      std::optional<dbxclient::Reader> r = cmd.ExecuteImmediate("SHOW standard_conforming_strings");
      if (r && r->Next()) return r->Get(0).Text == "on";
    } catch (const dbxclient::DbxError&) {}
    return std::nullopt;
  }

  dbxclient::Connection& FConn;
  bool FBackslashes;
  std::optional<bool> FAtBegin;  // the setting when the last transaction began
};

// Where SQL comes from: an argument, or standard input (a script, whose
// errors name the line their statement starts on, in psql's form).
struct SqlSource {
  std::string Text;
  bool Script = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool trace = false;
  std::string library = KW_DEFAULT_LIBRARY;
  std::string nullText;
  dbxclient::Options options;
  std::vector<SqlSource> sources;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsDone && a == "--trace") {
      trace = true;
    } else if (!optionsDone && a.rfind("--library=", 0) == 0) {
      library = a.substr(10);
    } else if (!optionsDone && a.rfind("--null=", 0) == 0) {
      nullText = a.substr(7);
    } else if (!optionsDone && (a == "--help" || a == "-h")) {
      Usage();
      return 0;
    } else if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && IsOption(a)) {
      const size_t eq = a.find('=');
      options.emplace_back(a.substr(0, eq), a.substr(eq + 1));
      if (IsPasswordOption(options.back().first)) std::memset(argv[i] + eq + 1, 0, a.size() - eq - 1);
    } else {
      optionsDone = true;
      sources.push_back({a});
    }
  }
  const bool hasPassword =
      std::any_of(options.begin(), options.end(), [](const auto& o) { return IsPasswordOption(o.first); });
  if (const char* password = std::getenv("KW_PASSWORD"); password && !hasPassword)
    options.emplace_back("Password", password);
  if (sources.empty()) {
    std::string sql((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
      Usage();
      return 2;
    }
    sources.push_back({sql, true});
  }
  // Nothing is sent unless every text can be passed on whole.
  for (size_t i = 0; i < sources.size(); ++i) {
    if (const std::string fault = InputFault(sources[i].Text); !fault.empty()) {
      std::cerr << "ERROR: " << (sources[i].Script ? "standard input" : "SQL argument " + std::to_string(i + 1)) << " "
                << fault << "; nothing was run\n";
      return 2;
    }
  }
  for (const auto& [name, value] : options) {
    if (const std::string fault = InputFault(value); !fault.empty()) {
      std::cerr << "ERROR: the value of option " << name << " " << fault << "; nothing was run\n";
      return 2;
    }
  }
  for (const auto& [name, value] : options)
    if (!DriverKnows(name))
      std::cerr << "dbxsql: warning: the driver does not know the option \"" << name << "\"; it is ignored\n";
  try {
    dbxclient::Library lib(library);
    dbxclient::Driver driver(lib);
    dbxclient::Connection conn(driver);
    if (trace) {
      conn.SetTraceSink([](const dbxclient::TraceEvent& e) {
        std::cerr << "[trace " << CategoryName(e.Category) << "] " << e.Text << "\n";
      });
      conn.EnableTrace();
    }
    if (conn.Connect(options) != DBXErrNone) {
      std::cerr << "ERROR: cannot connect: " << conn.LastMessage() << "\n";
      return 2;
    }
    int status = 0;
    StatementReader reader(conn, std::any_of(sources.begin(), sources.end(), [](const SqlSource& source) {
                             return source.Text.find('\\') != std::string::npos;
                           }));
    for (const SqlSource& source : sources) {
      const std::u16string text = dbxclient::U16(source.Text);
      size_t pos = 0, line = 1, counted = 0;
      for (kw::TSqlStatement s; reader.Next(text, pos, s);) {
        line += static_cast<size_t>(std::count(text.begin() + counted, text.begin() + s.Start, u'\n'));
        counted = s.Start;
        const dbxclient::RunOutput out =
            dbxclient::RunSql(conn, dbxclient::U8(text.substr(s.Start, s.End - s.Start)), nullText);
        if (out.Failed) {
          status = 1;
          std::cerr << (source.Script ? "<stdin>:" + std::to_string(line) + ": " : "") << out.Text;
        } else {
          // Flushed so that results and errors keep their order on one terminal.
          std::cout << out.Text << std::flush;
          reader.Ran(s);
        }
      }
    }
    return status;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 2;
  }
}
