// From what a client asks for to a page cache that holds it.
#pragma once

#include <functional>

#include "access/cache/page_cache.h"

namespace nuvpc {

/// A client's side of the walk over one cloud.
struct WalkRequest {
  const NUVPCTraverser* client = nullptr;
  StreamRequests streams;
  Expression query;
  /// Whether asking to write is refused with `kNoWriteAccess`.
  bool read_only = false;
  /// Takes `streams`, completed with what the queries read.
  std::function<void(const StreamRequests&)> hand_back;
  /// Takes the record layout. `rebuilt` tells the client to initialise its cache.
  std::function<void(const NUVPCMetaDataInfo& layout, bool rebuilt)> bind;

  static WalkRequest Of(NUVPCTraverser& client);
  static WalkRequest OfOtherCloud(NUVPCDoubleDispatcher& client);
};

/// What `CheckRequestedMetaData` and `RegisterRequestedMetaData` answer on success.
inline constexpr Result kLayoutKept = kOk;
inline constexpr Result kLayoutRebuilt = kRemark;

/// Adds the attributes that the client's and the cloud's queries read to the request, hands it
/// back, and tells whether the cache's record layout will do for it.
Result CheckRequestedMetaData(const NUVPointCloudImpl& cloud, const PageCache& cache,
                              const TraversalConfig& config, WalkRequest& request);

/// Lays the cache out again unless `checked`, the answer of the check, and its configuration both
/// allow it to stay. Then binds the client to the record layout.
Result RegisterRequestedMetaData(NUVPointCloudImpl& cloud, PageCache& cache,
                                 const TraversalConfig& config, const WalkRequest& request,
                                 Result checked);

/// The attributes of a new layout for `streams`: theirs, after the cache's if those are to be kept.
std::vector<std::string> RecordNames(const PageCache& cache, const TraversalConfig& config,
                                     const StreamRequests& streams);
/// Appends, for reading, each attribute of the expression's queries that `streams` lacks.
Result AddQueryAttributes(const Expression& expression, StreamRequests& streams);

}  // namespace nuvpc
