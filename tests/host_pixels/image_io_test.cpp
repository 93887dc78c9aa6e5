/*
 * Tests reading and writing image files through OpenImageIO with World buffers: colour is straight
 * in the world whatever alpha form the file stores, 16-bit worlds have 32768 as full scale, and
 * each failure is one line starting "cannot read" or "cannot write". Crafted or cut-short files
 * are refused before anything is allocated or a library reader misbehaves, and the world handed in
 * is then left untouched. Writes go through a temporary beside the target, so a failed write keeps
 * the old file, and outputs are checked before anything is rendered.
 */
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

// RawSamples shows a file's stored values, without ReadImage's conversions.
class ImageIo : public testing::TempFolder {
 protected:
  // The file's samples as stored, without any alpha conversion.
  template <class T>
  static std::vector<T> RawSamples(const std::string& path, OIIO::TypeDesc type, int* channels) {
    OIIO::ImageSpec config;
    // Asks the library not to premultiply colour by alpha on read, so tests see the file's
    // straight or premultiplied values as they are.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in) return {};
    *channels = in->spec().nchannels;
    // Pixels times channels, all channels of the first subimage converted to type.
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
  // Pixels are alpha, red, green, blue: alpha 128, red 200, green 10, blue 255.
  w.At<PF_Pixel>(0, 0) = {128, 200, 10, 255};
  w.At<PF_Pixel>(1, 0) = {0, 90, 180, 255};  // colour under zero alpha survives
  const std::string path = Path("a.png");
  ASSERT_EQ(WriteImage(path, w.def()).reason(), "");

  int nch = 0;
  // The file holds red, green, blue, alpha, so raw[0] is red and raw[3] alpha of pixel 0,0.
  const auto raw = RawSamples<unsigned char>(path, OIIO::TypeDesc::UINT8, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_EQ(raw[0], 200);  // stored straight, not 200 * 128/255
  EXPECT_EQ(raw[3], 128);

  World back;
  ImageFileInfo info;
  // Depth 0 reads at the file's own depth: 8 bits gives an ARGB32 world.
  ASSERT_EQ(ReadImage(path, 0, &back, &info).reason(), "");
  EXPECT_EQ(info.format, "png");
  EXPECT_EQ(info.file_depth, 8);
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB32);
  ASSERT_EQ(back.width(), 5);
  ASSERT_EQ(back.height(), 3);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 5; ++x) {
      const PF_Pixel a = w.At<PF_Pixel>(x, y), b = back.At<PF_Pixel>(x, y);
      // Byte for byte, including pixel 1,0's colour under zero alpha.
      EXPECT_EQ(std::memcmp(&a, &b, 4), 0) << x << "," << y;
    }

  // Asked for other depths: 255 is full scale in each.
  World deep;
  ASSERT_EQ(ReadImage(path, 16, &deep).reason(), "");
  EXPECT_EQ(deep.At<PF_Pixel16>(0, 0).blue, 32768);
  EXPECT_EQ(deep.At<PF_Pixel16>(0, 0).alpha, 16448);  // 128 * 32768 / 255
  ASSERT_EQ(ReadImage(path, 32, &deep).reason(), "");
  EXPECT_FLOAT_EQ(deep.At<PF_PixelFloat>(0, 0).blue, 1.0f);
  // A float world divides by 255: red 200 becomes about 0.784.
  EXPECT_FLOAT_EQ(deep.At<PF_PixelFloat>(0, 0).red, 200.0f / 255.0f);
}

TEST_F(ImageIo, Tiff16BitMaps32768To65535AndBack) {
  // Values around half the 16-bit world's scale, where converting to the file's 65535 scale rounds
  // close to a tie.
  const A_u_short values[] = {0, 1, 2, 16383, 16384, 32767, 32768};
  const int n = int(std::size(values));
  World w(n, 1, PF_PixelFormat_ARGB64);
  for (int i = 0; i < n; ++i)
    w.At<PF_Pixel16>(i, 0) = {32768, values[i], A_u_short(32768 - values[i]), 1000};
  // Pixels are alpha 32768, red values[i], green 32768 - values[i], blue 1000; the last has half
  // alpha, yet its colour is not scaled by it.
  w.At<PF_Pixel16>(n - 1, 0).alpha = 16384;  // colour stays straight in the file
  const std::string path = Path("b.tif");
  ASSERT_EQ(WriteImage(path, w.def()).reason(), "");

  int nch = 0;
  const auto raw = RawSamples<unsigned short>(path, OIIO::TypeDesc::UINT16, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_EQ(raw[4 * 6 + 0], 65535);  // 32768, not premultiplied
  EXPECT_EQ(raw[4 * 6 + 3], 32768);
  EXPECT_EQ(raw[4 * 4 + 0], 32768);  // 16384 * 65535 / 32768 = 32767.5, rounded
  EXPECT_EQ(raw[4 * 1 + 0], 2);      // 1.99997
  // Full alpha 32768 is stored as 65535.
  EXPECT_EQ(raw[3], 65535);

  World back;
  ImageFileInfo info;
  // Reading back at 16 bits must undo the scaling exactly, including the values that rounded up to
  // 2 and 32768.
  ASSERT_EQ(ReadImage(path, 0, &back, &info).reason(), "");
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
  // Alpha 0.5 with red 2, green 0.5 and blue -1, so the file holds 1, 0.25, -0.5 and 0.5 after
  // premultiplying.
  w.At<PF_PixelFloat>(0, 0) = {0.5f, 2.0f, 0.5f, -1.0f};
  w.At<PF_PixelFloat>(1, 0) = {1.0f, 40.0f, 0.25f, 0.0f};
  // Fully transparent black must read back as all zeros.
  w.At<PF_PixelFloat>(2, 0) = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::string path = Path("c.exr");
  ASSERT_EQ(WriteImage(path, w.def()).reason(), "");

  int nch = 0;
  const auto raw = RawSamples<float>(path, OIIO::TypeDesc::FLOAT, &nch);
  ASSERT_EQ(nch, 4);
  EXPECT_FLOAT_EQ(raw[0], 1.0f);  // 2.0 * 0.5
  EXPECT_FLOAT_EQ(raw[1], 0.25f);
  EXPECT_FLOAT_EQ(raw[2], -0.5f);
  EXPECT_FLOAT_EQ(raw[3], 0.5f);
  // Pixel 1 has alpha 1, so its red 40 is stored unchanged, above 1.
  EXPECT_FLOAT_EQ(raw[4], 40.0f);

  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info).reason(), "");
  EXPECT_EQ(info.format, "openexr");
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB128);
  for (A_long x = 0; x < 3; ++x) {
    const PF_PixelFloat a = w.At<PF_PixelFloat>(x, 0), b = back.At<PF_PixelFloat>(x, 0);
    // Reading divides by alpha again, so every pixel, negative and above-1 values included,
    // matches to float precision.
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
    // Written with OpenImageIO directly, not through WriteImage.
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px));
    out->close();
  }
  ASSERT_EQ(ReadImage(half, 0, &back, &info).reason(), "");
  ASSERT_EQ(back.format(), PF_PixelFormat_ARGB128);
  // Dividing by alpha 0.25 magnifies half-float rounding four times, hence the wider tolerance on
  // colour.
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).red, 0.8f, 2e-3);
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).green, 0.4f, 2e-3);
  EXPECT_NEAR(back.At<PF_PixelFloat>(0, 0).alpha, 0.25f, 1e-4);
}

