// Pixels between the host's 8-bit, 16-bit and float worlds and the float
// textures: the pixel functions' conversions, the upload and the read-back on
// a real context, and their failures.

#include "gpu_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace gpu_test;
using namespace gl;

// ------------------------------------------------------------ pixel functions

constexpr double kM = 65535.0 / 32768.0;

// Staging is indexed x + y × width, so with width 3 the pixel at (2, 1) lands in element 5. The
// host pixel is alpha, red, green, blue and the staged bytes come out red, green, blue, alpha. The
// output pixel must stay as it was, and reading back from (2, 1) must restore the host order.
TEST(PixelFunctionTest, EightBitChannelsMoveBetweenArgbAndRgbaUnchanged) {
  PF_LayerDef world{};
  world.width = 3;
  PF_Pixel staging[6]{};
  PixelCopyRefcon refcon{staging, &world, 0.0};
  PF_Pixel pixel{10, 20, 30, 40};  // alpha, red, green, blue
  PF_Pixel untouched{1, 2, 3, 4};
  PF_Pixel out = untouched;
  ASSERT_EQ(CopyPixel8ToBuffer(&refcon, 2, 1, &pixel, &out), PF_Err_NONE);
  const auto* bytes = reinterpret_cast<const A_u_char*>(&staging[5]);  // x + y * width
  EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}),
            (std::vector<int>{20, 30, 40, 10}));
  EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);

  PF_Pixel back{};
  ASSERT_EQ(CopyBufferToPixel8(&refcon, 2, 1, &untouched, &back), PF_Err_NONE);
  EXPECT_EQ((std::vector<int>{back.alpha, back.red, back.green, back.blue}),
            (std::vector<int>{10, 20, 30, 40}));
}

// Staging layout of a 16-bit element: red, green, blue, alpha, unlike the host's alpha-first
// PF_Pixel16.
struct Staging16 {
  A_u_short red, green, blue, alpha;
};

// The table expects upload to scale by kM and drop the fraction. For example, 2 × 65535 / 32768 =
// 3.99994 gives 3, and 16384 gives 32767.5, which becomes 32767. Exactly 32768 gives 65535.
TEST(PixelFunctionTest, SixteenBitUploadStretchesTheHostRangeOntoTheFullRange) {
  PF_LayerDef world{};
  world.width = 1;
  Staging16 staging{};
  // kM is the refcon's scale factor for 16 bits; the 8-bit and float refcons pass 0.0.
  PixelCopyRefcon refcon{&staging, &world, kM};
  // Above the host's full scale of 32768 nothing is a valid pixel; such
  // values saturate rather than wrap round to dark ones.
  const std::pair<A_u_short, A_u_short> table[] = {{0, 0},         {1, 1},         {2, 3},
                                                   {16384, 32767}, {32768, 65535}, {32769, 65535},
                                                   {49152, 65535}, {65535, 65535}};
  for (const auto& [host, expected] : table) {
    SCOPED_TRACE(host);
    PF_Pixel16 pixel{host, host, host, host};
    // The output pixel is null here: the 16-bit upload writes only to staging.
    ASSERT_EQ(CopyPixel16ToBuffer(&refcon, 0, 0, &pixel, nullptr), PF_Err_NONE);
    EXPECT_EQ(staging.red, expected);
    EXPECT_EQ(staging.green, expected);
    EXPECT_EQ(staging.blue, expected);
    EXPECT_EQ(staging.alpha, expected);
  }
  // Each channel lands in its own place.
  PF_Pixel16 pixel{1, 2, 16384, 32768};
  // Host order alpha=1, red=2, green=16384, blue=32768 must become staged red 3, green 32767, blue
  // 65535, alpha 1.
  ASSERT_EQ(CopyPixel16ToBuffer(&refcon, 0, 0, &pixel, nullptr), PF_Err_NONE);
  EXPECT_EQ((std::vector<int>{staging.red, staging.green, staging.blue, staging.alpha}),
            (std::vector<int>{3, 32767, 65535, 1}));
}

