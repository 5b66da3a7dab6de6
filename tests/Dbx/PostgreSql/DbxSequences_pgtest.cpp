// Random sequences of transactions, statements and FetchAll-off readers on
// one connection, driven through the exported interface against the real
// server. A model of what must be committed (checked through libpq after
// every step) and of what each open reader may still give judges every
// answer; a mismatch names the seed, the option set, the step and the steps
// before it.
//
// CI runs a few seeds per option set. By hand, any seed and length:
//   KW_SEQ_SEED=<first seed> KW_SEQ_SEEDS=<how many seeds> KW_SEQ_STEPS=<steps per seed>
//   build/release/tests/Dbx_PostgreSql_pgtest --gtest_filter='*DbxSequences*'
// (one option set: --gtest_filter='*DbxSequences*/FetchAllOffPrepared';
// KW_SEQ_LOG=<n>: how many of the last steps a failure lists, 40 unless
// set). A seed replays the same steps as long as the server answers the
// same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

// splitmix64: the same steps for a seed with every standard library.
class Rng {
public:
  explicit Rng(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Percent(int p) { return Below(100) < p; }

private:
  uint64_t FState;
};

struct OptionSet {
  const char* Name;
  Options Extra;
};

void PrintTo(const OptionSet& set, std::ostream* out) { *out << set.Name; }

const OptionSet kOptionSets[] = {
    {"Defaults", {}},
    {"FetchAllOff", {{"FetchAll", "False"}}},
    {"FetchAllOffPrepared", {{"FetchAll", "False"}, {"Prepared", "True"}}},
    {"FetchAllOffWithHold", {{"FetchAll", "False"}, {"CursorWithHold", "True"}}},
    {"FetchAllOffPreparedWithHold", {{"FetchAll", "False"}, {"Prepared", "True"}, {"CursorWithHold", "True"}}},
    {"SkipTransError", {{"SkipTransError", "True"}}},
    {"FetchAllOffSkipTransErrorPrepared", {{"FetchAll", "False"}, {"SkipTransError", "True"}, {"Prepared", "True"}}},
};

bool Has(const Options& o, const char* name) {
  return std::any_of(o.begin(), o.end(), [&](const auto& kv) { return kv.first == name && kv.second == "True"; });
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

class Mismatch : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The session's transaction as the model sees it.
enum class Tx {
  None,     // auto-commit
  Open,     // begun through the interface or as SQL text
  Aborted,  // a statement failed in it: the rest fail until it ends
  Lost      // its session was killed: every call fails until a rollback
};
const char* TxName(Tx t) {
  switch (t) {
    case Tx::None: return "none";
    case Tx::Open: return "open";
    case Tx::Aborted: return "aborted";
    case Tx::Lost: return "lost";
  }
  return "?";
}

enum class HandleState { Open, NotBegun, Ended, EndedByDisconnect, Freed };

struct TxHandle {
  DBXHandle Handle = nullptr;
  HandleState State = HandleState::NotBegun;
  int Serial = 0;  // the how-manieth BeginTransaction of the connection
};

struct Savepoint {
  std::set<int> Pending;  // the transaction's rows when it was set
  int Step = 0;
};

// What a writing reader's statement may leave committed in the second table.
enum class Fate {
  Pending,  // not decided: outside a transaction none or all of it, inside none yet
  Range,    // a first part of its rows, Min..Max of them (fixed once seen)
  Loose     // any of its rows (savepoints or a later transaction cut into it)
};

struct Writer {
  int Lo = 0, N = 0;  // it inserts Lo, Lo+1, ... one per row it returns
  int FailAt = 0;     // the row (from 1) whose value the function divides by 0; 0: none
  bool Inside = false;
  int TxSerial = 0;
  Fate Kind = Fate::Pending;
  int Min = 0, Max = 0;
  int Executed = 0;  // rows the server surely computed (handed out, or all at once)
  bool SeenAll = false;
  bool Closed = false;
  std::optional<int> Fixed;  // the committed count once seen
  int Reachable() const { return FailAt ? FailAt - 1 : N; }
};

struct ReaderModel {
  int Slot = 0;
  DBXHandle Handle = nullptr;
  int WriterIndex = -1;
  std::vector<int> Expected;
  size_t Pos = 0;
  bool Inside = false;
  bool OnCursorSession = false;  // outside a transaction with FetchAll off, without hold
  int TxSerial = 0;
  int OpenedStep = 0;
  bool MayFail = false;
  bool ByRollbackTo = false;  // a ROLLBACK TO SAVEPOINT may have closed its cursor
  bool Failed = false;
  bool Ended = false;
};

std::string Join(const std::vector<int>& v, size_t max = 12) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < max; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  if (v.size() > max) s += ",... (" + std::to_string(v.size()) + ")";
  return s;
}

const char* const kSqlTexts[] = {"BEGIN",
                                 "COMMIT",
                                 "END",
                                 "ROLLBACK",
                                 "ABORT",
                                 "COMMIT AND CHAIN",
                                 "ROLLBACK AND CHAIN",
                                 "SAVEPOINT s",
                                 "ROLLBACK TO SAVEPOINT s",
                                 "RELEASE SAVEPOINT s"};
enum SqlKind {
  kBegin,
  kCommit,
  kEnd,
  kRollback,
  kAbort,
  kCommitChain,
  kRollbackChain,
  kSavepoint,
  kRollbackTo,
  kRelease
};

constexpr int kReaderSlots = 3;
constexpr int kInitialRows = 40;  // more than a block of 25

// One seed's run on one option set.
class Sequence {
public:
  Sequence(PqOracle& oracle, const OptionSet& set, uint64_t seed, int steps, const std::string& t, const std::string& w,
           const std::string& f, const std::string& app)
      : pq(oracle),
        Set(set),
        Seed(seed),
        Steps(steps),
        T(t),
        W(w),
        F(f),
        App(app),
        rng(seed),
        FetchAll(std::none_of(set.Extra.begin(), set.Extra.end(),
                              [](const auto& kv) { return kv.first == "FetchAll" && kv.second == "False"; })),
        Skip(Has(set.Extra, "SkipTransError")),
        Hold(Has(set.Extra, "CursorWithHold")) {}

