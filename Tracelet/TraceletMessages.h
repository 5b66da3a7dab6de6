// Messages the driver sends to the Tracelet SQL-monitor application, their
// wire encoding (big-endian integers, UTF-8 strings with a byte count, lists
// with a count) and the buffered TCP writer that puts them on the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/Net/CRVioTcp.h"
#include "Platform/SysUtils.h"

namespace kw {

// Message type codes on the wire; 3 is not used.
constexpr int32_t kMonMsgEvent = 1;
constexpr int32_t kMonMsgStartup = 2;
constexpr int32_t kMonMsgEventStart = 4;
constexpr int32_t kMonMsgEventEnd = 5;
constexpr int32_t kMonMsgPing = 6;  // bare type code, no body

// EventType of the two application-level messages.
constexpr int32_t kMonEventStartup = 0;
constexpr int32_t kMonEventFinish = 1;

// ---- Records the driver interface fills ----

struct TMsgSQLParam {
  UString Name;
  UString DataType;
  UString ParamType;
  UString Value;  // as the trace shows it
  // Not sent: the value's text or bytes name a password
  // (Tracelet/TraceletRedact.h), which its shown form may not tell.
  bool Sensitive = false;
};
using TMsgSQLParams = std::vector<TMsgSQLParam>;

struct TMonitorEvent {
  int32_t EventID = 0;
  int32_t EventType = 0;
  int32_t ObjectID = 0;
  UString ObjectName;
  int32_t ObjectType = 0;
  UString ObjectTypeName;
  int32_t ParentID = 0;
  UString ParentName;
  int32_t ParentType = 0;
  UString ParentTypeName;
  UString Description;
  UString SQL;
  TMsgSQLParams Params;
  bool Failed = false;
  UString ErrorText;
  int32_t RowsAffected = 0;
  std::vector<UString> CallStack;
};

// ---- Packer interfaces ----

class TMessagePacker {
public:
  virtual ~TMessagePacker() = default;
  virtual void WriteByte(uint8_t b) = 0;
  virtual void WriteInteger(int32_t i) = 0;
  virtual void WriteString(UStringView s) = 0;
};

// Read side of the format; this library has no implementation of it.
class TMessageUnPacker {
public:
  virtual ~TMessageUnPacker() = default;
  virtual uint8_t ReadByte() = 0;
  virtual int32_t ReadInteger() = 0;
  virtual uint32_t ReadCardinal() = 0;
  virtual UString ReadString() = 0;
};

// ---- Message classes ----

class TMonitorMessage {
public:
  virtual ~TMonitorMessage() = default;
  int32_t MessageType = 0;
  int32_t ProcessId = 0;
  // The body after the type code.
  virtual void Write(TMessagePacker& packer) const;
  virtual void Read(TMessageUnPacker& unpacker);

protected:
  explicit TMonitorMessage(int32_t messageType) : MessageType(messageType) {}
};

class TEventMessage : public TMonitorMessage {
public:
  TEventMessage() : TMonitorMessage(kMonMsgEvent) {}
  int32_t EventType = 0;
  UString Description;
  double TimeStamp = 0;  // never on the wire
  int32_t Index = 0;     // never on the wire
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;

protected:
  explicit TEventMessage(int32_t messageType) : TMonitorMessage(messageType) {}
};

class TStartupMessage : public TEventMessage {
public:
  TStartupMessage() : TEventMessage(kMonMsgStartup) {}
  UString ExeName;
  UString Host;  // never on the wire
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;
};

struct TEventSender;
class TCallStackItem;
class TEventEndMessage;

class TEventStartMessage : public TEventMessage {
public:
  TEventStartMessage() : TEventMessage(kMonMsgEventStart) {}
  int32_t EventID = 0;
  uint32_t StartTime = 0;  // monotonic milliseconds
  int32_t ObjectID = 0;
  UString ObjectName;
  int32_t ObjectType = 0;
  UString ObjectTypeName;
  int32_t ParentID = 0;
  UString ParentName;
  int32_t ParentType = 0;
  UString ParentTypeName;
  UString SQL;
  TMsgSQLParams Params;
  std::vector<UString> CallStack;
  // Links a reading application keeps; not owned, never written.
  TEventSender* SenderObject = nullptr;
  TEventEndMessage* EndEvent = nullptr;
  TCallStackItem* CallStackItem = nullptr;
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;
};

class TEventEndMessage : public TEventMessage {
public:
  TEventEndMessage() : TEventMessage(kMonMsgEventEnd) {}
  int32_t EventID = 0;
  uint32_t EndTime = 0;  // monotonic milliseconds
  int32_t Failed = 0;    // 0 or 1
  UString ErrorText;
  TMsgSQLParams Params;
  int32_t RowsAffected = 0;
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;
};

// ---- Reader-side helpers (a monitor application's bookkeeping) ----

// A node of a call-stack tree; the parent owns its children.
class TCallStackItem {
public:
  explicit TCallStackItem(UString name) : Name(std::move(name)) {}
  UString Name;
  bool Excluded = false;
  bool Shortened = false;
  bool Highlighted = false;
  TCallStackItem* Parent() const { return FParent; }
  // Appends this item to the parent's children; a second, different parent
  // is an assertion failure. The parent takes ownership.
  void SetParent(TCallStackItem* parent);
  const std::vector<std::unique_ptr<TCallStackItem>>& Childs() const { return FChilds; }

private:
  TCallStackItem* FParent = nullptr;
  std::vector<std::unique_ptr<TCallStackItem>> FChilds;
};

// An object that sent events, as a monitor application lists them.
struct TEventSender {
  int32_t ID = 0;
  bool Deleted = false;
  UString Name;
  int32_t ObjectType = 0;
  UString TypeName;
  TEventSender* Parent = nullptr;
  bool Highlighted = false;
};

// ---- Buffered writer onto a TCP connection ----

class TSocketMessagePacker : public TMessagePacker {
public:
  static constexpr uint32_t kDefaultReconnectTimeout = 5000;
  static constexpr uint32_t kDefaultSendTimeout = 1000;
  static constexpr int32_t kDefaultPort = 1000;
  static constexpr size_t kInitialBufferSize = 1024;
  static constexpr size_t kMaxBufferSize = 32768;

