// Frame-number fields in file names, frame lists and the sequence options of
// the command line, read without running anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "frame_list.h"

namespace {

using sorvanel::cli::FramePattern;
using sorvanel::cli::Options;

// Each pattern is expanded for frames 7, 1001 and -5. The digit count is a minimum width, so 1001
// still takes four digits under ##. A minus sign counts toward the width, as with printf: -5 under
// #### is -005, four characters, and under %06d it is -00005.
TEST(FramePatterns, NamesPerFrame) {
  const struct {
    const char* name;
    const char* frame7;
    const char* frame1001;
    const char* frameMinus5;
  } cases[] = {
      {"plate.####.exr", "plate.0007.exr", "plate.1001.exr", "plate.-005.exr"},
      {"plate.##.exr", "plate.07.exr", "plate.1001.exr", "plate.-5.exr"},
      {"plate.@.exr", "plate.7.exr", "plate.1001.exr", "plate.-5.exr"},
      {"plate.@@@.exr", "plate.007.exr", "plate.1001.exr", "plate.-05.exr"},
      {"plate.%04d.exr", "plate.0007.exr", "plate.1001.exr", "plate.-005.exr"},
      {"plate.%d.exr", "plate.7.exr", "plate.1001.exr", "plate.-5.exr"},
      {"plate_%06d", "plate_000007", "plate_001001", "plate_-00005"},
      {"####.tif", "0007.tif", "1001.tif", "-005.tif"},
      {"shots/%03d/plate.exr", "shots/007/plate.exr", "shots/1001/plate.exr",
       "shots/-05/plate.exr"},
      {"100%.exr", "100%.exr", "100%.exr", "100%.exr"},  // a '%' that is no field
      {"%05x_####.exr", "%05x_0007.exr", "%05x_1001.exr", "%05x_-005.exr"},
      {"still.exr", "still.exr", "still.exr", "still.exr"},  // no field: every frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sorvanel::cli::ParseFramePattern(c.name);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    const FramePattern& p = parsed.value();
    EXPECT_EQ(p.Path(7), c.frame7);
    EXPECT_EQ(p.Path(1001), c.frame1001);
    EXPECT_EQ(p.Path(-5), c.frameMinus5);
    // hasField is expected to be true exactly when the pattern changes for frame 7. So "100%.exr"
    // has no field, while "%05x_####.exr" does, through its #### only.
    EXPECT_EQ(p.hasField, std::string(c.name) != c.frame7);
  }
}

// Each refused pattern must fail with exactly this reason text. The last case fails on the
// 12-digit limit even though its width value is only 4.
TEST(FramePatterns, AmbiguousOrBrokenFieldsAreRefused) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"plate.#.exr",
       "a lone # is four digits to oiiotool and one to other tools: write #### "
       "(0042) or @ (42)"},
      {"plate.#@@.exr", "the frame field #@@ mixes # and @"},
      {"plate.@#.exr", "the frame field @# mixes # and @"},
      {"plate.%4d.exr", "%4d pads with spaces: write %04d"},
      {"plate.####.%04d.exr", "has more than one frame number field"},
      {"a.@.b.@@.exr", "has more than one frame number field"},
      {"plate.#############.exr", "the frame field ############# has more than 12 digits"},
      {"plate.%013d.exr", "the frame field %013d has more than 12 digits"},
      {"plate.%0000000000000000000004d.exr",
       "the frame field %0000000000000000000004d has more than 12 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sorvanel::cli::ParseFramePattern(c.name);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.reason(), c.error);
  }
}

