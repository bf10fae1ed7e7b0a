/*
 * Runs each cluster through filter, dispatcher and storing of edits, on the task group or at once.
 * `Start` queues a task, `Execute` does its work and leaves the outcome in the task, and `Finish`
 * waits before it reads these outcomes and marks the pages. A task's own tuples keep pointing into
 * the pages, while `Execute` hands the client copies that may point into work buffers instead. The
 * page locks keep one task from filtering a node while another stores edits into it.
 */
#include "access/dispatch/cluster_tasks.h"

#include <algorithm>
#include <utility>

#include "base/util/guard.h"

namespace nuvpc {
namespace {

const NUVPointCloudNode& NodeOf(const NodeTuple& tuple) {
  return std::get<NUVPointCloudNode>(tuple);
}

}  // namespace

WorkBuffers WorkBufferPool::Take() {
  const std::lock_guard lock(mutex_);
  if (idle_.empty()) return {};
  WorkBuffers buffers = std::move(idle_.back());
  idle_.pop_back();
  return buffers;
}

void WorkBufferPool::GiveBack(WorkBuffers buffers) {
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(buffers));
}

ClusterTasks::ClusterTasks(const DispatchParties& parties, bool concurrent)
    : parties_(parties),
      concurrent_(concurrent),
      samples_(parties.dispatcher.isASampleDispatcher()) {}

void ClusterTasks::Start(ClusterTask task) {
  if (task.column && parties_.main.write_access && concurrent_) {
    const std::span<const NodeTuple> editable = EditableTuples(task);
    const auto shared = [&](const NodeTuple& tuple) {
      return edited_columns_.contains(NodeOf(tuple).GetId());
    };
    // If a running column holds nodes 1 and 2, one with nodes 2 and 3 waits here. The wait also
    // empties the set, so that afterwards it holds just 2 and 3.
    if (std::any_of(editable.begin(), editable.end(), shared)) Wait();
    for (const NodeTuple& tuple : editable) edited_columns_.insert(NodeOf(tuple).GetId());
  }
  // A deque leaves its elements in place when it grows at the end, so this pointer stays good for
  // the running task while later ones are added.
  ClusterTask* started = &tasks_.emplace_back(std::move(task));
  const auto run = [this, started] {
    return started->result = Guarded([&] { return Execute(*started); });
  };
  if (concurrent_) {
    group_.Run(run);
  } else {
    BestEffort(run());  // `Finish` reports it.
  }
}

void ClusterTasks::Wait() {
  BestEffort(group_.Wait());  // Each task keeps its own result.
  edited_columns_.clear();
}

Result ClusterTasks::Finish() {
  Wait();
  Result result = kOk;
  for (const ClusterTask& task : tasks_) {
    // Tasks stand in the order of their start, so the first failure found is the earliest. The
    // loop goes on after it, because the edits of the other tasks still have to be marked.
    if (Succeeded(result) && Failed(task.result)) result = task.result;
    for (const auto& [records, node] : EditableTuples(task)) {
      if (!records) continue;
      if (task.edited) parties_.main.MarkEdited(node);
      PageCache& cache = parties_.main.cache;
      if (task.spoilt) cache.MarkSpoilt(cache.FindPage(node.GetFirstPoint()));
    }
  }
  tasks_.clear();
  return result;
}

Result ClusterTasks::Execute(ClusterTask& task) {
  if (parties_.IsInterrupted()) return kInterrupted;
  const WalkAccess& access = parties_.main;
  const bool filtered = access.filter.IsActive();
  // Filtering redirects these copies to the buffers and changes their point counts. `task.main`
  // has to keep the page pointers and full nodes for the fingerprints, `StoreEdits` and `Finish`.
  NodeTuples main = task.main;
  NodeTuples other = task.other;
  WorkBuffers buffers = pool_.Take();
  const ScopeExit give_back([&] { pool_.GiveBack(std::move(buffers)); });
  // The set never shrinks, so buffers from larger clusters are kept for reuse. Those of `main`
  // come first and those of `other` follow from index `main.size()`.
  buffers.resize(std::max(buffers.size(), main.size() + other.size()));

  // The main node first: the others are not worth filtering if nothing of it passes. A column's
  // first node is no more its own than the others.
  const std::size_t leading = task.cluster.GetMainNode().IsValid() && !task.column ? 1 : 0;
  const auto none_passes = [&](std::span<const NodeTuple> tuples) {
    // An empty range must not count as one where nothing passes, since `all_of` is true for it.
    // That matters for columns and for clusters without a main node, whose leading range is empty.
    return filtered && !tuples.empty() && !parties_.other &&
           !parties_.dispatcher.DispatchEmptyMainNodes() &&
           std::all_of(tuples.begin(), tuples.end(), [](const NodeTuple& tuple) {
             return NodeOf(tuple).GetClusterPoints() == 0;
           });
  };
  NUVPC_TRY(Filter(access, std::span(main).first(leading), buffers));
  if (none_passes(std::span(main).first(leading))) return kUnchanged;
  NUVPC_TRY(Filter(access, std::span(main).subspan(leading), std::span(buffers).subspan(leading)));
  if (task.column && none_passes(main)) return kUnchanged;
  if (parties_.other) {
    NUVPC_TRY(Filter(*parties_.other, other, std::span(buffers).subspan(main.size())));
  }

  // Unfiltered, a client works on the pages themselves. A walk that may not write releases them
  // when the client answers `kEdited`; one that may is watched for writes that would stay in the
  // cache only, and has those pages read again once their edits are stored.
  const bool watched = access.write_access && !filtered;
  const Fingerprints before = watched ? TakeFingerprints(task) : Fingerprints{};
  KeepMasks keep;
  const Result answer = Guarded([&] { return CallDispatcher(task, main, other, keep); });
  if (watched) {
    const Fingerprints after = TakeFingerprints(task);
    const bool owned_up = answer == kEdited || Failed(answer);
    // For example, a client that changes an editable value and answers `kUnchanged` spoils its
    // pages, but with `kEdited` it does not. A changed read-only value spoils them whatever the
    // answer.
    task.spoilt =
        after.read_only != before.read_only || (!owned_up && after.editable != before.editable);
  }
  // What a failing dispatcher has written straight into a page cannot be taken back.
  if (Failed(answer)) task.edited = watched;
  if (answer != kEdited || EditableTuples(task).empty()) return answer;
  if (!access.write_access) return kNoWriteAccess;
  task.edited = true;
  // Without a filter the edits are in the pages already, and marking them is enough.
  if (filtered) StoreEdits(task, buffers, keep);
  return answer;
}

