/*
 * Checks how query expressions filter the points of a small hand-made cloud, which nodes a change
 * of query marks dirty, and how malformed or too deep trees are refused. Most tests state the
 * filter twice, as an expression for the cloud and as a plain predicate over the points in memory,
 * and compare what `StoredPoints` returns with what `Passing` keeps. The fixture writes and opens
 * the cloud and empties its dirty set, so nodes found dirty later come from the test itself. The
 * tests of bad trees send them through the cloud, a client's walk and the free functions, since
 * each of these has to refuse them.
 */
#include <functional>
#include <random>

#include "access/collector.h"
#include "cloud/accelerator.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

using Operator = NUVPCIQuery::BitwiseOperator;
using Predicate = std::function<bool(const TestPoint&)>;

// Returns a tree together with a predicate that means the same. One number, `pick`, supplies all
// parameters of a node, and the lambdas copy what they use, because they outlive this call.
std::pair<Expression, Predicate> RandomExpression(std::mt19937& random, int depth) {
  const u32 pick = random();
  // At depth 0 only the four leaf cases can come up, which ends the recursion. Above that, 4 of 9
  // draws give a leaf, 1 a negation and 4 a join.
  switch (random() % (depth == 0 ? 4 : 9)) {
    case 0:
      return {Constant(pick % 2), [=](const TestPoint&) { return pick % 2 == 1; }};
    case 1:
      // The cast keeps the low 8 bits, so a pick of 300 compares the label with 44.
      return {Where(LabelBelow(pick)), [=](const TestPoint& p) { return p.label < u8(pick); }};
    case 2:
    case 3:
      // A pick of 47 gives axis 47 % 3 = 2 and limit 47 % 10 = 7, thus z < 7.
      return {Where(Below(pick % 3, pick % 10)),
              [=](const TestPoint& p) { return p.position[pick % 3] < pick % 10; }};
    case 4: {
      const auto operand = RandomExpression(random, depth - 1);
      return {Not(operand.first), std::not_fn(operand.second)};
    }
    default: {
      // Two separate statements fix which operand draws first; as arguments of one call their
      // order would be open, and the seed would not give the same trees everywhere.
      const auto left = RandomExpression(random, depth - 1);
      const auto right = RandomExpression(random, depth - 1);
      return {Join(left.first, right.first, Operator(pick % 3)), [=](const TestPoint& p) {
                const int count = left.second(p) + right.second(p);
                // Ordered like the values of `BitwiseOperator`: and, or, exclusive or. With one
                // operand true, count is 1 and the array reads false, true, true.
                return std::array{count == 2, count > 0, count == 1}[pick % 3];
              }};
    }
  }
}

class QueriesTest : public testing::Test {
 protected:
  QueriesTest() {
    made_.Write(directory_.Path());
    EXPECT_OK(cloud_.Open(directory_.Path()));
    // Without this, the checks for an empty dirty set and for clean leaves would fail from the
    // start.
    cloud_.DirtyNodes().clear();  // To a client, every node of a cloud just opened is new.
  }

  TestPoints Passing(const Predicate& passes) const {
    TestPoints points = made_.points;
    std::erase_if(points, std::not_fn(passes));
    return points;
  }

  /// Leaves whose points all lie on one side of a change must be clean, and others dirty.
  void ExpectDirtyWhere(const Predicate& changed, const std::function<bool(WYNMathBox)>& clean) {
    for (const NUVPointCloudNode& leaf : Leaves(cloud_)) {
      // Relies on a leaf's id being its index in `made_.nodes`.
      const HandMadeNode& node = made_.nodes[leaf.GetNUVId()];
      const auto points = std::span(made_.points).subspan(node.first_point, node.point_count);
      const bool dirty = cloud_.DirtyNodes().contains(leaf.GetNUVId());
      EXPECT_TRUE(dirty || std::none_of(points.begin(), points.end(), changed)) << node.box;
      EXPECT_FALSE(dirty && clean(node.box)) << node.box;
    }
  }

  // Declared before the cloud and so destroyed after it, which keeps the directory there for as
  // long as the cloud is open.
  TempDirectory directory_;
  HandMadeCloud made_{RandomPoints(600, 2), 16};
  NUVPCAcceleratorImpl cloud_;
};

