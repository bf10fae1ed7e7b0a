// Clouds written without the builder, byte by byte, in any of the five node-table layouts.
#pragma once

#include <array>
#include <optional>

#include "support/clouds.h"

namespace nuvpc {

struct HandMadeNode {
  std::array<std::optional<u64>, 8> children;  ///< Record indices.
  u64 first_point = 0;
  u64 point_count = 0;
  u64 code = 0;
  i32 depth = kRootDepth;
  Colour colour{};
  WYNMathBox box;
};

/// Change the members at will, then `Write`.
struct HandMadeCloud {
  static constexpr WYNMathBox kCube{{0, 0, 0}, {16, 16, 16}};

  /// One iteration: a plain recursive octree over `kCube`, with its records in post-order.
  HandMadeCloud(TestPoints unsorted, u64 leaf_capacity);

  /// Adds an iteration whose records are the nodes appended since the last one, and which adds
  /// no points, unless it is the first.
  void EndIteration(u32 tree_node_count);
  void Write(const std::filesystem::path& directory, u32 kind = 5) const;
  /// The code of a position in `kCube`, worked out bit by bit.
  static u64 CodeOf(const WYNMathPoint& position);

  TestPoints points;
  std::vector<HandMadeNode> nodes;
  /// Their byte ranges count records here.
  std::vector<NUVPCUpdItrAcceleratorPayload> iterations;
  bool has_seed = true;

 private:
  u64 AddNode(u64 first, u64 end, u64 code, i32 depth, u64 leaf_capacity);
};

}  // namespace nuvpc