// Read-back divides by kM and drops the fraction. For example, 65534 / kM = 32767.5 gives 32767,
// 32767 gives 16383.75, which becomes 16383, and 1 gives 0.5, which becomes 0. Only 65535 gives
// back the host's full scale of 32768.
TEST(PixelFunctionTest, SixteenBitReadBackShrinksTheFullRangeOntoTheHostRange) {
  PF_LayerDef world{};
  world.width = 1;
  Staging16 staging{};
  PixelCopyRefcon refcon{&staging, &world, kM};
  const std::pair<A_u_short, A_u_short> table[] = {{65535, 32768}, {65534, 32767}, {32767, 16383},
                                                   {2, 1},         {1, 0},         {0, 0}};
  for (const auto& [element, expected] : table) {
    SCOPED_TRACE(element);
    staging = {element, element, element, element};
    PF_Pixel16 out{};
    ASSERT_EQ(CopyBufferToPixel16(&refcon, 0, 0, nullptr, &out), PF_Err_NONE);
    EXPECT_EQ((std::vector<int>{out.alpha, out.red, out.green, out.blue}),
              (std::vector<int>{expected, expected, expected, expected}));
  }
  // Staged red 65535, green 2, blue 65534, alpha 1 must come out as alpha 0, red 32768, green 1,
  // blue 32767, so a swapped channel would show.
  staging = {65535, 2, 65534, 1};
  PF_Pixel16 out{};
  ASSERT_EQ(CopyBufferToPixel16(&refcon, 0, 0, nullptr, &out), PF_Err_NONE);
  EXPECT_EQ((std::vector<int>{out.alpha, out.red, out.green, out.blue}),
            (std::vector<int>{0, 32768, 1, 32767}));
}

// Staging layout of a float element, red first and alpha last.
struct StagingFloat {
  float red, green, blue, alpha;
};

// Passing the same pixel as input and output checks that the clamp is written only to staging. The
// source must still compare bytewise equal afterwards.
TEST(PixelFunctionTest, FloatUploadClampsColourBelowZeroAndNanButNotAlphaAndLeavesTheSourceAlone) {
  PF_LayerDef world{};
  world.width = 1;
  StagingFloat staging{};
  PixelCopyRefcon refcon{&staging, &world, 0.0};
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // Negative red and NaN green become 0, and −0.0 blue must become +0.0, which signbit tells
  // apart. Alpha −0.5 passes unchanged.
  PF_PixelFloat pixel{-0.5f, -0.5f, nan, -0.0f};  // alpha, red, green, blue
  const PF_PixelFloat before = pixel;
  ASSERT_EQ(CopyPixelFloatToBuffer(&refcon, 0, 0, &pixel, &pixel), PF_Err_NONE);
  EXPECT_EQ(staging.red, 0.0f);
  EXPECT_EQ(staging.green, 0.0f);
  EXPECT_EQ(staging.blue, 0.0f);
  EXPECT_FALSE(std::signbit(staging.blue));
  EXPECT_EQ(staging.alpha, -0.5f);
  EXPECT_EQ(std::memcmp(&pixel, &before, sizeof pixel), 0);

  // Values above 1 and tiny positive values must pass untouched; only colour below zero and NaN
  // are clamped.
  pixel = {2.0f, 4.0f, 0.25f, 1e-30f};
  ASSERT_EQ(CopyPixelFloatToBuffer(&refcon, 0, 0, &pixel, &pixel), PF_Err_NONE);
  EXPECT_EQ(staging.red, 4.0f);
  EXPECT_EQ(staging.green, 0.25f);
  EXPECT_EQ(staging.blue, 1e-30f);
  EXPECT_EQ(staging.alpha, 2.0f);
}

// Read-back copies float staging into the host pixel as is, only reordering red-first into
// alpha-first; 3.5, −0.25 and 7 survive.
TEST(PixelFunctionTest, FloatReadBackKeepsValuesOutsideZeroToOne) {
  PF_LayerDef world{};
  world.width = 1;
  StagingFloat staging{3.5f, -0.25f, 0.5f, 7.0f};
  PixelCopyRefcon refcon{&staging, &world, 0.0};
  PF_PixelFloat out{};
  ASSERT_EQ(CopyBufferToPixelFloat(&refcon, 0, 0, nullptr, &out), PF_Err_NONE);
  EXPECT_EQ(out.alpha, 7.0f);
  EXPECT_EQ(out.red, 3.5f);
  EXPECT_EQ(out.green, -0.25f);
  EXPECT_EQ(out.blue, 0.5f);
}

