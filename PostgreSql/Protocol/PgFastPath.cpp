/*
 * Carries out the protocol's side requests outside normal queries: a cancel request over a
 * connection of its own, fast-path function calls, the large-object functions built on them, and
 * the COPY data paths. The lo_* methods resolve function OIDs once through InitLargeObjectsAPI,
 * which caches them in FLargeObjectsAPI. They then pass integer or byte arguments to
 * CallServerFunc, which writes a FunctionCall, stops the message loop at its FunctionCallResponse,
 * reads the value, and reads on to ReadyForQuery. COPY FROM STDIN is accepted only when
 * FCopyInExpected was set; the data block and end methods require psCopyIn, and an unasked COPY TO
 * STDOUT is read away by DrainCopyOut.
 */
#include "PostgreSql/Protocol/PgFastPath.h"

#include <algorithm>

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

void TPgSQLProtocol::RequestCancel() {
  // Runs in another thread than the connection's: take the target under the
  // lock, as a reconnect may be changing it.
  UString server;
  int32_t port, timeout, pid, key;
  TIPVersion ipVersion;
  _TSSLMode sslMode;
  const TSSLOptions* sslOptions;
  {
    std::lock_guard<std::mutex> lock(FCancelLock);
    server = FServer;
    port = FPort;
    timeout = FConnectionTimeout;
    ipVersion = FIPVersion;
    sslMode = FSSLMode;
    sslOptions = FSSLOptions;
    pid = FProcessID;
    key = FKey;
  }
  // The cancel request goes over a new connection to the same server, never over the session's own
  // stream, which may be blocked in a read.
  TPgSQLNet net;
  net.SetVio(OpenVio(server, port, ipVersion, sslMode, sslOptions, timeout));
  if (PgSSLRequestWanted(sslMode)) NegotiateSSL(net, sslMode);
  PgWrite::CancelRequest(net, pid, key);
  net.FlushSend();
}

void TPgSQLProtocol::ReadFuncResult(int32_t size, TPgSQLFuncParam& result) {
  // A NULL result keeps Size at -1 and leaves VInteger or the buffer untouched.
  result.Size = size;
  if (result.DataType == 0) {
    if (size == 4)
      result.VInteger = FNet->ReadInt32();
    else if (size == 2)
      result.VInteger = FNet->ReadWord();
    else
      FNet->FlushReceive(std::max(size, 0));  // keeps the stream in step
  } else if (size > 0) {
    // Never more than the caller's buffer holds, whatever the server says.
    if (size > result.Capacity || !result.VPointer)
      FNet->RaiseProtocolViolation("function result larger than the buffer asked for");
    FNet->ReadBytes(result.VPointer, 0, size);
  }
}

void TPgSQLProtocol::WriteFuncArgs(const TPgSQLFuncParams& params) {
  for (const TPgSQLFuncParam& p : params) {
    // A NULL argument is sent as length -1 with no value bytes, whatever its Size says.
    if (p.IsNull) {
      FNet->WriteInt32(-1);
    } else if (p.DataType == 0) {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.VInteger);
    } else {
      // A bytes argument is sent as its Size followed by that many bytes from VPointer.
      FNet->WriteInt32(p.Size);
      FNet->WriteBytes(p.VPointer, 0, size_t(std::max(p.Size, 0)));
    }
  }
}

void TPgSQLProtocol::CallServerFuncInt(int32_t fnOID, const std::vector<std::optional<int32_t>>& args, int32_t& value) {
  TPgSQLFuncParams params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    params[i].IsNull = !args[i].has_value();
    // Every argument is sent as a 4-byte integer; the 0 filled in for a missing value is never
    // written, since IsNull sends length -1 instead.
    params[i].Size = 4;
    params[i].DataType = 0;
    params[i].VInteger = args[i].value_or(0);
  }
  TPgSQLFuncParam result;
  result.DataType = 0;
  CallServerFunc(fnOID, params, result);
  value = result.VInteger;
}

