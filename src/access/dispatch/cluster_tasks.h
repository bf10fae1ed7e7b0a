// The work on a dispatch's clusters: filtering their records, calling the dispatcher, and storing
// its edits. Each cluster is one task, which runs while the walk goes on.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "access/dispatch/column_quadtree.h"
#include "access/dispatch/walk_access.h"
#include "core/parallel.h"
#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// The client and the clouds of one dispatch.
struct DispatchParties {
  NUVPCDispatcher& dispatcher;
  const WalkAccess& main;
  // For a double dispatch only: the same client, and the second cloud.
  NUVPCDoubleDispatcher* double_dispatcher = nullptr;
  const WalkAccess* other = nullptr;

  /// A double dispatch cannot be interrupted.
  bool IsInterrupted() const { return !other && main.cloud.GetOperatorsInterruption(); }
};

/// A cluster whose pages are in L1, with the places of its records in them.
struct ClusterTask {
  NUVPCNodeCluster cluster;
  NodeTuples main;
  NodeTuples other;
  ColumnRectangle rectangle{};
  /// For a column, whose nodes are all its own: it is worth dispatching if any of them passes.
  bool column = false;

  Result result = kNotDispatched;
  bool edited = false;  ///< Whether its pages may have changed.
  /// Whether the client wrote what it may not, or what it did not own up to, straight into a page.
  bool spoilt = false;
};

/// The buffers of one running task, one for each node that it filters.
using WorkBuffers = std::vector<WorkBuffer>;

/// Grows to as many sets of buffers as tasks have run at once, so that none waits for another.
class WorkBufferPool {
 public:
  WorkBuffers Take();
  void GiveBack(WorkBuffers buffers);

 private:
  std::mutex mutex_;
  std::vector<WorkBuffers> idle_;
};

/// The tasks of a pass. For the walk's thread, which moves no page between `Start` and `Finish`.
class ClusterTasks {
 public:
  /// Unless `concurrent`, a task has run by the time that `Start` returns.
  ClusterTasks(const DispatchParties& parties, bool concurrent);

  /// A column that may edit a node that a running column may edit too waits for the running ones.
  void Start(ClusterTask task);
  void Wait();
  /// Waits, and marks the pages of all edits as dirty. Returns the earliest task's failure.
  Result Finish();

 private:
  using KeepMasks = std::vector<std::vector<bool>>;
  static constexpr std::size_t kPageLocks = 64;

  /// What the pages of a task's editable tuples hold.
  struct Fingerprints {
    u64 read_only = 0;
    u64 editable = 0;  ///< Not for a sampler, whose columns other tasks may be editing.
    friend bool operator==(const Fingerprints&, const Fingerprints&) = default;
  };

  Result Execute(ClusterTask& task);
  Result Filter(const WalkAccess& access, std::span<NodeTuple> tuples,
                std::span<WorkBuffer> buffers);
  Result CallDispatcher(const ClusterTask& task, const NodeTuples& main, const NodeTuples& other,
                        KeepMasks& keep) const;
  void StoreEdits(const ClusterTask& task, WorkBuffers& buffers, const KeepMasks& keep);
  /// Those whose edits count: the main node, or for a sample dispatcher the whole column.
  std::span<const NodeTuple> EditableTuples(const ClusterTask& task) const;
  Fingerprints TakeFingerprints(const ClusterTask& task) const;
  std::shared_mutex& PageLock(const NUVPointCloudNode& node);

  const DispatchParties& parties_;
  const bool concurrent_;
  const bool samples_;
  WorkBufferPool pool_;
  // One task may store edits into a node of the main cloud that another is filtering.
  std::array<std::shared_mutex, kPageLocks> page_locks_;
  std::deque<ClusterTask> tasks_;
  /// The nodes that the columns started since the last wait may edit. Columns share nodes.
  std::unordered_set<u64> edited_columns_;
  TaskGroup group_;  // Last, so that it waits for the tasks before anything of theirs goes.
};

}  // namespace nuvpc
