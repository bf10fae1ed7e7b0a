// How a walk runs. A default configuration uses all cores and visits every point.
#pragma once

#include "nuvpc/node.h"
#include "nuvpc/system.h"

namespace nuvpc {

enum class Algorithm : u32 {
  kDepthFirst = 0,
  kBreadthFirst = 1,
  kNearToFar = 2,  ///< From the configuration's viewpoint.
  /// Leaves grouped by their footprint in x and y, each column's together: for `Dispatch` with
  /// `kColumnNeighbours` only. A leaf comes with every column that it covers, and the first node
  /// of a column, which a plain dispatcher may edit, is the shallowest. Columns that may edit the
  /// same leaf take their turns, each with the edits of those before. `InitTraversal` is not
  /// called in this order.
  kColumns = 3,
  kClientOrder = 4,
};

/// How a traversal decides which pages to hold in memory.
enum class TraversalMode : u32 {
  kAddScores = 0,      ///< Scores add up, and every wanted node is offered once.
  kSetScores = 1,      ///< Only the best-scored pages come in, as for a view.
  kResidentOnly = 2,   ///< One walk over what is in memory; no page moves.
  kLevelOfDetail = 3,  ///< The nodes down to the depth of the level of detail, without points.
  kClock = 4,          ///< Scores age, and every wanted node is offered once.
};

enum class CacheTiers : u32 { kOne = 2, kTwo = 3 };

struct TraversalConfig {
  WYNMathPoint viewpoint;
  /// The host's own; they reach the traverser's `InitTraversal`.
  u32 counters[2] = {20, 50};
  TraversalMode mode = TraversalMode::kAddScores;
  /// Keeps a running worker, and asks for records that hold exactly the requested attributes.
  bool keep_worker = false;
  /// Delivers positions as three floats whatever is stored.
  bool narrow_positions = false;
  /// Delivers whole records. Without it a page holds one attribute after the other.
  bool point_major = true;
  /// Walks once over what is in memory, and has a thread bring in more for the next call. A read
  /// that the thread could not make fails the next call, and the thread rests until the call after
  /// that asks again. Where the cache cannot hold every page, each call also tells
  /// `OnOutOfCoreNode` of every node that it descends (for which `LoadableNode` answered
  /// `kDescend`).
  ///
  /// In the modes that offer every wanted node once, the calls of a client take turns at the pages
  /// when the cache cannot hold them all: a page that a call has offered is not asked for again
  /// until every wanted page has had its turn. A page that has nothing new for the client is
  /// neither asked for nor told of: each of its leaves has no point that passes, or was handed
  /// whole to the client before the last change of the cloud's query, which was made with
  /// `dirtify` and left it passing whole. So the calls of a host that walks again while
  /// `Loading()`, or while `OnOutOfCoreNode` told of a node for which `LoadableNode` answered
  /// `kOk`, end, and offer between them every wanted point but those of such pages; the call after
  /// that starts another round.
  ///
  /// The turns are each client's own, and the walks of other clients between its calls leave them
  /// as they are; the cache keeps those of the last four clients that walked in the background.
  /// Such walks may still take the places of the pages that the thread brought in, which are then
  /// asked for again. So a round moves on only while the client gets to walk before that happens:
  /// once with one tier, and twice with two, since a page comes into L2 after one call and into L1
  /// after the next.
  bool use_worker = false;
  CacheTiers tiers = CacheTiers::kTwo;
  /// Delivers positions relative to the cloud's origin: the appended ones less `GetOrigin()`, to a
  /// float's rounding when narrowed. That is how they are stored, so they come as they are.
  bool relative_positions = false;
  /// Delivers attributes of 1 to 3 bytes as 4.
  bool widen_attributes = false;
  /// Offers changed nodes to `OnDirtyNode`.
  bool dirty_callback = false;
  /// Adds the requested attributes to those in the cache instead of replacing them.
  bool keep_layout = false;
  bool use_slicing_plane = false;
};

inline constexpr float kNoDistance = -1;

struct DispatcherConfig {
  u32 max_threads = WYNThreads::GetProcessorsNumber();
  /// The nodes that come with each main node.
  eNeighbours neighbours = kNoNeighbours;
  float neighbour_distance = kNoDistance;
  /// As in `TraversalConfig`.
  bool keep_worker = false;
  bool narrow_positions = false;
  bool keep_layout = false;
};

struct DoubleDispatcherConfig : DispatcherConfig {
  /// The other cloud's nodes that come with each main node; by default those that meet its box.
  eNeighbours other_neighbours = kWithinDistance;
  float other_distance = 0;
  /// Pages of each cache that are held back from planning, per thread.
  u32 reserve_per_thread = 0;
  u32 other_reserve_per_thread = 0;
  /// With either mode set, a depth-first walk also hands over the main cloud's empty cells, with
  /// the nodes of each cloud that the mode accepts.
  eNeighbours phantom_neighbours = kNoNeighbours;
  float phantom_distance = kNoDistance;
  eNeighbours phantom_other_neighbours = kNoNeighbours;
  float phantom_other_distance = kNoDistance;
};

}  // namespace nuvpc
