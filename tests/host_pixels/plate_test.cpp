// What an output keeps of its plate: files made here with OpenImageIO, as
// renderers and conform tools write them, read with ReadImage and written
// back with WriteImage, then read again with OpenImageIO.

#include "plate.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "temp_folder.h"

namespace sorvanel::host {
namespace {

using OIIO::ImageSpec;
using OIIO::TypeDesc;

class PlateIo : public testing::TempFolder {
 protected:
  // A plate of `spec` whose samples tell their place: channel c of pixel
  // (x, y) is (c + 1) / 8 + x / 1000 + y / 100000 (within every type's range).
  static float Sample(int c, int x, int y) { return (c + 1) / 8.0f + x / 1000.0f + y / 1e5f; }
  void MakePlate(const std::string& path, ImageSpec spec) {
    const int nch = spec.nchannels;
    std::vector<float> pixels(std::size_t(spec.width) * spec.height * nch);
    for (int y = 0; y < spec.height; ++y)
      for (int x = 0; x < spec.width; ++x)
        for (int c = 0; c < nch; ++c)
          pixels[(std::size_t(y) * spec.width + x) * nch + c] = Sample(c, x, y);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close());
  }

  // Reads `path` as a plate and writes it to `to` with `settings` (its plate
  // set here); with a size, a cleared world of that size instead of the plate's.
  void ReadAndWrite(const std::string& path, const std::string& to, OutputSettings settings = {},
                    A_long width = 0, A_long height = 0) {
    World world;
    auto plate = std::make_shared<Plate>();
    ASSERT_EQ(ReadImage(path, 0, &world, nullptr, {}, plate.get()).reason(), "");
    if (width > 0) world = World(width, height, world.format());
    if (settings.display.width == 0) {  // where the plate is, as the command places it
      settings.display = plate->DisplayWindow();
      settings.layer = plate->DataWindow();
      settings.x = settings.layer.x;
      settings.y = settings.layer.y;
    }
    settings.plate = plate;
    ASSERT_EQ(WriteImage(to, world.def(), settings).reason(), "");
  }

  static ImageSpec Header(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << OIIO::geterror();
    return in ? in->spec() : ImageSpec();
  }

  // One channel's samples as stored, row after row.
  static std::vector<unsigned char> ChannelBytes(const std::string& path, int c) {
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in);
    if (!in) return {};
    const ImageSpec& spec = in->spec();
    std::vector<unsigned char> bytes(spec.image_pixels() * spec.channelformat(c).size());
    EXPECT_TRUE(in->read_image(0, 0, c, c + 1, spec.channelformat(c), bytes.data()));
    return bytes;
  }
};

TEST_F(PlateIo, TypeAndCompressionAreKept) {
  const struct {
    const char* ext;
    TypeDesc type;
    const char* compression;  // as the plate's writer is told
    const char* kept;         // as the output's header says
    float dwa_level;
  } cases[] = {
      {"exr", TypeDesc::HALF, "dwaa:45", "dwaa", 45},
      {"exr", TypeDesc::HALF, "dwab:150", "dwab", 150},
      {"exr", TypeDesc::HALF, "piz", "piz", 0},
      {"exr", TypeDesc::HALF, "zip", "zip", 0},
      {"exr", TypeDesc::FLOAT, "piz", "piz", 0},
      {"tif", TypeDesc::UINT16, "lzw", "lzw", 0},
      {"tif", TypeDesc::UINT8, "zip", "zip", 0},
      {"png", TypeDesc::UINT16, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + c.type.c_str() + " " + c.compression);
    ImageSpec spec(24, 16, 3, c.type);
    if (*c.compression) spec.attribute("compression", c.compression);
    const std::string plate = Path(std::string("plate.") + c.ext);
    const std::string out = Path(std::string("out.") + c.ext);
    MakePlate(plate, spec);
    ReadAndWrite(plate, out);
    const ImageSpec written = Header(out);
    EXPECT_EQ(written.format, c.type);
    EXPECT_EQ(written.get_string_attribute("compression"), c.kept);
    if (c.dwa_level > 0) {
      EXPECT_EQ(written.get_float_attribute("openexr:dwaCompressionLevel"), c.dwa_level);
    }
  }
}