  // Runs the steps; the first mismatch as text, or empty.
  std::string Run();

private:
  // ---- the connection ----
  void Open();
  void Close();
  DBXResult Exec(DBXHandle cmd, const std::string& sql);
  std::string ConnMessage() const { return DbxLib().ErrorMessage(Conn->conn.Handle(), DBXErrDriverException); }
  std::string CmdMessage(DBXHandle h) const { return DbxLib().ErrorMessage(h, DBXErrDriverException); }

  // ---- the steps ----
  void Step();
  void InsertStep(bool prepared);
  void BeginStep();
  void EndByHandleStep();
  void SqlStep(SqlKind kind);
  void DivZeroStep();
  void DisconnectStep();
  void ConnectStep();
  void KillStep();
  void OpenReaderStep();
  void ReadStep();
  void CloseReaderStep();

  // ---- the model ----
  void Log(const std::string& s) { StepLog.back() += s; }
  [[noreturn]] void Fail(const std::string& what) { throw Mismatch(what); }
  void ExpectRc(DBXResult rc, DBXResult want, const std::string& message) {
    if (rc != want)
      Fail("answered " + std::to_string(rc) + ", the model wants " + std::to_string(want) +
           (rc == DBXErrDriverException ? " (message: " + message + ")" : ""));
  }
  void ExpectSays(const std::string& message, const char* part) {
    if (message.find(part) == std::string::npos)
      Fail("the message does not say \"" + std::string(part) + "\": " + message);
  }
  // A failure the model accepts on a session killed outside a transaction
  // (the driver reconnects after it); either answer uses it up.
  bool Graced(bool& grace, DBXResult rc) {
    const bool was = grace;
    grace = false;
    if (was && rc == DBXErrDriverException) {
      Log(" (the killed session's failure)");
      return true;
    }
    return false;
  }
  std::vector<int> Visible() const;  // committed plus the open transaction's rows
  void StartTx(int handle);
  void EndTx(bool commit, bool chain, HandleState handleAfter);
  void StatementFailedInTx();
  void Abort();
  void MainKilled();
  void CursorSessionKilled();
  void SettleOutsideWriterCut(Writer& wr);
  void CloseOutsideWriter(Writer& wr);
  void Check();
  bool Old(const TxHandle& h) const { return Begins - h.Serial >= 16; }
  int LearnMainPid();
  std::vector<int> AppBackends();
  void Terminate(int pid);

  PqOracle& pq;
  const OptionSet& Set;
  const uint64_t Seed;
  const int Steps;
  const std::string T, W, F, App;
  Rng rng;
  const bool FetchAll, Skip, Hold;

  std::unique_ptr<DbxSession> Conn;
  std::unique_ptr<Command> Text, Insert, PidCmd;
  std::unique_ptr<Command> ReaderCmds[kReaderSlots];
  const DbxApi& api = DbxLib().Api();

  int StepNo = 0;
  std::deque<std::string> StepLog;
  int NextValue = 1000;
  int NextWriterBase = 100000;

  std::set<int> Committed, Pending;
  Tx State = Tx::None;
  int TxSerial = 0;
  int OpenHandle = -1;  // index into Handles
  bool LostNoticed = false;
  std::vector<Savepoint> Savepoints;
  std::vector<TxHandle> Handles;
  int Begins = 0;
  bool Connected = true;
  bool GraceMain = false, GraceCursor = false;
  int MainPid = 0;
  std::vector<ReaderModel> Readers;
  std::vector<Writer> Writers;
};

void Sequence::Open() {
  Options o = DbxConnOptions("kw_trust", Set.Extra);
  o.emplace_back("ApplicationName", App);
  Conn = std::make_unique<DbxSession>(o);
  Text = std::make_unique<Command>(Conn->conn);
  PidCmd = std::make_unique<Command>(Conn->conn);
  Insert = std::make_unique<Command>(Conn->conn);
  Insert->Prepare("INSERT INTO " + T + " VALUES (?)", 1);
  Insert->Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
  for (auto& c : ReaderCmds) c = std::make_unique<Command>(Conn->conn);
}

void Sequence::Close() {
  for (auto& r : Readers) api.DBXBase_Close(r.Handle);
  Readers.clear();
  for (auto& c : ReaderCmds) c.reset();
  Text.reset();
  Insert.reset();
  PidCmd.reset();
  Conn.reset();
}

DBXResult Sequence::Exec(DBXHandle cmd, const std::string& sql) {
  const std::u16string s = U16(sql);
  DBXHandle out = nullptr;
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, s.c_str(), &out);
  if (rc == DBXErrNone && out) Fail("\"" + sql + "\" gave a reader");
  return rc;
}

std::vector<int> Sequence::Visible() const {
  std::set<int> all = Committed;
  if (State != Tx::None) all.insert(Pending.begin(), Pending.end());
  return {all.begin(), all.end()};
}

