// SQL generator base with its smart-fetch bookkeeping, and the fail-over
// exception with the operation during which a connection was lost.
#pragma once

#include <memory>

#include "Common/Provider/CRCommand.h"
#include "Common/Provider/CRRecordSet.h"

namespace kw {

enum TConnLostCause : int32_t {
  clUnknown,
  clExecute,
  clOpen,
  clRefresh,
  clApply,
  clServiceQuery,
  clTransStart,
  clConnectionApply,
  clConnect,
};

class EFailOver : public Exception {
public:
  explicit EFailOver(TConnLostCause cause) : Exception(UString()), FConnLostCause(cause) {}
  TConnLostCause FConnLostCause;
};

// Generates the SQL of a record set's updates; every operation belongs to a
// database's subclass.
class TSQLGenerator {
public:
  virtual ~TSQLGenerator() = default;
  virtual std::unique_ptr<TSQLGenerator> CloneGenerator() { RaiseAbstractError("TSQLGenerator.CloneGenerator"); }
  virtual UString GenerateTableSQL(const UString&, const UString&) {
    RaiseAbstractError("TSQLGenerator.GenerateTableSQL");
  }
  virtual UString GenerateRecCountSQL(bool) { RaiseAbstractError("TSQLGenerator.GenerateRecCountSQL"); }
  virtual UString GenerateSelectValues(const UString&) { RaiseAbstractError("TSQLGenerator.GenerateSelectValues"); }
  virtual UString GenerateEmptyTableSQL(const UString&) { RaiseAbstractError("TSQLGenerator.GenerateEmptyTableSQL"); }
  virtual UString GenerateSmartFetchMetaInfoSQL() { RaiseAbstractError("TSQLGenerator.GenerateSmartFetchMetaInfoSQL"); }
  virtual UString GenerateSmartFetchKeyOnlySQL(const TFieldDescArray&) {
    RaiseAbstractError("TSQLGenerator.GenerateSmartFetchKeyOnlySQL");
  }
  virtual UString GenerateSmartFetchDataByKeySQL(const TFieldDescArray&) {
    RaiseAbstractError("TSQLGenerator.GenerateSmartFetchDataByKeySQL");
  }
  virtual void PrepareSmartFetchDataByKeySQL(const TFieldDescArray&) {
    RaiseAbstractError("TSQLGenerator.PrepareSmartFetchDataByKeySQL");
  }
};

class TSmartFetchInfo {
public:
  // Keeps its own copy of the generator.
  explicit TSmartFetchInfo(TSQLGenerator& generator)
      : FSQLGenerator(generator.CloneGenerator()), FParamsInfo(std::make_unique<TDAParamsInfo>()) {}

  std::unique_ptr<TSQLGenerator> FSQLGenerator;
  bool FGeneratedSmartFetchByKeySQL = false;
  std::unique_ptr<TDAParamsInfo> FParamsInfo;
  TFieldDescArray KeyFieldDescs;
  UString SqlBeforeWhere;
  UString SqlAfterWhere;
};

}  // namespace kw