void TPgSQLProtocol::InitLargeObjectsAPI() {
  // OIDs are looked up once per protocol object; later calls reuse the cache.
  if (FLargeObjectsAPI) return;
  if (FMajorServerVersion < 7 || (FMajorServerVersion == 7 && FMinorServerVersion < 3))
    throw EPgError(TPgSeverity::sError, u"Large objects need a server from version 7.3");
  auto api = std::make_unique<TPgSQLLargeObjectsAPI>();
  TPgSQLResultSet rs(this);
  rs.Open(
      u"select proname, oid from pg_catalog.pg_proc where proname in ('lo_open','lo_close', "
      u"'lo_creat','lo_create', 'lo_unlink', 'lo_lseek','lo_tell','loread','lowrite') and "
      u"pronamespace = (select oid from pg_catalog.pg_namespace where nspname = 'pg_catalog')");
  struct {
    const char16_t* name;
    int32_t TPgSQLLargeObjectsAPI::*field;
  } const kMap[] = {
      {u"lo_open", &TPgSQLLargeObjectsAPI::lo_open},     {u"lo_close", &TPgSQLLargeObjectsAPI::lo_close},
      {u"lo_creat", &TPgSQLLargeObjectsAPI::lo_creat},   {u"lo_create", &TPgSQLLargeObjectsAPI::lo_create},
      {u"lo_unlink", &TPgSQLLargeObjectsAPI::lo_unlink}, {u"lo_lseek", &TPgSQLLargeObjectsAPI::lo_lseek},
      {u"lo_tell", &TPgSQLLargeObjectsAPI::lo_tell},     {u"loread", &TPgSQLLargeObjectsAPI::lo_read},
      {u"lowrite", &TPgSQLLargeObjectsAPI::lo_write}};
  // A function the catalog lacks keeps OID 0 in the table.
  for (int32_t r = 0; r < rs.RecordsCount(); ++r) {
    UString name = rs.GetValue(0, r);
    for (const auto& m : kMap)
      if (name == m.name) (*api).*(m.field) = int32_t(uint32_t(PgLenientInt(Utf16ToUtf8(rs.GetValue(1, r)))));
  }
  // Stored only after every row is read, so a failed query leaves the cache empty and the next
  // call tries again.
  FLargeObjectsAPI = std::move(api);
}

int32_t TPgSQLProtocol::CallLargeObjectFunc(int32_t TPgSQLLargeObjectsAPI::*fn,
                                            const std::vector<std::optional<int32_t>>& args) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt((*FLargeObjectsAPI).*fn, args, v);
  return v;
}

int32_t TPgSQLProtocol::lo_create(int32_t mode) {
  // Uses the one-argument lo_creat, which takes only a mode.
  return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_creat, {mode});
}

int32_t TPgSQLProtocol::lo_open(int32_t oid, int32_t mode) {
  return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_open, {oid, mode});
}

int32_t TPgSQLProtocol::lo_write(int32_t fd, const void* buffer, int32_t count) {
  InitLargeObjectsAPI();
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = fd;
  // The second argument is raw bytes; the first keeps DataType 0 and goes as a 4-byte integer.
  params[1].DataType = 1;
  params[1].Size = std::max(count, 0);
  params[1].VPointer = const_cast<void*>(buffer);
  TPgSQLFuncParam result;
  CallServerFunc(FLargeObjectsAPI->lo_write, params, result);
  return result.VInteger;
}

int32_t TPgSQLProtocol::lo_read(int32_t fd, void* buffer, int32_t count) {
  InitLargeObjectsAPI();
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = fd;
  params[1].Size = 4;
  params[1].VInteger = count;
  TPgSQLFuncParam result;
  // The result is read straight into the caller's buffer, and ReadFuncResult refuses any answer
  // longer than count.
  result.DataType = 1;
  result.VPointer = buffer;
  result.Capacity = std::max(count, 0);
  CallServerFunc(FLargeObjectsAPI->lo_read, params, result);
  // The server's length is the number of bytes read; a NULL answer (-1) counts as 0.
  return std::max(result.Size, 0);
}

int32_t TPgSQLProtocol::lo_lseek(int32_t fd, int32_t offset, int32_t whence) {
  return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_lseek, {fd, offset, whence});
}

int32_t TPgSQLProtocol::lo_tell(int32_t fd) { return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_tell, {fd}); }

int32_t TPgSQLProtocol::lo_close(int32_t fd) { return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_close, {fd}); }

int32_t TPgSQLProtocol::lo_unlink(int32_t oid) { return CallLargeObjectFunc(&TPgSQLLargeObjectsAPI::lo_unlink, {oid}); }

TPgSQLNet& TPgSQLProtocol::BeginCopyDataBlock() {
  // Here the data goes onto the stream as it is, with no message framing around it.
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  return *FNet;
}

