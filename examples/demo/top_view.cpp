// A plan of the hall, drawn by a client of the oriented dispatcher.
#include <stb/stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "demo.h"
#include "hall/hall.h"

namespace demo {
namespace {

using nuvpc::Colour;
using nuvpc::u64;
using Rgb = nuvpc::Vec3<double>;

constexpr double kPixelsPerMetre = 18;
constexpr double kMargin = 1.5;
constexpr int kWidth = static_cast<int>((hall::kRoom.max.x + 2 * kMargin) * kPixelsPerMetre);
constexpr int kHeight = static_cast<int>((hall::kRoom.max.y + 2 * kMargin) * kPixelsPerMetre);
/// What is higher than this would hide the crates, and what is lower than that is the floor.
constexpr double kCutHeight = 4;
constexpr double kFloorHeight = 0.1;

/// Collects, for each pixel, the number of floor points and the highest point above them.
class TopView final : public NUVPCOrientedSampleDispatcher {
 public:
  struct Pixel {
    std::atomic<nuvpc::u32> floor_points = 0;
    std::atomic<u64> highest = 0;  ///< The height's bits, then the colour's; 0 for none.
  };

  void Look(NUVPointCloudImpl& cloud) {
    Check(RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
    Check(RequestData(nuvpc::kColourName, nuvpc::kRead), "requesting colours");
    // On the plane z = 0, a point's coordinates are its x and y.
    Check(Run_(cloud, WYNMathPlane(), {.narrow_positions = true}), "dispatching");
  }

  const Pixel& At(int x, int y) const {
    return pixels_[std::clamp(y, 0, kHeight - 1) * kWidth + std::clamp(x, 0, kWidth - 1)];
  }

 private:
  // The colour is read as one word, which packs into the pixel with the height.
  nuvpc::Result InitSampleDispatch(const nuvpc::TraversalConfig& /*config*/) override {
    return GetRecordLayout().Find(nuvpc::kColourName, colour_);
  }

  nuvpc::Result QuadrantDispatch(const nuvpc::NodeTuples& tuples, const double min[2],
                                 const double max[2]) override {
    const nuvpc::RecordLayout layout = GetRecordLayout();
    for (const auto& [records, node] : tuples) {
      for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
        const char* record = layout.Record(records, i);
        const nuvpc::Vec3<float> at = layout.Position<float>(record);
        // A node comes with every quadrant that it meets; each draws only its own points.
        if (at.x < min[0] || at.x > max[0] || at.y < min[1] || at.y > max[1]) continue;
        Plot(at, colour_.Get(record));
      }
    }
    return nuvpc::kUnchanged;
  }

  // A pixel on the edge of a quadrant is shared with another thread.
  void Plot(const nuvpc::Vec3<float>& at, nuvpc::u32 colour) {
    const int x = static_cast<int>((at.x + kMargin) * kPixelsPerMetre);
    const int y = kHeight - 1 - static_cast<int>((at.y + kMargin) * kPixelsPerMetre);
    if (at.z > kCutHeight || x < 0 || x >= kWidth || y < 0 || y >= kHeight) return;
    Pixel& pixel = pixels_[y * kWidth + x];
    if (at.z < kFloorHeight) {
      ++pixel.floor_points;
      return;
    }
    const u64 mine = u64{std::bit_cast<nuvpc::u32>(at.z)} << 32 | colour;
    for (u64 seen = pixel.highest; seen < mine;) pixel.highest.compare_exchange_weak(seen, mine);
  }

  std::vector<Pixel> pixels_ = std::vector<Pixel>(std::size_t{kWidth} * kHeight);
  nuvpc::RecordField<nuvpc::u32> colour_;
};

/// Whatever stands on the floor is drawn bold in its own colour. The floor glows where the points
/// are dense, around the stations, and stays dark where none of them could see it.
Rgb Shade(const TopView& view, int x, int y) {
  constexpr int kPenRadius = 2;
  constexpr double kBrightening = 1.2;
  constexpr double kHalfGlowPoints = 1.5;
  constexpr Rgb kDark{14, 19, 30};
  constexpr Rgb kGlow{96, 160, 205};

  u64 highest = 0;
  double floor_points = 0;
  for (int dy = -kPenRadius; dy <= kPenRadius; ++dy) {
    for (int dx = -kPenRadius; dx <= kPenRadius; ++dx) {
      const TopView::Pixel& pixel = view.At(x + dx, y + dy);
      highest = std::max<u64>(highest, pixel.highest);
      floor_points += pixel.floor_points * std::exp2(-(dx * dx + dy * dy) - 1);
    }
  }
  if (highest == 0)
    return kDark + (kGlow - kDark) * (floor_points / (floor_points + kHalfGlowPoints));
  const auto colour = std::bit_cast<Colour>(static_cast<nuvpc::u32>(highest));
  return nuvpc::Vec3<nuvpc::u8>{colour[0], colour[1], colour[2]}.As<double>() * kBrightening;
}

}  // namespace

void DrawTopView(NUVPointCloudImpl& cloud, const std::filesystem::path& png) {
  TopView view;
  view.Look(cloud);

  constexpr int kChannels = 3;
  std::vector<nuvpc::u8> image;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb shade = Shade(view, x, y);
      for (int channel = 0; channel < kChannels; ++channel) {
        image.push_back(static_cast<nuvpc::u8>(std::min(shade[channel], 255.0)));
      }
    }
  }
  if (!stbi_write_png(png.c_str(), kWidth, kHeight, kChannels, image.data(), kWidth * kChannels)) {
    throw std::runtime_error("cannot write " + png.string());
  }
  std::cout << "Drew the hall from above in " << png.string() << '\n';
}

}  // namespace demo
