// TCP connection: name resolution, connect (optionally bounded by the
// connection timeout through a connector thread), one recv/send per call.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <vector>

#include "Common/Net/CRVioSocket.h"

namespace kw {

// The addresses of a host, looked up before the connects that use them, or
// why the lookup found none. A lookup may load name-service modules, which
// takes the dynamic loader's lock; a thread that the library's unload joins
// (under that lock) connects to addresses another thread looked up.
struct THostAddresses {
  UString Host;
  std::vector<sockaddr_storage> List;
  UString Error;  // empty when List holds the addresses
  int32_t ErrorCode = 0;
};

// Looks host up ("localhost" when empty) in the calling thread.
std::shared_ptr<const THostAddresses> LookUpHost(UString host, TIPVersion ipVersion);

class TCRVioTcp : public TCRVioSocket {
public:
  TCRVioTcp();
  TCRVioTcp(UString hostName, int32_t port, TIPVersion ipVersion = ivIPv4);
  ~TCRVioTcp() override;

  int32_t GetAvailable() override;
  // Connects; raises SocketException with LastError on failure.
  void Connect() override;
  // Connects; false on failure with the reason in LastError/LastErrorCode.
  bool TryConnect() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;

  // The server's address of the open connection (family AF_UNSPEC when none).
  sockaddr_storage RemoteAddress();
  // Connect to these (their host becomes the host name) instead of looking
  // the host up: in the calling thread, each address in turn, all within
  // the connection timeout; no connector thread. Null: look the host up.
  void SetAddresses(std::shared_ptr<const THostAddresses> addresses);

protected:
  void CloseSocket() override;
  void ResetClosedState() override;

private:
  // Runs the attempt inline (when nothing bounds it, or with addresses
  // looked up before), or in a connector thread; either way bounded by the
  // connection timeout and the deadline. The connected descriptor or -1.
  int RunConnect(const std::shared_ptr<TConnectAttempt>& attempt);
  void ApplyOptionsAfterConnect();

  sockaddr_storage FRemoteSockAddr{};  // under hLockSd: Close may run in another thread
  std::shared_ptr<const THostAddresses> FAddresses;
};

// Milliseconds a connection timeout of the given seconds waits (capped at the
// largest 32-bit value).
int64_t ConnectWaitMs(int32_t connectionTimeout);

// Connector threads of the process still running (abandoned ones included).
// Each keeps the library loaded until it has ended.
int ConnectorThreadsRunning();

}  // namespace kw