void TPgSQLProtocol::EndCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  FlushMessages();
}

void TPgSQLProtocol::PutCopyEnd() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

// Stops at CopyDone or at the first ErrorResponse; any other message type drops the connection as
// a protocol violation.
void TPgSQLProtocol30::DrainCopyOut() {
  // A COPY TO STDOUT nobody asked to receive: read its rows away so the
  // connection stays usable, and report it.
  for (;;) {
    char t = FNet->ReadAnsiChar();
    ReadMessageSize(t);
    if (t == PgMsg::CopyData || t == PgMsg::ParameterStatus) {
      SkipPendingMessage();
    } else if (t == PgMsg::NoticeResponse) {
      std::unique_ptr<EPgError> n = ReadError(false, false);
      EndMessageBody();
      QueueNotice(std::move(n));
    } else if (t == PgMsg::CopyDone) {
      EndMessageBody();
      break;
    } else if (t == PgMsg::ErrorResponse) {
      // Ends the copy; the loop then reads on to ReadyForQuery.
      FActiveError = ReadError(true, false);
      EndMessageBody();
      return;
    } else {
      FNet->RaiseProtocolViolation("unexpected message in COPY data");
    }
  }
  // An error the server sent takes precedence; otherwise the discarded COPY is reported as the
  // exchange's error.
  if (!FActiveError)
    FActiveError =
        std::make_unique<EPgError>(TPgSeverity::sError, u"COPY TO STDOUT is not supported; its output was discarded");
}

// Returns true when the COPY was refused. FCopyInExpected serves only one COPY, so each COPY FROM
// STDIN must be announced anew.
bool TPgSQLProtocol::AcceptCopyIn() {
  if (!FCopyInExpected) {
    RefuseCopyIn();
    return true;
  }
  FCopyInExpected = false;
  FProtocolState = psCopyIn;
  return false;
}

void TPgSQLProtocol30::RefuseCopyIn() {
  bool extended = FActiveStmt && !FActiveStmt->FSimpleQueryExecute;
  PgWrite::CopyFail(*FNet, "COPY FROM STDIN is not supported on this connection");
  // After an extended-query COPY the server waits for a Sync.
  if (extended) PgWrite::Sync(*FNet);
  FlushMessages();
}

void TPgSQLProtocol30::CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  BeginExchange();
  if (params.size() > 65535) throw EPgError(TPgSeverity::sError, u"Too many arguments for one function call");
  SetProtocolState(psFunctionExecuting);
  BeginMessage(PgFrontMsg::FunctionCall);
  FNet->WriteInt32(fnOID);
  // One format code of 1 means every argument is sent in binary.
  FNet->WriteInt16(1);
  FNet->WriteInt16(1);
  FNet->WriteWord(uint16_t(params.size()));
  WriteFuncArgs(params);
  // The result is asked for in binary as well.
  FNet->WriteInt16(1);
  EndMessage();
  // The loop stops at the FunctionCallResponse, whose body is read here and not by the loop.
  SendFlush();
  if (FProtocolState != psFunctionExecuted) FNet->RaiseProtocolViolation("function call answered without a result");
  // The body is consumed here, so the next loop must not skip it as a pending message.
  FMessagePending = false;
  int32_t size = FNet->ReadInt32();
  // -1 means a NULL result; anything lower cannot be a length.
  if (size < -1) FNet->RaiseProtocolViolation("invalid value length");
  ReadFuncResult(size, result);
  EndMessageBody();
  // Reads on to the ReadyForQuery and raises any error or notice the call produced.
  ProcessMessageQueue(0, false, false);
}

TPgSQLNet& TPgSQLProtocol30::BeginCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  // Each block written between this and EndCopyDataBlock becomes a single CopyData message.
  BeginMessage(PgFrontMsg::CopyData);
  return *FNet;
}

void TPgSQLProtocol30::EndCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  EndMessage();
  FlushMessages();
}

void TPgSQLProtocol30::PutCopyEnd() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  bool extended = FActiveStmt && !FActiveStmt->FSimpleQueryExecute;
  PgWrite::CopyDone(*FNet);
  // A Sync after a simple-query COPY would bring a second ReadyForQuery.
  if (extended) PgWrite::Sync(*FNet);
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

}  // namespace kw