void Sequence::StartTx(int handle) {
  State = Tx::Open;
  ++TxSerial;
  OpenHandle = handle;
  Pending.clear();
  Savepoints.clear();
}

// The open transaction ends: its rows are committed or undone, its readers
// may fail from now on, its writers' work is decided. A chained end opens
// the next transaction at once, under the same handle.
void Sequence::EndTx(bool commit, bool chain, HandleState handleAfter) {
  if (commit) Committed.insert(Pending.begin(), Pending.end());
  Pending.clear();
  Savepoints.clear();
  for (auto& r : Readers)
    if (r.Inside && r.TxSerial == TxSerial) r.MayFail = true;
  for (auto& wr : Writers) {
    if (!wr.Inside || wr.TxSerial != TxSerial || wr.Kind != Fate::Pending) continue;
    if (!commit) {
      wr.Kind = Fate::Range, wr.Min = wr.Max = 0;
    } else if (!wr.Closed && !FetchAll) {
      wr.Kind = Fate::Loose;  // still open: a held cursor writes on in what follows
    } else {
      wr.Kind = Fate::Range, wr.Min = wr.Executed, wr.Max = wr.Reachable();
    }
  }
  if (chain) {
    const int h = OpenHandle;
    StartTx(h);
    return;
  }
  if (OpenHandle >= 0) Handles[static_cast<size_t>(OpenHandle)].State = handleAfter;
  OpenHandle = -1;
  State = Tx::None;
}

void Sequence::Abort() {
  State = Tx::Aborted;
  for (auto& r : Readers)
    if (r.Inside && r.TxSerial == TxSerial) r.MayFail = true;
}

void Sequence::StatementFailedInTx() {
  if (State == Tx::Open && !Skip) Abort();
}

// The main session died inside a transaction (it is lost) or outside one
// (its next statement may fail once).
void Sequence::MainKilled() {
  MainPid = 0;
  for (auto& r : Readers) {
    if (r.OnCursorSession) continue;
    r.MayFail = true;
    if (r.WriterIndex >= 0 && !r.Ended) SettleOutsideWriterCut(Writers[static_cast<size_t>(r.WriterIndex)]);
  }
  if (State == Tx::Open || State == Tx::Aborted) {
    for (auto& wr : Writers)
      if (wr.Inside && wr.TxSerial == TxSerial && wr.Kind == Fate::Pending) wr.Kind = Fate::Range, wr.Min = wr.Max = 0;
    State = Tx::Lost;
    LostNoticed = false;
  } else if (State == Tx::None) {
    GraceMain = true;
  }
}

// An outside writer whose statement cannot finish any more: none of its work,
// unless all of it was seen committed already.
void Sequence::SettleOutsideWriterCut(Writer& wr) {
  if (wr.Inside || wr.Kind != Fate::Pending) return;
  wr.Kind = Fate::Range;
  wr.Min = wr.Max = wr.SeenAll ? wr.N : 0;
}

void Sequence::CursorSessionKilled() {
  GraceCursor = true;
  for (auto& r : Readers) {
    if (!r.OnCursorSession) continue;
    r.MayFail = true;
    if (r.WriterIndex >= 0 && !r.Ended) SettleOutsideWriterCut(Writers[static_cast<size_t>(r.WriterIndex)]);
  }
}

// ---- steps ----

void Sequence::InsertStep(bool prepared) {
  const int v = NextValue++;
  DBXResult rc;
  std::string message;
  if (prepared) {
    Log("prepared INSERT " + std::to_string(v));
    const DBXResult set = api.DBXWritableRow_SetInt32(Insert->Handle(), 0, v);
    if (set != DBXErrNone) Fail("SetInt32 answered " + std::to_string(set) + ": " + CmdMessage(Insert->Handle()));
    DBXHandle out = nullptr;
    rc = api.DBXCommand_Execute(Insert->Handle(), &out);
    if (rc == DBXErrNone && out) Fail("the INSERT gave a reader");
    message = CmdMessage(Insert->Handle());
  } else {
    Log("INSERT " + std::to_string(v));
    rc = Exec(Text->Handle(), "INSERT INTO " + T + " VALUES (" + std::to_string(v) + ")");
    message = CmdMessage(Text->Handle());
  }
  Log(" -> " + std::to_string(rc));
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  Connected = true;
  switch (State) {
    case Tx::None:
      ExpectRc(rc, DBXErrNone, message);
      Committed.insert(v);
      break;
    case Tx::Open:
      ExpectRc(rc, DBXErrNone, message);
      Pending.insert(v);
      break;
    case Tx::Aborted: ExpectRc(rc, DBXErrDriverException, message); break;
    case Tx::Lost:
      ExpectRc(rc, DBXErrDriverException, message);
      if (LostNoticed) ExpectSays(message, "lost");
      LostNoticed = true;
      break;
  }
}

void Sequence::BeginStep() {
  DBXHandle h = nullptr;
  const DBXResult rc = api.DBXConnection_BeginTransaction(Conn->conn.Handle(), &h, 0);
  const std::string message = ConnMessage();
  Handles.push_back({h, HandleState::NotBegun, ++Begins});
  const int index = static_cast<int>(Handles.size()) - 1;
  Log("BeginTransaction #" + std::to_string(Begins) + " -> " + std::to_string(rc));
  if (!h) Fail("BeginTransaction gave no handle");
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  if (State == Tx::None) {
    ExpectRc(rc, DBXErrNone, message);
    Connected = true;
    Handles.back().State = HandleState::Open;
    StartTx(index);
  } else {
    ExpectRc(rc, DBXErrDriverException, message);  // refused before the server is asked
  }
}

