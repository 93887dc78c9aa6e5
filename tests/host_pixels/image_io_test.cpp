#include "image_io.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "temp_folder.h"

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

class ImageIo : public testing::TempFolder {
 protected:
  // The file's samples as stored, without any alpha conversion.
  template <class T>
  static std::vector<T> RawSamples(const std::string& path, OIIO::TypeDesc type, int* channels) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in) return {};
    *channels = in->spec().nchannels;
    std::vector<T> v(std::size_t(in->spec().image_pixels()) * *channels);
    EXPECT_TRUE(in->read_image(0, 0, 0, *channels, type, v.data()));
    return v;
  }
};

TEST_F(ImageIo, Png8BitRoundTripKeepsStraightColour) {
  World w(5, 3, PF_PixelFormat_ARGB32, 12);
  std::mt19937 rng(1);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 5; ++x)
      w.At<PF_Pixel>(x, y) = {A_u_char(rng()), A_u_char(rng()), A_u_char(rng()), A_u_char(rng())};
  w.At<PF_Pixel>(0, 0) = {128, 200, 10, 255};
  w.At<PF_Pixel>(1, 0) = {0, 90, 180, 255};  // colour under zero alpha survives
  const std::string path = Path("a.png");
  ASSERT_EQ(WriteImage(path, w.def()), "");

  int nch = 0;
  const auto raw = RawSamples<unsigned char>(path, OIIO::TypeDesc::UINT8, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_EQ(raw[0], 200);  // stored straight, not 200 * 128/255
  EXPECT_EQ(raw[3], 128);

  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info), "");
  EXPECT_EQ(info.format, "png");
  EXPECT_EQ(info.file_depth, 8);
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB32);
  ASSERT_EQ(back.width(), 5);
  ASSERT_EQ(back.height(), 3);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 5; ++x) {
      const PF_Pixel a = w.At<PF_Pixel>(x, y), b = back.At<PF_Pixel>(x, y);
      EXPECT_EQ(std::memcmp(&a, &b, 4), 0) << x << "," << y;
    }

  // Asked for other depths: 255 is full scale in each.
  World deep;
  ASSERT_EQ(ReadImage(path, 16, &deep), "");
  EXPECT_EQ(deep.At<PF_Pixel16>(0, 0).blue, 32768);
  EXPECT_EQ(deep.At<PF_Pixel16>(0, 0).alpha, 16448);  // 128 * 32768 / 255
  ASSERT_EQ(ReadImage(path, 32, &deep), "");
  EXPECT_FLOAT_EQ(deep.At<PF_PixelFloat>(0, 0).blue, 1.0f);
  EXPECT_FLOAT_EQ(deep.At<PF_PixelFloat>(0, 0).red, 200.0f / 255.0f);
}

TEST_F(ImageIo, Tiff16BitMaps32768To65535AndBack) {
  const A_u_short values[] = {0, 1, 2, 16383, 16384, 32767, 32768};
  const int n = int(std::size(values));
  World w(n, 1, PF_PixelFormat_ARGB64);
  for (int i = 0; i < n; ++i)
    w.At<PF_Pixel16>(i, 0) = {32768, values[i], A_u_short(32768 - values[i]), 1000};
  w.At<PF_Pixel16>(n - 1, 0).alpha = 16384;  // colour stays straight in the file
  const std::string path = Path("b.tif");
  ASSERT_EQ(WriteImage(path, w.def()), "");

  int nch = 0;
  const auto raw = RawSamples<unsigned short>(path, OIIO::TypeDesc::UINT16, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_EQ(raw[4 * 6 + 0], 65535);  // 32768, not premultiplied
  EXPECT_EQ(raw[4 * 6 + 3], 32768);
  EXPECT_EQ(raw[4 * 4 + 0], 32768);  // 16384 * 65535 / 32768 = 32767.5, rounded
  EXPECT_EQ(raw[4 * 1 + 0], 2);      // 1.99997
  EXPECT_EQ(raw[3], 65535);

  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info), "");
  EXPECT_EQ(info.file_depth, 16);
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB64);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(back.At<PF_Pixel16>(i, 0).red, values[i]);
    EXPECT_EQ(back.At<PF_Pixel16>(i, 0).green, 32768 - values[i]);
    EXPECT_EQ(back.At<PF_Pixel16>(i, 0).alpha, i == n - 1 ? 16384 : 32768);
  }
}

