// Point filters and Boolean expressions over them. An expression never changes once made, so it is
// shared freely between clouds, clients and threads, and it keeps its queries alive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nuvpc/node.h"

namespace nuvpc {

/// A test on some attributes of a point. Derive from it and override one form of `Satisfy`. The
/// const operations are called from several threads at once.
class NUVPC_BASE_API NUVPCIQuery {
 public:
  enum class ClassifyResult { kNonePass = 0, kAllPass = 1, kUndecided = 2 };
  enum class BitwiseOperator { kAnd = 0, kOr = 1, kXor = 2 };
  /// Whether `op` is one of the three, which a value cast from elsewhere need not be.
  static constexpr bool IsKnownOperator(BitwiseOperator op) {
    return op == BitwiseOperator::kAnd || op == BitwiseOperator::kOr || op == BitwiseOperator::kXor;
  }

  /// Whatever a query works out once per node to speed up `Satisfy`.
  class NUVPC_BASE_API NodeAccelerator {
   public:
    virtual ~NodeAccelerator();
  };

  /// `joined_by` combines the query with the expression to which it is added.
  explicit NUVPCIQuery(std::vector<std::string> names,
                       BitwiseOperator joined_by = BitwiseOperator::kAnd);
  virtual ~NUVPCIQuery();

  u32 GetNumberOfMetadata() const { return static_cast<u32>(names_.size()); }
  const std::string& GetMetaName(u32 index) const { return names_[index]; }
  BitwiseOperator GetOperator() const { return joined_by_; }

  /// A point passes when either form accepts it. Values are as stored, in the order of the names,
  /// and unaligned; a string attribute comes as its text and that text's length.
  virtual bool Satisfy(const char* const* values, const u32* sizes,
                       const NodeAccelerator* accelerator) const;
  /// The form for a query of one attribute.
  virtual bool Satisfy(const char* value, u32 size, const NodeAccelerator* accelerator) const;

  /// Decides for all points below a node at once, where that can be done.
  virtual ClassifyResult Classify(const NUVPointCloudNode& node) const;
  virtual std::unique_ptr<NodeAccelerator> MakeNodeAccelerator(const NUVPointCloudNode& node) const;
  /// The cost of `Satisfy`; the lighter operand of an operator is tried first.
  virtual i32 GetWeight() const { return 1; }
  /// A number by which a host may tell its kinds of query apart.
  virtual u32 GetDescriptor() const { return 0; }
  /// Called when another traverser takes the cloud over, for a query that remembers something.
  virtual Result Reset() { return kOk; }

 private:
  std::vector<std::string> names_;
  BitwiseOperator joined_by_;
};

using QueryPtr = std::shared_ptr<NUVPCIQuery>;

/// A node of an expression tree; one of the four kinds below. A tree that holds a node of any
/// other kind, or an operator outside the three, is malformed and refused.
class NUVPC_BASE_API NUVPCBooleanAST {
 public:
  enum class Kind { kSimpleVal = 0, kQueryVal = 1, kUnaryNotOp = 2, kBinaryOp = 3 };

  virtual ~NUVPCBooleanAST();

  Kind GetKind() const { return kind_; }
  i32 GetWeight() const { return weight_; }
  /// Null unless the node is of that kind.
  template <class Node>
  const Node* As() const {
    return kind_ == Node::kKind ? static_cast<const Node*>(this) : nullptr;
  }

 protected:
  NUVPCBooleanAST(Kind kind, i32 weight) : kind_(kind), weight_(weight) {}

 private:
  Kind kind_;
  i32 weight_;
};

/// As a whole filter, null lets every point pass.
using Expression = std::shared_ptr<const NUVPCBooleanAST>;

/// The most levels that an expression may have; a single query is one level. A cloud and a walk
/// refuse a deeper one with `kExpressionTooDeep`, so that every pass over a tree stays well inside
/// a thread's stack. A chain of `AddQuery` calls holds this many queries; to combine more, join
/// them in a balanced tree.
inline constexpr u32 kMaxExpressionDepth = 1000;
/// How deep the passes go before they take a part as malformed: a walk joins the cloud's
/// expression, the client's and the slicing plane, each of them checked on its own.
inline constexpr u32 kMaxJoinedExpressionDepth = 2 * kMaxExpressionDepth + 1;

class NUVPC_BASE_API NUVPCBooleanASTSimpleVal final : public NUVPCBooleanAST {
 public:
  static constexpr Kind kKind = Kind::kSimpleVal;
  explicit NUVPCBooleanASTSimpleVal(bool value) : NUVPCBooleanAST(kKind, 0), value_(value) {}
  bool GetValue() const { return value_; }

 private:
  bool value_;
};

class NUVPC_BASE_API NUVPCBooleanASTQueryVal final : public NUVPCBooleanAST {
 public:
  static constexpr Kind kKind = Kind::kQueryVal;
  explicit NUVPCBooleanASTQueryVal(QueryPtr query);
  const QueryPtr& GetQuery() const { return query_; }

