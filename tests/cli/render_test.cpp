// effect-host render run as a program in a fresh folder: files in and out in
// each format and depth, projects, the layer's placement, diagnostics, and a
// one-line refusal of every bad input that leaves an existing output alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "host.h"
#include "image_io.h"

namespace {

using json = nlohmann::json;
using sorvanel::host::ImageFileInfo;
using sorvanel::host::World;
using namespace cli_test;

constexpr const char* kSmall = "--width 64 --height 48 ";

// ---------------------------------------------------------------- formats

TEST_F(Render, EachFormatRoundTripsAtItsDepth) {
  const struct {
    const char* file;
    const char* depthArg;  // how the demo frame is made into this file
    const char* format;
    int depth;
    const char* depthName;
  } cases[] = {
      {"frame.png", "--depth 8", "png", 8, "8-bit"},
      {"frame.tif", "--depth 16", "tiff", 16, "16-bit"},
      {"frame.exr", "", "openexr", 32, "32-bit float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = std::string("in-") + c.file, out = std::string("out-") + c.file;
    ASSERT_EQ(Run(std::string(kSmall) + c.depthArg + " -o " + in).code, 0);
    // The depth follows the input; the summary says what was done in one line.
    const Result r = Run("-i " + in + " -o " + out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("rendered " + in + " to " + out + " on [^\n]+: 64 x 48, " + c.depthName +
                          ", [0-9]+ levels; read [0-9]+ ms, render [0-9]+ ms, "
                          "write [0-9]+ ms\n")))
        << r.out;
    ImageFileInfo info;
    const World w = Read(out, &info);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.file_depth, c.depth);
    EXPECT_EQ(w.width(), 64);
    EXPECT_EQ(w.height(), 48);
    EXPECT_EQ(info.channels, 4);
  }
}

TEST_F(Render, DepthOptionOverridesTheInputsDepth) {
  ASSERT_EQ(Run(std::string(kSmall) + "--depth 8 -o in.png").code, 0);
  EXPECT_EQ(RunJson("-i in.png -o out.exr")["depth"], 8);
  EXPECT_EQ(RunJson("-i in.png -o out.exr --depth 32")["depth"], 32);
  EXPECT_EQ(RunJson(std::string(kSmall) + "-o demo.tif")["depth"], 32);  // the demo frame is float
  EXPECT_EQ(RunJson(std::string(kSmall) + "-o demo.tif --depth 16")["depth"], 16);
}