// ------------------------------------------------------------ on a context

const char* FormatName(PF_PixelFormat format) {
  // Anything that is neither 8- nor 16-bit is named "float", PF_PixelFormat_INVALID included.
  return format == PF_PixelFormat_ARGB32   ? "8bit"
         : format == PF_PixelFormat_ARGB64 ? "16bit"
                                           : "float";
}

// A texture's pixels as floats, row 0 first.
std::vector<float> ReadTexture(GLuint texture, int width, int height) {
  // A temporary framebuffer is used so the texture can be read with glReadPixels. It leaves
  // framebuffer 0 bound, so any FloatTarget bound earlier is no longer the read source.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<float> pixels(std::size_t(width) * height * 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  return pixels;
}

// A float RGBA target holding `pixels` (row 0 first), bound to GL_FRAMEBUFFER.
class FloatTarget {
 public:
  // The framebuffer stays bound for the object's lifetime, so a Download made while it lives reads
  // these pixels.
  FloatTarget(int width, int height, const std::vector<float>& pixels) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  }
  // Unbinds before deleting so GL_FRAMEBUFFER is left at 0 for the next target or ReadTexture.
  ~FloatTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
  }
  FloatTarget(const FloatTarget&) = delete;
  FloatTarget& operator=(const FloatTarget&) = delete;

 private:
  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
};

// A picture with a different value in every pixel and channel; the top row is
// red and the bottom row blue, values above 1 and below 0 where a format holds them.
gm::Image Picture(int width, int height) {
  // t runs from 0 up to (w·h − 1)/(w·h), so every pixel gets a distinct value within 0..1. The
  // out-of-range pixels below need a width of at least 3 and a height of at least 2.
  gm::Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double t = (x + y * width) / double(width * height);
      image.At(x, y) = {0.1 + 0.8 * t, 0.9 - 0.7 * t, 0.3 + 0.4 * t * t, 0.2 + 0.75 * t};
    }
    // Pixel (0, 0) is pure red and the first pixel of the last row pure blue, so a vertically
    // flipped transfer is caught by checking them.
    if (y == 0) image.At(0, y) = {1.0, 0.0, 0.0, 1.0};
    if (y == height - 1) image.At(0, y) = {0.0, 0.0, 1.0, 1.0};
  }
  // Out-of-range values: red 4, green −0.5 and alpha −0.5 show whether a format clamps or keeps
  // them.
  image.At(1, 1) = {4.0, -0.5, 2.5, 1.5};
  image.At(2, 1) = {-1.0, 0.5, 0.25, -0.5};
  return image;
}

// The padding bytes after each row of a world.
std::vector<unsigned char> Padding(const World& world, std::size_t pixelBytes) {
  // For each row, this takes the bytes between the pixel data's end and rowbytes. For example, if
  // rowbytes is 40 and a row holds 28 bytes of pixels, 12 bytes per row are collected.
  std::vector<unsigned char> bytes;
  const auto* data = static_cast<const unsigned char*>(world.def().data);
  for (int y = 0; y < world.height(); ++y) {
    const unsigned char* row = data + std::ptrdiff_t(y) * world.def().rowbytes;
    bytes.insert(bytes.end(), row + world.width() * pixelBytes, row + world.def().rowbytes);
  }
  return bytes;
}

// Marks the padding with a known byte so a later write into it, by upload or read-back, shows up.
void FillPadding(World& world, std::size_t pixelBytes, unsigned char value) {
  auto* data = static_cast<unsigned char*>(world.def().data);
  for (int y = 0; y < world.height(); ++y) {
    unsigned char* row = data + std::ptrdiff_t(y) * world.def().rowbytes;
    std::memset(row + world.width() * pixelBytes, value,
                world.def().rowbytes - world.width() * pixelBytes);
  }
}

