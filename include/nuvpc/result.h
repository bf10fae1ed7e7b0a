// How every operation reports: a signed 32-bit code, negative for failure.
#pragma once

#include "nuvpc/types.h"

// Codes of the form 0xA1AA'CCCC name an area AA and a case CCCC. A case of 0x4004 means that the
// operation was abandoned.
// clang-format off
#define NUVPC_RESULT_CODES(X)                                                                      \
  X(kOk,                       0x00000000, "success")                                              \
  X(kRemark,                   0x00000001, "success, with a remark")                               \
  X(kPending,                  0x8000000A, "not finished yet")                                     \
  X(kNotImplemented,           0x80004001, "the operation is not offered")                         \
  X(kAborted,                  0x80004004, "aborted")                                              \
  X(kFail,                     0x80004005, "the operation failed")                                 \
  X(kUnexpected,               0x8000FFFF, "unexpected state")                                     \
  X(kOutOfMemory,              0x8007000E, "out of memory")                                        \
  X(kInvalidArgument,          0x80070057, "invalid argument")                                     \
  /* The repository. */                                                                            \
  X(kNotFound,                 0xA1010002, "no such cloud, directory or stream")                   \
  X(kWriteFault,               0xA101001D, "a write to the repository failed")                     \
  X(kReadFault,                0xA101001E, "a read from the repository failed")                    \
  X(kDiskFull,                 0xA1010070, "the disk cannot hold the data")                        \
  X(kBadName,                  0xA1010080, "the name is reserved or is no plain file name")        \
  X(kAlreadyExists,            0xA1010081, "a cloud exists there already")                         \
  X(kLocked,                   0xA1010082, "another thread holds the lock")                        \
  X(kOtherWriter,              0xA1010083, "another writer has the repository")                    \
  X(kHeaderDamaged,            0xA1010084, "the header is truncated or garbled")                   \
  X(kHeaderTooNew,             0xA1010085, "the header is of a newer version")                     \
  X(kHeaderStale,              0xA1010086, "the header was replaced since it was read")            \
  X(kCommitInDoubt,            0xA1010087, "the commit could be neither confirmed nor undone")     \
  X(kReadOnly,                 0xA1010088, "the attribute cannot be written")                      \
  X(kStreamDamaged,            0xA1010089, "a stream does not match the header's checksum")        \
  X(kStreamCommitted,          0xA101008A, "only a commit may replace a committed stream")         \
  X(kCloudChanged,             0xA101008B, "another writer changed the cloud; open it again")      \
  /* Creating the node store. */                                                                   \
  X(kUnknownStorageMode,       0xA1020082, "unknown storage mode")                                 \
  /* Containers and headers. */                                                                    \
  X(kUpgradeStreamMissing,     0xA1030002, "a stream that the upgrade needs is missing")           \
  X(kUpgradeWriteFault,        0xA103001D, "the upgrade could not write a stream")                 \
  X(kUpgradeReadFault,         0xA103001E, "the upgrade could not read a stream")                  \
  X(kNoRepository,             0xA1030080, "the cloud is not open")                                \
  X(kNoMortonSeed,             0xA1030083, "the cloud has no Morton seed")                         \
  X(kNoRootNode,               0xA1030085, "the cloud has no root node")                           \
  X(kNoAttributeContainer,     0xA1030089, "an attribute has no container")                        \
  X(kNoNodeTable,              0xA103008B, "the cloud has no node table")                          \
  X(kNoHeader,                 0xA103008D, "the header, or the position size in it, is missing")   \
  X(kNoLodContainer,           0xA103008E, "no level-of-detail container")                         \
  X(kSeveralNodeTables,        0xA1030090, "the cloud has several node tables")                    \
  X(kSeveralLodContainers,     0xA1030093, "the cloud has several level-of-detail containers")     \
  X(kBadChunkType,             0xA1030094, "the chunk type is not that of a node table")           \
  X(kNoIterationData,          0xA1030097, "the cloud has no update iterations")                   \
  X(kNodeStoreExists,          0xA103009D, "the cloud has a node store already")                   \
  X(kOldTableDamaged,          0xA103009E, "the node table to upgrade is damaged")                 \
  X(kContainerAbandoned,       0xA1034004, "the header or a container cannot be used")             \
  /* Walks. */                                                                                     \
  X(kWalkNoRepository,         0xA1040080, "the cloud to walk is not open")                        \
  X(kNoClient,                 0xA1040081, "no traverser or dispatcher")                           \
  X(kWalkNoNodeStore,          0xA1040082, "the cloud to walk has no nodes")                       \
  X(kWalkNoPageCache,          0xA1040083, "the cloud to walk has no page cache")                  \
  X(kWalkNoLod,                0xA1040084, "the cloud to walk has no level of detail")             \
  X(kNothingRequested,         0xA1040085, "no attribute was requested")                           \
  X(kUnknownAttribute,         0xA1040086, "the cloud has no such attribute")                      \
  X(kEmptyAttribute,           0xA1040087, "a requested attribute has size 0")                     \
  X(kLayoutNotReusable,        0xA1040088, "this mode cannot lay the cache out again")             \
  X(kNoLoadableNode,           0xA1040089, "the cloud has no loadable node")                       \
  X(kNoWriteAccess,            0xA104008A, "an edit or request breaks the access rights")          \
  X(kBadOtherCloud,            0xA104008B, "the other cloud is no second octree cloud")            \
  X(kEmptyCluster,             0xA104008C, "a cluster has nothing to hand over")                   \
  X(kNotDispatched,            0xA104008D, "a cluster was not dispatched")                         \
  X(kBadWalkOrder,             0xA104008E, "the walk order does not suit the operation")           \
  X(kNeighbourNotLoadable,     0xA104008F, "a neighbour is neither loadable nor divisible")        \
  X(kSliceHasNoChildren,       0xA1040090, "the slice has no children")                            \
  X(kBadPendingCluster,        0xA1040092, "a cluster that was set aside cannot be sliced")        \
  X(kInterrupted,              0xA1044004, "the walk was interrupted")                             \
  X(kWalkUnexpected,           0xA104FFFF, "unexpected state in a walk")                           \
  /* Building. */                                                                                  \
  X(kUnknownBuffer,            0xA1050080, "the input buffer is not one of this cloud's")          \
  X(kBuffersRemain,            0xA1050081, "other input buffers are still to be released")         \
  X(kBuildBusy,                0xA1050084, "the cloud is being built")                             \
  X(kNoBuilder,                0xA1050085, "the cloud takes no more points")                       \
  X(kBuildNoPositions,         0xA1050086, "the cloud to build has no positions")                  \
  X(kBuildCancelled,           0xA1054004, "the build was cancelled")                              \
  /* Level of detail. */                                                                           \
  X(kLodStreamMissing,         0xA1070002, "a level-of-detail stream cannot be created")           \
  X(kLodNoMemory,              0xA107000E, "no memory for a level-of-detail container")            \
  X(kLodWriteFault,            0xA107001D, "a level-of-detail stream cannot be written")           \
  X(kLodNoRepository,          0xA1070080, "no level of detail: the cloud is not open")            \
  X(kLodNoNodeStore,           0xA1070081, "no level of detail: the cloud has no nodes")           \
  X(kNoLodCache,               0xA1070082, "no level-of-detail view cache")                        \
  X(kNoLodNodeCache,           0xA1070083, "no level-of-detail node cache")                        \
  X(kLodSetEmpty,              0xA1070084, "the level-of-detail set is empty")                     \
  X(kLodSetDamaged,            0xA1070085, "the level-of-detail set is damaged")                   \
  X(kLodAbandoned,             0xA1074004, "the level of detail is too new or cannot be saved")    \
  /* Updating and switching iterations. */                                                         \
  X(kAuxiliaryNoMemory,        0xA108000E, "no memory for the scan's auxiliary cloud")             \
  X(kIterationNotStarted,      0xA1080082, "no new iteration can be started")                      \
  X(kBadVoxelDiagonal,         0xA1080083, "the voxel diagonal is not above 0")                    \
  X(kStringsDiffer,            0xA1080085, "the scan's strings do not extend the cloud's")         \
  X(kNoReferenceCloud,         0xA1080086, "the auxiliary cloud has no reference cloud")           \
  X(kSwitchNoNodeStore,        0xA1080087, "cannot switch: the cloud has no node store")           \
  X(kSwitchNoPageCache,        0xA1080088, "cannot switch: the cloud has no page cache")           \
  X(kScanTooDense,             0xA108008A, "more than a leaf of scan points lie in one spot")      \
  X(kNoViewpoint,              0xA108008B, "a scan from stations names no viewpoint")              \
  X(kUpdateAbandoned,          0xA1084004, "the header cannot be read for an update")              \
  /* Popping and restoring iterations. */                                                          \
  X(kNothingToPop,             0xA1090081, "the first iteration is never popped")                  \
  X(kIterationsAbandoned,      0xA1094004, "the iterations are too new or cannot be read")         \
  X(kRolledBack,               0xA109FFFF, "a late step failed and the switch was undone")         \
  /* Queries. */                                                                                   \
  X(kQueryNoPageCache,         0xA10A0080, "the cloud to query has no page cache")                 \
  X(kExpressionTooDeep,        0xA10A0081, "the query expression has too many levels")            \
  /* The page cache and its group. */                                                              \
  X(kCacheNoMemory,            0xA10C000E, "no memory for the page cache")                         \
  X(kEmptyLayout,              0xA10C0080, "the cache's record layout is empty")                   \
  X(kCacheNoContainer,         0xA10C0081, "a cached attribute has no container")                  \
  X(kPlanExceedsCache,         0xA10C0088, "the reserved and planned pages exceed the cache")      \
  X(kClusterTooLarge,          0xA10C4004, "a cluster needs more L1 pages than the cache has")     \
  /* The node store. */                                                                            \
  X(kSliceTooDeep,             0xA10F0080, "a slice of the finest depth cannot be split")          \
  X(kChildOutsideRange,        0xA10F0083, "a child record lies outside its iteration")            \
  X(kNotASlice,                0xA10F0084, "the node is no slice")                                 \
  X(kPartitionFailed,          0xA10F0086, "the records to split are missing or out of order")     \
  X(kIterationNotInTable,      0xA10F0088, "no iteration holds the node record")                   \
  X(kBadRecordKind,            0xA10F0089, "unknown node record kind or size")                     \
  X(kNullNodeTable,            0xA10F008A, "no node table to attach")                              \
  X(kNodeCountMismatch,        0xA10F008B, "the tree does not have the stated number of nodes")    \
  X(kTreeDamaged,              0xA10F008C, "the stored tree's shape or point runs are damaged")    \
  X(kBadNodeRange,             0xA10F4004, "the iteration's node records are not in the table")
