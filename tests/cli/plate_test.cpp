// effect-host render of plates as a pipeline hands them to a farm (made here
// with OpenImageIO, as renderers and conform tools write them): the output
// sits where the plate sits in its frame, keeps its type, compression and
// metadata, and the command's own choices win.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace {

using namespace cli_test;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// The plate: 60 x 40 over a 100 x 60 display window, dark, with two light
// sources far above 1.0 that glow (at 15,10 and 45,25 of the data window).
constexpr int kWidth = 60, kHeight = 40, kDisplayW = 100, kDisplayH = 60;

float PlateSample(int c, int x, int y) {
  const bool light =
      (x >= 14 && x < 17 && y >= 9 && y < 12) || (x >= 44 && x < 47 && y >= 24 && y < 27);
  return light ? 6.0f : 0.04f + 0.01f * c + 0.001f * float(x + y);
}

// Writes a plate of `spec` (its size kWidth x kHeight) at `path`, or of
// `spec`'s size with alpha `mask(x, y)` in every channel for a mask.
void WritePlate(const std::string& path, ImageSpec spec, float (*mask)(int, int) = nullptr) {
  std::vector<float> pixels(std::size_t(spec.width) * spec.height * spec.nchannels);
  for (int y = 0; y < spec.height; ++y)
    for (int x = 0; x < spec.width; ++x)
      for (int c = 0; c < spec.nchannels; ++c)
        pixels[(std::size_t(y) * spec.width + x) * spec.nchannels + c] =
            mask ? mask(spec.x + x, spec.y + y) : PlateSample(c, x, y);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

ImageSpec PlateSpec(TypeDesc type, bool windows) {
  ImageSpec spec(kWidth, kHeight, 3, type);
  if (windows) spec.x = 20, spec.y = 10, spec.full_width = kDisplayW, spec.full_height = kDisplayH;
  return spec;
}

// A file's red, green and blue over its display window, zeros outside its
// data window, as floats.
struct Display {
  ImageSpec spec;
  std::vector<float> rgb;
  float At(int x, int y, int c) const {
    return rgb[(std::size_t(y - spec.full_y) * spec.full_width + (x - spec.full_x)) * 3 + c];
  }
};

Display ReadDisplay(const std::string& path) {
  Display d;
  auto in = OIIO::ImageInput::open(path);
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return d;
  d.spec = in->spec();
  const ImageSpec& s = d.spec;
  std::vector<float> data(s.image_pixels() * 3);
  EXPECT_TRUE(in->read_image(0, 0, 0, 3, TypeDesc::FLOAT, data.data()));
  d.rgb.assign(std::size_t(s.full_width) * s.full_height * 3, 0.0f);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int dx = s.x + x - s.full_x, dy = s.y + y - s.full_y;
      if (dx < 0 || dy < 0 || dx >= s.full_width || dy >= s.full_height) continue;
      for (int c = 0; c < 3; ++c)
        d.rgb[(std::size_t(dy) * s.full_width + dx) * 3 + c] =
            data[(std::size_t(y) * s.width + x) * 3 + c];
    }
  return d;
}

ImageSpec Header(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  EXPECT_TRUE(in) << OIIO::geterror();
  return in ? in->spec() : ImageSpec();
}