class TransferTest : public ::testing::Test {
 protected:
  // Each test needs a started effect, since every helper goes through its host.
  void SetUp() override { ASSERT_EQ(effect.startResult, PF_Err_NONE); }
  // Every handle or other host resource a test takes must be given back before it ends.
  void TearDown() override { EXPECT_EQ(effect.host().LeakReport(), ""); }

  // The upload as the render calls it; the thrown code, or 0 with `texture` set.
  PF_Err Upload(PF_PixelFormat format, World& world, GLuint& texture, uint64_t& bytesPerPixel,
                GLenum& type) {
    // A fresh SuiteHandler per call. Errors arrive as a thrown PF_Err, which is turned into a
    // return value so tests can compare codes.
    try {
      SuiteHandler suites(effect.host().InData().pica_basicP);
      texture = UploadWorldToTexture(suites, format, world.get(), &effect.host().InData(),
                                     bytesPerPixel, type);
      return PF_Err_NONE;
    } catch (PF_Err err) {
      return err;
    }
  }
  // Errors thrown by the read-back are likewise returned as codes.
  PF_Err Download(PF_PixelFormat format, World& world) {
    try {
      SuiteHandler suites(effect.host().InData().pica_basicP);
      // An unknown format reads as float, as a staging layout must fit the read.
      const bool known = sorvanel::host::BytesPerPixel(format) != 0;
      // With an unknown format the call still goes ahead with 16 bytes and GL_FLOAT, so the
      // function's own format check is what fails.
      DownloadFramebufferToWorld(suites, world.get(), &effect.host().InData(), format,
                                 known ? sorvanel::host::BytesPerPixel(format) : 16,
                                 known ? PixelType(format) : GL_FLOAT);
      return PF_Err_NONE;
    } catch (PF_Err err) {
      return err;
    }
  }
  // The OpenGL component type expected for each host format; anything else counts as float.
  static GLenum PixelType(PF_PixelFormat format) {
    return format == PF_PixelFormat_ARGB32   ? GL_UNSIGNED_BYTE
           : format == PF_PixelFormat_ARGB64 ? GL_UNSIGNED_SHORT
                                             : GL_FLOAT;
  }

  EffectHost effect;
};

// One upload/read-back layout under test.
struct Layout {
  PF_PixelFormat format;
  // Each padding value used below is three pixels of its format: 12 = 3 × 4, 24 = 3 × 8, 48 = 3 ×
  // 16.
  A_long extraRowBytes;  // padding after every row of the host's world
};

void PrintTo(const Layout& l, std::ostream* os) {
  *os << FormatName(l.format) << "+" << l.extraRowBytes;
}

class TransferLayoutTest : public TransferTest, public ::testing::WithParamInterface<Layout> {};

