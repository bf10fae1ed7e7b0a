#include "nuvpc/query.h"

namespace nuvpc {
namespace {

using ClassifyResult = NUVPCIQuery::ClassifyResult;
using Operator = NUVPCIQuery::BitwiseOperator;

i32 WeightOf(const Expression& expression) { return expression ? expression->GetWeight() : 0; }

ClassifyResult Decided(bool passes) {
  return passes ? ClassifyResult::kAllPass : ClassifyResult::kNonePass;
}

Result ListQueries(const Expression& expression, std::vector<QueryPtr>& queries) {
  if (!expression) return kFail;
  if (const auto* leaf = expression->As<NUVPCBooleanASTQueryVal>()) {
    if (!leaf->GetQuery()) return kFail;
    queries.push_back(leaf->GetQuery());
  } else if (const auto* negation = expression->As<NUVPCBooleanASTUnaryNotOp>()) {
    return ListQueries(negation->GetOperand(), queries);
  } else if (const auto* binary = expression->As<NUVPCBooleanASTBinaryOp>()) {
    NUVPC_TRY(ListQueries(binary->GetLeft(), queries));
    return ListQueries(binary->GetRight(), queries);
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
Reduced Reduce(const NUVPointCloudNode& node, const Expression& expression) {
  if (!expression) return {ClassifyResult::kUndecided, nullptr};
  if (const auto* constant = expression->As<NUVPCBooleanASTSimpleVal>()) {
    return {Decided(constant->GetValue()), nullptr};
  }
  if (const auto* leaf = expression->As<NUVPCBooleanASTQueryVal>()) {
    const bool ask = leaf->GetQuery() && node.IsValid();
    return {ask ? leaf->GetQuery()->Classify(node) : ClassifyResult::kUndecided, expression};
  }
  if (const auto* negation = expression->As<NUVPCBooleanASTUnaryNotOp>()) {
    return Negated(Reduce(node, negation->GetOperand()));
  }
  const auto& binary = *expression->As<NUVPCBooleanASTBinaryOp>();
  const Reduced left = Reduce(node, binary.GetLeft());
  const Reduced right = Reduce(node, binary.GetRight());
  if (!left.Open()) return WithKnownOperand(binary.GetOperator(), left.Passes(), right);
  if (!right.Open()) return WithKnownOperand(binary.GetOperator(), right.Passes(), left);
  return {ClassifyResult::kUndecided,
          std::make_shared<NUVPCBooleanASTBinaryOp>(left.rest, right.rest, binary.GetOperator())};
}

}  // namespace

NUVPCBooleanAST::~NUVPCBooleanAST() = default;

NUVPCBooleanASTQueryVal::NUVPCBooleanASTQueryVal(QueryPtr query)
    : NUVPCBooleanAST(kKind, query ? query->GetWeight() : 0), query_(std::move(query)) {}

NUVPCBooleanASTUnaryNotOp::NUVPCBooleanASTUnaryNotOp(Expression operand)
    : NUVPCBooleanAST(kKind, WeightOf(operand)), operand_(std::move(operand)) {}

NUVPCBooleanASTBinaryOp::NUVPCBooleanASTBinaryOp(Expression left, Expression right, Operator op)
    : NUVPCBooleanAST(kKind, WeightOf(left) + WeightOf(right)),
      left_(std::move(left)),
      right_(std::move(right)),
      operator_(op) {}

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
  Expression rest = Without(query, expression);
  expression.swap(rest);
  return expression == rest ? kUnchanged : kOk;
}

Result ListQueriesFromBooleanExpression(const Expression& expression,
                                        std::vector<QueryPtr>& queries) {
  return expression ? ListQueries(expression, queries) : kOk;
}

ClassifyResult Simplify(const NUVPointCloudNode& node, Expression& expression) {
  if (!expression) return ClassifyResult::kAllPass;
  Reduced reduced = Reduce(node, expression);
  if (reduced.Open()) expression = std::move(reduced.rest);
  return reduced.value;
}

}  // namespace nuvpc
