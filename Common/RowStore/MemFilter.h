// The row store's filter and constraint language: its lexer (TBoolParser),
// the expression tree, the recursive-descent parser (TCondition, TFilter,
// TConstraint, TFieldConstraint), the LIKE pattern rule and the evaluator.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/Runtime/CRParser.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemData.h"
#include "Platform/SysUtils.h"
#include "Platform/Variant.h"

namespace kw {

// Lexeme codes of the filter language.
constexpr int32_t blEqual = 1, blMore = 2, blLess = 3, blMoreEqual = 4, blLessEqual = 5, blNoEqual = 6, blLeftParen = 7,
                  blRightParen = 8, blMinus = 9, blPlus = 10, blLeftBracket = 11, blRightBracket = 12, blAND = 13,
                  blFALSE = 14, blIS = 15, blLIKE = 16, blNOT = 17, blNULL = 18, blOR = 19, blTRUE = 20, blIN = 21,
                  blLOWER = 22, blUPPER = 23, blBETWEEN = 24;

// The symbol and keyword tables (built by BoolParserInit at library load).
TLexemList* BoolSymbolLexems();
TLexemList* BoolKeywordLexems();
void BoolParserInit();
void BoolParserFinal();

// Made only through Create, because the constructor is protected. It overrides InitParser and the
// two quote hooks of TParser and adds the OmitStringQuote flag.
class TBoolParser : public TParser {
public:
  static std::unique_ptr<TBoolParser> Create(UStringView text);
  // TMemData::ParseIndexFieldNames sets this only while it reads a bracketed field name, and
  // clears it again once the closing bracket or the end is reached.
  bool OmitStringQuote() const noexcept { return FOmitStringQuote; }
  void SetOmitStringQuote(bool v) noexcept { FOmitStringQuote = v; }

protected:
  TBoolParser() = default;
  void InitParser() override;
  bool IsStringQuote(char16_t ch) const override;
  void FindRightQuote(char16_t quote) override;

private:
  bool FOmitStringQuote = false;
};

// The six comparison kinds ntEqual to ntNoEqual are in the same order as the lexeme codes blEqual
// to blNoEqual, each one lower.
enum TExpressionType {
  ntEqual = 0,
  ntMore = 1,
  ntLess = 2,
  ntMoreEqual = 3,
  ntLessEqual = 4,
  ntNoEqual = 5,
  ntAnd = 6,
  ntOr = 7,
  ntNot = 8,
  ntField = 9,
  ntValue = 10,
  ntTrue = 11,
  ntFalse = 12,
  ntLike = 13,
  ntNotLike = 14,
  ntIn = 15,
  ntNotIn = 16,
  ntLower = 17,
  ntUpper = 18,
  ntBetween = 19,
  ntNotBetween = 20,
  ntMatch = 21,
  ntGlob = 22,
  ntRegExp = 23
};

// A freshly constructed node is of type ntTrue, with no operands, no field and an empty Value;
// NextAlloc is a link separate from the three operand links.
struct TExpressionNode {
  TExpressionNode* NextAlloc = nullptr;
  TExpressionType NodeType = ntTrue;
  TExpressionNode* LeftOperand = nullptr;
  TExpressionNode* RightOperand = nullptr;
  TExpressionNode* NextOperand = nullptr;
  TFieldDesc* FieldDesc = nullptr;
  Variant Value;
  bool UseCalculatedFields = false;
};

// Copying is deleted because a copy would share the raw FExpression, FFirstAlloc and FParser
// pointers with the original.
class TCondition : public TConditionBase {
public:
  TCondition(TData* data, UStringView text);
  ~TCondition() override;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  // Virtual and never returning, so TFilter and TConstraint each replace how a parse error is
  // raised.
  [[noreturn]] virtual void ExpressionError();
  // Virtual so that TFieldConstraint can resolve names with the field it was built for at hand.
  virtual TFieldDesc* GetField(UStringView fieldName);
  void CreateExpression() override;
  void FreeExpression() override;