TEST_F(ImageIo, ExrIsPremultipliedInTheFileAndStraightInTheWorld) {
  World w(3, 1, PF_PixelFormat_ARGB128);
  w.At<PF_PixelFloat>(0, 0) = {0.5f, 2.0f, 0.5f, -1.0f};
  w.At<PF_PixelFloat>(1, 0) = {1.0f, 40.0f, 0.25f, 0.0f};
  w.At<PF_PixelFloat>(2, 0) = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::string path = Path("c.exr");
  ASSERT_EQ(WriteImage(path, w.def()), "");

  int nch = 0;
  const auto raw = RawSamples<float>(path, OIIO::TypeDesc::FLOAT, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_FLOAT_EQ(raw[0], 1.0f);  // 2.0 * 0.5
  EXPECT_FLOAT_EQ(raw[1], 0.25f);
  EXPECT_FLOAT_EQ(raw[2], -0.5f);
  EXPECT_FLOAT_EQ(raw[3], 0.5f);
  EXPECT_FLOAT_EQ(raw[4], 40.0f);

  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info), "");
  EXPECT_EQ(info.format, "openexr");
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB128);
  for (A_long x = 0; x < 3; ++x) {
    const PF_PixelFloat a = w.At<PF_PixelFloat>(x, 0), b = back.At<PF_PixelFloat>(x, 0);
    EXPECT_FLOAT_EQ(b.alpha, a.alpha) << x;
    EXPECT_FLOAT_EQ(b.red, a.red) << x;
    EXPECT_FLOAT_EQ(b.green, a.green) << x;
    EXPECT_FLOAT_EQ(b.blue, a.blue) << x;
  }

  // A half-float EXR made elsewhere: premultiplied (0.2, 0.1, 0, 0.25) reads as straight
  // (0.8, 0.4, 0) with alpha 0.25, in a float world.
  const std::string half = Path("half.exr");
  {
    auto out = OIIO::ImageOutput::create(half);
    OIIO::ImageSpec spec(1, 1, 4, OIIO::TypeDesc::HALF);
    spec.alpha_channel = 3;
    const float px[4] = {0.2f, 0.1f, 0.0f, 0.25f};
    ASSERT_TRUE(out->open(half, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px));
    out->close();
  }
  ASSERT_EQ(ReadImage(half, 0, &back, &info), "");
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB128);
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).red, 0.8f, 2e-3);
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).green, 0.4f, 2e-3);
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).alpha, 0.25f, 1e-4);
}

TEST_F(ImageIo, JpegAndGreyFilesAreOpaqueRgb) {
  World w(8, 8, PF_PixelFormat_ARGB32);
  PF_Pixel grey{100, 90, 90, 90};  // alpha is not stored in JPEG
  FillWorld(&grey, nullptr, w.get());
  const std::string path = Path("d.jpg");
  ASSERT_EQ(WriteImage(path, w.def()), "");
  World back;
  ASSERT_EQ(ReadImage(path, 0, &back), "");
  EXPECT_EQ(back.At<PF_Pixel>(3, 3).alpha, 255);
  EXPECT_NEAR(back.At<PF_Pixel>(3, 3).red, 90, 3);

  const std::string g = Path("g.png");
  {
    auto out = OIIO::ImageOutput::create(g);
    OIIO::ImageSpec spec(2, 1, 1, OIIO::TypeDesc::UINT8);
    const unsigned char px[2] = {7, 250};
    ASSERT_TRUE(out->open(g, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px));
    out->close();
  }
  ASSERT_EQ(ReadImage(g, 0, &back), "");
  const PF_Pixel p = back.At<PF_Pixel>(1, 0);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.red, 250);
  EXPECT_EQ(p.green, 250);
  EXPECT_EQ(p.blue, 250);
}

TEST_F(ImageIo, FloatWorldToPngIsClampedSixteenBit) {
  World w(1, 1, PF_PixelFormat_ARGB128);
  w.At<PF_PixelFloat>(0, 0) = {1.0f, 3.0f, 0.5f, -2.0f};
  const std::string path = Path("f.png");
  ASSERT_EQ(WriteImage(path, w.def()), "");
  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info), "");
  EXPECT_EQ(info.file_depth, 16);
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).red, 32768);
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).green, 16384);
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).blue, 0);
}