// clang-format on

namespace nuvpc {

/// A host may return any other value from its callbacks; negative ones are passed on.
enum [[nodiscard]] Result : i32{
// Turns a table row into an enumerator and ignores its text. The cast is needed because a code
// such as 0xA1010002 is an unsigned literal too large for i32, and an enumerator that does not fit
// the fixed underlying type is ill-formed. The cast keeps the 32 bits and makes the top one the
// sign: kNotFound becomes -1593769982, while kRemark stays 1. That sign is what `Failed` tests, so
// a new failure code needs its top bit set.
#define NUVPC_ENUMERATOR(name, code, text) name = static_cast<i32>(code),
    NUVPC_RESULT_CODES(NUVPC_ENUMERATOR)
#undef NUVPC_ENUMERATOR
};

// What the same numbers mean as the answer of a callback. They are fixed: `kEdited` is 0, so a
// callback that answers `kOk` asks to store its records.
inline constexpr Result kAccepted = kOk;       ///< An intersection test takes the node.
// Has the value 1, so a rejection counts as a success: `Failed(kRejected)` is false and
// `NUVPC_TRY` goes on past it. Code that takes the answer of an intersection test has to compare
// it with this value; asking whether the call succeeded would treat a node that was left out like
// one that was taken.
inline constexpr Result kRejected = kRemark;   ///< An intersection test leaves it out.
// The same number as `kAccepted`, and of the same type, so the compiler does not notice when one
// is used for the other. What a 0 means depends entirely on which callback gave it. An answer
// passed on to other code loses that meaning unless the kind of callback is known there too.
inline constexpr Result kEdited = kOk;         ///< The records changed and are to be stored.
// Shares the value 1 with `kRejected`, `kRemark` and the repository's `kReadAccess`. It is a
// success as well, so a check for failure does not separate it from `kEdited`; compare the two
// values directly. A callback that has changed records must not end with a 1 it got from some
// other call, since that number reports here that nothing changed.
inline constexpr Result kUnchanged = kRemark;  ///< Nothing changed.
// Unlike the other callback answers this one is negative, 0x80004005, so `Failed(kDescend)` is
// true although nothing went wrong. Compare an answer with it before testing for failure:
// `NUVPC_TRY` around such a callback would return from the enclosing function where the walk was
// meant to go deeper. A callback that wants to report a real error needs another negative code,
// because a plain `kFail` is this very value.
inline constexpr Result kDescend = kFail;      ///< The walk is to go on to finer nodes.

// Looks at the sign alone, so it also works for values a host made up that have no enumerator; the
// fixed underlying type lets a `Result` hold any i32. For example 1 (`kRemark`) gives false and
// 0x80070057 (`kInvalidArgument`) gives true. `kPending`, 0x8000000A, is negative too, so code
// that wants to treat unfinished work differently from an error has to compare with it first.
constexpr bool Failed(Result result) { return result < 0; }
// The exact opposite of `Failed`, and wider than a comparison with `kOk`, since positive values
// pass as well. Where a call uses `kRemark` to say something, this test hides it: a lock that
// grants reading answers 1 and one that grants writing answers 0, and both succeed here. Likewise
// `CheckStream` succeeds for a stream without a seal, whose bytes were not compared with anything.
// Compare the value itself where that matters.
constexpr bool Succeeded(Result result) { return result >= 0; }

/// Whether the case word says "abandoned", whatever the area.
constexpr bool IsAbandoned(Result result) {
  // Narrowing to 16 bits drops the area and keeps the case word. `kAborted` is 0x80004004 and
  // `kInterrupted` is 0xA1044004; both leave 0x4004 and match, while `kFail`, 0x80004005, leaves
  // 0x4005 and does not. The match covers each code with that ending, so `kClusterTooLarge` and
  // `kBadNodeRange` are included although their texts speak of other things. The sign plays no
  // part: a positive host value of 0x4004 would match too.
  return static_cast<u16>(result) == static_cast<u16>(kAborted);
}

/// One line of English for a host to show. Never null; the text is static.
NUVPC_BASE_API const char* Describe(Result result);

}  // namespace nuvpc

/// Returns the result of `expression` from the enclosing function when it is a failure.
#define NUVPC_TRY(expression) NUVPC_TRY_NUMBERED(__COUNTER__, expression)

// Each use names its own variable, so that one may stand in a lambda inside another.
#define NUVPC_TRY_NUMBERED(number, expression) NUVPC_TRY_EXPANDED(number, expression)
// This third layer is needed because ## pastes its operand unexpanded: the layer above lets
// `__COUNTER__` become a number first, so that the name ends in, say, 7 and not in the word
// itself. The expression is evaluated once, and the do-while makes the whole a single statement
// that fits an if without braces. A success is dropped, including `kRemark`, so keep the result
// yourself where 0 and 1 differ. Inside a lambda the return leaves just the lambda. A comma
// outside parentheses, as in a braced list, would split the macro's argument.
#define NUVPC_TRY_EXPANDED(number, expression)                                \
  do {                                                                        \
    const ::nuvpc::Result nuvpc_result_##number = (expression);               \
    if (::nuvpc::Failed(nuvpc_result_##number)) return nuvpc_result_##number; \
  } while (false)
