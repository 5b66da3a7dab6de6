// dbxsql: runs SQL through the driver library as the framework would and
// prints each result as psql prints an aligned table.
//   dbxsql [--trace] [--null=TEXT] [--library=PATH] [Name=Value ...] [--] [SQL ...]
// Name=Value pairs are connection options (HostName, Database, User_Name,
// Password, SSLMode, SSLCACert, ...); a name the driver does not know is
// warned about (the driver ignores it). Without SQL arguments the script on
// standard input runs, read as it runs, as psql -f reads one
// (ScriptReader.h): psql's meta-commands are reported and skipped (\q ends
// the script), the data of a COPY FROM STDIN is skipped with it. Every
// statement, of an argument too, runs on its own, in order, in one session
// (opened for the first one), as written (ParamCheck=False: a "?" is no
// parameter marker), and shows its result. A statement that fails is
// reported, from the script with the line it ends on, and the next one runs,
// as psql runs a script by default. A password is best given in the
// environment (KW_PASSWORD), which other users cannot read; one given as
// Password=... is wiped from the argument list once read, but shows in the
// process list until then.
// Exit status: 0; 1 when a statement failed or was not run (a meta-command,
// COPY FROM STDIN); 2 when text cannot be passed on whole (a NUL byte, text
// that is not UTF-8: nothing of an argument runs, nothing of the script from
// that statement on), the library could not be loaded or the connection was
// refused.
#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DbxClient.h"
#include "Dbx/Common/DriverOptionTable.h"
#include "Platform/SqlStatements.h"
#include "ResultTable.h"
#include "ScriptReader.h"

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
               "  SQL         texts to run, in one session; without any, the script on standard input,\n"
               "              read as it runs, as psql reads one. Each statement runs on its own, as\n"
               "              written (a \"?\" is an operator, no parameter), and shows its result. psql's\n"
               "              meta-commands are not run: \\q and \\quit end the script; any other is\n"
               "              reported and skipped (the statement before \\g, \\gset and the like runs).\n"
               "              COPY FROM STDIN is refused, and its data, up to \"\\.\", skipped.\n"
               "  --null=TEXT how NULL shows (default: an empty cell, as psql shows it)\n"
               "  Results show as psql's aligned tables: a line break continues a value on the next\n"
               "  line behind '+', other control characters show escaped (\\r, \\xHH, \\uHHHH). A\n"
               "  statement without rows shows the count of rows it affected.\n"
               "  A statement that fails shows its error on standard error (from standard input with\n"
               "  the line it ends on, as psql names it) and the next statement runs, as psql runs a\n"
               "  script; what ran before it stays done. In a transaction the SQL began (BEGIN) the\n"
               "  failure fails the transaction, as in psql: the statements after it fail until its\n"
               "  COMMIT or ROLLBACK, and that COMMIT rolls it back (and fails, saying nothing of it\n"
               "  was committed).\n"
               "  Exit status: 0; 1 when a statement failed or was not run (a meta-command, COPY FROM\n"
               "  STDIN); 2 when text holds a NUL byte or is not UTF-8 (nothing of an argument runs,\n"
               "  nothing of the script from that statement on), or the library or the connection\n"
               "  failed.\n";
}

// The connection, opened when a statement first needs it.
class Session {
public:
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  Session(std::string library, dbxclient::Options options, bool trace)
      : FLibrary(std::move(library)), FOptions(std::move(options)), FTrace(trace) {}

  // Throws Refused when the connection fails.
  dbxclient::Connection& Get() {
    if (FConnected) return *FConn;
    if (!FLib) FLib = std::make_unique<dbxclient::Library>(FLibrary);
    if (!FDriver) FDriver = std::make_unique<dbxclient::Driver>(*FLib);
    FConn = std::make_unique<dbxclient::Connection>(*FDriver);
    if (FTrace) {
      FConn->SetTraceSink([](const dbxclient::TraceEvent& e) {
        std::cerr << "[trace " << CategoryName(e.Category) << "] " << e.Text << "\n";
      });
      FConn->EnableTrace();
    }
    if (FConn->Connect(FOptions) != DBXErrNone) throw Refused(FConn->LastMessage());
    FConnected = true;
    return *FConn;
  }

private:
  std::string FLibrary;
  dbxclient::Options FOptions;
  bool FTrace;
  std::unique_ptr<dbxclient::Library> FLib;
  std::unique_ptr<dbxclient::Driver> FDriver;
  std::unique_ptr<dbxclient::Connection> FConn;
  bool FConnected = false;
};

// The session's standard_conforming_strings, which changes only how a
// backslash in a '...' string reads: asked for where the two readings part.
// A failed transaction answers nothing until it ends, and holds the value it
// began with (a failed savepoint's own is not followed): that value is asked
// for right after a statement begins a transaction, once the input has shown
// a backslash.
class SessionStrings {
public:
  explicit SessionStrings(Session& session) : FSession(session) {}

  bool Current() { return Ask().value_or(FAtBegin.value_or(true)); }

