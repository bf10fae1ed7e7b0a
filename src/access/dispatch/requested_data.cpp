/*
 * Settles which attributes a walk needs and whether the cache's present layout can serve them. A
 * request bundles a client's streams, query and callbacks, so that both clouds of a double
 * dispatch take the same path. The check completes and validates the list without touching the
 * cache; registering then keeps or rebuilds the layout and binds the client to it. The check must
 * come first, as its result and the completed list are inputs to the second step.
 */
#include "access/dispatch/requested_data.h"

#include <algorithm>

namespace nuvpc {
namespace {

bool Requests(const StreamRequests& streams, const std::string& name) {
  return std::any_of(streams.begin(), streams.end(),
                     [&](const auto& stream) { return stream.first == name; });
}

// Without `keep_worker` the layout may hold more than is asked for, in any order: one of A, B, C
// serves a request for C, A. With it, names, order and number must all match.
bool HoldsRequest(const PageCache& cache, const TraversalConfig& config,
                  const StreamRequests& streams) {
  const NUVPCMetaDataInfo& layout = cache.Layout();
  if (!cache.IsLaidOut()) return false;
  if (config.keep_worker && streams.size() != layout.GetMetaDataCount()) return false;
  const bool widening_differs = config.widen_attributes != cache.Config().format.widen_attributes;
  for (u32 index = 0; index < streams.size(); ++index) {
    const u32 id = layout.GetMetaDataId(streams[index].first);
    if (id == NUVPCMetaDataInfo::kAbsent || (config.keep_worker && id != index)) return false;
    // A layout built with the other widening setting still serves if it makes no difference to the
    // attributes asked for: each must be held at its stored size and, if widening is wanted,
    // already be a multiple of `kWidenedSize`.
    if (!widening_differs) continue;
    const CachedAttribute& attribute = cache.Attributes()[id];
    if (config.widen_attributes && attribute.size % NUVPCContainer::kWidenedSize != 0) return false;
    if (attribute.size != attribute.stored_size) return false;
  }
  return true;
}

}  // namespace

// The callbacks refer to the client, which must outlive the request.
WalkRequest WalkRequest::Of(NUVPCTraverser& client) {
  return {.client = &client,
          .streams = client.GetRequestedData(),
          .query = client.GetQueryExpression(),
          .hand_back = [&](const StreamRequests& all) { client.SetRequestedData(all); },
          .bind =
              [&](const NUVPCMetaDataInfo& layout, bool rebuilt) {
                // The layout is bound for every walk, but the client's cache is initialized only
                // after a rebuild, and then with the layout already in place.
                client.BindLayout(layout);
                if (!rebuilt) return;
                client.InitializeCache();
                client.SetCacheInitialized();
              }};
}

WalkRequest WalkRequest::OfOtherCloud(NUVPCDoubleDispatcher& client) {
  return {.client = &client,
          .streams = client.GetOtherRequestedData(),
          .query = client.GetOtherQueryExpression(),
          .read_only = true,
          .hand_back = [&](const StreamRequests& all) { client.SetOtherRequestedData(all); },
          .bind =
              [&](const NUVPCMetaDataInfo& layout, bool rebuilt) {
                client.BindOtherLayout(layout);
                if (rebuilt) client.InitializeOtherCache();
              }};
}

Result AddQueryAttributes(const Expression& expression, StreamRequests& streams) {
  if (!expression) return kOk;
  std::vector<QueryPtr> queries;
  NUVPC_TRY(ListQueriesFromBooleanExpression(expression, queries));
  for (const QueryPtr& query : queries) {
    for (u32 index = 0; index < query->GetNumberOfMetadata(); ++index) {
      const std::string& name = query->GetMetaName(index);
      // An attribute the client already asked for keeps its own flags. New ones go to the end, so
      // the indices of the client's streams stay valid.
      if (!Requests(streams, name)) streams.emplace_back(name, kRead);
    }
  }
  return kOk;
}

Result CheckRequestedMetaData(const NUVPointCloudImpl& cloud, const PageCache& cache,
                              const TraversalConfig& config, WalkRequest& request) {
  NUVPC_TRY(AddQueryAttributes(request.query, request.streams));
  NUVPC_TRY(AddQueryAttributes(cloud.GetQueryExpression(), request.streams));
  // Tested only after the queries have added theirs: a client without streams passes if a query
  // names an attribute.
  if (request.streams.empty()) return kNothingRequested;
  request.hand_back(request.streams);

  const NUVPCMetaDataInfo& available = cloud.GetRequestableMetaDataInfo();
  for (const auto& [name, flags] : request.streams) {
    if (!available.IsRegistered(name)) return kUnknownAttribute;
    if (available.GetMetaDataSize(name) == 0) return kEmptyAttribute;
  }
  return HoldsRequest(cache, config, request.streams) ? kLayoutKept : kLayoutRebuilt;
}

Result RegisterRequestedMetaData(NUVPointCloudImpl& cloud, PageCache& cache,
                                 const TraversalConfig& config, const WalkRequest& request,
                                 Result checked) {
  // The worker is switched only once the layout is known to fit. If that fails, the layout is
  // rebuilt, so a checked `kLayoutKept` can still end as `kLayoutRebuilt`.
  const bool kept = checked == kLayoutKept && cache.Config().Suits(config) &&
                    cache.SetWorkerEnabled(config.use_worker, config.keep_worker);
  if (!kept) {
    // This mode gets no rebuild: it leaves before the cache is changed or the client bound.
    if (config.mode == TraversalMode::kResidentOnly) return kLayoutNotReusable;
    NUVPC_TRY(cache.Build(RecordNames(cache, config, request.streams), PageCacheConfig::Of(config),
                          config.use_worker));
    if (!config.keep_layout) cloud.UpdateTimeStampDirtyPC();
  }
  request.bind(cache.Layout(), !kept);
  return kept ? kLayoutKept : kLayoutRebuilt;
}

// With `keep_layout` the present attributes stay in front: a cache of A, B and a request for B, C
// give A, B, C. Otherwise the result is B, C. Repeated names are taken once.
std::vector<std::string> RecordNames(const PageCache& cache, const TraversalConfig& config,
                                     const StreamRequests& streams) {
  std::vector<std::string> names;
  if (config.keep_layout) names = cache.AttributeNames();
  for (const auto& [name, flags] : streams) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace nuvpc