TEST_F(ImageIo, JpegAndGreyFilesAreOpaqueRgb) {
  World w(8, 8, PF_PixelFormat_ARGB32);
  PF_Pixel grey{100, 90, 90, 90};  // alpha is not stored in JPEG: the picture over black is
  FillWorld(&grey, nullptr, w.get());
  const std::string path = Path("d.jpg");
  ASSERT_EQ(WriteImage(path, w.def()).reason(), "");
  World back;
  ASSERT_EQ(ReadImage(path, 0, &back).reason(), "");
  EXPECT_EQ(back.At<PF_Pixel>(3, 3).alpha, 255);
  // 90 * 100 / 255 is 35 in integer arithmetic; JPEG's loss is allowed 3 either way.
  EXPECT_NEAR(back.At<PF_Pixel>(3, 3).red, 90 * 100 / 255, 3);

  const std::string g = Path("g.png");
  {
    auto out = OIIO::ImageOutput::create(g);
    // A one-channel 2 x 1 grey image with no alpha.
    OIIO::ImageSpec spec(2, 1, 1, OIIO::TypeDesc::UINT8);
    const unsigned char px[2] = {7, 250};
    ASSERT_TRUE(out->open(g, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px));
    out->close();
  }
  // The grey value is copied into red, green and blue, and alpha is full.
  ASSERT_EQ(ReadImage(g, 0, &back).reason(), "");
  const PF_Pixel p = back.At<PF_Pixel>(1, 0);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.red, 250);
  EXPECT_EQ(p.green, 250);
  EXPECT_EQ(p.blue, 250);
}

TEST_F(ImageIo, FloatWorldToPngIsClampedSixteenBit) {
  World w(1, 1, PF_PixelFormat_ARGB128);
  // Alpha 1, red 3, green 0.5, blue -2, written to PNG as 16 bits and clamped to 0..1.
  w.At<PF_PixelFloat>(0, 0) = {1.0f, 3.0f, 0.5f, -2.0f};
  const std::string path = Path("f.png");
  ASSERT_EQ(WriteImage(path, w.def()).reason(), "");
  World back;
  ImageFileInfo info;
  ASSERT_EQ(ReadImage(path, 0, &back, &info).reason(), "");
  EXPECT_EQ(info.file_depth, 16);
  // Red 3 clamps to 1, full scale 32768; green 0.5 gives 16384; blue -2 clamps to 0.
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).red, 32768);
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).green, 16384);
  EXPECT_EQ(back.At<PF_Pixel16>(0, 0).blue, 0);
}

