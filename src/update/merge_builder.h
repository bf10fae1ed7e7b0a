// An update from the imported scan to the records of the new iteration.
#pragma once

#include "core/observed_step.h"
#include "update/change_detection.h"
#include "update/merged_tree.h"
#include "update/temp_stream_writer.h"

namespace nuvpc {

/// Serves one update, on the thread that holds the old cloud's whole repository. Its temporary
/// streams go with it.
class UpdateMergeBuilder {
 public:
  /// `scan` is the auxiliary cloud. Neither cloud may have a query.
  UpdateMergeBuilder(const CloudWithNodes& old, const CloudWithNodes& scan,
                     NUVPCUpdaterObserver* observer)
      : old_(old), scan_(scan), observer_(observer) {}

  /// Detects the changes and merges, as the iteration's input and configuration ask, and fills its
  /// accelerator payload. `kUnchanged` if no point came or went.
  ///
  /// Nothing stored is overwritten and nothing is committed. To take a merge back, failed or not,
  /// restore the header's point count and the node table's record count.
  Result Run(NUVPCUpdateIteration& iteration);

 private:
  template <class Real>
  Result RunUpdateMerge(NUVPCUpdateIteration& iteration);
  template <class Real>
  Result MergeCells(const UpdateConfig& config, const MortonQuantizer<Real>& frame);
  /// Has the cells above the merged ones rewritten too, and counts the merged points.
  Result MarkChangedAndCount(u64& merged_points);
  template <class Real>
  Result WritePoints(const MortonQuantizer<Real>& frame, u64 merged_points,
                     NUVPCUpdItrAcceleratorPayload& payload);
  Result WriteNodes(NUVPCAcceleratorContainer& table, NUVPCUpdItrAcceleratorPayload& payload);

  CloudWithNodes old_;
  CloudWithNodes scan_;
  NUVPCUpdaterObserver* observer_;
  MergedTree tree_;
  TempStreamWriters writers_;
};

}  // namespace nuvpc
