/*
 * Iterates over one attribute's values for the points that pass the cloud's query expression. The
 * reader keeps a stack of nodes still to visit, drops subtrees in which nothing can pass, and
 * loads a leaf's values whole before stepping through them. A failure ends the iteration just as
 * running out of points does, so the caller has to ask GetStatus() to tell the two apart.
 */
#include <algorithm>
#include <iterator>

#include "base/util/guard.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Walks the leaves depth first and holds the values of one.
class NUVPCConstPointIterator::Reader {
 public:
  Reader(const NUVPointCloudImpl& cloud, std::string_view name) : cloud_(cloud) {
    status_ = Guarded([&] {
      const NUVPCContainer* container = cloud.GetContainer(name);
      if (!container) return kUnknownAttribute;
      container_ = container->Clone();
      // A cloud without a tree has points that cannot be reached, not none.
      if (!cloud.GetRootNode().IsValid()) return kNoRootNode;
      stack_.push_back(cloud.GetRootNode());
      return SkipToPassing();
    });
  }

  Result Status() const { return status_; }
  // Without a failure, point_ reaches passes_.size() only once the stack is empty too, because
  // SkipToPassing() would otherwise have gone on to another leaf.
  bool AtEnd() const { return Failed(status_) || point_ == passes_.size(); }
  const char* Value() const { return values_.data() + point_ * container_->GetElementSize(); }
  u64 PointIndex() const { return first_point_ + point_; }

  void Advance() {
    ++point_;
    status_ = Guarded([this] { return SkipToPassing(); });
  }

 private:
  Result SkipToPassing() {
    while (true) {
      while (point_ < passes_.size() && !passes_[point_]) ++point_;
      if (point_ < passes_.size() || stack_.empty()) return kOk;
      const NUVPointCloudNode node = stack_.back();
      stack_.pop_back();
      // A node that is rejected or only pushes its children leaves passes_ and point_ used up, so
      // the loop goes on to the next node.
      NUVPC_TRY(Enter(node));
    }
  }

  Result Enter(const NUVPointCloudNode& node) {
    using enum NUVPCIQuery::ClassifyResult;
    if (ClassifyExpression(cloud_.GetQueryExpression(), node) == kNonePass) return kOk;
    if (ChildNodes children; node.GetChildren(children)) {
      // The stack gives back the last node first, so pushing in reverse visits the children in
      // their own order.
      std::copy_if(children.rbegin(), children.rend(), std::back_inserter(stack_),
                   [](const NUVPointCloudNode& child) { return child.IsValid(); });
      return kOk;
    }
    // Only the root of a cloud that has not loaded its table is childless and yet no single run.
    if (!cloud_.IsContiguousNode(node.GetId())) return kNoLoadableNode;

    NUVPC_TRY(cloud_.SelectPoints(node, passes_));
    first_point_ = node.GetFirstPoint();
    point_ = 0;
    values_.resize(passes_.size() * container_->GetElementSize());
    container_->Seek(first_point_);
    NUVPC_TRY(container_->Read(values_.data(), passes_.size()));
    // Another process may have committed since the cloud was opened, and then reused what it read.
    return cloud_.GetDataRepository()->CheckCurrent();
  }

  const NUVPointCloudImpl& cloud_;
  std::unique_ptr<NUVPCContainer> container_;
  std::vector<NUVPointCloudNode> stack_;
  std::vector<char> values_;
  std::vector<bool> passes_;
  // Counts within the cloud, while point_ counts within the leaf: with 100 here and point_ at 3,
  // the index is 103 and the value starts three elements into values_.
  u64 first_point_ = 0;
  u64 point_ = 0;
  Result status_ = kOk;
};

NUVPCConstPointIterator::NUVPCConstPointIterator(const NUVPointCloudImpl& cloud,
                                                 std::string_view name) {
  start_ = Guarded([&] {
    reader_ = std::make_shared<Reader>(cloud, name);
    return kOk;
  });
}

const char* NUVPCConstPointIterator::operator*() const { return reader_->Value(); }
u64 NUVPCConstPointIterator::GetPointIndex() const { return reader_->PointIndex(); }
Result NUVPCConstPointIterator::GetStatus() const { return reader_ ? reader_->Status() : start_; }
bool NUVPCConstPointIterator::AtEnd() const { return !reader_ || reader_->AtEnd(); }

NUVPCConstPointIterator& NUVPCConstPointIterator::operator++() {
  if (!AtEnd()) reader_->Advance();
  return *this;
}

bool NUVPCConstPointIterator::operator==(const NUVPCConstPointIterator& other) const {
  // Ended iterators are equal wherever they stopped. One whose reader could not be made counts as
  // ended, so the comparison below does not use a null reader.
  if (AtEnd() || other.AtEnd()) return AtEnd() == other.AtEnd();
  return GetPointIndex() == other.GetPointIndex();
}

NUVPointSet::~NUVPointSet() = default;

}  // namespace nuvpc