TEST_F(QueriesTest, RandomExpressionsPassThePointsThatPlainLogicPasses) {
  // A fixed seed, so the round number in a failure message leads back to the same expression.
  std::mt19937 random(3);
  for (int round = 0; round < 60; ++round) {
    const auto [expression, passes] = RandomExpression(random, 3);
    ASSERT_OK(cloud_.SetQueryExpression(expression, false));
    ASSERT_EQ(StoredPoints(cloud_), Passing(passes)) << round;
  }
}

TEST_F(QueriesTest, QueriesAreAddedAndRemovedAndAMalformedExpressionChangesNothing) {
  const QueryPtr left = Below(0, 5);
  // Nothing has been added yet, so there is nothing to remove, and that is not an error.
  EXPECT_EQ(cloud_.RemoveQuery(left, true), kUnchanged);
  ASSERT_OK(cloud_.AddQuery(left, false));
  ASSERT_OK(cloud_.AddQuery(LabelBelow(100), false));
  // The null query sits below a negation, so the check has to go down the tree. The two queries
  // added before must still apply afterwards.
  EXPECT_EQ(cloud_.SetQueryExpression(Not(Where(nullptr)), true), kFail);
  EXPECT_EQ(StoredPoints(cloud_),
            Passing([](const TestPoint& p) { return p.position.x < 5 && p.label < 100; }));
  EXPECT_EQ(cloud_.RemoveQuery(left, false), kOk);
  EXPECT_EQ(StoredPoints(cloud_), Passing([](const TestPoint& p) { return p.label < 100; }));

  // Adding a query does not look up its attribute. The unknown name comes to light when the points
  // are read.
  ASSERT_OK(
      cloud_.AddQuery(std::make_shared<NUVPCIQuery>(std::vector<std::string>{"NONE"}), false));
  EXPECT_EQ(cloud_.CBegin(kIdName).GetStatus(), kUnknownAttribute);
}

TEST_F(QueriesTest, AStringAttributeReachesAQueryAsItsTextAndLength) {
  struct IsDoor : NUVPCIQuery {
    IsDoor() : NUVPCIQuery({std::string(kIdName)}) {}
    bool Satisfy(const char* value, u32 size, const NodeAccelerator*) const override {
      // Compares exactly `size` characters, so "the doorway" does not pass for its first eight.
      return std::string_view(value, size) == "the door";
    }
  };
  cloud_.GetStringRepository().Register(kIdName);
  // The ids of the points now act as indices into these strings: 0 is "the doorway" and 1 "the
  // door", so just the point with id 1 passes.
  for (const char* text : {"the doorway", "the door"}) cloud_.GetStringRepository().AddString(text);
  ASSERT_OK(cloud_.AddQuery(std::make_shared<IsDoor>(), false));
  EXPECT_EQ(StoredPoints(cloud_), Passing([](const TestPoint& p) { return p.id == 1; }));
}

TEST_F(QueriesTest, AChangedQueryDirtiesTheLeavesThatItTreatsDifferently) {
  ASSERT_OK(cloud_.AddQuery(Below(0, 3), false));
  const u64 stamp = cloud_.GetDirtyTimeStamp();
  // The limit moves from x < 3 to x < 6. Points from 3 up to 6 change sides; a leaf whose box ends
  // at 2.5 or begins at 6 sees no difference and must stay clean.
  ASSERT_OK(cloud_.SetQueryExpression(Where(Below(0, 6)), true));
  EXPECT_GT(cloud_.GetDirtyTimeStamp(), stamp);
  ExpectDirtyWhere([](const TestPoint& p) { return p.position.x >= 3 && p.position.x < 6; },
                   [](const WYNMathBox& box) { return box.max.x < 3 || box.min.x >= 6; });
}

TEST_F(QueriesTest, TheSlicingPlaneIsABlockAndDirtiesWhatItCutsAway) {
  const auto inside = [](const TestPoint& p) {
    // Distance along the normal (2, 2, 0) scaled to unit length. The thickness 8 and the height 16
    // are halved to 4 and 8 on each side. Point (5, 5, 0) lies at 7.07 and is inside; (1, 1, 0)
    // lies at 1.41, more than 4 from 7, and is cut away.
    const double across = (p.position.x + p.position.y) / std::sqrt(2.0);
    return std::abs(across - 7) <= 4 && std::abs(p.position.z) <= 8;
  };
  ASSERT_OK(cloud_.SetSlicingPlane({2, 2, 0}, 7, 100, 16, 8));
  ExpectDirtyWhere(std::not_fn(inside), [&](const WYNMathBox& box) {
    // Two corners are enough: the distance grows with both x and y, so the lowest and the highest
    // corner bound the whole box. Growing it a little leaves boxes that just touch the edge
    // undecided.
    return inside({box.Grown(0.01).min}) && inside({box.Grown(0.01).max});
  });
  ASSERT_OK(cloud_.AddQuery(cloud_.GetSlicingPlaneQuery(), false));
  EXPECT_EQ(StoredPoints(cloud_), Passing(inside));
}

