/*
 * Evaluates a boolean query expression for the points of a node and turns the outcome into a pass
 * mask. ComputePassMask first asks Simplify for an answer that holds for the whole node, and only
 * an undecided node gets a QueryEvaluator. Prepare binds the expression to a tree of BoundNode
 * with its columns, and Satisfy then walks that tree once per point, so Prepare has to succeed
 * first. StoredColumns serves columns from the cloud's containers and keeps what it has read.
 */
#include "core/query_evaluator.h"

namespace nuvpc {

Result StoredColumns::Read(const std::string& name, PointColumn& column) {
  const NUVPCContainer* container = cloud_.GetContainer(name);
  if (!container) return kUnknownAttribute;
  auto known = values_.find(name);
  if (known == values_.end()) {
    std::vector<char> values(count_ * container->GetElementSize());
    // The seek is made on a clone, not on the cloud's own container. A failed read returns before
    // anything is cached, so a later call tries again.
    const std::unique_ptr<NUVPCContainer> reader = container->Clone();
    reader->Seek(first_point_);
    NUVPC_TRY(reader->Read(values.data(), count_));
    known = values_.emplace(name, std::move(values)).first;
  }
  // Points into the cached values, so the column must not outlive them.
  column = {known->second.data(), container->GetElementSize()};
  return kOk;
}

/// A query with the columns of its attributes, and room for the arguments of one call.
struct QueryEvaluator::QueryBinding {
  struct Attribute {
    PointColumn column;
    bool is_string;
  };

  // Overwrites `values` and `sizes` on each call, so two threads must not share a binding. With a
  // stride of 12, point 5 is read 60 bytes into the column.
  bool Satisfy(u64 point, const NUVPCStringRepository& strings) {
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      values[i] = attributes[i].column.data + point * attributes[i].column.stride;
      if (!attributes[i].is_string) continue;
      // A string column stores a u32 id per point; the query gets the text and its length instead.
      // An id without text counts as an empty string.
      const std::string* text = strings.GetString(LoadUnaligned<u32>(values[i]));
      values[i] = text ? text->c_str() : "";
      sizes[i] = text ? static_cast<u32>(text->size()) : 0;
    }
    // If the call with all values says no, the first value is tried alone, which needs at least
    // one attribute.
    return query->Satisfy(values.data(), sizes.data(), accelerator.get()) ||
           (!values.empty() && query->Satisfy(values[0], sizes[0], accelerator.get()));
  }

  const NUVPCIQuery* query = nullptr;
  std::unique_ptr<NUVPCIQuery::NodeAccelerator> accelerator;
  std::vector<Attribute> attributes;
  std::vector<const char*> values;
  std::vector<u32> sizes;
};

struct QueryEvaluator::BoundNode {
  // Not owned: the evaluator's `expression_` keeps it alive.
  const NUVPCBooleanAST* source = nullptr;
  QueryBinding binding;
  std::unique_ptr<BoundNode> first;  // The operand to evaluate first.
  std::unique_ptr<BoundNode> second;
};

QueryEvaluator::QueryEvaluator(const NUVPointCloudImpl& cloud, Expression expression)
    : cloud_(cloud), expression_(std::move(expression)) {}

QueryEvaluator::~QueryEvaluator() = default;

Result QueryEvaluator::Prepare(const NUVPointCloudNode& node, const ColumnSource& columns) {
  std::unique_ptr<BoundNode> root;
  // Dropped before binding, so that after a failure Satisfy returns false instead of using the
  // previous node's columns.
  root_.reset();
  NUVPC_TRY(BindQueries(expression_, node, columns, root, 1));
  root_ = std::move(root);
  return kOk;
}

bool QueryEvaluator::Satisfy(u64 point) { return root_ && EvaluateNode(*root_, point); }