Result ClusterTasks::Filter(const WalkAccess& access, std::span<NodeTuple> tuples,
                            std::span<WorkBuffer> buffers) {
  if (!access.filter.IsActive()) return kUnchanged;
  for (std::size_t index = 0; index < tuples.size(); ++index) {
    auto& [records, node] = tuples[index];
    if (!records) continue;
    // Held for one node at a time, so a task never waits for a page lock while it holds another.
    // Without write access no task stores edits, and no lock is needed.
    std::shared_lock<std::shared_mutex> lock;
    if (access.write_access) lock = std::shared_lock(PageLock(node));
    NUVPC_TRY(access.filter.FilterNodePointsByQuery(node, buffers[index]));
    records = buffers[index].records.data();
  }
  return kOk;
}

Result ClusterTasks::CallDispatcher(const ClusterTask& task, const NodeTuples& main,
                                    const NodeTuples& other, KeepMasks& keep) const {
  if (parties_.double_dispatcher) {
    return parties_.double_dispatcher->ClusterDoubleDispatch(task.cluster, main, other);
  }
  if (!samples_) return parties_.dispatcher.ClusterDispatch(task.cluster, main);

  // The cast rests on `samples_`, which is what the dispatcher answered when the tasks were set
  // up.
  auto& sampler = static_cast<NUVPCSampleDispatcher&>(parties_.dispatcher);
  const Result answer = sampler.SampleDispatch(main, task.rectangle.data(), keep);
  NUVPC_TRY(answer);
  if (keep.size() < main.size()) return kInvalidArgument;
  if (answer != kEdited || !parties_.main.filter.IsActive()) return answer;
  // `StoreEdits` looks up a mask for each node, so a short one is refused first. The counts are
  // those after filtering: if 40 of 1000 points pass, 40 flags are enough.
  for (std::size_t index = 0; index < main.size(); ++index) {
    if (keep[index].size() < NodeOf(main[index]).GetClusterPoints()) return kInvalidArgument;
  }
  return answer;
}

void ClusterTasks::StoreEdits(const ClusterTask& task, WorkBuffers& buffers,
                              const KeepMasks& keep) {
  const std::span<const NodeTuple> tuples = EditableTuples(task);
  // The editable tuples are the first ones of `task.main`, so one index serves for the tuple, its
  // buffer and its mask.
  for (std::size_t index = 0; index < tuples.size(); ++index) {
    const auto& [records, node] = tuples[index];
    if (!records) continue;
    const std::lock_guard lock(PageLock(node));
    parties_.main.filter.StoreEdits(node, buffers[index], samples_ ? &keep[index] : nullptr);
  }
}

std::span<const NodeTuple> ClusterTasks::EditableTuples(const ClusterTask& task) const {
  if (samples_) return task.main;
  // The main node, where there is one, is the first tuple. Without it the span is empty, and
  // nothing is fingerprinted, stored or marked.
  return std::span(task.main).first(task.cluster.GetMainNode().IsValid() ? 1 : 0);
}

ClusterTasks::Fingerprints ClusterTasks::TakeFingerprints(const ClusterTask& task) const {
  const NodeFilter& filter = parties_.main.filter;
  Fingerprints prints;
  for (const auto& [records, node] : EditableTuples(task)) {
    // A node without points has no records and so nothing to compare.
    if (!records) continue;
    prints.read_only ^= filter.Fingerprint(node, false);
    if (!samples_) prints.editable ^= filter.Fingerprint(node, true);
  }
  return prints;
}

std::shared_mutex& ClusterTasks::PageLock(const NUVPointCloudNode& node) {
  // Pages 3 and 67 share a lock, as 67 % 64 is 3. That can cost a wait but does no harm, since no
  // task holds two.
  return page_locks_[parties_.main.cache.FindPage(node.GetFirstPoint()) % kPageLocks];
}

}  // namespace nuvpc
