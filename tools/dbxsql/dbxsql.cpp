// dbxsql: runs SQL through the driver library as the framework would and
// prints each result as an aligned table.
//   dbxsql [--trace] [--library=PATH] [Name=Value ...] [--] [SQL ...]
// Name=Value pairs are connection options (HostName, Database, User_Name,
// Password, SSLMode, ...); without SQL arguments the SQL is read from
// standard input. A password is best given in the environment (KW_PASSWORD),
// which other users cannot read; one given as Password=... is wiped from the
// argument list once read, but shows in the process list until then.
// Exit status: 0, 1 when a statement failed, 2 when the library could not be
// loaded or the connection was refused.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "DbxClient.h"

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

// An option looks like Name=Value; names hold no blank except the
// framework's few names that do.
bool IsOption(const std::string& arg) {
  static const char* kSpaced[] = {"Server Port",       "Connection Timeout",   "Trim Char",      "Custom String",
                                  "OS Authentication", "Multiple Transaction", "Command Timeout"};
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const std::string name = arg.substr(0, eq);
  for (const char* s : kSpaced)
    if (name == s) return true;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_';
}

bool IsPasswordOption(const std::string& name) { return strcasecmp(name.c_str(), "Password") == 0; }

void Usage() {
  std::cerr << "usage: dbxsql [--trace] [--library=PATH] [Name=Value ...] [--] [SQL ...]\n"
               "  Name=Value  connection options: HostName, Database, User_Name, Password, SSLMode, ...\n"
               "              (the password is better given in the environment as KW_PASSWORD)\n"
               "  SQL         statements to run; read from standard input when none is given\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool trace = false;
  std::string library = KW_DEFAULT_LIBRARY;
  dbxclient::Options options;
  std::vector<std::string> statements;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsDone && a == "--trace") {
      trace = true;
    } else if (!optionsDone && a.rfind("--library=", 0) == 0) {
      library = a.substr(10);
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
      statements.push_back(a);
    }
  }
  const bool hasPassword =
      std::any_of(options.begin(), options.end(), [](const auto& o) { return IsPasswordOption(o.first); });
  if (const char* password = std::getenv("KW_PASSWORD"); password && !hasPassword)
    options.emplace_back("Password", password);
  if (statements.empty()) {
    std::string sql((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
      Usage();
      return 2;
    }
    statements.push_back(sql);
  }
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
    for (const std::string& sql : statements) {
      const dbxclient::RunOutput out = dbxclient::RunSql(conn, sql);
      (out.Failed ? std::cerr : std::cout) << out.Text;
      if (out.Failed) status = 1;
    }
    return status;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 2;
  }
}