// Ranges include both ends, and they count down when A is above B. xSTEP keeps every STEP-th frame
// from A without forcing B in, so 1-9x3 stops at 7. ySTEP gives the range's other frames: 1-10x3
// keeps 1,4,7,10, so 1-10y3 is 2,3,5,6,8,9. A leading minus belongs to the number, so "2--1" runs
// from 2 down to -1. Items stay in the order written.
TEST(FrameLists, FramesInOrder) {
  const struct {
    const char* text;
    std::vector<int> frames;
  } cases[] = {
      {"7", {7}},
      {"1001-1005", {1001, 1002, 1003, 1004, 1005}},
      {"5-1", {5, 4, 3, 2, 1}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-9x3", {1, 4, 7}},
      {"10-1x4", {10, 6, 2}},
      {"1-10y3", {2, 3, 5, 6, 8, 9}},
      {"1-5y2", {2, 4}},
      {"3,4,10-20x2", {3, 4, 10, 12, 14, 16, 18, 20}},
      {"-3-1", {-3, -2, -1, 0, 1}},
      {"-5--3", {-5, -4, -3}},
      {"-1", {-1}},
      {"2--1", {2, 1, 0, -1}},
      {"0", {0}},
      {"9,1-2", {9, 1, 2}},
      {"2147483647", {2147483647}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sorvanel::cli::ParseFrameList(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    EXPECT_EQ(parsed.value(), c.frames);
  }
}

// A value past the int range, such as 2147483648, fails as a syntax error rather than a range
// error. The y1 form drops nothing from x1's full range, so it gives no frames. A repeat is named
// by the first frame seen twice: 5-1 lists 5,4,3,2,1, and 1-5 then starts again at 1. The
// 1000000-frame cap holds even for a span of 4000000001 frames.
TEST(FrameLists, BadListsAreRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "\"\" has an empty item"},
      {"1,", "\"1,\" has an empty item"},
      {"1,,2", "\"1,,2\" has an empty item"},
      {"a", "\"a\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-", "\"1-\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1--", "\"1--\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-5x", "\"1-5x\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-5x-2", "\"1-5x-2\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-5z2", "\"1-5z2\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-5x2x2", "\"1-5x2x2\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"+3", "\"+3\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {" 3", "\" 3\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1:10", "\"1:10\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"2147483648", "\"2147483648\" is not a frame, A-B, A-BxSTEP or A-BySTEP"},
      {"1-5x0", "\"1-5x0\": the step must be 1 or more"},
      {"1-5y1", "\"1-5y1\" gives no frames"},
      {"1-3,3", "frame 3 is listed twice"},
      {"5-1,1-5", "frame 1 is listed twice"},
      {"1-1000001", "more than 1000000 frames"},
      {"-2000000000-2000000000", "more than 1000000 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sorvanel::cli::ParseFrameList(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.reason(), c.error);
  }
}

// The largest frames too: the run after 2147483647 is not looked for past it.
TEST(FrameLists, FailedFramesAreWrittenAsAListThatReadsBack) {
  const struct {
    std::vector<int> frames;
    const char* text;
  } cases[] = {
      {{3, 4, 5, 9, 11, 12, -2, -1, 0, 7}, "3-5,9,11-12,-2-0,7"},
      {{2147483647, -2147483647}, "2147483647,-2147483647"},
      {{2147483646, 2147483647, -2147483647, -2147483646},
       "2147483646-2147483647,-2147483647--2147483646"},
  };
  // Runs that rise by one become A-B and every other frame stays single, in the given order. In
  // the first case, 7 after 0 is not joined, and the negative run is written -2-0. Parsing the
  // text back must give the same frames.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sorvanel::cli::FrameListText(c.frames), c.text);
    auto back = sorvanel::cli::ParseFrameList(sorvanel::cli::FrameListText(c.frames));
    ASSERT_TRUE(back.ok()) << back.reason();
    EXPECT_EQ(back.value(), c.frames);
  }
}

// Without --fps the rate is 24/1. Fractions are reduced, so 48/2 becomes 24/1. Decimals become a
// fraction over a power of ten, reduced: 23.976 is 23976/1000, which is 2997/125 after dividing by
// 8. The --frames=1-3 form is read like --frames 1-3.
TEST(SequenceOptions, CommandLines) {
  const struct {
    std::vector<std::string> args;
    std::vector<int> frames;
    std::pair<int, int> fps;
    bool keepGoing, skipExisting;
  } cases[] = {
      {{"render", "-o", "o.####.exr", "--frames", "1-3"}, {1, 2, 3}, {24, 1}, false, false},
      {{"render", "-o", "o.####.exr", "--frames=1-3", "--fps", "25", "--keep-going"},
       {1, 2, 3},
       {25, 1},
       true,
       false},
      {{"render", "-o", "o.%d.exr", "--frames", "7", "--fps", "30000/1001", "--skip-existing"},
       {7},
       {30000, 1001},
       false,
       true},
      {{"render", "-o", "o.@.exr", "--frames", "7", "--fps", "29.97"},
       {7},
       {2997, 100},
       false,
       false},
      {{"render", "-o", "o.@.exr", "--frames", "7", "--fps", "48/2"}, {7}, {24, 1}, false, false},
      {{"render", "-o", "o.@.exr", "--frames", "7", "--fps", "23.976"},
       {7},
       {2997, 125},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[4]);
    auto parsed = sorvanel::cli::ParseCommandLine(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    const Options& o = *parsed;
    ASSERT_TRUE(o.frames.has_value());
    EXPECT_EQ(*o.frames, c.frames);
    EXPECT_EQ(o.fps, c.fps);
    EXPECT_EQ(o.keepGoing, c.keepGoing);
    EXPECT_EQ(o.skipExisting, c.skipExisting);
  }
  // A single frame keeps its names as they are, and --fps sets its time base.
  auto single = sorvanel::cli::ParseCommandLine(
      {"render", "-i", "take#1.exr", "-o", "out.#.exr", "--fps", "25", "--time", "2"});
  ASSERT_TRUE(single.ok()) << single.reason();
  // A lone #, which ParseFramePattern refuses, is accepted here because no --frames is given.
  EXPECT_FALSE(single->frames.has_value());
  EXPECT_EQ(single->fps, (std::pair<int, int>{25, 1}));

  // Zero or negative parts, malformed numbers and unit suffixes are refused. Any part above
  // 1000000 is refused too, and 1.0000001 falls under that rule, since it would need
  // 10000001/10000000.
  for (const char* fps : {"0", "-24", "24/0", "0/5", "24.", ".", "2e1", "24fps", "1.0000001",
                          "1000001", "1/1000001"}) {
    SCOPED_TRACE(fps);
    auto bad = sorvanel::cli::ParseCommandLine(
        {"render", "-o", "o.####.exr", "--frames", "1", "--fps", fps});
    EXPECT_FALSE(bad.ok());
  }
}

}  // namespace
