/*
 * Writes a set as text: its header, then its nodes in the order of `by_key`, each with its box,
 * its points as position and colour, and its ids with their levels. The set's info tells how to
 * read a record, as positions may be in single or double precision.
 */
#include <ostream>

#include "lod/set.h"

namespace nuvpc {
namespace {

constexpr u64 kItemsPerLine = 300;

template <class Real>
std::ostream& operator<<(std::ostream& out, const Vec3<Real>& point) {
  return out << point.x << ", " << point.y << ", " << point.z;
}

void DumpPoint(const LODSetInfo& info, const char* record, std::ostream& out) {
  out << " {";
  WithReal(info.System(), [&](auto real) { out << LoadUnaligned<Vec3<decltype(real)>>(record); });
  const char* separator = "; ";
  for (const u8 channel : LoadUnaligned<Colour>(record + info.PositionBytes())) {
    // Widened, since a stream would print a `u8` as a character.
    out << separator << unsigned{channel};
    separator = ", ";
  }
  out << '}';
}

void DumpNode(const LODSet& set, const LODNodeEntry& node, std::ostream& out) {
  const char* points = set.PointsOf(node);
  // A node whose points cannot be had is left out whole, ids included, while one that has no
  // points is still written.
  if (!points && node.point_count != 0) return;
  out << "code: " << node.key.code << ", depth: " << node.key.depth
      << ", points: " << node.point_count << ", bmin: {" << node.box.min << "}, bmax: {"
      << node.box.max << "}\nposition and color:\n";
  for (u64 i = 0; i < node.point_count; ++i) {
    if (i != 0 && i % kItemsPerLine == 0) out << '\n';
    DumpPoint(set.info, points + i * set.info.header.point_meta_size, out);
  }
  out << "\npoints IDs:\n";
  const std::span<const LODPointIdEntry> ids = set.IdsOf(node);
  for (u64 i = 0; i < ids.size(); ++i) {
    // Breaks before ids 299, 599 and so on, so the first line holds 299 ids, where that of the
    // points holds 300.
    if (i % kItemsPerLine == kItemsPerLine - 1) out << '\n';
    out << " {" << ids[i].GetIndex() << ", " << ids[i].GetLevel() << '}';
  }
  out << '\n';
}

}  // namespace

void DumpLODSet(const LODSet& set, u64 node_count, std::ostream& out) {
  const LODHeader& header = set.info.header;
  out << "LOD version: " << header.version << ", LOD count: " << header.lod_count
      << ", point count: " << header.point_count << ", point meta size: " << header.point_meta_size
      << ", depth: " << header.depth << ", extended header size: " << header.extended_header_size
      << "\nSpacing: " << set.info.spacing << ", Origin: {" << set.info.origin << "}\n";
  for (const u32 index : set.by_key) {
    // The limit is on the index in `nodes`, not on how many were written. Indices need not rise in
    // this order, so the loop goes on.
    if (index >= node_count) continue;
    DumpNode(set, set.nodes[index], out);
    out << '\n';
  }
}

}  // namespace nuvpc
