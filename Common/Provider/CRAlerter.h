// Event alerter base: the event names an owner listens to, the active flag
// and the callbacks; listening itself belongs to a database's subclass.
#pragma once

#include <vector>

#include "Common/Provider/CRAccess.h"
#include "Common/Provider/CRProps.h"

namespace kw {

using TCRAlerterEventCallback = std::function<void(const UString& eventName, const UString& message)>;
using TCRAlerterErrorCallback = std::function<void(const Exception& e)>;

// Holds the connection, transaction, event names, active flag and callbacks; a subclass supplies
// listening and sending.
class TCRAlerter {
public:
  TCRAlerter() = default;
  virtual ~TCRAlerter() = default;
  TCRAlerter(const TCRAlerter&) = delete;
  TCRAlerter& operator=(const TCRAlerter&) = delete;
  // Subclasses call this base Init() first.
  virtual void Init() {}

  // Stores the pointer only; the alerter neither owns nor frees it.
  virtual void SetConnection(TCRConnection* value) { FConnection = value; }
  virtual void SetTransaction(TCRTransaction* value) { FTransaction = value; }
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  // Until overridden, this and Start/Stop raise ENotSupportedError naming the operation.
  virtual void SendEvent(const UString&, const UString&) { RaiseAbstractError("TCRAlerter.SendEvent"); }
  virtual void Start() { RaiseAbstractError("TCRAlerter.Start"); }
  virtual void Stop() { RaiseAbstractError("TCRAlerter.Stop"); }
  // Reports FActive, which starts false; the base never sets it.
  virtual bool IsActive() { return FActive; }

  TCRConnection* GetConnection() const { return FConnection; }
  TCRTransaction* GetTransaction() const { return FTransaction; }
  // Returns a mutable reference, so the owner edits the list in place.
  std::vector<UString>& EventNames() { return FEventNames; }

  TCRAlerterEventCallback FOnEvent;
  TCRAlerterErrorCallback FOnError;

protected:
  TCRConnection* FConnection = nullptr;
  TCRTransaction* FTransaction = nullptr;
  std::vector<UString> FEventNames;
  bool FActive = false;
};

}  // namespace kw