/// A node of a kind that the library does not know, as a host's own tree builder might make one.
class UnknownKind final : public NUVPCBooleanAST {
 public:
  UnknownKind() : NUVPCBooleanAST(static_cast<Kind>(7), 1) {}
};

/// Takes whatever tree it is given.
class TrustingExpression final : public NUVPCIQueryExpression {
 public:
  using NUVPCIQueryExpression::NUVPCIQueryExpression;
  // Switches off the check that the expression makes of itself, so that a refusal has to come from
  // the code that receives the tree.
  Result Validate() const override { return kOk; }
};

/// `depth` levels of queries joined as `AddQuery` joins them.
Expression Chain(u32 depth) {
  // Starts out null, so the first append has no tree to join with and a depth of 0 gives an empty
  // expression.
  Expression chain;
  for (u32 i = 0; i < depth; ++i) AppendQueryToExpression(LabelBelow(200), chain);
  return chain;
}

TEST_F(QueriesTest, AMalformedTreeIsRefusedWhereItIsSetAndNoPassTakesIt) {
  const auto odd = static_cast<Operator>(5);
  // The unknown kind appears at the root, below a join and below a negation. The odd operator
  // appears once with a constant as its left operand, where the result must not be settled without
  // looking at the operator.
  const Expression malformed[] = {
      std::make_shared<UnknownKind>(),
      And(Where(LabelBelow(200)), std::make_shared<UnknownKind>()),
      Not(std::make_shared<UnknownKind>()),
      Join(Where(LabelBelow(255)), Where(LabelBelow(200)), odd),
      Join(Constant(true), Where(LabelBelow(200)), odd),
  };
  ASSERT_OK(cloud_.AddQuery(Below(0, 5), false));
  const TestPoints before = StoredPoints(cloud_);
  for (const Expression& tree : malformed) {
    EXPECT_EQ(cloud_.SetQueryExpression(tree, true), kFail);
    EXPECT_EQ(cloud_.SetQueryExpression(TrustingExpression(tree), true), kFail);
    // The calls above ask for dirty nodes with `true`, yet a refused tree must mark none.
    EXPECT_TRUE(cloud_.DirtyNodes().empty());

    Collector client;
    // Setting the tree on a client reports nothing; the refusal comes with the walk.
    client.SetQueryExpression(tree);
    EXPECT_EQ(client.Walk(cloud_), kFail);
    std::vector<bool> passes;
    EXPECT_EQ(ComputePassMask(cloud_, tree, cloud_.GetRootNode(), 1, {}, passes), kFail);
  }
  EXPECT_EQ(StoredPoints(cloud_), before);
}

TEST_F(QueriesTest, ATreeOfTooManyLevelsIsRefusedAndTheDeepestAllowedOneWorks) {
  // One level below the limit, so the first `AddQuery` reaches it exactly and the second goes one
  // beyond.
  ASSERT_OK(cloud_.SetQueryExpression(Chain(kMaxExpressionDepth - 1), false));
  ASSERT_OK(cloud_.AddQuery(Below(0, 5), true));
  EXPECT_EQ(cloud_.AddQuery(Below(0, 4), true), kExpressionTooDeep);
  EXPECT_EQ(cloud_.SetQueryExpression(Chain(kMaxExpressionDepth + 1), true), kExpressionTooDeep);
  EXPECT_EQ(cloud_.SetQueryExpression(TrustingExpression(Chain(5000)), true), kExpressionTooDeep);

  // The walk joins the client's tree and the slicing plane to the cloud's.
  const Predicate passes = [](const TestPoint& p) { return p.position.x < 5 && p.label < 200; };
  EXPECT_EQ(StoredPoints(cloud_), Passing(passes));
  // Far larger than the cloud, so it cuts nothing away and the expected points stay the same,
  // while the walk gets one more part to join.
  ASSERT_OK(cloud_.SetSlicingPlane({0, 0, 1}, 0, 1000, 1000, 1000));
  Collector client;
  // The client's tree is at the limit, and so is the cloud's. Joined they are deeper than that,
  // and the walk must still work: the limit holds for each tree as it is handed in.
  client.SetQueryExpression(Chain(kMaxExpressionDepth));
  TraversalConfig config;
  config.use_slicing_plane = true;
  ASSERT_OK(client.Walk(cloud_, config));
  EXPECT_EQ(client.Offered(), SortedById(Passing(passes)));

  client.SetQueryExpression(Chain(kMaxExpressionDepth + 1));
  EXPECT_EQ(client.Walk(cloud_), kExpressionTooDeep);
}