// Checks that the upload leaves the texture binding and GL_UNPACK_ROW_LENGTH at 0, so padded rows
// don't leak state into later uploads. The texture must match the world pixel for pixel, and the
// world's bytes must be unchanged.
TEST_P(TransferLayoutTest, UploadFillsAFloatTextureRowForRowWithoutTouchingTheWorld) {
  const auto [format, extra] = GetParam();
  const int width = 7, height = 5;  // odd sizes: rows are not multiples of anything
  World world = MakeWorld(Picture(width, height), format, extra);
  const std::size_t pixelBytes = sorvanel::host::BytesPerPixel(format);
  FillPadding(world, pixelBytes, 0xAB);
  // The snapshot spans rowbytes × height bytes, covering padding as well as pixels.
  const std::vector<unsigned char> before(static_cast<const unsigned char*>(world.def().data),
                                          static_cast<const unsigned char*>(world.def().data) +
                                              std::size_t(world.def().rowbytes) * height);

  RenderContextScope scope;
  GLuint texture = 0;
  uint64_t bytesPerPixel = 0;
  GLenum type = GL_NONE;
  ASSERT_EQ(Upload(format, world, texture, bytesPerPixel, type), PF_Err_NONE);
  EXPECT_EQ(bytesPerPixel, pixelBytes);
  EXPECT_EQ(type, PixelType(format));
  ASSERT_EQ(glIsTexture(texture), GL_TRUE);
  GLint bound = -1, rowLength = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(rowLength, 0);

  const std::vector<float> pixels = ReadTexture(texture, width, height);
  glDeleteTextures(1, &texture);
  const gm::Image expected = TextureImage(world);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const gm::Rgba& e = expected.At(x, y);
      const float* p = &pixels[(std::size_t(y) * width + x) * 4];
      // OpenGL normalises c / 255 or c / 65535 in float.
      EXPECT_NEAR(p[0], e.r, 1e-7) << x << "," << y;
      EXPECT_NEAR(p[1], e.g, 1e-7) << x << "," << y;
      EXPECT_NEAR(p[2], e.b, 1e-7) << x << "," << y;
      EXPECT_NEAR(p[3], e.a, 1e-7) << x << "," << y;
    }
  }
  // The top row stays the top row.
  EXPECT_EQ(pixels[0], 1.0f);
  EXPECT_EQ(pixels[2], 0.0f);
  // Index (h − 1) × w × 4 + 2 = 114 for 7 × 5: the blue of the last row's first pixel.
  EXPECT_EQ(pixels[(std::size_t(height - 1) * width) * 4 + 2], 1.0f);
  // The world, padding included, is as it was: the float clamp is the staging buffer's.
  EXPECT_EQ(std::memcmp(before.data(), world.def().data, before.size()), 0);
}

// The framebuffer holds the picture unquantised. The world must receive it row for row, with every
// padding byte still 0xAB.
TEST_P(TransferLayoutTest, ReadBackFillsTheWorldRowForRowAndLeavesItsPaddingAlone) {
  const auto [format, extra] = GetParam();
  const int width = 7, height = 5;
  const gm::Image picture = Picture(width, height);
  std::vector<float> pixels;
  for (const gm::Rgba& p : picture.pixels) {
    pixels.insert(pixels.end(), {float(p.r), float(p.g), float(p.b), float(p.a)});
  }
  World world(width, height, format, extra);
  const std::size_t pixelBytes = sorvanel::host::BytesPerPixel(format);
  FillPadding(world, pixelBytes, 0xAB);

  {
    RenderContextScope scope;
    FloatTarget target(width, height, pixels);
    ASSERT_EQ(Download(format, world), PF_Err_NONE);
  }
  // Float keeps values above 1 and below 0; 8 and 16 bits clamp them to full scale and 0.
  const Difference d = Compare(world, picture);
  // Float must be exact; 8 and 16 bits are allowed an error of 1, which is what clamping the
  // picture's out-of-range values costs.
  EXPECT_LE(d.maxAbs, format == PF_PixelFormat_ARGB128 ? 0.0 : 1.0) << d;
  for (unsigned char byte : Padding(world, pixelBytes)) {
    ASSERT_EQ(byte, 0xAB);
  }
  // Channel indices are red 0, green 1, blue 2, alpha 3. For 8 and 16 bits, 4.0 and −0.5 must land
  // at full scale and 0; for float they must be kept.
  EXPECT_EQ(Stored(world, 0, 0, 0), Quantised(1.0, format));  // top row red
  EXPECT_EQ(Stored(world, 0, height - 1, 2), Quantised(1.0, format));
  EXPECT_EQ(Stored(world, 1, 1, 0), Quantised(4.0, format));
  EXPECT_EQ(Stored(world, 1, 1, 1), Quantised(-0.5, format));
  EXPECT_EQ(Stored(world, 2, 1, 3), Quantised(-0.5, format));
}

// Test names take the form "16bitPadding24".
INSTANTIATE_TEST_SUITE_P(
    Layouts, TransferLayoutTest,
    ::testing::Values(Layout{PF_PixelFormat_ARGB32, 0}, Layout{PF_PixelFormat_ARGB32, 12},
                      Layout{PF_PixelFormat_ARGB64, 0}, Layout{PF_PixelFormat_ARGB64, 24},
                      Layout{PF_PixelFormat_ARGB128, 0}, Layout{PF_PixelFormat_ARGB128, 48}),
    [](const ::testing::TestParamInfo<Layout>& info) {
      return std::string(FormatName(info.param.format)) + "Padding" +
             std::to_string(info.param.extraRowBytes);
    });