TEST_F(ImageIo, ReadErrorsAreOneClearLine) {
  World keep(2, 2, PF_PixelFormat_ARGB32);
  const PF_EffectWorld before = keep.def();
  std::string e = ReadImage(Path("missing.png"), 0, &keep);
  EXPECT_EQ(e, "cannot read '" + Path("missing.png") + "': no such file");

  std::ofstream(Path("junk.png"), std::ios::binary) << "this is not an image at all";
  e = ReadImage(Path("junk.png"), 0, &keep);
  EXPECT_EQ(e.rfind("cannot read '" + Path("junk.png") + "': ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos);

  // A good PNG cut short.
  World w(64, 64, PF_PixelFormat_ARGB32);
  std::mt19937 rng(2);
  for (A_long y = 0; y < 64; ++y)
    for (A_long x = 0; x < 64; ++x)
      w.At<PF_Pixel>(x, y) = {255, A_u_char(rng()), A_u_char(rng()), A_u_char(rng())};
  ASSERT_EQ(WriteImage(Path("cut.png"), w.def()), "");
  const std::string whole = Contents(Path("cut.png"));
  std::ofstream(Path("cut.png"), std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.size() / 2);
  e = ReadImage(Path("cut.png"), 0, &keep);
  EXPECT_EQ(e.rfind("cannot read '" + Path("cut.png") + "': ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos);

  EXPECT_EQ(ReadImage(dir_.string(), 0, &keep),
            "cannot read '" + dir_.string() + "': it is a folder");
  EXPECT_EQ(keep.def().data, before.data);  // the world given was left alone
}

TEST_F(ImageIo, SizesAboveSixteenBitsAreRefused) {
  EXPECT_EQ(CheckImageSize(65535, 65535), "");
  EXPECT_EQ(CheckImageSize(1, 1), "");
  EXPECT_NE(CheckImageSize(65536, 1), "");
  EXPECT_NE(CheckImageSize(1, 65536), "");
  EXPECT_NE(CheckImageSize(0, 10), "");
  EXPECT_EQ(CheckImageSize(70000, 2),
            "image size 70000 x 2 is too large: at most 65535 pixels each way");

  const std::string wide = Path("wide.png");
  {
    auto out = OIIO::ImageOutput::create(wide);
    OIIO::ImageSpec spec(65536, 1, 1, OIIO::TypeDesc::UINT8);
    std::vector<unsigned char> px(65536, 0);
    ASSERT_TRUE(out->open(wide, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    out->close();
  }
  World w;
  EXPECT_EQ(ReadImage(wide, 0, &w),
            "cannot read '" + wide +
                "': image size 65536 x 1 is too large: at most 65535 pixels each way");
  EXPECT_FALSE(w);
}

TEST_F(ImageIo, FailedWritesLeaveTheExistingFileUntouched) {
  World w(4, 4, PF_PixelFormat_ARGB32);
  const std::string out = Path("out.png");
  ASSERT_EQ(WriteImage(out, w.def()), "");
  const std::string good = Contents(out);

  // A failure while the new content is being written.
  const std::string e = WriteAtomically(out, [](const std::string& temp) -> std::string {
    std::ofstream(temp, std::ios::binary) << "half a fi";
    return "cannot write: disk full";
  });
  EXPECT_EQ(e, "cannot write: disk full");
  EXPECT_EQ(Contents(out), good);
  EXPECT_EQ(Files(), std::vector<std::string>{"out.png"});

  // No image to write, an unknown format, a missing folder, a folder in the way.
  PF_EffectWorld empty{};
  EXPECT_NE(WriteImage(out, empty), "");
  EXPECT_EQ(WriteImage(Path("out.unknownformat"), w.def()).rfind("cannot write '", 0), 0u);
  EXPECT_EQ(WriteImage(Path("nope/out.png"), w.def()),
            "cannot write '" + Path("nope/out.png") + "': no such folder '" + Path("nope") + "'");
  fs::create_directory(Path("dir.png"));
  EXPECT_EQ(WriteImage(Path("dir.png"), w.def()),
            "cannot write '" + Path("dir.png") + "': it is a folder");
  EXPECT_EQ(Contents(out), good);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dir.png", "out.png"}));

  // A good write replaces it.
  PF_Pixel white{255, 255, 255, 255};
  FillWorld(&white, nullptr, w.get());
  ASSERT_EQ(WriteImage(out, w.def()), "");
  EXPECT_NE(Contents(out), good);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dir.png", "out.png"}));
}

TEST_F(ImageIo, NamesUpToTheFileSystemsLongestAreWritten) {
  World w(3, 2, PF_PixelFormat_ARGB32);
  PF_Pixel c{255, 10, 20, 30};
  FillWorld(&c, nullptr, w.get());
  const std::string ascii(255 - 4, 'a');
  std::string accented;
  while (accented.size() + 2 <= 255 - 4) accented += "\xC3\xA9";  // é, two bytes each
  for (const std::string& stem : {ascii, accented, std::string(240, 'b')}) {
    const std::string path = Path(stem + ".png");
    SCOPED_TRACE(std::to_string(stem.size() + 4) + "-byte name");
    ASSERT_EQ(WriteImage(path, w.def()), "");
    World back;
    ASSERT_EQ(ReadImage(path, 0, &back), "");
    EXPECT_EQ(back.At<PF_Pixel>(2, 1).blue, 30);
    // Written twice: the second replaces the first through its temporary.
    ASSERT_EQ(WriteImage(path, w.def()), "");
    fs::remove(path);
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvanel::host
