/*
 * Raises ENotSupportedError whose message names the operation that was called.
 */
#include "Common/Provider/CRAccess.h"

#include <string>

namespace kw {

void RaiseAbstractError(const char* operation) {
  throw ENotSupportedError(std::string("Abstract operation not supported: ") + operation);
}

}  // namespace kw
