// Worlds whose memory is not cleared (kUncleared) must come out whole from
// whatever made them: a read leaves no pixel or channel as the memory held it.
// The heap is filled with a pattern first, so a missed write shows.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo_frame.h"
#include "image_io.h"
#include "temp_folder.h"
#include "worlds.h"

namespace sorvanel::host {
namespace {

constexpr int kW = 300, kH = 200;

// Frees blocks of every world size here filled with 0xA5: the next world of
// such a size is cut from them.
void DirtyTheHeap() {
  mallopt(M_MMAP_MAX, 0);  // blocks this large would otherwise be fresh zero mappings
  std::vector<void*> blocks;
  for (std::size_t bytes : {std::size_t(kW) * kH * 4, std::size_t(kW) * kH * 8,
                            std::size_t(kW) * kH * 16, std::size_t(kW) * kH * 16 * 4}) {
    void* block = std::malloc(bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, bytes);
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

// The file's samples: stored value v of (x, y, channel c).
int Sample(int x, int y, int c) { return (x * 7 + y * 13 + c * 50) % 256; }

template <class T>
void WriteFile(const std::string& path, int channels, OIIO::TypeDesc type,
               T (*value)(int x, int y, int c)) {
  std::vector<T> pixels(std::size_t(kW) * kH * channels);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(std::size_t(y) * kW + x) * channels + c] = value(x, y, c);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(kW, kH, channels, type);
  ASSERT_TRUE(out->open(path, spec));
  ASSERT_TRUE(out->write_image(type, pixels.data()));
  ASSERT_TRUE(out->close());
}

class UnclearedWorld : public testing::TempFolder {};

TEST_F(UnclearedWorld, FilesReadIntoDirtyMemoryHaveEveryChannelSet) {
  // Files without alpha, or with fewer than three colour channels, are where
  // a reader writes channels the file does not hold.
  const std::string rgb = Path("rgb.png"), grey = Path("grey.png"), rgb16 = Path("rgb16.tif"),
                    rgbFloat = Path("rgb.exr");
  WriteFile<unsigned char>(rgb, 3, OIIO::TypeDesc::UINT8,
                           [](int x, int y, int c) { return (unsigned char)Sample(x, y, c); });
  WriteFile<unsigned char>(grey, 1, OIIO::TypeDesc::UINT8,
                           [](int x, int y, int) { return (unsigned char)Sample(x, y, 0); });
  WriteFile<unsigned short>(rgb16, 3, OIIO::TypeDesc::UINT16, [](int x, int y, int c) {
    return (unsigned short)(((x + y + c) % 2) * 65535);
  });
  WriteFile<float>(rgbFloat, 3, OIIO::TypeDesc::FLOAT,
                   [](int x, int y, int c) { return Sample(x, y, c) / 64.0f; });

  const struct {
    const std::string& path;
    int depth;
    // Expected alpha, red, green, blue of (x, y) in the world's own units.
    double (*expect)(int x, int y, int c);
  } cases[] = {
      {rgb, 8, [](int x, int y, int c) { return c == 0 ? 255.0 : Sample(x, y, c - 1); }},
      {grey, 8, [](int x, int y, int c) { return c == 0 ? 255.0 : Sample(x, y, 0); }},
      {rgb16, 16,
       [](int x, int y, int c) { return c == 0 ? 32768.0 : ((x + y + c - 1) % 2) * 32768.0; }},
      {rgbFloat, 32, [](int x, int y, int c) { return c == 0 ? 1.0 : Sample(x, y, c - 1) / 64.0; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    DirtyTheHeap();
    World world;
    ASSERT_EQ(ReadImage(k.path, 0, &world).reason(), "");
    ASSERT_EQ(world.width(), kW);
    ASSERT_EQ(world.height(), kH);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        double got[4];
        if (k.depth == 8) {
          const PF_Pixel& p = world.At<PF_Pixel>(x, y);
          got[0] = p.alpha, got[1] = p.red, got[2] = p.green, got[3] = p.blue;
        } else if (k.depth == 16) {
          const PF_Pixel16& p = world.At<PF_Pixel16>(x, y);
          got[0] = p.alpha, got[1] = p.red, got[2] = p.green, got[3] = p.blue;
        } else {
          const PF_PixelFloat& p = world.At<PF_PixelFloat>(x, y);
          got[0] = p.alpha, got[1] = p.red, got[2] = p.green, got[3] = p.blue;
        }
        for (int c = 0; c < 4; ++c)
          if (got[c] != k.expect(x, y, c) && ++wrong <= 3)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got[c]
                          << ", expected " << k.expect(x, y, c);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(UnclearedWorld, TheDemoFrameIsDrawnWholeIntoDirtyMemory) {
  const World clean = MakeDemoFrame(kW, kH);
  DirtyTheHeap();
  const World drawn = MakeDemoFrame(kW, kH);
  // 0xA5A5A5A5 as a float is about -2.9e-16: no pixel of the frame is that.
  EXPECT_EQ(std::memcmp(clean.def().data, drawn.def().data, std::size_t(kW) * kH * 16), 0);
}

}  // namespace
}  // namespace sorvanel::host