 private:
  QueryPtr query_;
};

class NUVPC_BASE_API NUVPCBooleanASTUnaryNotOp final : public NUVPCBooleanAST {
 public:
  static constexpr Kind kKind = Kind::kUnaryNotOp;
  explicit NUVPCBooleanASTUnaryNotOp(Expression operand);
  /// Releases a tree of any depth without a risk to the stack, as the binary operator does.
  ~NUVPCBooleanASTUnaryNotOp() override;
  const Expression& GetOperand() const { return operand_; }

 private:
  Expression operand_;
};

class NUVPC_BASE_API NUVPCBooleanASTBinaryOp final : public NUVPCBooleanAST {
 public:
  static constexpr Kind kKind = Kind::kBinaryOp;
  NUVPCBooleanASTBinaryOp(Expression left, Expression right, NUVPCIQuery::BitwiseOperator op);
  /// Releases a tree of any depth without a risk to the stack: the operators below go one after
  /// another, not each inside the one above it.
  ~NUVPCBooleanASTBinaryOp() override;
  const Expression& GetLeft() const { return left_; }
  const Expression& GetRight() const { return right_; }
  NUVPCIQuery::BitwiseOperator GetOperator() const { return operator_; }

 private:
  Expression left_;
  Expression right_;
  NUVPCIQuery::BitwiseOperator operator_;
};

NUVPC_BASE_API Expression Constant(bool value);
NUVPC_BASE_API Expression Where(QueryPtr query);
NUVPC_BASE_API Expression Not(Expression operand);
/// A null operand is left out, so the result is the other one.
NUVPC_BASE_API Expression Join(Expression left, Expression right, NUVPCIQuery::BitwiseOperator op);
inline Expression And(Expression left, Expression right) {
  return Join(std::move(left), std::move(right), NUVPCIQuery::BitwiseOperator::kAnd);
}

/// Joins `query` to the right of `expression` by the query's own operator.
NUVPC_BASE_API void AppendQueryToExpression(const QueryPtr& query, Expression& expression);
/// Takes every use of `query` out, and the operators that joined it. `kUnchanged` if there is none;
/// fails as `ListQueriesFromBooleanExpression` does for a tree that it refuses.
NUVPC_BASE_API Result RemoveQueryFromExpression(const NUVPCIQuery* query, Expression& expression);
/// Appends the queries from left to right. `kFail` for a malformed tree, or one that lacks an
/// operand or a query; `kExpressionTooDeep` for one of more than `max_depth` levels.
NUVPC_BASE_API Result ListQueriesFromBooleanExpression(const Expression& expression,
                                                       std::vector<QueryPtr>& queries,
                                                       u32 max_depth = kMaxExpressionDepth);

/// Decides what can be decided for all points below `node`. When the answer is undecided,
/// `expression` is replaced by the part that is still open. A malformed part, or a part below
/// `kMaxJoinedExpressionDepth` levels, stays open, so that its evaluation reports it.
NUVPC_BASE_API NUVPCIQuery::ClassifyResult Simplify(const NUVPointCloudNode& node,
                                                    Expression& expression);
inline NUVPCIQuery::ClassifyResult ClassifyExpression(Expression expression,
                                                      const NUVPointCloudNode& node) {
  return Simplify(node, expression);
}

/// An expression as a cloud takes it. A host with a query language of its own derives from it.
class NUVPC_BASE_API NUVPCIQueryExpression {
 public:
  NUVPCIQueryExpression(Expression tree = nullptr) : tree_(std::move(tree)) {}  // NOLINT: implicit
  virtual ~NUVPCIQueryExpression();

  /// The default refuses what `ListQueriesFromBooleanExpression` refuses. A cloud checks the tree
  /// in that way also after a validation of the host's own.
  virtual Result Validate() const;
  virtual Expression GetBooleanTree() const { return tree_; }

 private:
  Expression tree_;
};

/// Accepts the points in a block around a plane: the slicing plane's query.
class NUVPC_BASE_API NUVBlockCloudOrientedPlaneQuery final : public NUVPCIQuery {
 public:
  /// The block's centre lies `offset` along the unit normal, which is the plane's point nearest
  /// the origin of the stored positions. Its axes are those of `WYNMathPlane::FromNormal`, and it
  /// is unbounded until it is given its sizes. See the cloud's `SetSlicingPlane` for map
  /// coordinates.
  NUVBlockCloudOrientedPlaneQuery(const WYNMathVector& normal, double offset);
  /// Half the sizes along the plane's two directions and along its normal: the block reaches
  /// `first` to either side of its centre. `SetSlicingPlane` takes whole sizes and halves them.
  void SetBlockHalfDims(double first, double second, double across);

  bool Satisfy(const char* value, u32 size, const NodeAccelerator* accelerator) const override;
  ClassifyResult Classify(const NUVPointCloudNode& node) const override;

 private:
  WYNMathPlane plane_;
  WYNMathBox block_;  // In the plane's coordinates.
};

}  // namespace nuvpc

using nuvpc::NUVBlockCloudOrientedPlaneQuery;
using nuvpc::NUVPCBooleanAST;
using nuvpc::NUVPCIQuery;
using nuvpc::NUVPCIQueryExpression;