TEST_F(ImageIo, ReadErrorsAreOneClearLine) {
  World keep(2, 2, PF_PixelFormat_ARGB32);
  // A copy of the world's definition, to show after the failures that its data pointer never
  // changed.
  const PF_EffectWorld before = keep.def();
  std::string e = ReadImage(Path("missing.png"), 0, &keep).reason();
  EXPECT_EQ(e, "cannot read '" + Path("missing.png") + "': no such file");

  std::ofstream(Path("junk.png"), std::ios::binary) << "this is not an image at all";
  e = ReadImage(Path("junk.png"), 0, &keep).reason();
  // rfind at 0 tests a prefix, since the library's own wording may follow.
  EXPECT_EQ(e.rfind("cannot read '" + Path("junk.png") + "': ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos);

  // A good PNG cut short.
  World w(64, 64, PF_PixelFormat_ARGB32);
  std::mt19937 rng(2);
  for (A_long y = 0; y < 64; ++y)
    for (A_long x = 0; x < 64; ++x)
      w.At<PF_Pixel>(x, y) = {255, A_u_char(rng()), A_u_char(rng()), A_u_char(rng())};
  ASSERT_EQ(WriteImage(Path("cut.png"), w.def()).reason(), "");
  const std::string whole = Contents(Path("cut.png"));
  // Half of the PNG's bytes: the image data ends early.
  std::ofstream(Path("cut.png"), std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.size() / 2);
  e = ReadImage(Path("cut.png"), 0, &keep).reason();
  EXPECT_EQ(e.rfind("cannot read '" + Path("cut.png") + "': ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos);

  // A folder given as the file is refused in words of its own.
  EXPECT_EQ(ReadImage(dir_.string(), 0, &keep).reason(),
            "cannot read '" + dir_.string() + "': it is a folder");
  EXPECT_EQ(keep.def().data, before.data);  // the world given was left alone
}

TEST_F(ImageIo, SizesAboveSixteenBitsAreRefused) {
  // 65535 a side is the largest accepted; a zero side is refused.
  EXPECT_EQ(CheckImageSize(65535, 65535).reason(), "");
  EXPECT_EQ(CheckImageSize(1, 1).reason(), "");
  EXPECT_NE(CheckImageSize(65536, 1).reason(), "");
  EXPECT_NE(CheckImageSize(1, 65536).reason(), "");
  EXPECT_NE(CheckImageSize(0, 10).reason(), "");
  EXPECT_EQ(CheckImageSize(70000, 2).reason(),
            "image size 70000 x 2 is too large: at most 65535 pixels each way");

  const std::string wide = Path("wide.png");
  {
    auto out = OIIO::ImageOutput::create(wide);
    // One pixel wider than the limit, written without WriteImage so that such a file exists.
    OIIO::ImageSpec spec(65536, 1, 1, OIIO::TypeDesc::UINT8);
    std::vector<unsigned char> px(65536, 0);
    ASSERT_TRUE(out->open(wide, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    out->close();
  }
  World w;
  EXPECT_EQ(ReadImage(wide, 0, &w).reason(),
            "cannot read '" + wide +
                "': image size 65536 x 1 is too large: at most 65535 pixels each way");
  // The world stays empty after the refusal.
  EXPECT_FALSE(w);
}

TEST_F(ImageIo, FailedWritesLeaveTheExistingFileUntouched) {
  World w(4, 4, PF_PixelFormat_ARGB32);
  const std::string out = Path("out.png");
  ASSERT_EQ(WriteImage(out, w.def()).reason(), "");
  const std::string good = Contents(out);

  // A failure while the new content is being written.
  const std::string e = WriteAtomically(out, [](const std::string& temp) -> Result<> {
                          std::ofstream(temp, std::ios::binary) << "half a fi";
                          return Refusal{"cannot write: disk full"};
                        }).reason();
  // The writer's own reason comes back unchanged, and its half-written temporary is removed.
  EXPECT_EQ(e, "cannot write: disk full");
  EXPECT_EQ(Contents(out), good);
  EXPECT_EQ(Files(), std::vector<std::string>{"out.png"});

  // No image to write, an unknown format, a missing folder, a folder in the way.
  PF_EffectWorld empty{};
  // A zeroed world definition has no image to write.
  EXPECT_NE(WriteImage(out, empty).reason(), "");
  EXPECT_EQ(WriteImage(Path("out.unknownformat"), w.def()).reason().rfind("cannot write '", 0), 0u);
  EXPECT_EQ(WriteImage(Path("nope/out.png"), w.def()).reason(),
            "cannot write '" + Path("nope/out.png") + "': no such folder '" + Path("nope") + "'");
  fs::create_directory(Path("dir.png"));
  EXPECT_EQ(WriteImage(Path("dir.png"), w.def()).reason(),
            "cannot write '" + Path("dir.png") + "': it is a folder");
  EXPECT_EQ(Contents(out), good);
  // None of the failures changed out.png or left a temporary; only the folder made above was
  // added.
  EXPECT_EQ(Files(), (std::vector<std::string>{"dir.png", "out.png"}));

  // A good write replaces it.
  PF_Pixel white{255, 255, 255, 255};
  FillWorld(&white, nullptr, w.get());
  ASSERT_EQ(WriteImage(out, w.def()).reason(), "");
  EXPECT_NE(Contents(out), good);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dir.png", "out.png"}));
}

// A little-endian baseline TIFF of one strip: the header declares the size
// and layout, `data` is all the strip holds.
std::string CraftedTiff(std::uint32_t width, std::uint32_t height, int samples, int bits,
                        int sample_format, int compression, const std::string& data) {
  // Appends little-endian 16-bit values; put32 below does the same for 32-bit ones.
  std::string out;
  const auto put16 = [&](unsigned v) {
    out.push_back(char(v & 0xFF)), out.push_back(char(v >> 8));
  };
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  struct Entry {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  // Directory entries: the 11 listed, plus one inserted when there are 4 samples.
  const int n = samples == 4 ? 12 : 11;
  // The directory follows the 8-byte header; after its 2-byte count, 12 bytes per entry and a
  // 4-byte next-directory offset come the per-sample arrays: for 3 samples 8 + 2 + 132 + 4 = 146.
  const std::uint32_t ifd = 8, arrays = ifd + 2 + 12 * std::uint32_t(n) + 4;
  const std::uint32_t bits_at = arrays, formats_at = arrays + 2 * std::uint32_t(samples);
  // Two arrays of 2 bytes per sample come before the data: for 3 samples 146 + 6 + 6 = 158, so
  // with 16 bytes of data the file is 174 bytes; for 1 sample it is 150 and 166, the sizes the
  // refusals below report.
  const std::uint32_t data_at = formats_at + 2 * std::uint32_t(samples);
  // For 1 or 2 samples the entry's 4-byte value field holds the value itself rather than an
  // offset; the arrays are still appended, and data_at counts them.
  const bool inline_arrays = samples <= 2;
  std::vector<Entry> entries = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, std::uint32_t(samples), inline_arrays ? std::uint32_t(bits) : bits_at},
      {259, 3, 1, std::uint32_t(compression)},
      {262, 3, 1, samples >= 3 ? 2u : 1u},
      {273, 4, 1, data_at},
      {277, 3, 1, std::uint32_t(samples)},
      {278, 4, 1, height},
      {279, 4, 1, std::uint32_t(data.size())},
      {284, 3, 1, 1},
      {339, 3, std::uint32_t(samples), inline_arrays ? std::uint32_t(sample_format) : formats_at}};
  // Inserted before the last entry, so the tags stay in ascending order.
  if (samples == 4) entries.insert(entries.end() - 1, Entry{338, 3, 1, 2});
  // "II" and 42 mark a little-endian TIFF; the first directory's offset follows.
  out += "II";
  put16(42);
  put32(ifd);
  put16(unsigned(entries.size()));
  for (const Entry& e : entries) put16(e.tag), put16(e.type), put32(e.count), put32(e.value);
  // No further directory.
  put32(0);
  for (int i = 0; i < samples; ++i) put16(unsigned(bits));
  for (int i = 0; i < samples; ++i) put16(unsigned(sample_format));
  // The strip's bytes at data_at, far fewer than the header declares.
  return out + data;
}

TEST_F(ImageIo, FramesThatCannotBeHeldAreRefusedBeforeAnythingIsAllocated) {
  // 16 bytes of data, far fewer than any declared size.
  const std::string some(16, '\x55');
  struct Case {
    const char* what;
    std::string file;
    ReadLimits limits;
    std::string says;
  };
  ReadLimits gpu;
  // A side limit of 4096, which the 5000-wide case exceeds.
  gpu.max_side = 4096;
  ReadLimits one_gib;
  // 1 GiB allowed, against the 26.9 GiB the float deflate case needs: 30000 x 30000 x 16 bytes is
  // 14.4e9 bytes (13.4 GiB) for the world and the same for the strip, plus the 63.6 MiB band.
  one_gib.memory = std::uint64_t(1) << 30;
  // Declared size is width x height x bytes per pixel: 60000 x 60000 x 3 is 10.8e9 bytes (10.1
  // GiB), 8000 x 8000 x 3 is 183.1 MiB, 3000 x 2000 x 2 is 11.4 MiB, and 20000 x 20000 x 3 is 1.1
  // GiB against a 19-byte PPM header.
  const Case cases[] = {
      {"60000 x 60000 8-bit RGB TIFF in 16 bytes",
       CraftedTiff(60000, 60000, 3, 8, 1, 1, some),
       {},
       "the header declares 60000 x 60000 uncompressed pixels (10.1 GiB) but the file holds "
       "174 bytes: it is cut short or corrupt"},
      {"8000 x 8000 8-bit RGB TIFF in 16 bytes",
       CraftedTiff(8000, 8000, 3, 8, 1, 1, some),
       {},
       "the header declares 8000 x 8000 uncompressed pixels (183.1 MiB) but the file holds "
       "174 bytes: it is cut short or corrupt"},
      {"3000 x 2000 16-bit grey TIFF in 16 bytes",
       CraftedTiff(3000, 2000, 1, 16, 1, 1, some),
       {},
       "the header declares 3000 x 2000 uncompressed pixels (11.4 MiB) but the file holds "
       "166 bytes: it is cut short or corrupt"},
      {"20000 x 20000 binary PPM header alone",
       "P6\n20000 20000\n255\n",
       {},
       "the header declares 20000 x 20000 uncompressed pixels (1.1 GiB) but the file holds "
       "19 bytes: it is cut short or corrupt"},
      // Deflate says nothing cheap about size; the memory does: the float
      // world (13.4 GiB), one band of rows to convert (63.6 MiB) and the strip
      // the library inflates whole (13.4 GiB).
      {"30000 x 30000 float RGBA TIFF, deflate, 1 GiB",
       CraftedTiff(30000, 30000, 4, 32, 3, 8, some), one_gib,
       "reading a 30000 x 30000 image needs 26.9 GiB of memory, but only 1.0 GiB is available"},
      {"beyond a smaller limit given", CraftedTiff(5000, 10, 3, 8, 1, 8, some), gpu,
       "image size 5000 x 10 is too large: at most 4096 pixels each way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("crafted");
    Save(path, c.file);
    World keep(2, 2, PF_PixelFormat_ARGB32);
    // The given world's data pointer, to show that each refusal came before the world was
    // replaced.
    void* const before = keep.def().data;
    EXPECT_EQ(ReadImage(path, 0, &keep, nullptr, c.limits).reason(),
              "cannot read '" + path + "': " + c.says);
    EXPECT_EQ(keep.def().data, before);
  }
}

TEST_F(ImageIo, AFrameLargerThanTheMachinesMemoryIsRefusedByDefault) {
  // 40000 x 40000 float RGB in one deflate strip: a 23.8 GiB world, and the
  // strip of 17.9 GiB (OpenImageIO itself refuses images above 32 GB).
  const std::string path = Path("huge.tif");
  Save(path, CraftedTiff(40000, 40000, 3, 32, 3, 8, std::string(16, '\x55')));
  // 40000 x 40000 x 16 bytes is a 23.8 GiB float ARGB world and x 12 bytes a 17.9 GiB strip;
  // together 41.7 GiB, so the test skips itself on machines with more than that available.
  const std::uint64_t world = 40000ull * 40000ull * 16, strip = 40000ull * 40000ull * 12;
  const std::uint64_t available = AvailableMemory();
  ASSERT_GT(available, 0u) << "this system tells no available memory";
  if (available > world + strip) GTEST_SKIP() << "this machine has room for a 41.7 GiB read";
  World w;
  const std::string e = ReadImage(path, 0, &w).reason();
  EXPECT_EQ(e.rfind("cannot read '" + path +
                        "': reading a 40000 x 40000 image needs 41.8 GiB of memory, but only ",
                    0),
            0u)
      << e;
  EXPECT_FALSE(w);
}

TEST_F(ImageIo, TiffsCutShortFailWithTheLibrarysMessage) {
  // Deflate float TIFFs as other programs write them; the reader reports a
  // failed strip or tile but its read call succeeds.
  struct Layout {
    const char* what;
    int tile;
  };
  // A strip layout and a 16 x 16 tile layout of the same 64 x 64 float deflate image.
  for (const Layout layout : {Layout{"strips", 0}, Layout{"tiles", 16}}) {
    const std::string whole_path = Path(std::string(layout.what) + ".tif");
    {
      auto out = OIIO::ImageOutput::create(whole_path);
      OIIO::ImageSpec spec(64, 64, 4, OIIO::TypeDesc::FLOAT);
      spec.attribute("compression", "zip");
      spec.tile_width = spec.tile_height = layout.tile;
      std::vector<float> px(64 * 64 * 4);
      std::mt19937 rng(3);
      // rng() % 1000 / 1000 gives values from 0 to 0.999 in steps of 0.001.
      for (float& v : px) v = float(rng() % 1000) / 1000.0f;
      ASSERT_TRUE(out->open(whole_path, spec));
      ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
      ASSERT_TRUE(out->close());
    }
    World back;
    ASSERT_EQ(ReadImage(whole_path, 0, &back).reason(), "");
    const std::string whole = Contents(whole_path);
    // Cuts at 400 bytes, half way, and one byte short of the whole file.
    for (const std::size_t cut : {std::size_t(400), whole.size() / 2, whole.size() - 1}) {
      SCOPED_TRACE(std::string(layout.what) + " cut at " + std::to_string(cut));
      const std::string path = Path("cut.tif");
      Save(path, whole.substr(0, cut));
      World keep;
      const std::string e = ReadImage(path, 0, &keep).reason();
      EXPECT_EQ(e.rfind("cannot read '" + path + "': corrupt image (", 0), 0u) << e;
      EXPECT_NE(e.find("ead"), std::string::npos) << e;  // the library's "Read error" text
      EXPECT_EQ(e.find('\n'), std::string::npos) << e;
      EXPECT_FALSE(keep);
    }
  }
}

TEST_F(ImageIo, UncompressedFilesCutShortAreRefusedWhereTheReaderFillsTheRest) {
  // These readers hand out zeros for what a cut file lacks and report
  // nothing; Zfiles are written raw unless told to compress.
  struct Case {
    const char* name;
    int bits, channels;
    OIIO::TypeDesc type;
  };
  // Two DPX depths and a one-channel float Zfile, each written by OpenImageIO.
  const Case cases[] = {
      {"ten.dpx", 10, 3, OIIO::TypeDesc::UINT16},
      {"twelve.dpx", 12, 4, OIIO::TypeDesc::UINT16},
      {"depth.zfile", 32, 1, OIIO::TypeDesc::FLOAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    {
      auto out = OIIO::ImageOutput::create(path);
      ASSERT_TRUE(out);
      OIIO::ImageSpec spec(37, 29, c.channels, c.type);
      spec.attribute("oiio:BitsPerSample", c.bits);
      std::vector<float> px(std::size_t(37 * 29 * c.channels), 0.75f);
      ASSERT_TRUE(out->open(path, spec));
      ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
      ASSERT_TRUE(out->close());
    }
    World whole_world;
    ASSERT_EQ(ReadImage(path, 0, &whole_world).reason(), "");
    const std::string whole = Contents(path);
    // Half of it, and about a row short (the header counted in).
    for (const std::size_t cut : {whole.size() / 2, whole.size() - whole.size() / 29}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
      Save(path, whole.substr(0, cut));
      World keep;
      const std::string e = ReadImage(path, 0, &keep).reason();
      // The reason names the declared 37 x 29 size before what the file holds.
      EXPECT_EQ(e.rfind("cannot read '" + path + "': the header declares 37 x 29 ", 0), 0u) << e;
      EXPECT_NE(e.find("it is cut short or corrupt"), std::string::npos) << e;
      EXPECT_FALSE(keep);
    }
  }
}

// An ICO file of one icon whose image is `png`.
std::string IconHolding(const std::string& png) {
  // The 6-byte header and the 16-byte entry that follows (8 bytes, then the image's size and
  // offset) put the image at 6 + 16 = 22.
  std::string ico("\0\0\1\0\1\0", 6);
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) ico.push_back(char((v >> (8 * i)) & 0xFF));
  };
  ico += std::string("\x10\x10\0\0\1\0\x20\0", 8);  // 16 x 16, 1 plane, 32 bits
  put32(std::uint32_t(png.size()));
  put32(22);  // where the image begins
  return ico + png;
}

TEST_F(ImageIo, IconsHoldingADamagedPngAreRefusedWithoutEndingTheProcess) {
  World w(16, 16, PF_PixelFormat_ARGB32);
  ASSERT_EQ(WriteImage(Path("icon-image.png"), w.def()).reason(), "");
  const std::string png = Contents(Path("icon-image.png"));
  ASSERT_EQ(png.compare(12, 4, "IHDR"), 0);
  // The PNG's signature is 8 bytes, then IHDR's 4-byte length, its name at 12 and 13 bytes of
  // header data through byte 28, so byte 29 begins the checksum; byte 7 is the signature's last.
  std::string bad_crc = png, bad_signature = png;
  bad_crc[29] = char(bad_crc[29] ^ 0x55);  // IHDR's checksum
  bad_signature[7] = '!';
  struct Case {
    const char* name;
    std::string png;
    const char* says;  // "" to read
  };
  // Any file that starts like an ICO is tried as one, whatever its name.
  const Case cases[] = {
      {"good.ico", png, ""},
      {"crc.ico", bad_crc,
       "not a readable image (the icon's PNG: PNG read error: IHDR: CRC error)"},
      {"crc.png", bad_crc,
       "not a readable image (the icon's PNG: PNG read error: IHDR: CRC error)"},
      {"signature.ico", bad_signature, "not a readable image (the icon's PNG: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    Save(path, IconHolding(c.png));
    World back;
    const std::string e = ReadImage(path, 0, &back).reason();
    if (*c.says == '\0') {
      EXPECT_EQ(e, "");
      EXPECT_EQ(back.width(), 16);
    } else {
      // Only the start of the reason is fixed; the library's wording may go on.
      EXPECT_EQ(e.rfind("cannot read '" + path + "': " + c.says, 0), 0u) << e;
      EXPECT_EQ(e.find('\n'), std::string::npos) << e;
      EXPECT_FALSE(back);
    }
  }
}

// A Softimage PIC of 4 x 2 pixels: one packet of `type` (0 uncompressed,
// 1 pure run-length, 2 mixed run-length) for 8-bit red, green and blue, then
// `rows` as they are stored.
std::string CraftedPic(int type, const std::string& rows) {
  // A fixed header; only the packet's compression type and the rows vary between cases.
  std::string pic("\x53\x80\xF6\x34", 4);  // magic
  pic += std::string("\x40\x6D\x70\xA4", 4) + std::string(80, '\0') + "PICT";
  pic += std::string("\0\x04\0\x02", 4);  // 4 x 2
  pic += std::string("\x3F\x80\0\0", 4);  // pixel ratio 1
  pic += std::string("\0\x03\0\0", 4);    // both fields
  pic += std::string("\0\x08", 2) + char(type) + '\xE0';
  return pic + rows;
}

TEST_F(ImageIo, SoftimagePicsAreReadOnlyWhereTheirRunsFillEveryRow) {
  // Mixed runs: 2 pixels as they are (count 1), then one pixel twice (129).
  const std::string row0("\x01\x10\x20\x30\x40\x50\x60\x81\x70\x80\x90", 11);
  // Row 0 decodes to 10 20 30, then 40 50 60, then 70 80 90 twice, 4 pixels in all, so pixel 1 has
  // red 0x40 and pixel 3 blue 0x90; row 1 is four pixels of A0 B0 C0.
  const std::string row1("\x83\xA0\xB0\xC0", 4);  // one pixel 4 times
  struct Case {
    const char* what;
    std::string file;
    const char* says;  // "" to read
  };
  // 0x84 asks for 5 pixels in a 4-pixel row; the cut keeps only row 1's count and one byte.
  const Case cases[] = {
      {"mixed runs", CraftedPic(2, row0 + row1), ""},
      {"a run past the row", CraftedPic(2, row0 + "\x84\xA0\xB0\xC0"),
       "corrupt image (a run in row 1 does not fit the row)"},
      {"cut short", CraftedPic(2, row0 + row1.substr(0, 2)),
       "corrupt image (the file ends in row 1)"},
      // The reader leaves these pixels unset, and ends the process on these runs.
      {"uncompressed", CraftedPic(0, std::string(24, '\x55')),
       "its uncompressed channels are not read: OpenImageIO's Softimage PIC reader fails on "
       "them"},
      {"pure runs", CraftedPic(1, std::string("\x04\x10\x20\x30", 4) + "\x04\x10\x20\x30"),
       "its pure run-length channels are not read: OpenImageIO's Softimage PIC reader fails on "
       "them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("crafted.pic");
    Save(path, c.file);
    World back;
    const std::string e = ReadImage(path, 0, &back).reason();
    if (*c.says == '\0') {
      ASSERT_EQ(e, "");
      EXPECT_EQ(back.At<PF_Pixel>(1, 0).red, 0x40);
      EXPECT_EQ(back.At<PF_Pixel>(3, 0).blue, 0x90);
      EXPECT_EQ(back.At<PF_Pixel>(3, 1).green, 0xB0);
    } else {
      EXPECT_EQ(e, "cannot read '" + path + "': " + c.says);
      EXPECT_FALSE(back);
    }
  }
}

TEST_F(ImageIo, SgiFilesOfOtherThanOneOrTwoBytesPerSampleAreRefused) {
  World w(8, 4, PF_PixelFormat_ARGB32);
  ASSERT_EQ(WriteImage(Path("good.sgi"), w.def()).reason(), "");
  const std::string good = Contents(Path("good.sgi"));
  // This writer puts 1 at byte 3 for an 8-bit world: one byte per sample.
  ASSERT_EQ(good[3], '\1');
  struct Case {
    const char* name;
    char bytes;
  };
  // With 0 the reader ends the process; any file that starts like an SGI
  // one is tried as one, whatever its name.
  for (const Case c : {Case{"zero.sgi", 0}, Case{"zero.png", 0}, Case{"three.sgi", 3},
                       Case{"many.sgi", char(255)}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    std::string file = good;
    // Only that byte changes, to 0, 3 or 255; the zero case is also tried under a .png name.
    file[3] = c.bytes;
    Save(path, file);
    World back;
    EXPECT_EQ(ReadImage(path, 0, &back).reason(),
              "cannot read '" + path + "': corrupt image (the SGI header gives " +
                  std::to_string(static_cast<unsigned char>(c.bytes)) +
                  " bytes per sample, not 1 or 2)");
    EXPECT_FALSE(back);
  }
}

TEST_F(ImageIo, WritersTakingOnlyTilesWriteImagesOfAnyHeight) {
  // IFF is written in rows of 64-pixel tiles; an image shorter than a tile
  // once made the band of rows 0 and the write never ended.
  struct Size {
    int width, height;
  };
  // 72 x 8 and 1 x 1 are shorter than a 64-pixel tile, 64 x 63 is just short of one, 5 x 64 is
  // exactly one high, and 70 x 129 reaches into a third row of tiles.
  for (const Size size : {Size{72, 8}, Size{1, 1}, Size{64, 63}, Size{5, 64}, Size{70, 129}}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    World w(size.width, size.height, PF_PixelFormat_ARGB32);
    for (A_long y = 0; y < size.height; ++y)
      for (A_long x = 0; x < size.width; ++x)
        w.At<PF_Pixel>(x, y) = {255, A_u_char(x), A_u_char(y), 7};
    const std::string path = Path("tiles.iff");
    ASSERT_EQ(WriteImage(path, w.def()).reason(), "");
    int channels = 0;
    const auto samples = RawSamples<unsigned char>(path, OIIO::TypeDesc::UINT8, &channels);
    ASSERT_EQ(channels, 4);
    ASSERT_EQ(samples.size(), std::size_t(size.width) * size.height * 4);
    const std::size_t last = samples.size() - 4;  // the bottom right pixel
    // Each pixel's red is its x and green its y, so the last pixel must hold width - 1, height - 1
    // and blue 7.
    EXPECT_EQ(samples[last], size.width - 1);
    EXPECT_EQ(samples[last + 1], size.height - 1);
    EXPECT_EQ(samples[last + 2], 7);
  }
}

TEST_F(ImageIo, IffFilesAreReadOnlyWhereTheirTilesFitTheImage) {
  // An 8 x 8 IFF as OpenImageIO writes it: one tile at byte 64, its four
  // planes of 64 black pixels each one run (count byte 0xBF) at byte 80.
  World w(8, 8, PF_PixelFormat_ARGB32);
  ASSERT_EQ(WriteImage(Path("good.iff"), w.def()).reason(), "");
  const std::string good = Contents(Path("good.iff"));
  // The byte positions the patches below depend on, checked against this file.
  ASSERT_EQ(good.compare(12, 4, "TBHD"), 0);
  ASSERT_EQ(good.compare(64, 4, "RGBA"), 0);
  ASSERT_EQ(good[80], '\xBF');
  // A copy of the good file with bytes overwritten from at.
  const auto patched = [&good](std::size_t at, const std::string& bytes) {
    std::string file = good;
    file.replace(at, bytes.size(), bytes);
    return file;
  };
  struct Case {
    const char* what;
    std::string file;
    const char* says;  // "" to read
  };
  // The reader writes past its buffers on the first and ends the process
  // on the second.
  const Case cases[] = {
      {"as written", good, ""},
      {"a run across two channels", patched(80, "\xFF"),
       "corrupt image (a run goes past a tile's channel)"},
      {"the image placed at 127,0", patched(44, std::string("\0\0\0\x7F", 4)),
       "corrupt image (the IFF header places the image at 127,0, not 0,0)"},
      {"a tile off the grid", patched(72, std::string("\0\x01", 2)),
       "corrupt image (a tile off the image's grid of tiles)"},
      {"the header counting two tiles", patched(38, std::string("\0\x02", 2)),
       "corrupt image (the IFF file has 1 of its 1 tiles, its header says 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("crafted.iff");
    Save(path, c.file);
    World back;
    const std::string e = ReadImage(path, 0, &back).reason();
    if (*c.says == '\0') {
      EXPECT_EQ(e, "");
      EXPECT_EQ(back.width(), 8);
    } else {
      EXPECT_EQ(e, "cannot read '" + path + "': " + c.says);
      EXPECT_FALSE(back);
    }
  }
}

TEST_F(ImageIo, RowsReadInBandsOfAnyHeightLandWhereTheyBelong) {
  // 37 x 29 pixels, each value telling its place; read a strip or a row of
  // tiles at a time and all at once.
  const int w = 37, h = 29;
  std::vector<float> source(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = &source[(std::size_t(y) * w + x) * 4];
      // Each value is below 1 and follows from the pixel's place: x and y in 64ths, x + y in
      // 128ths.
      p[0] = float(x) / 64.0f, p[1] = float(y) / 64.0f, p[2] = float(x + y) / 128.0f, p[3] = 1.0f;
    }
  struct Layout {
    const char* file;
    OIIO::TypeDesc type;
    int tile, rows_per_strip;
  };
  const Layout layouts[] = {
      {"strips.tif", OIIO::TypeDesc::UINT8, 0, 3},    {"tiles.tif", OIIO::TypeDesc::FLOAT, 16, 0},
      {"strips16.tif", OIIO::TypeDesc::UINT16, 0, 5}, {"scan.exr", OIIO::TypeDesc::FLOAT, 0, 0},
      {"tiles.exr", OIIO::TypeDesc::FLOAT, 8, 0},     {"rows.png", OIIO::TypeDesc::UINT8, 0, 0},
  };
  for (const Layout& l : layouts) {
    const std::string path = Path(l.file);
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec spec(w, h, 4, l.type);
    spec.alpha_channel = 3;
    spec.tile_width = spec.tile_height = l.tile;
    // Only the TIFF strip layouts set a strip height, 3 and 5 rows, neither of which divides 29.
    if (l.rows_per_strip) spec.attribute("tiff:RowsPerStrip", l.rows_per_strip);
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, source.data()));
    ASSERT_TRUE(out->close());
    // 1 byte forces the smallest band the reader takes; 64 MiB holds the whole 37 x 29 image at
    // once.
    for (const std::size_t band_bytes : {std::size_t(1), std::size_t(64) << 20}) {
      SCOPED_TRACE(std::string(l.file) + ", bands of " + std::to_string(band_bytes) + " bytes");
      ReadLimits limits;
      limits.band_bytes = band_bytes;
      World back;
      ASSERT_EQ(ReadImage(path, 32, &back, nullptr, limits).reason(), "");
      // Each file type holds the values to its own precision.
      const float step = l.type == OIIO::TypeDesc::UINT8    ? 0.5f / 255.0f + 1e-6f
                         : l.type == OIIO::TypeDesc::UINT16 ? 0.5f / 65535.0f + 1e-6f
                                                            : 0.0f;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const float* p = &source[(std::size_t(y) * w + x) * 4];
          const PF_PixelFloat& q = back.At<PF_PixelFloat>(x, y);
          ASSERT_NEAR(q.red, p[0], step) << x << "," << y;
          ASSERT_NEAR(q.green, p[1], step) << x << "," << y;
          ASSERT_NEAR(q.blue, p[2], step) << x << "," << y;
          ASSERT_EQ(q.alpha, 1.0f) << x << "," << y;
        }
    }
  }
}

TEST_F(ImageIo, LibrariesPrintNothingOfTheirOwn) {
  World w(64, 64, PF_PixelFormat_ARGB32);
  std::mt19937 rng(4);
  for (A_long y = 0; y < 64; ++y)
    for (A_long x = 0; x < 64; ++x)
      w.At<PF_Pixel>(x, y) = {255, A_u_char(rng()), A_u_char(rng()), A_u_char(rng())};
  ASSERT_EQ(WriteImage(Path("cut.png"), w.def()).reason(), "");
  const std::string whole = Contents(Path("cut.png"));
  Save(Path("cut.png"), whole.substr(0, whole.size() / 2));
  std::string e;
  // What is written to stderr while capture lives is collected instead of shown.
  testing::StderrCapture capture;
  e = ReadImage(Path("cut.png"), 0, &w).reason();
  const std::string printed = capture.Text();
  EXPECT_EQ(e.rfind("cannot read '" + Path("cut.png") + "': corrupt image (", 0), 0u) << e;
  // The library's message reaches the reason and nowhere else.
  EXPECT_EQ(printed, "");
}

TEST_F(ImageIo, OutputsAreCheckedBeforeAnythingIsRendered) {
  fs::create_directory(Path("dir.png"));
  ASSERT_EQ(::mkfifo(Path("pipe.png").c_str(), 0600), 0);
  // 252 bytes: the first use drops 4 for a 252-byte ".tif" name, the last adds ".png" for 256.
  const std::string long_name(256 - 4, 'n');
  struct Case {
    std::string name, says;  // "" for a good output
  };
  const Case cases[] = {
      {"out.png", ""},
      {"out.EXR", ""},
      {long_name.substr(4) + ".tif", ""},  // 252 bytes: the temporary name is shortened
      {"out.unknownformat",
       "OpenImageIO writes no image format with the extension '.unknownformat'"},
      {"out", "the name has no extension to tell the image format (.png, .exr, .tif, ...)"},
      {"out.null", "OpenImageIO's 'null' format writes no file"},
      {"out.zfile",
       "OpenImageIO cannot write this format here (Zfile only supports 1 channel, not 3)"},
      {"nope/out.png", "no such folder '" + Path("nope") + "'"},
      {"dir.png", "it is a folder"},
      {"pipe.png", "it is not a regular file"},
      {long_name + ".png", "the file name is 256 bytes long, the file system takes at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    EXPECT_EQ(CheckImageWritable(path).reason(),
              c.says.empty() ? "" : "cannot write '" + path + "': " + c.says);
  }
  // The checks created no file.
  EXPECT_EQ(Files(), (std::vector<std::string>{"dir.png", "pipe.png"}));  // nothing left over

  // A write gives the same answers, after the render.
  World w(4, 4, PF_PixelFormat_ARGB32);
  EXPECT_EQ(WriteImage(Path("pipe.png"), w.def()).reason(),
            "cannot write '" + Path("pipe.png") + "': it is not a regular file");
  EXPECT_EQ(WriteImage(Path("out.null"), w.def()).reason(),
            "cannot write '" + Path("out.null") + "': OpenImageIO's 'null' format writes no file");
  // The pipe is still a pipe: nothing was put in its place.
  EXPECT_EQ(fs::status(Path("pipe.png")).type(), fs::file_type::fifo);
}

// Once the frame is known its format's own limits are asked: at most
// 256 x 256 for ICO and 8192 a side for IFF (in the writer's open), at most
// 16383 a side for WebP and at least 32 for JPEG 2000 (only in the encoder),
// each way and at each depth. Nothing is left beside the outputs.
TEST_F(ImageIo, AFormatsLimitsOnEachSideRefuseTheFrame) {
  struct Case {
    const char* name;
    int width, height, depth;
    std::string says;  // a part of the writer's reason; "" for a frame that fits
  };
  // ICO and IFF are tried one side at a time; 257 and 8193 are one past 256 and 8192.
  const Case cases[] = {
      {"a.ico", 256, 256, 8, ""},
      {"b.ico", 257, 10, 8, "at most 256x256"},
      {"c.ico", 10, 300, 16, "at most 256x256"},
      {"d.ico", 300, 300, 32, "at most 256x256"},
      {"e.iff", 8193, 100, 8, "is not valid for an IFF file"},
      {"f.iff", 100, 8193, 8, "is not valid for an IFF file"},
      {"g.webp", 16384, 100, 8, "Failed to encode"},
      {"h.webp", 2000, 100, 8, ""},
      {"i.jp2", 16, 16, 8, "Number of resolutions is too high"},
      {"j.jp2", 1000, 20, 32, "Number of resolutions is too high"},
      {"k.jp2", 100, 100, 16, ""},
      {"l.png", 1920, 1080, 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    const std::string e = CheckImageWritable(path, c.width, c.height, c.depth).reason();
    if (c.says.empty()) {
      EXPECT_EQ(e, "");
      continue;
    }
    // rfind at 0 checks the fixed start with the size; the format's own wording follows in the
    // parentheses.
    EXPECT_EQ(e.rfind("cannot write '" + path + "': OpenImageIO cannot write a " +
                          std::to_string(c.width) + " x " + std::to_string(c.height) +
                          " image in this format (",
                      0),
              0u)
        << e;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
  }
  // A zero side and a depth other than 8, 16 or 32 are refused before any format is asked.
  EXPECT_EQ(CheckImageWritable(Path("m.png"), 0, 10, 8).reason(),
            "cannot write '" + Path("m.png") + "': image size 0 x 10 is empty");
  EXPECT_EQ(CheckImageWritable(Path("n.png"), 10, 10, 12).reason(),
            "cannot write '" + Path("n.png") + "': depth must be 8, 16 or 32");
  // No check left anything in the folder.
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(ImageIo, NamesUpToTheFileSystemsLongestAreWritten) {
  World w(3, 2, PF_PixelFormat_ARGB32);
  PF_Pixel c{255, 10, 20, 30};
  FillWorld(&c, nullptr, w.get());
  // 251 + 4 = 255 bytes, the longest name the file system takes.
  const std::string ascii(255 - 4, 'a');
  // Two-byte characters up to 250 bytes, the most that fit beside ".png" in 255: a 254-byte name.
  std::string accented;
  while (accented.size() + 2 <= 255 - 4) accented += "\xC3\xA9";  // é, two bytes each
  // The 240-byte stem makes a 244-byte name.
  for (const std::string& stem : {ascii, accented, std::string(240, 'b')}) {
    const std::string path = Path(stem + ".png");
    SCOPED_TRACE(std::to_string(stem.size() + 4) + "-byte name");
    ASSERT_EQ(WriteImage(path, w.def()).reason(), "");
    World back;
    ASSERT_EQ(ReadImage(path, 0, &back).reason(), "");
    EXPECT_EQ(back.At<PF_Pixel>(2, 1).blue, 30);
    // Written twice: the second replaces the first through its temporary.
    ASSERT_EQ(WriteImage(path, w.def()).reason(), "");
    fs::remove(path);
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvanel::host