Result QueryEvaluator::BindQueries(const Expression& expression, const NUVPointCloudNode& node,
                                   const ColumnSource& columns, std::unique_ptr<BoundNode>& bound,
                                   u32 depth) const {
  if (!expression) return kFail;
  if (depth > kMaxJoinedExpressionDepth) return kExpressionTooDeep;
  bound = std::make_unique<BoundNode>();
  bound->source = expression.get();

  if (const auto* negation = expression->As<NUVPCBooleanASTUnaryNotOp>()) {
    return BindQueries(negation->GetOperand(), node, columns, bound->first, depth + 1);
  }
  if (const auto* binary = expression->As<NUVPCBooleanASTBinaryOp>()) {
    if (!NUVPCIQuery::IsKnownOperator(binary->GetOperator())) return kFail;
    NUVPC_TRY(BindQueries(binary->GetRight(), node, columns, bound->first, depth + 1));
    NUVPC_TRY(BindQueries(binary->GetLeft(), node, columns, bound->second, depth + 1));
    // The operand of smaller weight goes first, as it may spare the other. Weights 1 left and 3
    // right swap, so left runs first; equal weights leave right first. The order cannot change the
    // result of and, or and xor.
    if (binary->GetLeft()->GetWeight() < binary->GetRight()->GetWeight()) {
      bound->first.swap(bound->second);
    }
    return kOk;
  }
  if (expression->As<NUVPCBooleanASTSimpleVal>()) return kOk;
  const auto* leaf = expression->As<NUVPCBooleanASTQueryVal>();
  if (!leaf || !leaf->GetQuery()) return kFail;

  QueryBinding& binding = bound->binding;
  binding.query = leaf->GetQuery().get();
  binding.accelerator = binding.query->MakeNodeAccelerator(node);
  for (u32 i = 0; i < binding.query->GetNumberOfMetadata(); ++i) {
    const std::string& name = binding.query->GetMetaName(i);
    if (!cloud_.GetRequestableMetaDataInfo().IsRegistered(name)) return kUnknownAttribute;
    const u32 size = cloud_.GetRequestableMetaDataInfo().GetMetaDataSize(name);
    if (size == 0) return kEmptyAttribute;
    const bool is_string = cloud_.GetStringRepository().IsRegistered(name);
    // Satisfy loads exactly four bytes as the string id.
    if (is_string && size != sizeof(u32)) return kInvalidArgument;
    PointColumn column;
    NUVPC_TRY(columns(name, column));
    binding.attributes.push_back({column, is_string});
    // Stays as it is for plain values; for strings Satisfy replaces it at each point.
    binding.sizes.push_back(size);
  }
  binding.values.resize(binding.attributes.size());
  return kOk;
}

bool QueryEvaluator::EvaluateNode(BoundNode& bound, u64 point) const {
  if (bound.binding.query) return bound.binding.Satisfy(point, cloud_.GetStringRepository());
  if (const auto* constant = bound.source->As<NUVPCBooleanASTSimpleVal>()) {
    return constant->GetValue();
  }
  const bool first = EvaluateNode(*bound.first, point);
  const auto* binary = bound.source->As<NUVPCBooleanASTBinaryOp>();
  // Neither query, constant nor binary: what BindQueries lets through besides these is a negation,
  // which has only `first`.
  if (!binary) return !first;

  switch (binary->GetOperator()) {
    case NUVPCIQuery::BitwiseOperator::kAnd:
      return first && EvaluateNode(*bound.second, point);
    case NUVPCIQuery::BitwiseOperator::kOr:
      return first || EvaluateNode(*bound.second, point);
    case NUVPCIQuery::BitwiseOperator::kXor:
      return first != EvaluateNode(*bound.second, point);
  }
  return false;
}

Result ComputePassMask(const NUVPointCloudImpl& cloud, Expression expression,
                       const NUVPointCloudNode& node, u64 count, const ColumnSource& columns,
                       std::vector<bool>& passes) {
  using enum NUVPCIQuery::ClassifyResult;
  const NUVPCIQuery::ClassifyResult whole = Simplify(node, expression);
  passes.assign(count, whole == kAllPass);
  // `kUnchanged` tells that all points pass; a node that fails as a whole returns `kOk` with an
  // all-false mask.
  if (whole != kUndecided) return whole == kAllPass ? kUnchanged : kOk;

  QueryEvaluator evaluator(cloud, std::move(expression));
  NUVPC_TRY(evaluator.Prepare(node, columns));
  for (u64 point = 0; point < count; ++point) passes[point] = evaluator.Satisfy(point);
  return kOk;
}

}  // namespace nuvpc
