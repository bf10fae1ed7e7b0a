// Progress reports of the long operations.
#pragma once

#include <vector>

#include "nuvpc/system.h"

namespace nuvpc {

/// The steps of a build, also of the build that imports an update's scan.
enum BuildStep : u32 {
  kStepSortRuns = 1,
  kStepMergeRuns = 2,
  kStepRemoveDuplicates = 3,
  kStepNodePass = 4,
  kStepAttributeStreams = 5,
  kStepNodeTable = 6,
  kStepLevelOfDetail = 7,  ///< Also a step of an update.
  kStepCommitBuild = 8,
};

enum UpdateStep : u32 {
  kStepVoxelsAndStations = 0,
  kStepMarkObsolete = 1,
  kStepFilterObsolete = 2,
  kStepMarkRedundant = 3,
  kStepMergeCells = 11,
  kStepMarkChanged = 12,
  kStepWritePoints = 13,
  kStepWriteNodes = 14,
  kStepCommitUpdate = 15,
};

/// Borrowed for the length of one call. `Progress` may come from any thread, but calls never
/// overlap. An observer must not call the operations of the cloud that it watches.
class NUVPC_BASE_API NUVPCObserver {
 public:
  virtual ~NUVPCObserver();

  virtual void BeginStep(u64 /*total*/, u32 /*step*/) {}
  /// `amount` is the work done since the previous call, in the unit of the step's total.
  virtual void Progress(u64 /*amount*/) {}
  virtual void EndStep(u32 /*step*/) {}
  /// Asked between the steps of a build; true stops it.
  virtual bool IsCancelRequested() { return false; }
  /// A build names the step that failed by one number in text: "23" the sorted runs, "24" their
  /// merge, "25" the node pass, "26" the attribute streams, "27" the commit.
  virtual void ReportError(const std::vector<WYNUnicodeString>& /*messages*/) {}
};

using NUVPCBuilderObserver = NUVPCObserver;
using NUVPCImportObserver = NUVPCObserver;
using NUVPCUpdaterObserver = NUVPCObserver;

}  // namespace nuvpc

using nuvpc::NUVPCBuilderObserver;
using nuvpc::NUVPCImportObserver;
using nuvpc::NUVPCUpdaterObserver;