void Sequence::EndByHandleStep() {
  const bool commit = rng.Percent(55);
  int index;
  if (OpenHandle >= 0 && rng.Percent(60)) {
    index = OpenHandle;
  } else {
    const int span = std::min<int>(20, static_cast<int>(Handles.size()));
    index = static_cast<int>(Handles.size()) - 1 - rng.Below(span);
  }
  TxHandle& h = Handles[static_cast<size_t>(index)];
  const DBXResult rc = commit ? api.DBXConnection_Commit(Conn->conn.Handle(), h.Handle)
                              : api.DBXConnection_Rollback(Conn->conn.Handle(), h.Handle);
  const std::string message = ConnMessage();
  static const char* const kStates[] = {"open", "begin failed", "ended", "ended by Disconnect", "freed"};
  Log(std::string(commit ? "Commit" : "Rollback") + " through #" + std::to_string(h.Serial) + " (" +
      kStates[static_cast<int>(h.State)] +
      (index == OpenHandle ? ", the transaction's " + std::string(TxName(State)) : "") + ") -> " + std::to_string(rc));
  if (rc == DBXErrInvalidHandle && Old(h) && h.State != HandleState::Open) {
    h.State = HandleState::Freed;
    return;
  }
  switch (h.State) {
    case HandleState::Freed: ExpectRc(rc, DBXErrInvalidHandle, message); return;
    case HandleState::NotBegun:
      ExpectRc(rc, DBXErrDriverException, message);
      ExpectSays(message, "BeginTransaction failed");
      break;
    case HandleState::Ended:
      ExpectRc(rc, DBXErrDriverException, message);
      ExpectSays(message, "already ended");
      break;
    case HandleState::EndedByDisconnect:
      ExpectRc(rc, commit ? DBXErrDriverException : DBXErrNone, message);
      if (commit) ExpectSays(message, "ended with Disconnect");
      break;
    case HandleState::Open:
      if (index != OpenHandle) Fail("model: an open handle that is not the open one");
      switch (State) {
        case Tx::None: Fail("model: an open handle without a transaction");
        case Tx::Open:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(commit, false, HandleState::Freed);
          break;
        case Tx::Aborted:
          ExpectRc(rc, commit ? DBXErrDriverException : DBXErrNone, message);
          EndTx(false, false, commit ? HandleState::Ended : HandleState::Freed);
          break;
        case Tx::Lost:
          if (commit) {
            ExpectRc(rc, DBXErrDriverException, message);
            if (LostNoticed) ExpectSays(message, "lost");
            LostNoticed = true;
            return;  // still open: only a rollback ends it
          }
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, false, HandleState::Freed);
          break;
      }
      return;
  }
  h.State = HandleState::Freed;
}

void Sequence::SqlStep(SqlKind kind) {
  const char* sql = kSqlTexts[kind];
  const DBXResult rc = Exec(Text->Handle(), sql);
  const std::string message = CmdMessage(Text->Handle());
  Log(std::string(sql) + " -> " + std::to_string(rc));
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  const bool ok = rc == DBXErrNone;
  switch (State) {
    case Tx::None:
      Connected = true;
      switch (kind) {
        case kBegin:
          ExpectRc(rc, DBXErrNone, message);
          StartTx(-1);
          return;
        case kCommit:
        case kEnd:
        case kRollback:
        case kAbort: ExpectRc(rc, DBXErrNone, message); return;  // the server only warns
        default: ExpectRc(rc, DBXErrDriverException, message); return;
      }
    case Tx::Open:
      switch (kind) {
        case kBegin: ExpectRc(rc, DBXErrNone, message); return;
        case kCommit:
        case kEnd:
        case kRollback:
        case kAbort:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(kind == kCommit || kind == kEnd, false, HandleState::Ended);
          return;
        case kCommitChain:
        case kRollbackChain:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(kind == kCommitChain, true, HandleState::Ended);
          return;
        case kSavepoint:
          ExpectRc(rc, DBXErrNone, message);
          Savepoints.push_back({Pending, StepNo});
          return;
        case kRollbackTo:
        case kRelease:
          if (Savepoints.empty()) {
            ExpectRc(rc, DBXErrDriverException, message);
            StatementFailedInTx();
            return;
          }
          ExpectRc(rc, DBXErrNone, message);
          if (kind == kRelease) {
            Savepoints.pop_back();
            return;
          }
          Pending = Savepoints.back().Pending;
          for (auto& r : Readers)
            if (r.Inside && r.TxSerial == TxSerial && r.OpenedStep > Savepoints.back().Step)
              r.MayFail = r.ByRollbackTo = true;
          for (auto& wr : Writers) {
            if (!wr.Inside || wr.TxSerial != TxSerial || wr.Kind != Fate::Pending) continue;
            wr.Kind = Fate::Loose;
          }
          for (auto& r : Readers)
            if (r.WriterIndex >= 0 && r.ByRollbackTo && r.TxSerial == TxSerial) {
              Writer& wr = Writers[static_cast<size_t>(r.WriterIndex)];
              wr.Kind = Fate::Range, wr.Min = wr.Max = 0;  // opened after the savepoint: all undone
            }
          return;
      }
      return;
    case Tx::Aborted:
      switch (kind) {
        case kCommit:
        case kEnd:
          // The server ends it with ROLLBACK; the driver may pass that on
          // as success or as a failure.
          if (!ok) ExpectRc(rc, DBXErrDriverException, message);
          EndTx(false, false, HandleState::Ended);
          return;
        case kRollback:
        case kAbort:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, false, HandleState::Ended);
          return;
        case kCommitChain:
          if (!ok) ExpectRc(rc, DBXErrDriverException, message);
          EndTx(false, true, HandleState::Ended);
          return;
        case kRollbackChain:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, true, HandleState::Ended);
          return;
        case kRollbackTo:
          if (Savepoints.empty()) {
            ExpectRc(rc, DBXErrDriverException, message);
            return;
          }
          ExpectRc(rc, DBXErrNone, message);
          State = Tx::Open;
          Pending = Savepoints.back().Pending;
          for (auto& wr : Writers)
            if (wr.Inside && wr.TxSerial == TxSerial && wr.Kind == Fate::Pending) wr.Kind = Fate::Loose;
          return;
        default: ExpectRc(rc, DBXErrDriverException, message); return;
      }
    case Tx::Lost:
      if (kind == kRollback || kind == kAbort) {
        ExpectRc(rc, DBXErrNone, message);
        EndTx(false, false, HandleState::Ended);
        MainPid = 0;
        return;
      }
      ExpectRc(rc, DBXErrDriverException, message);
      if (LostNoticed) ExpectSays(message, "lost");
      LostNoticed = true;
      return;
  }
}

