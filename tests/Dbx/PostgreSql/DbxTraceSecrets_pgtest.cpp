// Property test of the trace masking: random secrets written into generated
// sensitive statements (every literal form the server reads, every
// parameter type that carries text or bytes, errors and notices that echo
// them through functions raising with their argument, DO bodies, role
// statements, several statements in one text), run through the exports
// against the server on both roads (values written into the text, and the
// extended protocol with Prepared=True), with the trace callback and the
// Tracelet monitor listening. No secret, nor its first or last six
// characters, may appear in anything either of them got.
//
// CI runs KW_MASK_CASES (200) cases from KW_MASK_SEED (1). By hand:
//   KW_MASK_SEED=<seed> KW_MASK_CASES=<cases>
//   build/release/tests/Dbx_PostgreSql_pgtest --gtest_filter='DbxTraceSecrets.*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/EchoFunctions.h"
#include "support/PgTestEnv.h"
#include "support/TestMonitor.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Value {
  int32_t Type;
  int32_t SubType;
  std::string Bytes;
};

struct Case {
  std::string Sql;
  std::vector<Value> Values;
  bool Prepared;     // on the extended protocol's connection, through DBXCommand_Prepare
  std::string Echo;  // what the server's own message to the caller holds (empty: nothing known)
  std::string Secret;
};

class Generator {
public:
  Generator(uint64_t seed, std::string check, std::string plainCheck, std::string note, std::string plainNote,
            std::string role)
      : FRng(seed),
        FCheck(std::move(check)),
        FPlainCheck(std::move(plainCheck)),
        FNote(std::move(note)),
        FPlainNote(std::move(plainNote)),
        FRole(std::move(role)) {}