// With Radius 0 the effect copies its input, so what comes out is the file's
// own pixels after one trip through the reader and the writer: straight
// colour survives in every format, semi-transparent pixels included (OpenEXR
// holds them premultiplied).
TEST_F(Render, RadiusZeroGivesBackTheInputsPixels) {
  const struct {
    const char* file;
    PF_PixelFormat format;
    double tolerance;  // in 0..1
  } cases[] = {
      {"soft.png", PF_PixelFormat_ARGB32, 0},
      {"soft.tif", PF_PixelFormat_ARGB64, 0},
      {"soft.exr", PF_PixelFormat_ARGB128, 2e-3},  // half floats, divided and multiplied by alpha
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    World in(16, 8, c.format);
    for (A_long y = 0; y < 8; ++y)
      for (A_long x = 0; x < 16; ++x) {
        const double a = (x + 1) / 16.0, r = y / 7.0, g = 1.0 - r, b = (x % 4) / 3.0;
        if (c.format == PF_PixelFormat_ARGB32)
          in.At<PF_Pixel>(x, y) = {A_u_char(std::lround(a * 255)), A_u_char(std::lround(r * 255)),
                                   A_u_char(std::lround(g * 255)), A_u_char(std::lround(b * 255))};
        else if (c.format == PF_PixelFormat_ARGB64)
          in.At<PF_Pixel16>(x, y) = {
              A_u_short(std::lround(a * 32768)), A_u_short(std::lround(r * 32768)),
              A_u_short(std::lround(g * 32768)), A_u_short(std::lround(b * 32768))};
        else in.At<PF_PixelFloat>(x, y) = {float(a), float(r), float(g), float(b)};
      }
    ASSERT_EQ(sorvanel::host::WriteImage(Path(c.file).string(), in.def()).reason(), "");
    const std::string out = std::string("out-") + c.file;
    const Result r = Run(std::string("-i ") + c.file + " -o " + out + " --set Radius=0");
    ASSERT_EQ(r.code, 0) << r.err;
    ImageFileInfo info;
    World back;
    ASSERT_EQ(sorvanel::host::ReadImage(Path(out).string(), 32, &back, &info).reason(), "");
    World expected;
    ASSERT_EQ(sorvanel::host::ReadImage(Path(c.file).string(), 32, &expected).reason(), "");
    ASSERT_EQ(back.width(), 16);
    ASSERT_EQ(back.height(), 8);
    for (A_long y = 0; y < 8; ++y)
      for (A_long x = 0; x < 16; ++x) {
        const PF_PixelFloat& p = back.At<PF_PixelFloat>(x, y);
        const PF_PixelFloat& e = expected.At<PF_PixelFloat>(x, y);
        EXPECT_NEAR(p.alpha, e.alpha, c.tolerance) << x << "," << y;
        EXPECT_NEAR(p.red, e.red, c.tolerance) << x << "," << y;
        EXPECT_NEAR(p.green, e.green, c.tolerance) << x << "," << y;
        EXPECT_NEAR(p.blue, e.blue, c.tolerance) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------- projects

TEST_F(Render, ASavedProjectGivesTheSameFrame) {
  const std::string sets =
      "--set Radius=30 --set Tint/Enable=on --set 'Tint/Color=#FF8000' --set 'Enable Angle=on' "
      "--set 'Aspect Angle=33.5' --set 'Blend Mode=1' --set 'Source Opacity=50' ";
  ASSERT_EQ(Run(std::string(kSmall) + sets + "-o a.png --save-project p.json").code, 0);
  const json project = json::parse(Bytes("p.json"));
  EXPECT_EQ(project["matchName"], "KSVL");
  EXPECT_EQ(project["params"]["1"], 30.0);  // Radius, by its disk id
  EXPECT_EQ(project["params"]["38"], "#FF8000");
  EXPECT_EQ(project["params"]["53"], 33.5);
  ASSERT_EQ(Run(std::string(kSmall) + "--project p.json -o b.png").code, 0);
  EXPECT_EQ(Bytes("a.png"), Bytes("b.png"));
  ASSERT_EQ(Run(std::string(kSmall) + "-o defaults.png").code, 0);
  EXPECT_NE(Bytes("a.png"), Bytes("defaults.png"));

  // Saving alone renders nothing.
  const Result save = Run("--set Radius=12 --save-project q.json");
  ASSERT_EQ(save.code, 0) << save.err;
  EXPECT_EQ(json::parse(Bytes("q.json"))["params"]["1"], 12.0);
}

TEST_F(Render, MissingValuesKeepDefaultsAndSetsComeAfterTheProject) {
  WriteFile(Path("radius.json"), R"({"matchName": "KSVL", "params": {"1": 30.0}})");
  ASSERT_EQ(Run(std::string(kSmall) + "--project radius.json -o project.png").code, 0);
  ASSERT_EQ(Run(std::string(kSmall) + "--set Radius=30 -o set.png").code, 0);
  EXPECT_EQ(Bytes("project.png"), Bytes("set.png"));

  ASSERT_EQ(Run(std::string(kSmall) + "--project radius.json --set Radius=5 -o over.png").code, 0);
  ASSERT_EQ(Run(std::string(kSmall) + "--set Radius=5 -o five.png").code, 0);
  EXPECT_EQ(Bytes("over.png"), Bytes("five.png"));
}

// ---------------------------------------------------------------- placement

TEST_F(Render, TheLayerInsideAComposition) {
  const struct {
    const char* args;
    int width, height, originX, originY;
  } cases[] = {
      {"", 64, 48, 0, 0},
      {"--comp 100x80 --layer-at 8,8", 64, 48, 0, 0},
      {"--comp 100x80 --layer-at 8,8 --adjustment-layer", 100, 80, -8, -8},
      {"--comp 100x80 --layer-at 50,40", 50, 40, 0, 0},  // only the visible part
      {"--downsample 1/2", 32, 24, 0, 0},
  };
  for (const auto& c : cases) {
    const json j = RunJson(std::string(kSmall) + c.args + " -o out.tif");
    EXPECT_EQ(j["width"], c.width) << c.args;
    EXPECT_EQ(j["height"], c.height) << c.args;
    EXPECT_EQ(j["originX"], c.originX) << c.args;
    EXPECT_EQ(j["originY"], c.originY) << c.args;
    ImageFileInfo info;
    const World w = Read("out.tif", &info);
    EXPECT_EQ(w.width(), c.width) << c.args;
    EXPECT_EQ(w.height(), c.height) << c.args;
  }
}

TEST_F(Render, DebugOutputShowsThePluginsDiagnostics) {
  const Result quiet = Run(std::string(kSmall) + "-o a.png");
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const Result loud = Run(std::string(kSmall) + "-o a.png --debug-output");
  ASSERT_EQ(loud.code, 0) << loud.err;
  EXPECT_NE(loud.err.find("OpenGL Version:"), std::string::npos) << loud.err;
  EXPECT_EQ(Lines(loud.out), 1) << loud.out;
}

// A name that is not clean text is written as given; the report of it
// escapes what a terminal would act on, and JSON, which cannot hold bytes
// that are not UTF-8, gets U+FFFD for them instead of failing the run.
TEST_F(Render, OddOutputNamesAreReportedNotFailed) {
  const std::string raw = "odd\x1b[31m\xff";
  const struct {
    std::string args;
    std::vector<std::string> files;
  } cases[] = {
      {"-o '" + raw + ".png'", {raw + ".png"}},
      {"-o '" + raw + ".####.png' --frames 1-2", {raw + ".0001.png", raw + ".0002.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result text = Run(std::string(kSmall) + c.args);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("odd\\x1B[31m\\xFF."), std::string::npos) << text.out;
    for (const char byte : text.out) EXPECT_TRUE(byte == '\n' || (unsigned char)byte >= 0x20);
    const Result j = Run(std::string(kSmall) + c.args + " --json");
    ASSERT_EQ(j.code, 0) << j.err;
    std::istringstream lines(j.out);
    const json first = c.files.size() == 1 ? json::parse(j.out) : [&lines] {
      std::string line;
      std::getline(lines, line);
      return json::parse(line);
    }();
    EXPECT_EQ(first["output"], "odd\x1b[31m\xef\xbf\xbd" + c.files[0].substr(raw.size()));
    for (const auto& file : c.files) EXPECT_TRUE(fs::exists(Path(file))) << file;
  }
}
// A report that cannot be written (standard output on a full device) fails
// the run with a line saying so, however the work itself went: a caller
// must not take a run it cannot see for done. The frames stay written.
TEST_F(Render, AReportThatCannotBeWrittenFailsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const struct {
    std::string commandAndArgs;
    std::vector<std::string> files;
  } cases[] = {
      {"render " + std::string(kSmall) + "-o out.png", {"out.png"}},
      {"render " + std::string(kSmall) + "-o out.png --json", {"out.png"}},
      {"render " + std::string(kSmall) + "-o out.####.png --frames 1-2",
       {"out.0001.png", "out.0002.png"}},
      {"render " + std::string(kSmall) + "-o out.####.png --frames 1-2 --json",
       {"out.0001.png", "out.0002.png"}},
      {"params", {}},
      {"--help", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandAndArgs);
    for (const auto& file : c.files) fs::remove(Path(file));
    const Result r = RunCommand(c.commandAndArgs, "", "/dev/full");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("effect-host: cannot write standard output", 0), 0u) << r.err;
    for (const auto& file : c.files) EXPECT_TRUE(fs::exists(Path(file))) << file;
  }
}

// ---------------------------------------------------------------- bad input

TEST_F(Render, BadInputGetsOneLineAndLeavesTheOutputAlone) {
  WriteFile(Path("corrupt.png"), "not an image at all");
  WriteFile(Path("wrong.json"), R"({"matchName": "ABCD", "params": {}})");
  WriteFile(Path("unknown.json"), R"({"matchName": "KSVL", "params": {"999": 1}})");
  WriteFile(Path("range.json"), R"({"matchName": "KSVL", "params": {"1": 5000.0}})");
  WriteFile(Path("broken.json"), R"({"matchName": "KSVL", "params": )");
  WriteFile(Path("overflow.json"), R"({"matchName": "KSVL", "params": {"1": 1e999}})");
  WriteFile(Path("short.ppm"), "P6\n16000 16000\n255\n");
  WriteFile(Path("values.json"), R"({"matchName": "KSVL", "values": {"1": 30.0}})");
  WriteFile(Path("noparams.json"), R"({"matchName": "KSVL"})");
  {
    World wide(65536, 1, PF_PixelFormat_ARGB32);
    ASSERT_EQ(sorvanel::host::WriteImage(Path("wide.png").string(), wide.def()).reason(), "");
  }
  fs::create_directories(Path("folder.png"));
  ASSERT_EQ(::mkfifo(Path("pipe.png").c_str(), 0644), 0);
  const std::string kept = "a good frame from an earlier run";

  const struct {
    std::string args;
    std::string message;  // the whole line after "effect-host: "
    int code;
  } cases[] = {
      {"-i missing.png -o out.png", "cannot read 'missing.png': no such file", 1},
      {"-i corrupt.png -o out.png", "cannot read 'corrupt.png': ", 1},
      {"-i wide.png -o out.png", "cannot read 'wide.png': ", 1},
      {"-i short.ppm -o out.png",
       "cannot read 'short.ppm': the header declares 16000 x 16000 uncompressed pixels (732.4 MiB) "
       "but the file holds 19 bytes: it is cut short or corrupt",
       1},
      {std::string(kSmall) + "--mask missing.png -o out.png",
       "--mask: cannot read 'missing.png': no such file", 1},
      {std::string(kSmall) + "--mask corrupt.png -o out.png",
       "--mask: cannot read 'corrupt.png': ", 1},
      // Devices and pipes would be read without end or wait for a writer.
      {"-i /dev/zero -o out.png", "cannot read '/dev/zero': not a regular file", 1},
      {"-i pipe.png -o out.png", "cannot read 'pipe.png': not a regular file", 1},
      {std::string(kSmall) + "--mask /dev/urandom -o out.png",
       "--mask: cannot read '/dev/urandom': not a regular file", 1},
      {std::string(kSmall) + "-o out.unknownformat", "cannot write 'out.unknownformat': ", 1},
      {std::string(kSmall) + "-o nofolder/out.png",
       "cannot write 'nofolder/out.png': no such folder 'nofolder'", 1},
      {std::string(kSmall) + "-o folder.png", "cannot write 'folder.png': it is a folder", 1},
      {std::string(kSmall) + "--set Radius=3000 -o out.png",
       "--set Radius: 3000 is out of range; accepted 0 to 2000", 2},
      {std::string(kSmall) + "--project wrong.json -o out.png", "project 'wrong.json': ", 1},
      {std::string(kSmall) + "--project unknown.json -o out.png",
       "project 'unknown.json': unknown disk id 999", 1},
      {std::string(kSmall) + "--project range.json -o out.png",
       "project 'range.json': id 1: Radius: 5000 is out of range; accepted 0 to 2000", 1},
      {std::string(kSmall) + "--project broken.json -o out.png", "project 'broken.json': ", 1},
      {std::string(kSmall) + "--project missing.json -o out.png",
       "cannot read 'missing.json': ", 1},
      {std::string(kSmall) + "--project overflow.json -o out.png",
       "project 'overflow.json': a number too large to read (", 1},
      {std::string(kSmall) + "--project values.json -o out.png",
       "project 'values.json': unknown key \"values\"; a project has \"matchName\" and "
       "\"params\"",
       1},
      {std::string(kSmall) + "--project noparams.json -o out.png",
       "project 'noparams.json': no \"params\"", 1},
      {std::string(kSmall) + "--project folder.png -o out.png",
       "cannot read 'folder.png': it is a folder", 1},
      {std::string(kSmall) + "--plugin folder.png -o out.png",
       "folder.png: it is a folder, not a plug-in file", 1},
      {"--width 65536 --height 48 -o out.png",
       "--width expects a whole number of pixels from 1 to 65535, got \"65536\"", 2},
      {std::string(kSmall) + "--comp 64x70000 -o out.png",
       "--comp expects WIDTHxHEIGHT in whole pixels, each from 1 to 65535, got \"64x70000\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    WriteFile(Path("out.png"), kept);
    WriteFile(Path("out.unknownformat"), kept);
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("effect-host: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Bytes("out.png"), kept);
    EXPECT_EQ(Bytes("out.unknownformat"), kept);
    // No temporary file left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before);
  }
}

TEST_F(Render, AProjectIsNeverSavedOverAFileTheRunReadsOrWrites) {
  ASSERT_EQ(Run(std::string(kSmall) + "-o in.png").code, 0);
  for (const char* name : {"in.0002.png", "mask.png", "out.png"})
    fs::copy_file(Path("in.png"), Path(name));
  fs::create_symlink("in.png", Path("alias.png"));
  const std::string image = Bytes("in.png");
  const struct {
    std::string args;
    const char* file;  // kept as it was
    const char* option;
  } cases[] = {
      {"-i in.png -o out.png --save-project in.png", "in.png", "-i"},
      {"-i in.png -o out.png --save-project alias.png", "in.png", "-i"},
      {"-i in.png -o out.png --save-project ./in.png", "in.png", "-i"},
      {"-i in.png --mask mask.png -o out.png --save-project mask.png", "mask.png", "--mask"},
      {"-i in.png -o out.png --save-project out.png", "out.png", "-o"},
      {"-i in.####.png -o out.####.png --frames 2 --save-project in.0002.png", "in.0002.png", "-i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string project = c.args.substr(c.args.rfind(' ') + 1);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "effect-host: cannot write '" + project +
                         "': --save-project names the file of " + c.option + "\n");
    EXPECT_EQ(Bytes(c.file), image);
  }
}

// What can be known before a render is checked before anything is read:
// the outputs (format, folder, name) and every size the effect draws at
// that does not depend on the input file. The input named here does not
// exist, so a line about it would show a read had come first.
TEST_F(Render, OutputsAndSizesAreRefusedBeforeAnythingIsRead) {
  const sorvanel::host::DriverLimits limits = sorvanel::host::GetDriverLimits();
  if (!limits.Known()) GTEST_SKIP() << "no OpenGL driver to ask its limits";
  const long long side = std::min(limits.MaxWidth(), limits.MaxHeight());
  if (side >= sorvanel::host::kMaxImageSide)
    GTEST_SKIP() << "this driver renders every size the effect takes";
  const std::string beyond = std::to_string(side + 1);
  const std::string driver = "; this OpenGL driver renders at most " + std::to_string(side) +
                             " pixels each way (GL_MAX_TEXTURE_SIZE ";
  const std::string longName(260, 'a');
  fs::create_directories(Path("folder.png"));

  const struct {
    std::string args;
    std::string message;  // a part of the line
  } cases[] = {
      {"-i in.png -o out.unknownformat",
       "cannot write 'out.unknownformat': OpenImageIO writes no image format with the extension"},
      {"-i in.png -o nofolder/out.png", "cannot write 'nofolder/out.png': no such folder"},
      {"-i in.png -o folder.png", "cannot write 'folder.png': it is a folder"},
      {"-i in.png -o " + longName + ".png", "the file name is 264 "},
      {"-i in.####.png -o out.####.unknownformat --frames 1-3",
       "cannot write 'out.0001.unknownformat': OpenImageIO writes no image format"},
      {"-i in.png -o out.png --save-project nofolder/look.json",
       "cannot write 'nofolder/look.json': no such folder"},
      {"-i in.png -o out.png --comp " + beyond + "x8 --adjustment-layer",
       "the composition (the adjustment layer's output) is " + beyond + " x 8 pixels" + driver},
      {"-i in.png -o out.png --comp 8x65535 --adjustment-layer --downsample 65534/65535",
       "the composition (the adjustment layer's output) at 65534/65535 resolution is 8 x 65534 "
       "pixels" +
           driver},
      {"-o out.png --width " + beyond + " --height 8",
       "the demo frame is " + beyond + " x 8 pixels" + driver},
      {"-o out.png --width 65535 --height 8 --comp " + beyond + "x8",
       "the demo frame's part in the composition is " + beyond + " x 8 pixels" + driver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("effect-host: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The part a composition shows is what is drawn.
  EXPECT_EQ(RunJson("-o out.png --width " + beyond + " --height 8 --comp 100x8")["width"], 100);

  // The same sizes as the settings of a render.
  const Result settings = RunCommand("settings --width 8 --height " + beyond);
  EXPECT_EQ(settings.code, 1);
  EXPECT_EQ(settings.err, "effect-host: the output is 8 x " + beyond + " pixels" + driver +
                              std::to_string(limits.maxTextureSize) +
                              ", GL_MAX_RENDERBUFFER_SIZE " +
                              std::to_string(limits.maxRenderbufferSize) +
                              ", GL_MAX_VIEWPORT_DIMS " + std::to_string(limits.maxViewportWidth) +
                              " x " + std::to_string(limits.maxViewportHeight) + ")\n");
  EXPECT_EQ(settings.out, "");
}

// An input file wider than the driver draws is refused from its header, the
// line naming the driver's limit; drawn at a lower resolution it fits.
TEST_F(Render, AnInputBeyondTheDriversLimitIsRefusedFromItsHeader) {
  const sorvanel::host::DriverLimits limits = sorvanel::host::GetDriverLimits();
  if (!limits.Known()) GTEST_SKIP() << "no OpenGL driver to ask its limits";
  const long long side = std::min(limits.MaxWidth(), limits.MaxHeight());
  if (side >= sorvanel::host::kMaxImageSide)
    GTEST_SKIP() << "this driver renders every size the effect takes";
  {
    World wide(A_long(side + 1), 2, PF_PixelFormat_ARGB32);
    ASSERT_EQ(sorvanel::host::WriteImage(Path("wide.png").string(), wide.def()).reason(), "");
  }
  const std::string size = std::to_string(side + 1) + " x 2";
  const Result full = Run("-i wide.png -o out.png");
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(Lines(full.err), 1) << full.err;
  EXPECT_EQ(full.err.rfind("effect-host: cannot read 'wide.png': image size " + size +
                               " is too large: at most " + std::to_string(side) +
                               " pixels each way, the most this OpenGL driver renders "
                               "(GL_MAX_TEXTURE_SIZE ",
                           0),
            0u)
      << full.err;
  EXPECT_FALSE(fs::exists(Path("out.png")));

  const json half = RunJson("-i wide.png -o out.png --downsample 1/2");
  EXPECT_EQ(half["width"], (side + 2) / 2);
  // Placed in a composition, only the part it shows is drawn.
  const json part = RunJson("-i wide.png -o part.png --comp 100x2");
  EXPECT_EQ(part["width"], 100);
}

// A format's own limits on the frame's size refuse the run before the
// plug-in renders: ICO takes at most 256 x 256, JPEG 2000 at least 32 pixels
// each way (its encoder says so only once it has the pixels). The line is
// the check's, naming the frame's size and the writer's limit; with
// --debug-output no diagnostic of the plug-in's set-up shows for the demo
// frame, whose size is known before the plug-in is loaded.
TEST_F(Render, AFormatsOwnLimitsRefuseTheFrameBeforeItRenders) {
  {
    World tiny(16, 16, PF_PixelFormat_ARGB32);
    ASSERT_EQ(sorvanel::host::WriteImage(Path("tiny.png").string(), tiny.def()).reason(), "");
  }
  const struct {
    std::string args;
    std::string line;   // its start, after "effect-host: "
    std::string limit;  // the writer's own words
  } cases[] = {
      {"-o x.ico --debug-output",
       "cannot write 'x.ico': OpenImageIO cannot write a 1920 x 1080 image in this format (",
       "at most 256x256"},
      {"-o x.ico --comp 300x200 --width 64 --height 48 --adjustment-layer",
       "cannot write 'x.ico': OpenImageIO cannot write a 300 x 200 image in this format (",
       "at most 256x256"},
      {"-i tiny.png -o x.jp2 --json",
       "cannot write 'x.jp2': OpenImageIO cannot write a 16 x 16 image in this format (",
       "Number of resolutions is too high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The last line; --debug-output shows the platform's display before it.
    const std::string line = r.err.substr(std::min(r.err.find("effect-host: "), r.err.size()));
    EXPECT_EQ(line.rfind("effect-host: " + c.line, 0), 0u) << r.err;
    EXPECT_EQ(Lines(line), 1) << r.err;
    EXPECT_NE(line.find(c.limit), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("OpenGL Version:"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"tiny.png"}));
  }
  // The frame that fits is written.
  EXPECT_EQ(RunJson("-o x.ico --width 256 --height 256 --depth 8")["width"], 256);
}

// An open that fails says why: under a limit of open files every run either
// renders or ends with one line, and where the writer of a format that opens
// its file by name (SGI) is the one that runs out, the line names the
// system's reason after OpenImageIO's "Could not open". The limit is set by
// prlimit for effect-host alone: the shell needs its own files first.
TEST_F(Render, AFailedOpenNamesTheSystemsReason) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks test memory through a pipe of their own and "
                  "report every virtual call as an error where the limit leaves them none";
#endif
  bool writerRanOut = false;
  for (int limit = 3; limit <= 32; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const Result r = RunCommand(std::string("render ") + kSmall + "-o x.sgi",
                                "prlimit --nofile=" + std::to_string(limit) + " ");
    if (r.code == 0) break;
    // Too few for the dynamic loader to start effect-host at all.
    if (r.code == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
      continue;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("effect-host: ", 0), 0u) << r.err;
    const size_t open = r.err.find("Could not open");
    if (open != std::string::npos) {
      EXPECT_NE(r.err.find("\": Too many open files", open), std::string::npos) << r.err;
      writerRanOut = writerRanOut || r.err.find("Could not open \".x.tmp-") != std::string::npos;
    }
    EXPECT_TRUE(HiddenFiles().empty());
  }
  EXPECT_TRUE(writerRanOut) << "no limit made the writer's own open fail";
}

// The memory is asked before a composition's world is made: a composition
// that does not fit is refused with its size, not left to fail in the
// allocator. The address-space limit makes it too large here.
TEST_F(Render, ACompositionBeyondTheMemoryIsRefusedWithItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  const sorvanel::host::DriverLimits limits = sorvanel::host::GetDriverLimits();
  const long long side = limits.Known() ? std::min<long long>(limits.MaxWidth(), 16384) : 16384;
  const unsigned long long limitKb = 3ull << 20;  // 3 GiB: room for the driver, not the world
  if (side * side * 16 <= (limitKb << 10))
    GTEST_SKIP() << "the driver's limit leaves no composition larger than the memory limit";
  const std::string comp = std::to_string(side) + "x" + std::to_string(side);
  const Result r = RunCommand(
      std::string("render ") + kSmall + "-o out.png --comp " + comp + " --adjustment-layer",
      "ulimit -v " + std::to_string(limitKb) + " && ");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("effect-host: the " + std::to_string(side) + " x " + std::to_string(side) +
                            " 32-bit float composition (the adjustment layer's output) needs ",
                        0),
            0u)
      << r.err;
  // The one unit of memory in every message, as the read check writes it too.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(" needs [0-9]+\\.[0-9] GiB of memory, but only [0-9]+\\.[0-9] (MiB|GiB) "
                        "is available\n$")))
      << r.err;
  EXPECT_FALSE(fs::exists(Path("out.png")));
}

// Mesa's EGL writes blocks of loader warnings when its driver does not
// load; they are diagnostics: shown with --debug-output or when the user
// asks for them (EGL_LOG_LEVEL), else the run's one line is all there is.
TEST_F(Render, TheDriversLoaderWarningsAreDiagnostics) {
  fs::create_directories(Path("no-drivers"));
  const std::string noDrivers = "LIBGL_DRIVERS_PATH='" + Path("no-drivers").string() + "' ";
  const std::string render = std::string("render ") + kSmall + "-o out.png";
  const Result loud = RunCommand(render + " --debug-output", noDrivers);
  if (loud.err.find("MESA-LOADER") == std::string::npos)
    GTEST_SKIP() << "this EGL is not Mesa's, or loads its driver from elsewhere: " << loud.err;
  const Result asked = RunCommand(render, "EGL_LOG_LEVEL=warning " + noDrivers);
  EXPECT_NE(asked.err.find("MESA-LOADER"), std::string::npos) << asked.err;
  const Result quiet = RunCommand(render, noDrivers);
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(Lines(quiet.err), 1) << quiet.err;
  EXPECT_EQ(quiet.err.rfind("effect-host: ", 0), 0u) << quiet.err;
  EXPECT_FALSE(fs::exists(Path("out.png")));
}

// Files to read (an input, and a mask) instead of the demo frame: the
// plug-in's diagnostics still reach standard error with --debug-output, and
// only with it. Its set-up writes them on standard output, its render through
// the debugger channel: both say which OpenGL they got.
TEST_F(Render, DebugOutputWithFileInputs) {
  ASSERT_EQ(Run(std::string(kSmall) + "-o in.exr").code, 0);
  ASSERT_EQ(Run(std::string(kSmall) + "--depth 8 -o mask.png").code, 0);
  for (const std::string files : {"-i in.exr -o out.exr", "-i in.exr --mask mask.png -o out.exr"}) {
    SCOPED_TRACE(files);
    const Result quiet = Run(files);
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const Result loud = Run(files + " --debug-output");
    ASSERT_EQ(loud.code, 0) << loud.err;
    size_t versions = 0;
    for (size_t at = 0; (at = loud.err.find("OpenGL Version:", at)) != std::string::npos; ++at)
      ++versions;
    EXPECT_GE(versions, 2u) << loud.err;
    EXPECT_EQ(Lines(loud.out), 1) << loud.out;
  }
}

}  // namespace