void Sequence::DivZeroStep() {
  const DBXResult rc = Exec(Text->Handle(), "SELECT 1/0");
  const std::string message = CmdMessage(Text->Handle());
  Log("SELECT 1/0 -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrDriverException, message);
  // Outside a transaction with FetchAll off it may run on either session:
  // it uses up no grace.
  if (State == Tx::None && FetchAll) GraceMain = false;
  if (State == Tx::None) Connected = true;
  if (State == Tx::Lost) {
    if (LostNoticed) ExpectSays(message, "lost");
    LostNoticed = true;
  }
  StatementFailedInTx();
}

void Sequence::DisconnectStep() {
  const DBXResult rc = api.DBXConnection_Disconnect(Conn->conn.Handle());
  Log("Disconnect -> " + std::to_string(rc));
  // A cursor session killed unnoticed fails the commit Disconnect ends it
  // with; the connection is closed all the same.
  if (!(GraceCursor && rc == DBXErrDriverException)) ExpectRc(rc, DBXErrNone, ConnMessage());
  if (State != Tx::None) EndTx(false, false, HandleState::EndedByDisconnect);
  // An outside writer still open ends as if closed: what ran of it is
  // committed with the cursor session's transaction.
  for (auto& r : Readers) {
    r.MayFail = true;
    if (r.WriterIndex >= 0 && !r.Ended && !r.Failed) CloseOutsideWriter(Writers[static_cast<size_t>(r.WriterIndex)]);
  }
  Connected = false;
  GraceMain = GraceCursor = false;
  MainPid = 0;
}

void Sequence::ConnectStep() {
  Options o = DbxConnOptions("kw_trust", Set.Extra);
  o.emplace_back("ApplicationName", App);
  const DBXResult rc = Conn->conn.Connect(o);
  Log(std::string("Connect") + (Connected ? " (connected)" : "") + " -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrNone, ConnMessage());
  if (!Connected) Connected = true;
}

std::vector<int> Sequence::AppBackends() {
  std::vector<int> pids;
  for (const auto& row :
       pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + App + "' ORDER BY pid"))
    pids.push_back(std::stoi(row[0]));
  return pids;
}

void Sequence::Terminate(int pid) {
  pq.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  for (int i = 0; i < 1000; ++i) {
    if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Fail("backend " + std::to_string(pid) + " stayed after pg_terminate_backend");
}

// The main session's backend, asked of the connection itself (a VALUES runs
// there whatever FetchAll says); 0 when it is not alive.
int Sequence::LearnMainPid() {
  if (!Connected || State == Tx::Lost || GraceMain) return MainPid = 0;
  if (MainPid) {
    const auto pids = AppBackends();
    if (std::find(pids.begin(), pids.end(), MainPid) != pids.end()) return MainPid;
  }
  if (State == Tx::Aborted) {
    const auto rows = pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + App +
                              "' AND state = 'idle in transaction (aborted)'");
    if (rows.size() != 1) Fail("no single session idle in an aborted transaction");
    return MainPid = std::stoi(rows[0][0]);
  }
  DBXHandle out = nullptr;
  const std::u16string sql = U16("VALUES (pg_backend_pid())");
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(PidCmd->Handle(), sql.c_str(), &out);
  Log("[VALUES (pg_backend_pid()) -> " + std::to_string(rc) + "] ");
  ExpectRc(rc, DBXErrNone, CmdMessage(PidCmd->Handle()));
  if (!out) Fail("VALUES gave no reader");
  int32_t pid = 0, isNull = 0;
  if (api.DBXReader_Next(out) != DBXErrNone || api.DBXRow_GetInt32(out, 0, &pid, &isNull) != DBXErrNone)
    Fail("VALUES (pg_backend_pid()) read no row");
  api.DBXBase_Close(out);
  return MainPid = pid;
}

void Sequence::KillStep() {
  const int role = rng.Below(3);  // 0 the main session, 1 the cursor session, 2 all
  const char* names[] = {"main session", "cursor session", "all sessions"};
  Log(std::string("kill ") + names[role] + " ");
  if (role == 2) {
    const bool mainAlive = Connected && State != Tx::Lost && !GraceMain;
    const auto pids = AppBackends();
    for (int pid : pids) Terminate(pid);
    Log(std::to_string(pids.size()) + " backend(s)");
    // Disconnected, the main session may have come back with a reader's
    // cursor session.
    if (mainAlive || (!Connected && !pids.empty())) MainKilled();
    CursorSessionKilled();
    return;
  }
  const int main = LearnMainPid();
  if (role == 0) {
    if (!main) {
      Log("(none alive)");
      return;
    }
    Terminate(main);
    Log(std::to_string(main));
    MainKilled();
    return;
  }
  std::vector<int> others;
  for (int pid : AppBackends())
    if (pid != main) others.push_back(pid);
  for (int pid : others) Terminate(pid);
  Log(others.empty() ? "(none alive)" : Join(others));
  if (others.empty()) return;
  CursorSessionKilled();
  if (!Connected) MainKilled();
}

void Sequence::OpenReaderStep() {
  int slot = 0;
  for (; slot < kReaderSlots; ++slot)
    if (std::none_of(Readers.begin(), Readers.end(), [&](const ReaderModel& r) { return r.Slot == slot; })) break;
  ReaderModel r;
  r.Slot = slot;
  r.Inside = State != Tx::None;
  // A WITH HOLD cursor lives on the main session, outside a transaction too.
  r.OnCursorSession = !r.Inside && !FetchAll && !Hold;
  r.TxSerial = TxSerial;
  r.OpenedStep = StepNo;
  std::string sql;
  int failAt = 0;
  if (rng.Percent(35)) {
    Writer wr;
    wr.N = 5 + rng.Below(56);
    wr.Lo = NextWriterBase;
    NextWriterBase += 1000;
    wr.FailAt = rng.Percent(35) ? 1 + rng.Below(wr.N) : 0;
    wr.Inside = r.Inside;
    wr.TxSerial = TxSerial;
    failAt = wr.FailAt;
    sql = "SELECT " + F + "(g, " + std::to_string(wr.FailAt ? wr.Lo + wr.FailAt - 1 : 0) + ") FROM generate_series(" +
          std::to_string(wr.Lo) + ", " + std::to_string(wr.Lo + wr.N - 1) + ") g";
    for (int i = 0; i < wr.Reachable(); ++i) r.Expected.push_back(wr.Lo + i);
    Writers.push_back(wr);
    r.WriterIndex = static_cast<int>(Writers.size()) - 1;
    Log("open writing reader " + std::to_string(slot) + " (" + std::to_string(wr.N) + " rows" +
        (wr.FailAt ? ", fails at " + std::to_string(wr.FailAt) : "") + ")");
  } else {
    sql = "SELECT v FROM " + T + " ORDER BY v";
    r.Expected = Visible();
    Log("open reader " + std::to_string(slot) + " (" + std::to_string(r.Expected.size()) + " rows)");
  }
  const DBXHandle cmd = ReaderCmds[slot]->Handle();
  const std::u16string text = U16(sql);
  DBXHandle out = nullptr;
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, text.c_str(), &out);
  const std::string message = CmdMessage(cmd);
  Log(" -> " + std::to_string(rc));
  Writer* wr = r.WriterIndex >= 0 ? &Writers[static_cast<size_t>(r.WriterIndex)] : nullptr;
  const auto failed = [&] {
    if (wr) wr->Kind = Fate::Range, wr->Min = wr->Max = 0;
  };
  if (State == Tx::None && Graced(r.OnCursorSession ? GraceCursor : GraceMain, rc)) return failed();
  if (State == Tx::None && !r.OnCursorSession) Connected = true;
  if (State == Tx::Aborted || State == Tx::Lost) {
    ExpectRc(rc, DBXErrDriverException, message);
    if (State == Tx::Lost) LostNoticed = true;
    return failed();
  }
  if (failAt && (rc == DBXErrDriverException || FetchAll)) {
    ExpectRc(rc, DBXErrDriverException, message);
    failed();
    if (State == Tx::Open) StatementFailedInTx();
    return;
  }
  ExpectRc(rc, DBXErrNone, message);
  if (!out) Fail("no reader");
  r.Handle = out;
  if (wr && FetchAll) {
    wr->Executed = wr->N;
    if (!wr->Inside) wr->Kind = Fate::Range, wr->Min = wr->Max = wr->N;
  }
  Readers.push_back(std::move(r));
}

