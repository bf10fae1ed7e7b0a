// nuvpc stores laser scans far larger than memory in an octree on disk. Include this header alone.
//
//   std::unique_ptr<NUVPointCloudImpl> cloud(CreateAcceleratorImpl());
//   cloud->Create("site", layout);            // or Open("site")
//   cloud->CreateInputBuffer(buffer);         // fill it, Append it, fill it again, ...
//   cloud->ReleaseInputBuffer(buffer, nullptr);
//   cloud->Dispatch(&client, {}, nuvpc::Algorithm::kDepthFirst);
//
// Every call answers a nuvpc::Result, negative for failure, and throws nothing.
//
//   point_cloud.h   the cloud: start here
//   meta_data.h     record layouts          settings.h   memory budgets and other tuning
//   traverser.h     walks on one thread     dispatcher.h walks on all cores
//   query.h         point filters           update.h     merging a new scan
//   lod.h           the level of detail, for a view
#pragma once

#include "nuvpc/lod.h"
#include "nuvpc/octree.h"
#include "nuvpc/oriented_sample_dispatcher.h"
#include "nuvpc/point_cloud.h"