// Seven pixels cover zero, the smallest values, half and exactly full scale, and values above full
// scale. Each pixel gets the same value in all four channels.
TEST_F(TransferTest, SixteenBitFullScaleIsExactlyOneOnTheCardAndBack) {
  World world(7, 1, PF_PixelFormat_ARGB64);
  const A_u_short values[7] = {0, 1, 2, 16384, 32768, 32769, 65535};
  for (int x = 0; x < 7; ++x) {
    world.At<PF_Pixel16>(x, 0) = {values[x], values[x], values[x], values[x]};
  }
  RenderContextScope scope;
  GLuint texture = 0;
  uint64_t bytesPerPixel = 0;
  GLenum type = GL_NONE;
  ASSERT_EQ(Upload(PF_PixelFormat_ARGB64, world, texture, bytesPerPixel, type), PF_Err_NONE);
  const std::vector<float> pixels = ReadTexture(texture, 7, 1);
  // Pixel 4 (32768) must read back as exactly 1.0, not near it.
  EXPECT_EQ(pixels[4 * 4], 1.0f);
  EXPECT_EQ(pixels[0], 0.0f);
  // Values above full scale arrive as full scale.
  EXPECT_EQ(pixels[5 * 4], 1.0f);
  EXPECT_EQ(pixels[6 * 4 + 3], 1.0f);

  // Back through a framebuffer: 0 and 32768 return as themselves, 16384 and 1
  // one lower, 2 (staged as 3) as 1, values above 32768 as 32768.
  World back(7, 1, PF_PixelFormat_ARGB64);
  {
    // ReadTexture left framebuffer 0 bound; this target binds a new one holding the texture's
    // floats for the read-back.
    FloatTarget target(7, 1, pixels);
    ASSERT_EQ(Download(PF_PixelFormat_ARGB64, back), PF_Err_NONE);
  }
  glDeleteTextures(1, &texture);
  const A_u_short expected[7] = {0, 0, 1, 16383, 32768, 32768, 32768};
  for (int x = 0; x < 7; ++x) {
    EXPECT_EQ(back.At<PF_Pixel16>(x, 0).red, expected[x]) << values[x];
    EXPECT_EQ(back.At<PF_Pixel16>(x, 0).alpha, expected[x]) << values[x];
  }
}

// A valid float target is bound, so the read-back fails on its format and not for lack of
// something to read.
TEST_F(TransferTest, AnUnknownFormatFailsWith516AndLeavesNoTexture) {
  World world(4, 3, PF_PixelFormat_ARGB128);
  RenderContextScope scope;
  FloatTarget target(4, 3, std::vector<float>(4 * 3 * 4, 0.5f));
  GlRecorder recorder;
  recorder.Start();
  GLuint texture = 0;
  uint64_t bytesPerPixel = 0;
  GLenum type = GL_NONE;
  EXPECT_EQ(Upload(PF_PixelFormat_INVALID, world, texture, bytesPerPixel, type),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(Download(PF_PixelFormat_INVALID, world), PF_Err_BAD_CALLBACK_PARAM);
  recorder.Stop();
  EXPECT_EQ(texture, 0u);
  // The upload creates one texture before rejecting the format and must delete it again: it
  // returns no name, leaves it no longer a texture and leaves the binding at 0.
  ASSERT_EQ(recorder.generatedTextures.size(), 1u);
  EXPECT_EQ(recorder.deletedTextures, recorder.generatedTextures);
  // The failed read-back must also give back any staging handle.
  EXPECT_EQ(effect.host().Outstanding().count("handle"), 0u);
  EXPECT_EQ(glIsTexture(recorder.generatedTextures[0]), GL_FALSE);
  GLint bound = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);
}