void Sequence::ReadStep() {
  std::vector<size_t> open;
  for (size_t i = 0; i < Readers.size(); ++i)
    if (!Readers[i].Ended) open.push_back(i);
  ReaderModel& r = Readers[open[static_cast<size_t>(rng.Below(static_cast<int>(open.size())))]];
  Writer* wr = r.WriterIndex >= 0 ? &Writers[static_cast<size_t>(r.WriterIndex)] : nullptr;
  const int k = 1 + rng.Below(30);
  Log("Next x" + std::to_string(k) + " on reader " + std::to_string(r.Slot) + " at row " + std::to_string(r.Pos) +
      (r.MayFail ? " (may fail)" : "") + ":");
  for (int i = 0; i < k; ++i) {
    const DBXResult rc = api.DBXReader_Next(r.Handle);
    if (rc == DBXErrNone) {
      int32_t v = 0, isNull = 0;
      const DBXResult got = api.DBXRow_GetInt32(r.Handle, 0, &v, &isNull);
      if (got != DBXErrNone) Fail("GetInt32 answered " + std::to_string(got) + ": " + CmdMessage(r.Handle));
      if (r.Pos >= r.Expected.size())
        Fail("row " + std::to_string(r.Pos) + " is " + std::to_string(v) + ", after the last of " + Join(r.Expected));
      if (isNull || v != r.Expected[r.Pos])
        Fail("row " + std::to_string(r.Pos) + " is " + (isNull ? "null" : std::to_string(v)) + ", the model wants " +
             std::to_string(r.Expected[r.Pos]) + " (rows " + Join(r.Expected, 200) + ")");
      ++r.Pos;
      if (wr) wr->Executed = std::max(wr->Executed, static_cast<int>(r.Pos));
      continue;
    }
    Log(" " + std::to_string(r.Pos) + " rows, then " + std::to_string(rc));
    if (rc == DBXErrEOF) {
      if (r.Pos != r.Expected.size())
        Fail("the end after " + std::to_string(r.Pos) + " rows of " + std::to_string(r.Expected.size()));
      if (wr && wr->FailAt) Fail("the end of a statement that fails at its row " + std::to_string(wr->FailAt));
      r.Ended = true;
      if (wr) {
        wr->Executed = wr->N;
        if (!wr->Inside) {
          if (wr->Fixed && *wr->Fixed != wr->N)
            Fail("the end of a writing statement of which " + std::to_string(*wr->Fixed) + " rows are committed");
          wr->Kind = Fate::Range, wr->Min = wr->Max = wr->N;
        }
      }
      return;
    }
    if (rc != DBXErrDriverException) Fail("Next answered " + std::to_string(rc));
    const std::string message = CmdMessage(r.Handle);
    const bool failing = wr && wr->FailAt;
    if (!r.MayFail && !r.Failed && !failing) Fail("a reader that must deliver failed: " + message);
    Log(" (" + message.substr(0, 80) + ")");
    r.Failed = true;
    if (wr && wr->Kind == Fate::Pending) {
      if (!wr->Inside) {
        SettleOutsideWriterCut(*wr);
      } else if (wr->TxSerial == TxSerial && State == Tx::Open) {
        if (Skip) {
          wr->Kind = Fate::Loose;
        } else if (failing && !r.ByRollbackTo) {
          wr->Kind = Fate::Range, wr->Min = wr->Max = 0;
          Abort();
        } else if (failing) {
          // Its cursor may have gone with the savepoint, or its row failed:
          // the server knows which.
          if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + App +
                       "' AND state = 'idle in transaction (aborted)'") != "0")
            Abort();
        }
      }
    }
    return;
  }
}

