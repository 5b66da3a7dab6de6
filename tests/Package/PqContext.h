// A provider context over libpq for the package's catalog and DDL tests on
// the test cluster: each ":NAME" marker becomes its own $n, as the driver
// numbers them, each sent as varchar; nested transactions are savepoints,
// so a test can keep everything inside one transaction it rolls back.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <string>

#include "Framework/DBXProviderContext.h"
#include "Framework/DBXSqlText.h"
#include "support/PgTestEnv.h"

namespace fwtest {

using dbxfw::UString;
using dbxfw::UStringView;

// Vendor answers GetVendorProperty. Executed records every text passed to ExecuteStatement. FDepth
// tracks how deeply transactions are nested.
class PqContext : public dbxfw::TDBXProviderContext {
public:
  std::map<UString, UString> Vendor;

  PqContext() {
    const auto& env = kwtest::PgEnv();
    std::string conninfo =
        "host=" + env.host + " port=" + std::to_string(env.port) + " dbname=kwtest user=kw_trust sslmode=disable";
    FConn = PQconnectdb(conninfo.c_str());
    // The constructor throws with libpq's connection message, so a test fails at once when the
    // cluster cannot be reached.
    if (PQstatus(FConn) != CONNECTION_OK) throw dbxfw::TDBXError(dbxfw::ToUtf16(PQerrorMessage(FConn)));
    // This runs through this class's own ExecuteQuery, so it needs FConn to be connected first.
    Vendor[u"ProductVersion"] = Query1(u"SHOW server_version");
    Vendor[u"UseUnicode"] = u"True";
    Vendor[u"UseQuoteChar"] = u"False";
  }
  ~PqContext() override { PQfinish(FConn); }
  PqContext(const PqContext&) = delete;
  PqContext& operator=(const PqContext&) = delete;

  UString GetVendorProperty(UStringView name) override {
    auto it = Vendor.find(UString(name));
    // An unknown property gives an empty string, never an error.
    return it == Vendor.end() ? UString() : it->second;
  }

  std::unique_ptr<dbxfw::TDBXTable> ExecuteQuery(UStringView sql, const std::vector<UString>& names,
                                                 const dbxfw::TDBXValues& values) override {
    // As the driver numbers them: one $n per marker.
    std::vector<UString> markers;
    std::string text;
    size_t pos = 0;
    // Each occurrence gets its own number, even a repeated name. For example, "SELECT :A, :B, :A"
    // becomes "SELECT $1, $2, $3" with markers A, B, A, and both A slots receive the value of A.
    for (auto& m : dbxfw::FindNamedParameters(sql)) {
      text += dbxfw::ToUtf8(sql.substr(pos, m.Offset - pos));
      markers.push_back(m.Name);
      text += "$" + std::to_string(markers.size());
      pos = m.Offset + m.Length;
    }
    text += dbxfw::ToUtf8(sql.substr(pos));
    // Both vectors are sized before any c_str() is taken, so storage never reallocates. The
    // pointers in params stay valid until PQexecParams has run.
    std::vector<std::string> storage(markers.size());
    std::vector<const char*> params(markers.size(), nullptr);
    std::vector<Oid> types(markers.size(), 1043);  // varchar
    for (size_t i = 0; i < markers.size(); ++i)
      for (size_t j = 0; j < names.size() && j < values.size(); ++j)
        if (dbxfw::SameTextAscii(names[j], markers[i]) && !values[j].IsNull()) {
          storage[i] = dbxfw::ToUtf8(values[j].AsString());
          params[i] = storage[i].c_str();
        }
    PGresult* r = PQexecParams(FConn, text.c_str(), static_cast<int>(params.size()), types.data(), params.data(),
                               nullptr, nullptr, 0);
    // Check is called without clearing, so that r can still be read here. On failure, Check frees
    // r itself.
    Check(r, PGRES_TUPLES_OK);
    std::vector<UString> columns;
    for (int c = 0; c < PQnfields(r); ++c) columns.push_back(dbxfw::ToUtf16(PQfname(r, c)));
    auto table = std::make_unique<dbxfw::TDBXTable>(u"", columns);
    for (int row = 0; row < PQntuples(r); ++row) {
      dbxfw::TDBXValues cells;
      for (int c = 0; c < PQnfields(r); ++c) {
        if (PQgetisnull(r, row, c)) {
          cells.emplace_back();
          continue;
        }
        Oid t = PQftype(r, c);
        std::string v = PQgetvalue(r, row, c);
        // Only these three column type OIDs are turned into int64 values. Every other column is
        // kept as the text the server wrote.
        if (t == 20 || t == 21 || t == 23)
          cells.emplace_back(static_cast<int64_t>(std::stoll(v)));
        else
          cells.emplace_back(dbxfw::ToUtf16(v));
      }
      table->AddRow(std::move(cells));
    }
    PQclear(r);
    return table;
  }

  void ExecuteStatement(UStringView sql) override {
    // The statement is recorded before it runs, so a statement that fails still shows in Executed.
    Executed.push_back(UString(sql));
    Check(PQexec(FConn, dbxfw::ToUtf8(sql).c_str()), PGRES_COMMAND_OK, true);
  }
  void StartTransaction() override {
    // For example, two starts issue BEGIN and then SAVEPOINT s1, leaving FDepth at 2. A Commit
    // then lowers FDepth to 1 first and releases s1, so each Commit or Rollback names the
    // savepoint its matching start created.
    Run(FDepth == 0 ? "BEGIN" : "SAVEPOINT s" + std::to_string(FDepth));
    ++FDepth;
  }
  void Commit() override {
    --FDepth;
    Run(FDepth == 0 ? "COMMIT" : "RELEASE SAVEPOINT s" + std::to_string(FDepth));
  }
  void Rollback() override {
    --FDepth;
    Run(FDepth == 0 ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT s" + std::to_string(FDepth));
  }

  // Plain SQL for fixtures and oracles.
  void Run(const std::string& sql) { Check(PQexec(FConn, sql.c_str()), PGRES_COMMAND_OK, true); }
  UString Query1(UStringView sql) {
    auto t = ExecuteQuery(sql, {}, {});
    // This returns the first column of the first row as text, or an empty string when the query
    // returns no rows.
    return t->RowCount() ? t->Rows()[0].Value(0).AsString() : UString();
  }
  // Every row of a query as one text per row, cells separated by "|".
  std::vector<UString> Rows(UStringView sql) {
    std::vector<UString> rows;
    auto t = ExecuteQuery(sql, {}, {});
    for (auto& r : t->Rows()) {
      UString line;
      for (size_t c = 0; c < r.Values.size(); ++c)
        line += (c ? u"|" : u"") + (r.Values[c].IsNull() ? UString(u"<null>") : r.Values[c].AsString());
      rows.push_back(line);
    }
    return rows;
  }

  std::vector<UString> Executed;

private:
  void Check(PGresult* r, ExecStatusType want, bool clear = false) {
    ExecStatusType got = PQresultStatus(r);
    // When COMMAND_OK is wanted, TUPLES_OK and EMPTY_QUERY are also accepted, so Run and
    // ExecuteStatement may execute a SELECT or an empty text.
    if (got != want && !(want == PGRES_COMMAND_OK && (got == PGRES_TUPLES_OK || got == PGRES_EMPTY_QUERY))) {
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      throw dbxfw::TDBXError(dbxfw::ToUtf16(message));
    }
    if (clear) PQclear(r);
  }

  PGconn* FConn = nullptr;
  int FDepth = 0;
};

}  // namespace fwtest