TEST_F(QueriesTest, ATreeOfAMillionLevelsIsRefusedEverywhereAndDroppedWithoutRecursion) {
  constexpr u32 kLevels = 1'000'000;
  // Each kind of operator in turn, deepest through its left operand, its right one or its only.
  Expression tree = Where(LabelBelow(200));
  Expression middle;
  u64 queries_in_middle = 1;
  // Starts at 2 because the single leaf is level 1; each turn then adds one level on top.
  for (u32 level = 2; level <= kLevels; ++level) {
    if (level % 3 == 0) {
      tree = Not(tree);
    } else if (level % 3 == 1) {
      tree = And(tree, Constant(true));
    } else {
      tree = Join(Where(LabelBelow(100)), tree, Operator::kOr);
      // Counts until `middle` is taken. Level 500,000 leaves a remainder of 2, so its query is
      // counted just before the copy: 166,667 joins and the first leaf make 166,668. The `And`
      // levels add a constant, which is no query.
      if (!middle) ++queries_in_middle;
    }
    if (level == kLevels / 2) middle = tree;
  }

  EXPECT_EQ(cloud_.SetQueryExpression(tree, true), kExpressionTooDeep);
  EXPECT_EQ(cloud_.SetQueryExpression(TrustingExpression(tree), true), kExpressionTooDeep);
  EXPECT_EQ(RemoveQueryFromExpression(nullptr, tree), kExpressionTooDeep);
  // This function returns no status, so it answers "undecided", which claims nothing about the
  // node's points.
  EXPECT_EQ(ClassifyExpression(tree, cloud_.GetRootNode()),
            NUVPCIQuery::ClassifyResult::kUndecided);
  std::vector<bool> passes;
  EXPECT_EQ(ComputePassMask(cloud_, tree, cloud_.GetRootNode(), 1, {}, passes), kExpressionTooDeep);
  {
    // The scope ends the client's hold on the tree. Otherwise the reset below would not release
    // the upper levels.
    Collector client;
    client.SetQueryExpression(tree);
    EXPECT_EQ(client.Walk(cloud_), kExpressionTooDeep);
  }
  EXPECT_TRUE(cloud_.DirtyNodes().empty());

  // Frees the levels above `middle` and stops there, as that half has a second owner. One nested
  // destructor call for each level would need half a million stack frames.
  tree.reset();
  // The half that another owner holds is left whole.
  std::vector<QueryPtr> queries;
  // The limit is passed in here, since `middle` is far deeper than the usual one allows.
  EXPECT_OK(ListQueriesFromBooleanExpression(middle, queries, kLevels));
  EXPECT_EQ(queries.size(), queries_in_middle);
  middle.reset();
}

TEST(QueryWeights, AddUpAndStopAtTheLargestWeightWhereATreeSharesItsParts) {
  Expression tree = Where(LabelBelow(200));
  // The leaf is shared but counted at each place where it occurs, 1 + 1, and the negation adds
  // nothing.
  EXPECT_EQ(And(tree, Not(tree))->GetWeight(), 2);
  // Each level doubles the weight: the sum would overflow after 31 of them.
  for (int level = 0; level < 40; ++level) tree = Join(tree, tree, Operator::kAnd);
  // Thirty levels give 2^30, which still fits. From the next one on the weight has to stay at the
  // maximum and not wrap to a negative number.
  EXPECT_EQ(tree->GetWeight(), std::numeric_limits<i32>::max());
}

}  // namespace
}  // namespace nuvpc
