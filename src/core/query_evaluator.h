// Evaluating an expression point by point.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// One attribute of some points: the value of point i starts at `data + i * stride`, and its first
/// bytes are the stored ones. Widened values will do, narrowed or shifted positions will not.
struct PointColumn {
  const char* data = nullptr;
  u64 stride = 0;
};

/// Finds the values of the named attribute. They must stay valid while they are evaluated.
using ColumnSource = std::function<Result(const std::string& name, PointColumn& column)>;

/// Reads columns of a run of points from the attribute streams, and owns them.
class StoredColumns {
 public:
  StoredColumns(const NUVPointCloudImpl& cloud, u64 first_point, u64 count)
      : cloud_(cloud), first_point_(first_point), count_(count) {}

  Result Read(const std::string& name, PointColumn& column);

 private:
  const NUVPointCloudImpl& cloud_;
  u64 first_point_;
  u64 count_;
  std::map<std::string, std::vector<char>> values_;
};

/// An expression bound to the points of one node. It belongs to one thread.
class QueryEvaluator {
 public:
  QueryEvaluator(const NUVPointCloudImpl& cloud, Expression expression);
  ~QueryEvaluator();

  /// Fails for a malformed or far too deep expression, and for an attribute that the cloud or
  /// `columns` lacks. Only what it accepts is evaluated.
  Result Prepare(const NUVPointCloudNode& node, const ColumnSource& columns);
  bool Satisfy(u64 point);

 private:
  struct QueryBinding;
  struct BoundNode;

  Result BindQueries(const Expression& expression, const NUVPointCloudNode& node,
                     const ColumnSource& columns, std::unique_ptr<BoundNode>& bound,
                     u32 depth) const;
  bool EvaluateNode(BoundNode& bound, u64 point) const;

  const NUVPointCloudImpl& cloud_;
  Expression expression_;
  std::unique_ptr<BoundNode> root_;
};

/// Sets one flag for each of `count` points that lie below `node`. `columns` is asked only for what
/// the node as a whole leaves undecided. Answers `kUnchanged` when that lets every point pass.
Result ComputePassMask(const NUVPointCloudImpl& cloud, Expression expression,
                       const NUVPointCloudNode& node, u64 count, const ColumnSource& columns,
                       std::vector<bool>& passes);

}  // namespace nuvpc
