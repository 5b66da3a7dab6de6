#include "Tracelet/TraceletMessages.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "Common/Runtime/CLREncoding.h"
#include "Common/Runtime/CRFunctions.h"
#include "Common/Net/CRVioTcp.h"

namespace kw {

// ---- Message bodies ----

namespace {

void WriteParams(TMessagePacker& packer, const TMsgSQLParams& params) {
  packer.WriteInteger(static_cast<int32_t>(params.size()));
  for (const auto& p : params) {
    packer.WriteString(p.Name);
    packer.WriteString(p.DataType);
    packer.WriteString(p.ParamType);
    packer.WriteString(p.Value);
  }
}

void ReadParams(TMessageUnPacker& unpacker, TMsgSQLParams& params) {
  const int32_t count = unpacker.ReadInteger();
  KW_ASSERT(count >= 0, "negative parameter count");
  params.clear();
  for (int32_t i = 0; i < count; ++i) {
    TMsgSQLParam p;
    p.Name = unpacker.ReadString();
    p.DataType = unpacker.ReadString();
    p.ParamType = unpacker.ReadString();
    p.Value = unpacker.ReadString();
    params.push_back(std::move(p));
  }
}

}  // namespace

void TMonitorMessage::Write(TMessagePacker& packer) const { packer.WriteInteger(ProcessId); }
void TMonitorMessage::Read(TMessageUnPacker& unpacker) { ProcessId = unpacker.ReadInteger(); }

void TEventMessage::Write(TMessagePacker& packer) const {
  TMonitorMessage::Write(packer);
  packer.WriteInteger(EventType);
  packer.WriteString(Description);
}

void TEventMessage::Read(TMessageUnPacker& unpacker) {
  TMonitorMessage::Read(unpacker);
  EventType = unpacker.ReadInteger();
  Description = unpacker.ReadString();
}

void TStartupMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteString(ExeName);
}

void TStartupMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  ExeName = unpacker.ReadString();
}

void TEventStartMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteInteger(static_cast<int32_t>(StartTime));
  packer.WriteInteger(ObjectID);
  packer.WriteString(ObjectName);
  packer.WriteInteger(ObjectType);
  packer.WriteString(ObjectTypeName);
  packer.WriteInteger(ParentID);
  packer.WriteString(ParentName);
  packer.WriteInteger(ParentType);
  packer.WriteString(ParentTypeName);
  packer.WriteString(SQL);
  WriteParams(packer, Params);
  packer.WriteInteger(static_cast<int32_t>(CallStack.size()));
  for (const auto& entry : CallStack) packer.WriteString(entry);
}

void TEventStartMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  EventID = unpacker.ReadInteger();
  StartTime = unpacker.ReadCardinal();
  ObjectID = unpacker.ReadInteger();
  ObjectName = unpacker.ReadString();
  ObjectType = unpacker.ReadInteger();
  ObjectTypeName = unpacker.ReadString();
  ParentID = unpacker.ReadInteger();
  ParentName = unpacker.ReadString();
  ParentType = unpacker.ReadInteger();
  ParentTypeName = unpacker.ReadString();
  SQL = unpacker.ReadString();
  ReadParams(unpacker, Params);
  const int32_t count = unpacker.ReadInteger();
  KW_ASSERT(count >= 0, "negative call-stack count");
  CallStack.clear();
  for (int32_t i = 0; i < count; ++i) CallStack.push_back(unpacker.ReadString());
}

void TEventEndMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteInteger(static_cast<int32_t>(EndTime));
  packer.WriteInteger(Failed);
  packer.WriteString(ErrorText);
  WriteParams(packer, Params);
  packer.WriteInteger(RowsAffected);
}

void TEventEndMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  EventID = unpacker.ReadInteger();
  EndTime = unpacker.ReadCardinal();
  Failed = unpacker.ReadInteger();
  ErrorText = unpacker.ReadString();
  ReadParams(unpacker, Params);
  RowsAffected = unpacker.ReadInteger();
}

void TCallStackItem::SetParent(TCallStackItem* parent) {
  if (parent == FParent) return;
  KW_ASSERT(FParent == nullptr, "call-stack item already has another parent");
  KW_ASSERT(parent != nullptr && parent != this, "invalid call-stack parent");
  FParent = parent;
  parent->FChilds.emplace_back(this);
}

// ---- TSocketMessagePacker ----

TSocketMessagePacker::TSocketMessagePacker(std::unique_ptr<TCRVioTcp> vio, TickSource ticks)
    : FVioTcp(vio ? std::move(vio) : std::make_unique<TCRVioTcp>(UString(), 0, ivIPv4)),
      FTicks(ticks ? std::move(ticks) : TickSource(&GetTickCountMs)),
      FBuffer(kInitialBufferSize) {}

TSocketMessagePacker::~TSocketMessagePacker() { Close(); }