void Sequence::CloseReaderStep() {
  const size_t i = static_cast<size_t>(rng.Below(static_cast<int>(Readers.size())));
  ReaderModel r = Readers[i];
  Readers.erase(Readers.begin() + static_cast<std::ptrdiff_t>(i));
  const DBXResult rc = api.DBXBase_Close(r.Handle);
  const std::string message = rc ? DbxLib().ErrorMessage(r.Handle, rc) : "";
  Log("Close reader " + std::to_string(r.Slot) + " after " + std::to_string(r.Pos) + " rows" +
      (r.Ended ? " (ended)" : "") + " -> " + std::to_string(rc));
  Writer* wr = r.WriterIndex >= 0 ? &Writers[static_cast<size_t>(r.WriterIndex)] : nullptr;
  if (rc != DBXErrNone && !(rc == DBXErrDriverException && (r.MayFail || r.Failed || wr)))
    Fail("Close answered " + std::to_string(rc) + ": " + message);
  if (!wr) return;
  wr->Closed = true;
  if (wr->Inside || wr->Kind != Fate::Pending) return;
  if (rc != DBXErrNone) return SettleOutsideWriterCut(*wr);
  CloseOutsideWriter(*wr);
}

// What ran of an outside writer is committed together with its close.
void Sequence::CloseOutsideWriter(Writer& wr) {
  if (wr.Inside || wr.Kind != Fate::Pending) return;
  if (wr.SeenAll) return SettleOutsideWriterCut(wr);
  wr.Kind = Fate::Range;
  wr.Min = wr.Executed;
  wr.Max = wr.Reachable();
}

// ---- the server's view ----

void Sequence::Check() {
  std::vector<int> t;
  for (const auto& row : pq.Rows("SELECT v FROM " + T + " ORDER BY v")) t.push_back(std::stoi(row[0]));
  const std::vector<int> want(Committed.begin(), Committed.end());
  if (t != want) {
    std::vector<int> extra, missing;
    std::set_difference(t.begin(), t.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), t.begin(), t.end(), std::back_inserter(missing));
    Fail("committed rows differ: not in the model " + Join(extra) + "; missing " + Join(missing));
  }
  std::vector<int> w;
  for (const auto& row : pq.Rows("SELECT v FROM " + W + " ORDER BY v")) w.push_back(std::stoi(row[0]));
  size_t at = 0;
  for (size_t i = 0; i < Writers.size(); ++i) {
    Writer& wr = Writers[i];
    std::vector<int> mine;
    while (at < w.size() && w[at] < wr.Lo) Fail("a written row of no statement: " + std::to_string(w[at]));
    while (at < w.size() && w[at] < wr.Lo + wr.N) mine.push_back(w[at++]);
    const int c = static_cast<int>(mine.size());
    const bool prefix = mine.empty() || (mine.front() == wr.Lo && mine.back() == wr.Lo + c - 1);
    const std::string who = "writing statement " + std::to_string(i) + " (rows from " + std::to_string(wr.Lo) + "): ";
    switch (wr.Kind) {
      case Fate::Loose: break;
      case Fate::Pending:
        if (wr.Inside) {
          if (c) Fail(who + std::to_string(c) + " rows committed before its transaction ended");
        } else if (c == wr.N && !wr.FailAt && prefix) {
          wr.SeenAll = true;
        } else if (c || wr.SeenAll) {
          Fail(who + std::to_string(c) + " of its " + std::to_string(wr.N) +
               " rows committed while its reader is open");
        }
        break;
      case Fate::Range:
        if (wr.Fixed) {
          if (c != *wr.Fixed)
            Fail(who + std::to_string(c) + " rows committed, " + std::to_string(*wr.Fixed) + " before");
        } else if (!prefix || c < wr.Min || c > wr.Max) {
          Fail(who + std::to_string(c) + " rows committed (" + Join(mine) + "), the model allows a first " +
               std::to_string(wr.Min) + ".." + std::to_string(wr.Max));
        }
        wr.Fixed = c;
        break;
    }
  }
  if (at < w.size()) Fail("a written row of no statement: " + std::to_string(w[at]));
}