  using TickSource = std::function<uint32_t()>;

  // vio: the connection to use (a test may hand in a subclass); null makes a
  // TCRVioTcp with an empty host, port 0 and IPv4. ticks: the millisecond
  // clock of the reconnect pause; empty means the monotonic clock.
  explicit TSocketMessagePacker(std::unique_ptr<TCRVioTcp> vio = nullptr, TickSource ticks = {});
  ~TSocketMessagePacker() override;

  void WriteByte(uint8_t b) override;
  void WriteInteger(int32_t i) override;
  void WriteString(UStringView s) override;

  // Type code, body, flush; any failure closes the connection and is
  // swallowed (the message is lost). Returns whether it went out.
  bool WriteMessage(const TMonitorMessage& msg);
  void Flush();
  void ClearBuffer() { FBufferOffset = 0; }

  // Connects unless a failed attempt lies less than ReconnectTimeout ago;
  // bounded by the send timeout (whole seconds, at least one).
  bool Open();
  void Close();
  bool IsActive();
  // Pings a connected monitor; false when not connected or the ping failed.
  bool CheckActive();
  // Safe from any thread: aborts a blocked send or connect on the current
  // socket so the writing thread returns at once.
  void Abort();

  UString Host;
  // Host's addresses, looked up before: Open then connects without a lookup
  // and without a thread of its own. Null: Open looks Host up.
  std::shared_ptr<const THostAddresses> Addresses;
  int32_t Port = 0;
  uint32_t ReconnectTimeout = kDefaultReconnectTimeout;
  uint32_t SendTimeout = kDefaultSendTimeout;  // milliseconds; 0 = no limit

  // Successful Opens so far: tells the caller a new connection was made.
  uint32_t ConnectCount() const { return FConnectCount; }
  size_t BufferSize() const { return FBuffer.size(); }
  TCRVioTcp& Vio() { return *FVioTcp; }

private:
  void CheckAndRealloc(size_t n);
  void Append(const void* data, size_t n);
  void ApplySendTimeout();
  void PublishSocket(int fd);

  std::unique_ptr<TCRVioTcp> FVioTcp;
  TickSource FTicks;
  uint32_t FLastConnectTime = 0;
  bool FLastConnectFailed = false;
  uint32_t FConnectCount = 0;
  std::vector<uint8_t> FBuffer;
  size_t FBufferOffset = 0;
  // The descriptor another thread may shut down; the lock keeps it from
  // being closed (and reused) while Abort works on it.
  std::mutex FSocketLock;
  int FPublishedSocket = -1;
  bool FAborted = false;
};

}  // namespace kw