void TSocketMessagePacker::CheckAndRealloc(size_t n) {
  if (FBuffer.size() - FBufferOffset >= n) return;
  if (FBuffer.size() < kMaxBufferSize)
    FBuffer.resize(std::min(std::max(2 * FBuffer.size(), FBufferOffset + n), kMaxBufferSize));
  if (FBuffer.size() - FBufferOffset < n) Flush();
}

void TSocketMessagePacker::Append(const void* data, size_t n) {
  std::memcpy(FBuffer.data() + FBufferOffset, data, n);
  FBufferOffset += n;
}

void TSocketMessagePacker::WriteByte(uint8_t b) {
  CheckAndRealloc(1);
  Append(&b, 1);
}

void TSocketMessagePacker::WriteInteger(int32_t i) {
  const auto u = static_cast<uint32_t>(i);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u)};
  CheckAndRealloc(4);
  Append(bytes, 4);
}

void TSocketMessagePacker::WriteString(UStringView s) {
  const TBytes utf8 = Encoding::UTF8()->GetBytes(s);
  KW_ASSERT(utf8.size() <= INT32_MAX, "monitor string too long");
  WriteInteger(static_cast<int32_t>(utf8.size()));
  size_t done = 0;
  while (done < utf8.size()) {
    const size_t remaining = utf8.size() - done;
    CheckAndRealloc(remaining);
    const size_t run = std::min(remaining, FBuffer.size() - FBufferOffset);
    Append(utf8.data() + done, run);
    done += run;
  }
}

void TSocketMessagePacker::Flush() {
  const auto count = static_cast<int32_t>(FBufferOffset);
  if (count > 0 && FVioTcp->Write(FBuffer.data(), 0, count) != count) throw SocketException(FVioTcp->LastError());
  FBufferOffset = 0;
}

bool TSocketMessagePacker::WriteMessage(const TMonitorMessage& msg) {
  try {
    ClearBuffer();
    WriteInteger(msg.MessageType);
    msg.Write(*this);
    Flush();
    return true;
  } catch (...) {
    ClearBuffer();
    Close();
    return false;
  }
}

bool TSocketMessagePacker::Open() {
  // Unsigned difference: correct across the 49.7-day wrap of the tick count.
  if (FLastConnectFailed && static_cast<uint32_t>(FTicks() - FLastConnectTime) < ReconnectTimeout) return false;
  {
    std::lock_guard<std::mutex> guard(FSocketLock);
    if (FAborted) return false;
  }
  bool ok = false;
  try {
    Close();
    FVioTcp->SetHost(Host.empty() ? UString(u"localhost") : Host);
    FVioTcp->SetAddresses(Addresses);
    FVioTcp->SetPort(Port == 0 ? kDefaultPort : Port);
    // Bounded, so that stopping never waits on a host that does not answer.
    FVioTcp->SetConnectionTimeout(static_cast<int32_t>(std::max<uint32_t>(1, (SendTimeout + 999) / 1000)));
    ok = FVioTcp->TryConnect();
    if (ok) {
      PublishSocket(FVioTcp->GetSocket());
      ApplySendTimeout();
    }
  } catch (...) {
    ok = false;
  }
  if (ok) {
    std::lock_guard<std::mutex> guard(FSocketLock);
    ok = !FAborted;  // an Abort during the connect wins
  }
  if (!ok) {
    Close();
    FLastConnectFailed = true;
    FLastConnectTime = FTicks();
    return false;
  }
  FLastConnectFailed = false;
  ++FConnectCount;
  return true;
}

void TSocketMessagePacker::PublishSocket(int fd) {
  std::lock_guard<std::mutex> guard(FSocketLock);
  FPublishedSocket = fd;
}

// Millisecond resolution: a whole-second setting would turn any sub-second
// timeout into "no limit".
void TSocketMessagePacker::ApplySendTimeout() {
  if (SendTimeout == 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(SendTimeout / 1000);
  tv.tv_usec = static_cast<suseconds_t>((SendTimeout % 1000) * 1000);
  std::lock_guard<std::mutex> guard(FSocketLock);
  if (FPublishedSocket >= 0) setsockopt(FPublishedSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TSocketMessagePacker::Close() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  FPublishedSocket = -1;
  try {
    FVioTcp->Close();
  } catch (...) {}
}

void TSocketMessagePacker::Abort() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  FAborted = true;
  if (FPublishedSocket >= 0) shutdown(FPublishedSocket, SHUT_RDWR);
}

bool TSocketMessagePacker::IsActive() { return FVioTcp->GetConnected(); }

bool TSocketMessagePacker::CheckActive() {
  if (!IsActive()) return false;
  try {
    ClearBuffer();
    WriteInteger(kMonMsgPing);
    Flush();
    return IsActive();
  } catch (...) {
    ClearBuffer();
    Close();
    return false;
  }
}

}  // namespace kw
