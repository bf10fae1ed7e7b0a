// The octree engine's entry points. Any thread may call them.
#pragma once

#include "nuvpc/lod.h"
#include "nuvpc/point_cloud.h"

extern "C" {

/// A new, closed octree cloud that the caller owns; null when memory is short.
NUVPC_OCTREE_API NUVPointCloudImpl* CreateAcceleratorImpl();

/// A new, empty node cache that the caller owns, for reading a set apart from any cloud; null when
/// memory is short.
NUVPC_OCTREE_API NUVPCLODNodeCache* CreateLODNodeCache();

/// Always 1: lets a host that loads the library by name see that it is a cloud engine.
NUVPC_OCTREE_API nuvpc::i32 IsNUVPCAcceleratorLibrary();
}