  Case Next() {
    Case c;
    c.Secret = Secret();
    c.Prepared = Pick(2) == 1;
    const std::string lit = Literal(c.Secret);
    switch (Pick(11)) {
      case 0:
        c.Sql = "SELECT " + FCheck + "(" + lit + ")";
        c.Echo = "weak: " + c.Secret;
        break;
      case 1: c.Sql = "SELECT " + FNote + "(" + lit + ")"; break;
      case 2:
        c.Sql = "DO $d$BEGIN RAISE EXCEPTION 'bad password %', " + lit + "; END$d$";
        c.Echo = "bad password " + c.Secret;
        break;
      case 3: c.Sql = "DO $d$BEGIN RAISE NOTICE 'the passwd: %', " + lit + "; END$d$"; break;
      case 4: c.Sql = "ALTER ROLE " + FRole + " PASSWORD " + lit + (Pick(2) ? "" : " NOSUCHOPTION"); break;
      case 5:
        c.Sql = std::string("SELECT set_config(") + (Pick(2) ? "E'kw.pass\\x77ord'" : "'kw.pass'\n'word'") + ", " +
                lit + ", false)";
        break;
      case 6: c.Sql = "SELECT 'S' AS U&\"pass\\0077ord\", " + FPlainNote + "(" + lit + ")"; break;
      case 7:
        c.Sql = "SELECT length('postgresql://u:" + Doubled(c.Secret) + "@h/db'), " + FPlainCheck + "(" + lit + ")";
        c.Echo = "weak: " + c.Secret;
        break;
      default: {
        // The secret as a value, which alone makes the text sensitive (a
        // word before it), or the statement names a password itself.
        const bool named = Pick(2) == 1;
        const std::string bytes = named ? c.Secret : "password " + c.Secret;
        c.Values.push_back(AValue(bytes));
        const bool note = Pick(3) == 0;
        c.Sql = "SELECT " + (note ? (named ? FNote : FPlainNote) : (named ? FCheck : FPlainCheck)) + "(?)";
        if (!note) c.Echo = "weak: " + bytes;
        break;
      }
    }
    // Several statements in one text, now and then.
    if (c.Values.empty() && Pick(4) == 0) c.Sql = Pick(2) ? "SELECT 1; " + c.Sql : c.Sql + ";\nSELECT 2";
    if (!c.Values.empty()) c.Prepared = true;
    return c;
  }

private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(FRng); }

  // Letters and digits, now and then a quote, a backslash, a "!" or a
  // blank inside: 10 to 16 characters (N'...' would drop a trailing blank).
  std::string Secret() {
    static const char kPlain[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static const char kOdd[] = "'\\! ";
    std::string s = "Q";
    const size_t n = 10 + Pick(7);
    while (s.size() + 1 < n) s += Pick(8) == 0 ? kOdd[Pick(4)] : kPlain[Pick(sizeof kPlain - 1)];
    return s + kPlain[Pick(sizeof kPlain - 1)];
  }

  static std::string Doubled(const std::string& s) {
    std::string out;
    for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }

  static std::string Hex(unsigned v, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
    return out;
  }

  // The secret written as the server reads it back, in one of its forms.
  std::string Literal(const std::string& secret) {
    switch (Pick(7)) {
      case 0: return "'" + Doubled(secret) + "'";
      case 1: {  // E'...' with escapes by code now and then
        std::string out = Pick(2) ? "E'" : "e'";
        for (const char c : secret) {
          const unsigned u = static_cast<unsigned char>(c);
          if (c == '\'') {
            out += Pick(2) ? "\\'" : "''";
          } else if (c == '\\') {
            out += "\\\\";
          } else {
            switch (Pick(5)) {
              case 0: out += "\\x" + Hex(u, 2); break;
              case 1: out += "\\" + std::to_string(u / 64) + std::to_string(u / 8 % 8) + std::to_string(u % 8); break;
              case 2: out += "\\u" + Hex(u, 4); break;
              default: out += c; break;
            }
          }
        }
        return out + "'";
      }
      case 2:
      case 3: {  // U&'...', with a UESCAPE of its own in case 3
        const char escape = Pick(2) ? '\\' : '!';
        std::string out = "U&'";
        for (const char c : secret) {
          const unsigned u = static_cast<unsigned char>(c);
          if (c == escape) {
            out += std::string(2, escape);
          } else if (c == '\'') {
            out += "''";
          } else if (Pick(3) == 0) {
            out += Pick(2) ? escape + Hex(u, 4) : std::string(1, escape) + "+" + Hex(u, 6);
          } else {
            out += c;
          }
        }
        return out + "'" + (escape == '!' ? " UESCAPE '!'" : "");
      }
      case 4: {  // pieces continued across line breaks
        const size_t cut = 1 + Pick(secret.size() - 1);
        static const char* const kJoins[] = {"'\n'", "' -- a comment\n  '", "'\r\n\t'"};
        return "'" + Doubled(secret.substr(0, cut)) + kJoins[Pick(3)] + Doubled(secret.substr(cut)) + "'";
      }
      case 5: return "$s$" + secret + "$s$";
      default: return "N'" + Doubled(secret) + "'";
    }
  }

  // The value in a parameter of a type that carries text or bytes.
  Value AValue(const std::string& bytes) {
    switch (Pick(6)) {
      case 0: return {DBXTypeString, 0, bytes};
      case 1: return {DBXTypeWideString, 0, bytes};
      case 2: return {DBXTypeBlob, DBXSubTypeMemo, bytes};
      case 3: {
        std::string wide;
        for (const char c : bytes) wide += {c, '\0'};
        return {DBXTypeBlob, DBXSubTypeWide, wide};
      }
      case 4: return {DBXTypeBytes, 0, bytes};
      default: return {DBXTypeVarBytes, 0, bytes};
    }
  }

  std::mt19937_64 FRng;
  std::string FCheck, FPlainCheck, FNote, FPlainNote, FRole;
};

DBXResult RunCase(Connection& conn, const Case& c, std::string& message) {
  Command cmd(conn);
  const DbxApi& api = DbxLib().Api();
  const std::u16string sql = U16(c.Sql);
  DBXResult r;
  if (!c.Prepared) {
    r = cmd.Try([&](const DbxApi& a, DBXHandle h) {
      DBXHandle reader = nullptr;
      return a.DBXCommand_ExecuteImmediate(h, sql.c_str(), &reader);
    });
  } else {
    r = cmd.Try([&](const DbxApi& a, DBXHandle h) { return a.DBXCommand_Prepare(h, sql.c_str(), 0); });
    for (size_t i = 0; r == DBXErrNone && i < c.Values.size(); ++i) {
      const Value& v = c.Values[i];
      cmd.Describe(int32_t(i), DBXParameterDirectionIn, v.Type, v.SubType, 100);
      const bool bytes = v.Type == DBXTypeBlob || v.Type == DBXTypeBytes || v.Type == DBXTypeVarBytes;
      r = bytes ? api.DBXWritableRow_SetBytes(cmd.Handle(), int32_t(i), 0, v.Bytes.data(), int64_t(v.Bytes.size()), 0)
                : api.DBXWritableRow_SetString(cmd.Handle(), int32_t(i), v.Bytes.data(), int64_t(v.Bytes.size()));
    }
    if (r == DBXErrNone) {
      r = cmd.Try([](const DbxApi& a, DBXHandle h) {
        DBXHandle reader = nullptr;
        return a.DBXCommand_Execute(h, &reader);
      });
    }
  }
  message = r == DBXErrNone ? std::string() : cmd.LastMessage();
  return r;
}