// The plate with a data window inside its display window renders to the
// same pixels, at the same display coordinates, as the same pixels without
// windows placed by --comp and --layer-at: both files are compared in
// display space. The two are the same render of the same samples, so they
// agree to float precision (1e-6); the windows are checked against the
// plate's own, and the brightest output pixel against where the plate's
// light sources are.
TEST_F(Render, ADataWindowLandsWhereCompAndLayerAtPutIt) {
  const struct {
    const char* ext;
    TypeDesc type;
    const char* extra;  // options given to both renders
    int dataX, dataY, dataW, dataH;
  } cases[] = {
      {"exr", TypeDesc::HALF, "", 20, 10, kWidth, kHeight},
      {"tif", TypeDesc::UINT16, "", 20, 10, kWidth, kHeight},
      {"exr", TypeDesc::HALF, " --adjustment-layer", 0, 0, kDisplayW, kDisplayH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + c.extra);
    const std::string ext = c.ext;
    WritePlate(Path("placed." + ext).string(), PlateSpec(c.type, true));
    WritePlate(Path("plain." + ext).string(), PlateSpec(c.type, false));
    const Result placed = Run("-i placed." + ext + " -o placed-glow." + ext + c.extra);
    ASSERT_EQ(placed.code, 0) << placed.err;
    const Result plain = Run("-i plain." + ext + " -o plain-glow." + ext +
                             " --comp 100x60 --layer-at 20,10" + c.extra);
    ASSERT_EQ(plain.code, 0) << plain.err;

    const Display a = ReadDisplay(Path("placed-glow." + ext).string());
    const Display b = ReadDisplay(Path("plain-glow." + ext).string());
    for (const Display* d : {&a, &b}) {
      EXPECT_EQ(d->spec.x, c.dataX);
      EXPECT_EQ(d->spec.y, c.dataY);
      EXPECT_EQ(d->spec.width, c.dataW);
      EXPECT_EQ(d->spec.height, c.dataH);
      EXPECT_EQ(d->spec.full_width, kDisplayW);
      EXPECT_EQ(d->spec.full_height, kDisplayH);
      EXPECT_EQ(d->spec.nchannels, 3);  // RGB stays RGB
      EXPECT_EQ(d->spec.format, c.type);
    }
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    int differ = 0;
    for (std::size_t k = 0; k < a.rgb.size(); ++k)
      if (std::fabs(a.rgb[k] - b.rgb[k]) > 1e-6f) ++differ;
    EXPECT_EQ(differ, 0);

    // The light sources sit at 14-16,9-11 and 44-46,24-26 of the data window:
    // 34-36,19-21 and 64-66,34-36 of the display window, where the output is
    // brightest, and the glow falls off around them.
    const auto brightest = std::max_element(a.rgb.begin(), a.rgb.end()) - a.rgb.begin();
    const int bx = int(brightest / 3 % kDisplayW), by = int(brightest / 3 / kDisplayW);
    const auto within = [&](int x0, int y0) {
      return bx >= x0 && bx < x0 + 3 && by >= y0 && by < y0 + 3;
    };
    EXPECT_TRUE(within(34, 19) || within(64, 34)) << bx << "," << by;
    EXPECT_GT(a.At(32, 20, 0), a.At(26, 20, 0));
    EXPECT_GT(a.At(62, 35, 1), a.At(56, 35, 1));
  }
}