// ---- the run ----

void Sequence::Step() {
  struct Choice {
    int Weight;
    std::function<void()> Run;
  };
  const bool readers = !Readers.empty();
  const bool unended = std::any_of(Readers.begin(), Readers.end(), [](const ReaderModel& r) { return !r.Ended; });
  std::vector<Choice> choices = {
      {12, [&] { InsertStep(false); }},
      {8, [&] { InsertStep(true); }},
      {8, [&] { BeginStep(); }},
      {Handles.empty() ? 0 : 10, [&] { EndByHandleStep(); }},
      {22, [&] { SqlStep(static_cast<SqlKind>(rng.Below(10))); }},
      {3, [&] { DivZeroStep(); }},
      {2, [&] { DisconnectStep(); }},
      {State == Tx::Lost ? 0
       : Connected       ? 1
                         : 8,
       [&] { ConnectStep(); }},
      {3, [&] { KillStep(); }},
      {Readers.size() < kReaderSlots ? 9 : 0, [&] { OpenReaderStep(); }},
      {unended ? 14 : 0, [&] { ReadStep(); }},
      {readers ? 5 : 0, [&] { CloseReaderStep(); }},
  };
  int total = 0;
  for (const auto& c : choices) total += c.Weight;
  int pick = rng.Below(total);
  for (const auto& c : choices) {
    if (pick < c.Weight) {
      c.Run();
      return;
    }
    pick -= c.Weight;
  }
}

std::string Sequence::Run() {
  // The tables and function of this process, as the seed starts.
  for (int i = 0; i < 1000 && !AppBackends().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pq.Exec("DELETE FROM " + T + "; DELETE FROM " + W + "; INSERT INTO " + T + " SELECT generate_series(1, " +
          std::to_string(kInitialRows) + ")");
  for (int v = 1; v <= kInitialRows; ++v) Committed.insert(v);
  std::string failure;
  try {
    Open();
    for (StepNo = 1; StepNo <= Steps; ++StepNo) {
      StepLog.push_back("#" + std::to_string(StepNo) + " [" + TxName(State) + "] ");
      if (StepLog.size() > static_cast<size_t>(EnvInt("KW_SEQ_LOG", 40))) StepLog.pop_front();
      Step();
      Check();
    }
  } catch (const Mismatch& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("unexpected: ") + e.what();
  }
  Close();
  if (failure.empty()) return failure;
  std::ostringstream out;
  out << "seed " << Seed << ", option set " << Set.Name << ", step " << StepNo << ": " << failure
      << "\nreplay: KW_SEQ_SEED=" << Seed << " KW_SEQ_STEPS=" << StepNo << " --gtest_filter='*DbxSequences*/"
      << Set.Name << "'\nthe last steps:";
  for (const auto& s : StepLog) out << "\n  " << s;
  return out.str();
}

class DbxSequences : public ::testing::TestWithParam<OptionSet> {};

TEST_P(DbxSequences, EveryStepAgreesWithTheModel) {
  REQUIRE_PG_CLUSTER();
  const OptionSet& set = GetParam();
  PqOracle pq;
  const std::string t = ProcessName("kw_seq_t"), w = ProcessName("kw_seq_w"), f = ProcessName("kw_seq_f"),
                    app = ProcessName("kwseq");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; DROP TABLE IF EXISTS " + w + "; CREATE TABLE " + t +
          " (v int); CREATE TABLE " + w + " (v int)");
  // One row of the second table per row returned; the row whose value is
  // failAt divides by zero.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(v int, failat int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + w +
          " VALUES (v); RETURN v / CASE WHEN v = failat THEN 0 ELSE 1 END; END $$");
  const int first = EnvInt("KW_SEQ_SEED", 1);
  const int seeds = EnvInt("KW_SEQ_SEEDS", std::getenv("KW_SEQ_SEED") ? 1 : 2);
  const int steps = EnvInt("KW_SEQ_STEPS", 250);
  for (int seed = first; seed < first + seeds; ++seed) {
    Sequence run(pq, set, static_cast<uint64_t>(seed), steps, t, w, f, app);
    const std::string failure = run.Run();
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  pq.Exec("DROP FUNCTION " + f + "; DROP TABLE " + t + "; DROP TABLE " + w);
}

INSTANTIATE_TEST_SUITE_P(OptionSets, DbxSequences, ::testing::ValuesIn(kOptionSets),
                         [](const ::testing::TestParamInfo<OptionSet>& info) { return info.param.Name; });

}  // namespace