  // After statement ran without failing.
  void Ran(const kw::TSqlStatement& statement, bool backslashes) {
    const kw::TSqlTransactionEffect effect = kw::TransactionEffect(statement);
    if (backslashes && (effect == kw::TSqlTransactionEffect::Begins || effect == kw::TSqlTransactionEffect::Chains))
      FAtBegin = Ask();
  }

private:
  // The session's setting; nothing when it cannot answer.
  std::optional<bool> Ask() {
    try {
      dbxclient::Command cmd(FSession.Get());
      std::optional<dbxclient::Reader> r = cmd.ExecuteImmediate("SHOW standard_conforming_strings");
      if (r && r->Next()) return r->Get(0).Text == "on";
    } catch (const dbxclient::DbxError&) {}
    return std::nullopt;
  }

  Session& FSession;
  std::optional<bool> FAtBegin;  // the setting when the last transaction began
};

// The bytes of a text given whole.
dbxsql::ReadBytes TextBytes(const std::string& text) {
  return [&text, pos = size_t(0)](char* buf, size_t n) mutable {
    n = std::min(n, text.size() - pos);
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// The bytes of standard input as they arrive; a closed one holds none.
size_t ReadInput(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EBADF) return 0;
    if (errno != EINTR) throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
  }
}

// Runs the steps of texts, one after the other, on one session.
class Runner {
public:
  Runner(Session& session, std::string nullText) : FSession(session), FStrings(session), FNull(std::move(nullText)) {}

  // Runs one text, from the script (errors name their line) or an argument;
  // false when it ended the run (\q, a statement that cannot be passed on).
  bool Run(dbxsql::ScriptReader& reader, bool script, const std::function<bool()>& backslashes) {
    const dbxsql::StandardStrings standard = [this] { return FStrings.Current(); };
    for (dbxsql::ScriptStep step; reader.Next(step, standard);) {
      const std::string at = script ? "<stdin>:" + std::to_string(step.Line) + ": " : "";
      switch (step.What) {
        case dbxsql::ScriptStep::Kind::Statement: {
          const dbxclient::RunOutput out = dbxclient::RunSql(FSession.Get(), dbxclient::U8(step.Text), FNull);
          if (out.Failed) {
            Status = 1;
            std::cerr << at << out.Text;
          } else {
            // Flushed so that results and errors keep their order on one terminal.
            std::cout << out.Text << std::flush;
            FStrings.Ran(step.Words, backslashes());
          }
          break;
        }
        case dbxsql::ScriptStep::Kind::CopyFromStdin:
          Status = 1;
          std::cerr << at
                    << "error: COPY FROM STDIN is not supported: the statement was not run, and its data was "
                       "skipped\n";
          break;
        case dbxsql::ScriptStep::Kind::MetaCommand:
          Status = 1;
          std::cerr << at << "error: " << dbxclient::U8(step.Text) << " is not supported; "
                    << (step.Effect == dbxsql::ScriptStep::Before::Ran       ? "the statement before it ran"
                        : step.Effect == dbxsql::ScriptStep::Before::Dropped ? "the statement before it did not run"
                                                                             : "it was skipped")
                    << "\n";
          break;
        case dbxsql::ScriptStep::Kind::Quit: return false;
        case dbxsql::ScriptStep::Kind::Fault:
          Status = 2;
          std::cerr << at << "ERROR: the statement " << step.Fault
                    << "; neither it nor anything after it in the script was run\n";
          return false;
      }
    }
    return true;
  }

  int Status = 0;

private:
  Session& FSession;
  SessionStrings FStrings;
  std::string FNull;
};

}  // namespace

int main(int argc, char** argv) {
  bool trace = false;
  std::string library = KW_DEFAULT_LIBRARY;
  std::string nullText;
  // Script text has no parameters: a "?" in it is PostgreSQL's operator.
  dbxclient::Options options = {{"ParamCheck", "False"}};
  std::vector<std::string> arguments;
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
      arguments.push_back(a);
    }
  }
  const bool hasPassword =
      std::any_of(options.begin(), options.end(), [](const auto& o) { return IsPasswordOption(o.first); });
  if (const char* password = std::getenv("KW_PASSWORD"); password && !hasPassword)
    options.emplace_back("Password", password);
  // Nothing of the arguments is sent unless every one can be passed on whole.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (const std::string fault = InputFault(arguments[i]); !fault.empty()) {
      std::cerr << "ERROR: SQL argument " << i + 1 << " " << fault << "; nothing was run\n";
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
    Session session(library, options, trace);
    Runner runner(session, nullText);
    const bool argumentBackslash =
        std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a.find('\\') != a.npos; });
    bool going = true;
    for (size_t i = 0; going && i < arguments.size(); ++i) {
      dbxsql::ScriptReader reader(TextBytes(arguments[i]));
      going = runner.Run(reader, false, [&] { return argumentBackslash; });
    }
    if (arguments.empty()) {
      dbxsql::ScriptReader reader(ReadInput);
      runner.Run(reader, true, [&] { return reader.SawBackslash(); });
    }
    // A script without statements connects as well, as psql does.
    if (runner.Status != 2) session.Get();
    return runner.Status;
  } catch (const Session::Refused& e) {
    std::cerr << "ERROR: cannot connect: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 2;
  }
}
