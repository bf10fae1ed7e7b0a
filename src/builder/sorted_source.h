// The records of a build in Morton order, a block at a time.
#pragma once

#include <memory>

#include "builder/passes.h"

namespace nuvpc {

class SortedSource {
 public:
  virtual ~SortedSource() = default;

  /// The next records, none only at the end. They stay valid, and may be changed, until the next
  /// call; those of the sources below, until the call after the next.
  virtual Result Next(RecordRange& records) = 0;
};

/// Has `source` prepare each block on other cores while the caller works on the one before, which
/// is why it must keep its blocks for two calls.
std::unique_ptr<SortedSource> MakeAheadSource(std::unique_ptr<SortedSource> source);

/// Merges the pieces of `job.sorted`, which it takes, in rounds.
template <class Real>
std::unique_ptr<SortedSource> MakePieceMergingSource(BuildJob& job, const MortonOrder<Real>& order);

/// Merges the runs in rounds. The windows on the runs hold a quarter of the budget, and so does
/// each of the last two rounds. Fails if the windows would have no record for each run.
template <class Real>
Result MakeMergingSource(const BuildJob& job, const MortonOrder<Real>& order,
                         std::unique_ptr<SortedSource>& source);

}  // namespace nuvpc