// A float render of a half plate is half in the file again; -d and
// --compression choose otherwise, and another format takes its own default.
TEST_F(PlateIo, TheCommandsChoicesWin) {
  ImageSpec spec(24, 16, 4, TypeDesc::HALF);
  spec.alpha_channel = 3;
  spec.attribute("compression", "dwaa:60");
  MakePlate(Path("plate.exr"), spec);
  const struct {
    const char* out;
    const char* data_format;
    const char* compression;
    TypeDesc type;
    const char* kept;
  } cases[] = {
      {"same.exr", "", "", TypeDesc::HALF, "dwaa"},
      {"float.exr", "float", "", TypeDesc::FLOAT, "dwaa"},
      {"piz.exr", "", "piz", TypeDesc::HALF, "piz"},
      {"both.exr", "float", "zip", TypeDesc::FLOAT, "zip"},
      {"other.tif", "", "", TypeDesc::FLOAT, "none"},  // TIFF stores no half here
      {"uint16.tif", "uint16", "", TypeDesc::UINT16, "zip"},
      {"lzw.tif", "uint8", "lzw", TypeDesc::UINT8, "lzw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    OutputSettings settings;
    settings.dataFormat = c.data_format;
    settings.compression = c.compression;
    ReadAndWrite(Path("plate.exr"), Path(c.out), settings);
    const ImageSpec written = Header(Path(c.out));
    EXPECT_EQ(written.format, c.type);
    EXPECT_EQ(written.get_string_attribute("compression"), c.kept);
    EXPECT_EQ(written.nchannels, 4);
  }
}

TEST_F(PlateIo, ChoicesAFormatCannotTakeAreRefusedBeforehand) {
  const struct {
    const char* out;
    const char* data_format;
    const char* compression;
    const char* says;  // "" when taken
  } cases[] = {
      {"a.exr", "half", "dwaa:45", ""},
      {"a.tif", "uint16", "lzw", ""},
      {"a.png", "uint8", "", ""},
      {"a.jpg", "", "jpeg:90", ""},  // other writers' names go to them as oiiotool passes them
      {"a.png", "half", "",
       "-d half: OpenImageIO's png writer stores no half (it would write uint8)"},
      {"a.jpg", "uint16", "", "-d uint16: OpenImageIO's jpeg writer stores no uint16"},
      {"a.exr", "uint8", "", "-d uint8: OpenImageIO's openexr writer stores no uint8"},
      {"a.exr", "", "dwa", "--compression dwa: OpenImageIO's openexr writer takes b44, b44a, dwaa"},
      {"a.tif", "", "piz", "--compression piz: OpenImageIO's tiff writer takes ccittrle, jpeg"},
      {"a.exr", "", "zip:", "--compression expects NAME or NAME:LEVEL"},
      {"a.exr", "", "zip;rm", "--compression expects NAME or NAME:LEVEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.data_format + " " + c.compression);
    const std::string reason = CheckOutputChoices(c.out, c.data_format, c.compression).reason();
    if (*c.says == '\0') EXPECT_EQ(reason, "");
    else EXPECT_EQ(reason.rfind(c.says, 0), 0u) << reason;
  }
}

TEST_F(PlateIo, MetadataIsCarriedButWhatDescribesTheFile) {
  ImageSpec spec(24, 16, 3, TypeDesc::HALF);
  spec.attribute("compression", "piz");
  spec.attribute("Copyright", "Sorvanel test plates");
  spec.attribute("ImageDescription", "a plate");
  spec.attribute("Software", "a renderer");
  spec.attribute("studio:shot", "sq010_0040");
  spec.attribute("studio:take", 7);
  spec.attribute("studio:exposure", 1.25f);
  const unsigned int timecode[2] = {0x01020304, 0};  // 01:02:03:04
  spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
  MakePlate(Path("plate.exr"), spec);
  OutputSettings settings;
  settings.software = "effect-host test";
  ReadAndWrite(Path("plate.exr"), Path("out.exr"), settings);
  const ImageSpec written = Header(Path("out.exr"));
  EXPECT_EQ(written.get_string_attribute("Copyright"), "Sorvanel test plates");
  EXPECT_EQ(written.get_string_attribute("ImageDescription"), "a plate");
  EXPECT_EQ(written.get_string_attribute("studio:shot"), "sq010_0040");
  EXPECT_EQ(written.get_int_attribute("studio:take"), 7);
  EXPECT_EQ(written.get_float_attribute("studio:exposure"), 1.25f);
  const OIIO::ParamValue* tc = written.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
  ASSERT_TRUE(tc);
  EXPECT_EQ(static_cast<const unsigned int*>(tc->data())[0], 0x01020304u);
  EXPECT_EQ(written.get_string_attribute("Software"), "effect-host test");

  // In another format the plate's compression no longer holds.
  ReadAndWrite(Path("plate.exr"), Path("out.tif"));
  const ImageSpec tiff = Header(Path("out.tif"));
  EXPECT_EQ(tiff.get_string_attribute("Copyright"), "Sorvanel test plates");
  EXPECT_EQ(tiff.get_string_attribute("compression"), "none");
  EXPECT_EQ(tiff.get_string_attribute("Software"), "");
}

// R, G, B half with a float depth and a 32-bit id: the output is R, G, B
// and the two others as they were, bit for bit, zeros where the output
// reaches past the plate; formats without room for them leave them out
// and say so.
TEST_F(PlateIo, RgbStaysRgbAndOtherChannelsPassThroughBitForBit) {
  ImageSpec spec(24, 16, 5, TypeDesc::HALF);
  spec.channelnames = {"R", "G", "B", "Z", "id"};
  spec.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT,
                         TypeDesc::UINT32};
  spec.x = 4, spec.y = 2, spec.full_width = 32, spec.full_height = 20;
  {
    // Values float cannot carry: the id's low bits, a depth's NaN payload.
    auto out = OIIO::ImageOutput::create(Path("plate.exr"));
    ImageSpec s = spec;
    ASSERT_TRUE(out->open(Path("plate.exr"), s));
    std::vector<unsigned char> row(s.pixel_bytes(true) * s.width);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        unsigned char* p = row.data() + x * s.pixel_bytes(true);
        const float rgb[3] = {0.25f, x / 32.0f, 0.5f};
        OIIO::convert_pixel_values(TypeDesc::FLOAT, rgb, TypeDesc::HALF, p, 3);
        const unsigned int z = 0x7FC00000u + unsigned(x * 31 + y), id = 0xFFFFFF01u + x + y;
        std::memcpy(p + 6, &z, 4);
        std::memcpy(p + 10, &id, 4);
      }
      ASSERT_TRUE(out->write_scanline(s.y + y, 0, TypeDesc::UNKNOWN, row.data()));
    }
    ASSERT_TRUE(out->close());
  }
  ReadAndWrite(Path("plate.exr"), Path("out.exr"));
  const ImageSpec written = Header(Path("out.exr"));
  ASSERT_EQ(written.nchannels, 5);
  EXPECT_EQ(written.channel_name(3), "Z");
  EXPECT_EQ(written.channel_name(4), "id");
  EXPECT_EQ(written.alpha_channel, -1);
  EXPECT_EQ(written.channelformat(0), TypeDesc::HALF);
  EXPECT_EQ(written.channelformat(3), TypeDesc::FLOAT);
  EXPECT_EQ(written.channelformat(4), TypeDesc::UINT32);
  for (int c : {3, 4})
    EXPECT_EQ(ChannelBytes(Path("out.exr"), c), ChannelBytes(Path("plate.exr"), c));

  // Over the whole display window (an adjustment layer's output): the plate's
  // samples where it is, zeros around it.
  OutputSettings whole;
  whole.display = {0, 0, 32, 20};
  whole.layer = {4, 2, 24, 16};
  ReadAndWrite(Path("plate.exr"), Path("whole.exr"), whole, 32, 20);
  const std::vector<unsigned char> from = ChannelBytes(Path("plate.exr"), 4);
  const std::vector<unsigned char> to = ChannelBytes(Path("whole.exr"), 4);
  ASSERT_EQ(to.size(), std::size_t(32 * 20 * 4));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool inside = x >= 4 && x < 28 && y >= 2 && y < 18;
      const unsigned char zero[4] = {};
      const unsigned char* expected = inside ? from.data() + ((y - 2) * 24 + (x - 4)) * 4 : zero;
      EXPECT_EQ(std::memcmp(to.data() + (y * 32 + x) * 4, expected, 4), 0) << x << "," << y;
    }

  // PNG holds four channels at most; the note says what is left out.
  std::vector<std::string> notes;
  OutputSettings png;
  png.note = [&notes](const std::string& line) { notes.push_back(line); };
  ReadAndWrite(Path("plate.exr"), Path("out.png"), png);
  EXPECT_EQ(Header(Path("out.png")).nchannels, 3);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "the png output holds only red, green, blue and alpha: Z, id left out");
  EXPECT_EQ(notes[1],
            "the png output holds no data window: written without its place in the frame");
}