// Where a text shows the secret, whole or its first or last six characters.
bool Shows(const std::string& text, const std::string& secret) {
  return text.find(secret) != std::string::npos || text.find(secret.substr(0, 6)) != std::string::npos ||
         text.find(secret.substr(secret.size() - 6)) != std::string::npos;
}

}  // namespace

TEST(DbxTraceSecrets, NoGeneratedSecretReachesTheCallbackOrTheMonitor) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const EchoFunctions echo(pq);
  const std::string role = ProcessName("dbx_secret_role");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);

  TestMonitor monitor;
  monitor.Start();
  Driver d(DbxLib());
  Connection simple(d), extended(d);
  const std::string port = std::to_string(monitor.Port());
  simple.ConnectOrThrow(DbxConnOptions("kw_trust", {{"TraceletHost", "127.0.0.1"}, {"TraceletPort", port}}));
  extended.ConnectOrThrow(
      DbxConnOptions("kw_trust", {{"TraceletHost", "127.0.0.1"}, {"TraceletPort", port}, {"Prepared", "True"}}));
  simple.EnableTrace();
  extended.EnableTrace();
  // The monitor client connects on the first event; it drops events until
  // it has.
  const auto heard = [](const std::vector<MonConnection>& cs) {
    for (const auto& c : cs)
      if (!c.Messages.empty()) return true;
    return false;
  };
  for (int i = 0; i < 300 && !monitor.WaitFor(heard, std::chrono::milliseconds(200)); ++i)
    Command(simple).ExecuteImmediate("SELECT 1");

  const uint64_t seed = static_cast<uint64_t>(EnvCount("KW_MASK_SEED", 1));
  const int count = EnvCount("KW_MASK_CASES", 200);
  Generator gen(seed, echo.Check, echo.PlainCheck, echo.Note, echo.PlainNote, role);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    cases.push_back(gen.Next());
    const Case& c = cases.back();
    SCOPED_TRACE("KW_MASK_SEED=" + std::to_string(seed) + " case " + std::to_string(i) + ": " + c.Sql);
    std::string message;
    RunCase(c.Prepared ? extended : simple, c, message);
    // The server read the secret as written: its own message to the caller
    // (whole, the caller's) echoes it.
    if (!c.Echo.empty() && c.Sql.find(';') == std::string::npos) {
      EXPECT_NE(message.find(c.Echo), std::string::npos) << message;
    }
  }
  Command(extended).ExecuteImmediate("SELECT 'done'");
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) {
    for (const auto& mc : cs)
      for (const auto& m : mc.Messages)
        if (m.SQL.find("'done'") != std::string::npos) return true;
    return false;
  }));
  std::vector<std::string> shown;
  for (const Connection* conn : {&simple, &extended})
    for (const auto& e : conn->TraceEvents()) shown.push_back(e.Text);
  for (const auto& mc : monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      shown.insert(shown.end(), {m.SQL, m.Description, m.ErrorText});
      for (const auto& p : m.Params) shown.push_back(p.Value);
    }
  for (size_t i = 0; i < cases.size(); ++i)
    for (const std::string& text : shown)
      if (Shows(text, cases[i].Secret)) {
        ADD_FAILURE() << "KW_MASK_SEED=" << seed << " case " << i << " (" << cases[i].Sql << ") shows its secret "
                      << cases[i].Secret << " in:\n"
                      << text;
        break;
      }
  pq.Exec("DROP ROLE " + role);
}