  UString GetText() const override { return FText; }
  void SetText(UStringView text) override { FText = UString(text); }
  bool HasExpression() const override { return FExpression != nullptr; }
  // Expression and GetExpression return the same pointer; the first is a plain inline accessor,
  // the second the TConditionBase override.
  TExpressionNode* Expression() const noexcept { return FExpression; }
  TExpressionNode* GetExpression() const override { return FExpression; }

protected:
  TData* FData;
  TExpressionNode* FExpression = nullptr;
  TExpressionNode* FFirstAlloc = nullptr;
  TBoolParser* FParser = nullptr;
  // Starts at LexEnd, the code the lexer uses for the end of input.
  int32_t FCode = LexEnd;
  UString FStrLexem;
  UString FText;

  TExpressionNode* AllocNode();
  void Next();
  TExpressionNode* OrExpr(int depth);
  TExpressionNode* AndExpr(int depth);
  TExpressionNode* Chain(int depth, bool isOr);
  TExpressionNode* Condition(int depth);
  TExpressionNode* Argument();
  TExpressionNode* FieldNode(const UString& name);
  TExpressionNode* ValueNode(Variant value);
  UString ReadDottedName();
  UString ReadBracketedName();
  TExpressionNode* ReadInList();
  Variant NumberValue(const UString& text, bool negative, bool keepInteger);
};

// Inherits every constructor and parser step of TCondition and changes only how an expression
// error is raised.
class TFilter : public TCondition {
public:
  using TCondition::TCondition;
  [[noreturn]] void ExpressionError() override;
};

// Joins the TCondition parser with the TConstraintBase interface. HasExpression and
// RaiseConstraintError are overridden here to route that interface's calls to the TCondition side.
class TConstraint : public TCondition, public TConstraintBase {
public:
  TConstraint(TData* data, UStringView text, UStringView constraintErrorMessage, bool useCreateExpression);
  [[noreturn]] void ExpressionError() override;
  [[noreturn]] void ConstraintError();
  bool HasExpression() const override { return TCondition::HasExpression(); }
  bool IsComplexConstraint() const override { return FComplexConstraint; }
  bool Evaluate(TData& data, TFieldDesc* field, const void* valuePtr) override;
  [[noreturn]] void RaiseConstraintError() override { ConstraintError(); }
  void CreateExpression() override;
  void FreeExpression() override;
  virtual void EmptyConstraint();
  // Not virtual: TFieldConstraint declares its own three-argument UpdateConstraint, which hides
  // this one when the call is made through a TFieldConstraint.
  void UpdateConstraint(UStringView text, UStringView constraintErrorMessage);

  const UString& ErrorMessage() const noexcept { return FErrorMessage; }
  const UString& Alias() const noexcept { return FAlias; }
  bool ComplexConstraint() const noexcept { return FComplexConstraint; }

protected:
  UString FErrorMessage;
  UString FAlias;
  bool FComplexConstraint = false;
};

// A constraint tied to the field kept in FField; it overrides field lookup and EmptyConstraint.
class TFieldConstraint : public TConstraint {
public:
  TFieldConstraint(TData* data, UStringView text, UStringView constraintErrorMessage, TFieldDesc* field,
                   bool useCreateExpression);
  TFieldDesc* GetField(UStringView fieldName) override;
  void EmptyConstraint() override;
  void UpdateConstraint(UStringView text, UStringView constraintErrorMessage, TFieldDesc* field);
  TFieldDesc* Field() const noexcept { return FField; }

protected:
  TFieldDesc* FField;
};

// The LIKE rule: % and * match any run (a trailing * is literal with
// noPartialCompare), _ one character, \_ a literal underscore; case-sensitive.
bool MatchLikePattern(UStringView pattern, UStringView value, bool noPartialCompare);

// The evaluator behind TData::Eval: node against data.FilterRecBuf, or, for
// constraintField, against the value at valuePtr.
bool EvalExpression(TData& data, const TExpressionNode* node, TFieldDesc* constraintField, const void* valuePtr);

}  // namespace kw
