// The framework's client of a driver library's flat DBX* interface.
#pragma once

#include <memory>

#include "Framework/DBXDriver.h"

namespace dbxfw {

// A loaded driver library with its driver handle.
class TDBXDynalinkDriver {
public:
  virtual ~TDBXDynalinkDriver();
};

}  // namespace dbxfw
