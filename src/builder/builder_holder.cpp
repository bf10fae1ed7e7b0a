/*
 * Settles on float or double once, when the builder is made, and from then on passes appends and
 * builds to whichever builder the variant holds. Instantiate must have succeeded before the other
 * calls can reach a builder.
 */
#include "builder/builder_holder.h"

namespace nuvpc {

Result BuilderHolder::Instantiate(NUVPointCloudImpl& cloud, CoordinateSystem system,
                                  const NUVPointCloudImpl* reference) {
  if (system != CoordinateSystem::kFloat && system != CoordinateSystem::kDouble) return kFail;
  if (!cloud.GetDataRepository()) return kNoRepository;
  if (system != cloud.GetCoordinateSystem()) return kInvalidArgument;
  // The checks above come first, so a refused call leaves an earlier builder in place. Real
  // selects the variant's alternative, and the assignment destroys any builder held before.
  WithReal(system, [&]<class Real>(Real) {
    builder_ = reference ? std::make_unique<UpdateAuxiliaryBuilder<Real>>(cloud, *reference)
                         : std::make_unique<OctreeBuilder<Real>>(cloud);
  });
  return kOk;
}

template <class Operation>
Result BuilderHolder::WithBuilder(const Operation& operation) {
  // A variant that was never assigned holds a null float pointer, hence the test before the
  // dereference.
  return std::visit(
      [&](const auto& builder) { return builder ? operation(*builder) : kUnexpected; }, builder_);
}

Result BuilderHolder::Append(std::span<const char> records, bool flush) {
  return WithBuilder([&](auto& builder) { return builder.Append(records, flush); });
}

Result BuilderHolder::FinishAppends() {
  return WithBuilder([](auto& builder) { return builder.FinishAppends(); });
}

Result BuilderHolder::Build(const BuildHooks& hooks, NUVPCBuilderObserver* observer) {
  return WithBuilder([&](auto& builder) { return builder.Build(hooks, observer); });
}

}  // namespace nuvpc
