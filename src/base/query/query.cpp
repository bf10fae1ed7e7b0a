/*
 * Holds what a query falls back on when it overrides nothing, and the check of an expression's
 * tree. By default both point tests reject, and no node is decided.
 */
#include "nuvpc/query.h"

#include "base/util/guard.h"

namespace nuvpc {

NUVPCIQuery::NodeAccelerator::~NodeAccelerator() = default;

NUVPCIQuery::NUVPCIQuery(std::vector<std::string> names, BitwiseOperator joined_by)
    : names_(std::move(names)), joined_by_(joined_by) {}

NUVPCIQuery::~NUVPCIQuery() = default;

bool NUVPCIQuery::Satisfy(const char* const*, const u32*, const NodeAccelerator*) const {
  return false;
}

bool NUVPCIQuery::Satisfy(const char*, u32, const NodeAccelerator*) const { return false; }

NUVPCIQuery::ClassifyResult NUVPCIQuery::Classify(const NUVPointCloudNode&) const {
  // Claims nothing about the node, so an override of Satisfy alone is not contradicted here.
  return ClassifyResult::kUndecided;
}

std::unique_ptr<NUVPCIQuery::NodeAccelerator> NUVPCIQuery::MakeNodeAccelerator(
    const NUVPointCloudNode&) const {
  return nullptr;
}

NUVPCIQueryExpression::~NUVPCIQueryExpression() = default;

Result NUVPCIQueryExpression::Validate() const {
  std::vector<QueryPtr> queries;
  // The walk is made for its result: a missing operand or unknown operator fails, while an absent
  // tree is valid. The list is dropped.
  return Guarded([&] { return ListQueriesFromBooleanExpression(GetBooleanTree(), queries); });
}

}  // namespace nuvpc