// Iterate suites whose iterate reports the host's user-cancel code.
template <class Suite, class Function>
PF_Err Cancelled(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*, Function,
                 PF_EffectWorld*) {
  // Reports cancel without touching a pixel. The template parameters only give each suite a
  // distinct instance of matching type.
  return PF_Interrupt_CANCEL;
}
// Replacing all three iterate suites makes each format's upload and read-back hit the cancel.
const PF_Iterate8Suite1 kCancelled8{&Cancelled<PF_Iterate8Suite1, PF_IteratePixel8Func>};
const PF_iterate16Suite1 kCancelled16{&Cancelled<PF_iterate16Suite1, PF_IteratePixel16Func>};
const PF_iterateFloatSuite1 kCancelledFloat{
    &Cancelled<PF_iterateFloatSuite1, PF_IteratePixelFloatFunc>};

TEST_F(TransferTest, AFailingIterateEndsTheUploadAndTheReadBackWithItsCode) {
  effect.host().AddSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1, &kCancelled8);
  effect.host().AddSuite(kPFIterate16Suite, kPFIterate16SuiteVersion1, &kCancelled16);
  effect.host().AddSuite(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, &kCancelledFloat);
  for (PF_PixelFormat format :
       {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    SCOPED_TRACE(FormatName(format));
    World world(4, 3, format);
    RenderContextScope scope;
    GlRecorder recorder;
    recorder.Start();
    GLuint texture = 0;
    uint64_t bytesPerPixel = 0;
    GLenum type = GL_NONE;
    // The upload is made with no target bound; its texture is generated and then must be cleaned
    // up on the cancel.
    EXPECT_EQ(Upload(format, world, texture, bytesPerPixel, type), PF_Interrupt_CANCEL);
    {
      FloatTarget target(4, 3, std::vector<float>(4 * 3 * 4, 0.5f));
      EXPECT_EQ(Download(format, world), PF_Interrupt_CANCEL);
    }
    recorder.Stop();
    // The upload's texture is gone; the target's own is deleted by the target.
    ASSERT_EQ(recorder.generatedTextures.size(), 2u);
    EXPECT_EQ(recorder.deletedTextures.at(0), recorder.generatedTextures.at(0));
    // The read-back's handle is given back.
    EXPECT_EQ(effect.host().Outstanding().count("handle"), 0u);
  }
}

// No staging memory, either because the host gives no handle or because it
// gives no memory for it when locked: 4, with nothing read, the world
// untouched and the handle (when there is one) disposed, never unlocked.
TEST_F(TransferTest, NoHandleOrNoLockedMemoryEndsTheReadBackWith4BeforeAnyOpenGLCall) {
  Host& host = effect.host();
  for (const char* failing : {"host_new_handle", "host_lock_handle"}) {
    SCOPED_TRACE(failing);
    World world(4, 3, PF_PixelFormat_ARGB128);
    RenderContextScope scope;
    FloatTarget target(4, 3, std::vector<float>(4 * 3 * 4, 0.5f));
    // The failure is armed on the next call only, counted from the calls made so far, so earlier
    // uses in this test don't trigger it.
    host.Fail(failing, PF_Err_OUT_OF_MEMORY, host.Calls(failing) + 1);  // any code: null
    // The unlock count is taken before the read-back so it can be checked that no unlock was
    // added.
    const int unlocks = host.Calls("host_unlock_handle");
    GlRecorder recorder;
    recorder.Start();
    EXPECT_EQ(Download(PF_PixelFormat_ARGB128, world), PF_Err_OUT_OF_MEMORY);
    recorder.Stop();
    // Failures are cleared before checking, so the next iteration and TearDown run against a
    // working host.
    host.ClearFailures();
    // Empty means the read-back stopped before its first OpenGL call.
    EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front().name;
    // The world still holds its zero pixel, so nothing was copied into it.
    EXPECT_EQ(world.At<PF_PixelFloat>(0, 0).red, 0.0f);
    EXPECT_EQ(host.Calls("host_unlock_handle"), unlocks);
    EXPECT_EQ(host.Outstanding().count("handle"), 0u);
  }
}

}  // namespace