// -d and --compression set the type and compression; --comp and --layer-at
// given place the plate; each on its own.
TEST_F(Render, TheCommandsChoicesWinOverThePlates) {
  ImageSpec spec = PlateSpec(TypeDesc::HALF, true);
  spec.attribute("compression", "dwaa:45");
  WritePlate(Path("plate.exr").string(), spec);
  const struct {
    const char* args;
    TypeDesc type;
    const char* compression;
    int x, y, full_w, full_h;
  } cases[] = {
      {"", TypeDesc::HALF, "dwaa", 20, 10, kDisplayW, kDisplayH},
      {"-d float", TypeDesc::FLOAT, "dwaa", 20, 10, kDisplayW, kDisplayH},
      {"--data-format float --compression piz", TypeDesc::FLOAT, "piz", 20, 10, kDisplayW,
       kDisplayH},
      {"--compression zip", TypeDesc::HALF, "zip", 20, 10, kDisplayW, kDisplayH},
      {"--comp 200x100 --layer-at 5,6", TypeDesc::HALF, "dwaa", 5, 6, 200, 100},
      {"--comp 200x100", TypeDesc::HALF, "dwaa", 20, 10, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(std::string("-i plate.exr -o out.exr ") + c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    const ImageSpec out = Header(Path("out.exr").string());
    EXPECT_EQ(out.format, c.type);
    EXPECT_EQ(out.get_string_attribute("compression"), c.compression);
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.y, c.y);
    EXPECT_EQ(out.full_width, c.full_w);
    EXPECT_EQ(out.full_height, c.full_h);
  }

  const struct {
    const char* args;
    const char* says;
  } refused[] = {
      {"-o out.png -d half",
       "effect-host: -d half: OpenImageIO's png writer stores no half (it would write uint8)"},
      {"-o out.exr -d double",
       "effect-host: --data-format expects uint8, uint16, half, float, got"},
      {"-o out.exr --compression dwa",
       "effect-host: --compression dwa: OpenImageIO's openexr writer takes b44, b44a"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    const Result r = Run(std::string("-i plate.exr ") + c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Windows that put the layer further out than a composition reaches fail
// the frame with one line, as a --comp or --layer-at that far is refused.
TEST_F(Render, WindowsBeyondACompositionFailTheFrame) {
  ImageSpec spec = PlateSpec(TypeDesc::HALF, true);
  spec.full_width = 70000;
  WritePlate(Path("wide.exr").string(), spec);
  const Result r = Run("-i wide.exr -o out.exr");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "effect-host: cannot place 'wide.exr': its display window (70000 x 60 at 0,0) and data "
            "window (60 x 40 at 20,10) put the layer beyond the 65535 pixels each way a "
            "composition has\n");
  EXPECT_FALSE(fs::exists(Path("out.exr")));
  // Given a composition, the windows place nothing beyond it.
  EXPECT_EQ(Run("-i wide.exr -o out.exr --comp 100x60").code, 0);
}

// Each frame keeps its own place, compression and metadata.
TEST_F(Render, FramesOfASequenceKeepTheirOwnPlates) {
  const struct {
    const char* plate;
    const char* out;
    int x, y;
    const char* compression;
    const char* shot;
  } frames[] = {
      {"plate.0001.exr", "glow.0001.exr", 20, 10, "piz", "first"},
      {"plate.0002.exr", "glow.0002.exr", 3, 7, "zip", "second"},
  };
  for (const auto& f : frames) {
    ImageSpec spec = PlateSpec(TypeDesc::HALF, true);
    spec.x = f.x, spec.y = f.y;
    spec.attribute("compression", f.compression);
    spec.attribute("studio:shot", f.shot);
    WritePlate(Path(f.plate).string(), spec);
  }
  const Result r = Run("-i plate.####.exr -o glow.####.exr --frames 1-2");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.out);
    const ImageSpec out = Header(Path(f.out).string());
    EXPECT_EQ(out.x, f.x);
    EXPECT_EQ(out.y, f.y);
    EXPECT_EQ(out.get_string_attribute("compression"), f.compression);
    EXPECT_EQ(out.get_string_attribute("studio:shot"), f.shot);
  }
}

// A mask is placed by its own windows as the plate is: a matte over the
// whole display window and the same matte cut to the plate's data window
// mask the same pixels; without the mask the right-hand light glows too.
TEST_F(Render, AMaskIsPlacedByItsWindows) {
  WritePlate(Path("plate.exr").string(), PlateSpec(TypeDesc::HALF, true));
  const auto leftHalf = [](int x, int) { return x < 50 ? 1.0f : 0.0f; };
  ImageSpec whole(kDisplayW, kDisplayH, 4, TypeDesc::HALF);
  whole.alpha_channel = 3;
  WritePlate(Path("whole-matte.exr").string(), whole, +leftHalf);
  ImageSpec cut = PlateSpec(TypeDesc::HALF, true);
  cut.nchannels = 4;
  cut.channelnames = {"R", "G", "B", "A"};
  cut.alpha_channel = 3;
  WritePlate(Path("cut-matte.exr").string(), cut, +leftHalf);

  for (const char* matte : {"whole-matte.exr", "cut-matte.exr", ""}) {
    const std::string args = std::string("-i plate.exr -o ") + (*matte ? matte : "none.exr") +
                             ".glow.exr" + (*matte ? std::string(" --mask ") + matte : "");
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  }
  const Display a = ReadDisplay(Path("whole-matte.exr.glow.exr").string());
  const Display b = ReadDisplay(Path("cut-matte.exr.glow.exr").string());
  const Display none = ReadDisplay(Path("none.exr.glow.exr").string());
  EXPECT_EQ(a.rgb, b.rgb);
  // Right of the matte the light at 65,35 has no glow with the mask; the
  // glow is there without it.
  EXPECT_GT(none.At(61, 35, 0), a.At(61, 35, 0) + 1e-3f);
  EXPECT_GT(a.At(31, 20, 0), a.At(25, 45, 0));  // the left light glows under the matte
}

}  // namespace
