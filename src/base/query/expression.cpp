#include <algorithm>
#include <initializer_list>
#include <limits>

#include "nuvpc/query.h"

namespace nuvpc {
namespace {

using ClassifyResult = NUVPCIQuery::ClassifyResult;
using Operator = NUVPCIQuery::BitwiseOperator;

i32 WeightOf(const Expression& expression) { return expression ? expression->GetWeight() : 0; }

/// Saturates: a tree that shares its parts can weigh more than an i32 holds.
i32 SumOfWeights(i32 left, i32 right) {
  const i64 sum = i64{left} + right;
  return static_cast<i32>(
      std::clamp<i64>(sum, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
}

ClassifyResult Decided(bool passes) {
  return passes ? ClassifyResult::kAllPass : ClassifyResult::kNonePass;
}

/// The operators that the outermost release on this thread has still to drop, while it runs.
thread_local std::vector<Expression>* pending_release = nullptr;

/// Only an operator that no one else holds goes with its owner and takes its operands along.
bool ReleasesMore(const Expression& operand) {
  if (!operand || operand.use_count() != 1) return false;
  const NUVPCBooleanAST::Kind kind = operand->GetKind();
  return kind == NUVPCBooleanAST::Kind::kUnaryNotOp || kind == NUVPCBooleanAST::Kind::kBinaryOp;
}

/// Drops the operands of an operator that is being destroyed. Operators that go with them are
/// handed to the outermost release on this thread, which drops them one after another, so that the
/// stack stays as shallow for a tree of any depth as for one of two levels. Another owner may hold
/// a part and drop it at the same time: the count of owners decides who destroys it, and that one
/// releases it in the same way.
void ReleaseOperands(std::initializer_list<Expression*> operands) noexcept {
  std::vector<Expression> own;
  std::vector<Expression>* pending = pending_release ? pending_release : &own;
  for (Expression* operand : operands) {
    if (!ReleasesMore(*operand)) continue;
    // Should the list have no room, the operand goes with the operator: by recursion, but only
    // for as long as memory stays short.
    try {
      pending->push_back(std::move(*operand));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the operand is still in place.
    }
  }
  if (pending != &own || own.empty()) return;
  pending_release = &own;
  while (!own.empty()) {
    Expression next = std::move(own.back());
    own.pop_back();
    next.reset();  // What goes with it adds its own operands to the list.
  }
  pending_release = nullptr;
}

/// Keeps a list of its own in place of calls, so that it measures any tree without a risk to the
/// stack. The other passes may then recurse over what it accepts.
Result ListQueries(const Expression& expression, std::vector<QueryPtr>& queries, u32 max_depth) {
  struct Part {
    const NUVPCBooleanAST* node;
    u32 depth;
  };
  std::vector<Part> pending{{expression.get(), 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node) return kFail;
    if (depth > max_depth) return kExpressionTooDeep;
    if (const auto* leaf = node->As<NUVPCBooleanASTQueryVal>()) {
      if (!leaf->GetQuery()) return kFail;
      queries.push_back(leaf->GetQuery());
    } else if (const auto* negation = node->As<NUVPCBooleanASTUnaryNotOp>()) {
      pending.push_back({negation->GetOperand().get(), depth + 1});
    } else if (const auto* binary = node->As<NUVPCBooleanASTBinaryOp>()) {
      if (!NUVPCIQuery::IsKnownOperator(binary->GetOperator())) return kFail;
      pending.push_back({binary->GetRight().get(), depth + 1});
      pending.push_back({binary->GetLeft().get(), depth + 1});
    } else if (!node->As<NUVPCBooleanASTSimpleVal>()) {
      return kFail;
    }
  }
  return kOk;
}

/// Null if nothing is left; the same pointer if `query` does not occur.
Expression Without(const NUVPCIQuery* query, const Expression& expression) {
  if (!expression) return nullptr;
  if (const auto* leaf = expression->As<NUVPCBooleanASTQueryVal>()) {
    if (leaf->GetQuery().get() == query) return nullptr;
  } else if (const auto* negation = expression->As<NUVPCBooleanASTUnaryNotOp>()) {
    const Expression operand = Without(query, negation->GetOperand());
    if (operand != negation->GetOperand()) return operand ? Not(operand) : nullptr;
  } else if (const auto* binary = expression->As<NUVPCBooleanASTBinaryOp>()) {
    const Expression left = Without(query, binary->GetLeft());
    const Expression right = Without(query, binary->GetRight());
    if (left != binary->GetLeft() || right != binary->GetRight()) {
      return Join(left, right, binary->GetOperator());
    }
  }
  return expression;
}

/// An expression as far as a node decides it: `rest` is what remains while it is undecided.
struct Reduced {
  ClassifyResult value;
  Expression rest;

  bool Open() const { return value == ClassifyResult::kUndecided; }
  bool Passes() const { return value == ClassifyResult::kAllPass; }
};

Reduced Negated(const Reduced& operand) {
  if (operand.Open()) return {operand.value, Not(operand.rest)};
  return {Decided(!operand.Passes()), nullptr};
}

/// What an operator makes of one operand once the other is `known`.
Reduced WithKnownOperand(Operator op, bool known, const Reduced& other) {
  if (op == Operator::kXor) return known ? Negated(other) : other;
  const bool settles = known == (op == Operator::kOr);
  return settles ? Reduced{Decided(known), nullptr} : other;
}

/// A malformed part stays undecided, so that its evaluation reports it.
Reduced Reduce(const NUVPointCloudNode& node, const Expression& expression, u32 depth) {
  if (!expression || depth > kMaxJoinedExpressionDepth) {
    return {ClassifyResult::kUndecided, expression};
  }
  if (const auto* constant = expression->As<NUVPCBooleanASTSimpleVal>()) {
    return {Decided(constant->GetValue()), nullptr};
  }
  if (const auto* leaf = expression->As<NUVPCBooleanASTQueryVal>()) {
    const bool ask = leaf->GetQuery() && node.IsValid();
    return {ask ? leaf->GetQuery()->Classify(node) : ClassifyResult::kUndecided, expression};
  }
  if (const auto* negation = expression->As<NUVPCBooleanASTUnaryNotOp>()) {
    return Negated(Reduce(node, negation->GetOperand(), depth + 1));
  }
  const auto* binary = expression->As<NUVPCBooleanASTBinaryOp>();
  if (!binary || !NUVPCIQuery::IsKnownOperator(binary->GetOperator()))
    return {ClassifyResult::kUndecided, expression};
  const Reduced left = Reduce(node, binary->GetLeft(), depth + 1);
  const Reduced right = Reduce(node, binary->GetRight(), depth + 1);
  if (!left.Open()) return WithKnownOperand(binary->GetOperator(), left.Passes(), right);
  if (!right.Open()) return WithKnownOperand(binary->GetOperator(), right.Passes(), left);
  return {ClassifyResult::kUndecided,
          std::make_shared<NUVPCBooleanASTBinaryOp>(left.rest, right.rest, binary->GetOperator())};
}

}  // namespace

NUVPCBooleanAST::~NUVPCBooleanAST() = default;

NUVPCBooleanASTQueryVal::NUVPCBooleanASTQueryVal(QueryPtr query)
    : NUVPCBooleanAST(kKind, query ? query->GetWeight() : 0), query_(std::move(query)) {}

NUVPCBooleanASTUnaryNotOp::NUVPCBooleanASTUnaryNotOp(Expression operand)
    : NUVPCBooleanAST(kKind, WeightOf(operand)), operand_(std::move(operand)) {}

NUVPCBooleanASTUnaryNotOp::~NUVPCBooleanASTUnaryNotOp() { ReleaseOperands({&operand_}); }

NUVPCBooleanASTBinaryOp::NUVPCBooleanASTBinaryOp(Expression left, Expression right, Operator op)
    : NUVPCBooleanAST(kKind, SumOfWeights(WeightOf(left), WeightOf(right))),
      left_(std::move(left)),
      right_(std::move(right)),
      operator_(op) {}

NUVPCBooleanASTBinaryOp::~NUVPCBooleanASTBinaryOp() { ReleaseOperands({&left_, &right_}); }

Expression Constant(bool value) { return std::make_shared<NUVPCBooleanASTSimpleVal>(value); }

Expression Where(QueryPtr query) {
  return std::make_shared<NUVPCBooleanASTQueryVal>(std::move(query));
}

Expression Not(Expression operand) {
  return std::make_shared<NUVPCBooleanASTUnaryNotOp>(std::move(operand));
}

Expression Join(Expression left, Expression right, Operator op) {
  if (!left || !right) return left ? left : right;
  return std::make_shared<NUVPCBooleanASTBinaryOp>(std::move(left), std::move(right), op);
}

void AppendQueryToExpression(const QueryPtr& query, Expression& expression) {
  if (query) expression = Join(expression, Where(query), query->GetOperator());
}

Result RemoveQueryFromExpression(const NUVPCIQuery* query, Expression& expression) {
  std::vector<QueryPtr> queries;
  NUVPC_TRY(ListQueriesFromBooleanExpression(expression, queries));
  Expression rest = Without(query, expression);
  expression.swap(rest);
  return expression == rest ? kUnchanged : kOk;
}

Result ListQueriesFromBooleanExpression(const Expression& expression,
                                        std::vector<QueryPtr>& queries, u32 max_depth) {
  return expression ? ListQueries(expression, queries, max_depth) : kOk;
}

ClassifyResult Simplify(const NUVPointCloudNode& node, Expression& expression) {
  if (!expression) return ClassifyResult::kAllPass;
  Reduced reduced = Reduce(node, expression, 1);
  if (reduced.Open()) expression = std::move(reduced.rest);
  return reduced.value;
}

}  // namespace nuvpc
