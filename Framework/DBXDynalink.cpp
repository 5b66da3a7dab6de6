#include "Framework/DBXDynalink.h"

namespace dbxfw {

TDBXDynalinkDriver::~TDBXDynalinkDriver() = default;

namespace {

class TDynalinkLoader : public TDBXDriverLoader {
public:
  std::shared_ptr<TDBXDynalinkDriver> Load(const TDBXProperties&) override {
    throw TDBXError(u"The driver interface client is not available");
  }
};

std::unique_ptr<TDBXDriverLoader> NewDynalinkLoader() { return std::make_unique<TDynalinkLoader>(); }

}  // namespace

const TDBXDriverLoaderClass& TDBXDynalinkDriverLoader() {
  static const TDBXDriverLoaderClass loaderClass{u"TDBXDynalinkDriverLoader", NewDynalinkLoader};
  return loaderClass;
}

}  // namespace dbxfw