// The windows go where the format keeps them: OpenEXR and TIFF. A TIFF
// names no channels, so others than colour follow an alpha channel there
// (a fourth channel reads back as alpha).
TEST_F(PlateIo, WindowsAreKeptWhereTheFormatStoresThem) {
  ImageSpec spec(40, 20, 4, TypeDesc::HALF);
  spec.channelnames = {"R", "G", "B", "Z"};
  spec.x = 20, spec.y = 10, spec.full_width = 440, spec.full_height = 220;
  MakePlate(Path("plate.exr"), spec);
  for (const char* name : {"out.exr", "out.tif"}) {
    SCOPED_TRACE(name);
    ReadAndWrite(Path("plate.exr"), Path(name));
    const ImageSpec written = Header(Path(name));
    EXPECT_EQ(written.x, 20);
    EXPECT_EQ(written.y, 10);
    EXPECT_EQ(written.width, 40);
    EXPECT_EQ(written.full_width, 440);
    EXPECT_EQ(written.full_height, 220);
  }
  const ImageSpec tiff = Header(Path("out.tif"));
  EXPECT_EQ(tiff.nchannels, 5);
  EXPECT_EQ(tiff.alpha_channel, 3);
  EXPECT_EQ(Header(Path("out.exr")).nchannels, 4);
}

}  // namespace
}  // namespace sorvanel::host
