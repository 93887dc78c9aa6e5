// The parameter declaration: the 60 records the host receives, their order,
// disk ids, grouping, values and flags, and what a refused declaration does.
// The handler runs against the host library, which keeps every record as
// add_param received it and refuses calls with a foreign effect reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "params.h"
#include "sorvanel.h"

namespace {

// Short names for the parameter types, so that each row of kRows fits on one line.
constexpr PF_ParamType FS = PF_Param_FLOAT_SLIDER, GS = PF_Param_GROUP_START,
                       GE = PF_Param_GROUP_END, CB = PF_Param_CHECKBOX, PU = PF_Param_POPUP,
                       LA = PF_Param_LAYER, AN = PF_Param_ANGLE, CO = PF_Param_COLOR,
                       BU = PF_Param_BUTTON;
// Flag bits compared against each record's flags. GroupsNestAndOnlyStyleStartsOpen treats a group
// start without COLLAPSED as one that starts open.
constexpr PF_ParamFlags COLLAPSED = 0x20, SUPERVISE = 0x40, NO_TIME = 0x02, OLD = 0x80;

// One expected record: disk_id is compared with uu.id, name with the record's name array, and
// flags exactly.
struct Row {
  A_long disk_id;
  PF_ParamType type;
  const char* name;
  PF_ParamFlags flags;
};

// Indices 1 to 60 (row 0 unused).
const Row kRows[61] = {
    {},
    {1, FS, "Radius", 0},
    {2, FS, "Exposure", 0},
    {3, GS, "Input", COLLAPSED},
    {4, FS, "Threshold", 0},
    {5, FS, "Threshold Smooth", 0},
    {58, GS, "Mask", COLLAPSED},
    {56, LA, "Layer", 0},
    {57, PU, "Mode", 0},
    {59, CB, "Invert", 0},
    {60, GE, "", 0},
    {6, GE, "", 0},
    {7, GS, "Style", 0},
    {8, PU, "Blend Mode", 0},
    {35, CB, "Smooth Blending", OLD},
    {11, FS, "Spread", 0},
    {42, GS, "Gamma Correction", COLLAPSED},
    {43, CB, "Auto Detect Gamma", SUPERVISE | NO_TIME},
    {9, CB, "Gamma Correction", 0},
    {45, BU, "", SUPERVISE},
    {44, GE, "", 0},
    {51, GS, "Aspect Ratio", COLLAPSED},
    {10, FS, "Aspect Ratio", 0},
    {52, CB, "Enable Angle", NO_TIME},
    {53, AN, "Aspect Angle", 0},
    {54, GE, "", 0},
    {12, GS, "Chromatic Aberration", COLLAPSED},
    {13, CB, "Enable", 0},
    {14, PU, "Channels", 0},
    {15, FS, "Amount", 0},
    {16, GE, "", 0},
    {36, GS, "Tint", COLLAPSED},
    {37, CB, "Enable", 0},
    {38, CO, "Color", 0},
    {39, PU, "Mode", 0},
    {41, FS, "Mix", 0},
    {40, GE, "", 0},
    {46, GS, "Steps", COLLAPSED},
    {47, CB, "Fixed Steps", 0},
    {48, FS, "Number of Steps", 0},
    {49, GE, "", 0},
    {17, GE, "", 0},
    {18, GS, "Quality", COLLAPSED},
    {19, FS, "Downsample", 0},
    {20, FS, "Steps Multiplier", 0},
    {50, CB, "Auto Iterations", 0},
    {21, FS, "Glow Iterations", 0},
    {30, GS, "Dither", COLLAPSED},
    {31, CB, "Enable Dither", 0},
    {32, CB, "Monochromatic", 0},
    {33, FS, "Amount", 0},
    {34, GE, "", 0},
    {22, GE, "", 0},
    {23, PU, "View", 0},
    {24, FS, "Source Opacity", 0},
    {25, CB, "Unmult", 0},
    {55, PU, "Edge Behaviour", 0},
    {26, FS, "Left", 0},
    {27, FS, "Top", 0},
    {28, FS, "Right", 0},
    {29, FS, "Bottom", 0},
};

struct SliderRow {
  float valid_min, valid_max, slider_min, slider_max, dflt;
  A_short precision, display;
};
// Keyed by parameter index, not by disk id. For example, index 1, Radius, accepts 0 to 2000, shows
// a slider from 0 to 500 and defaults to 500 with precision 2.
const std::map<int, SliderRow> kSliders = {
    {1, {0, 2000, 0, 500, 500, 2, 0}},        {2, {0, 10, 0, 5, 1, 2, 0}},
    {4, {0, 500, 0, 200, 0, 2, 1}},           {5, {0, 100, 0, 100, 0, 2, 1}},
    {15, {0.01f, 100, 0.01f, 100, 33, 2, 1}}, {22, {0, 2, 0, 2, 1, 2, 0}},
    {29, {-100, 100, -1, 1, 0.25f, 2, 1}},    {35, {0, 100, 0, 100, 100, 2, 1}},
    {39, {1, 10000, 1, 1000, 1, 0, 0}},       {43, {50, 100, 50, 100, 80, 0, 1}},
    {44, {0.01f, 3, 0.01f, 1, 1, 2, 0}},      {46, {6, 10, 6, 10, 6, 0, 0}},
    {50, {0, 10000, 0, 100, 50, 0, 1}},       {54, {0, 100, 0, 100, 100, 2, 1}},
    {57, {-1000, 1000, 0, 100, 0, 2, 0}},     {58, {-1000, 1000, 0, 100, 0, 2, 0}},
    {59, {-1000, 1000, 0, 100, 0, 2, 0}},     {60, {-1000, 1000, 0, 100, 0, 2, 0}},
};

struct PopupRow {
  A_short num_choices, dflt;
  const char* choices;
};
// num_choices equals the number of '|'-separated names in choices; index 28, for example, lists
// three names and defaults to 2.
const std::map<int, PopupRow> kPopups = {
    {8, {2, 1, "Alpha|Luminance"}},
    {13, {2, 1, "Screen|Add"}},
    {28, {3, 2, "Red & Green|Red & Blue|Green & Blue"}},
    {34, {3, 1, "Multiply|Overlay|Soft Light"}},
    {53, {2, 2, "Glow Input|Final Render"}},
    {56, {4, 2, "Repeat|Mirror Repeat|Clamp to Edge|None"}},
};

struct CheckRow {
  bool dflt;
  const char* label;
};
// An empty label is expected as a pointer to an empty string, because EXPECT_STREQ does not treat
// a null pointer as equal to "".
const std::map<int, CheckRow> kCheckboxes = {
    {9, {false, ""}},  {14, {false, ""}},
    {17, {true, ""}},  {18, {false, ""}},
    {23, {false, ""}}, {27, {false, ""}},
    {32, {false, ""}}, {38, {false, ""}},
    {45, {true, ""}},  {48, {true, "(Reduces Banding)"}},
    {49, {false, ""}}, {55, {true, "(Required for Alpha)"}},
};

// The record the host should receive for `index`, built from zero. Pointer
// members are left null; the caller compares their strings separately.
PF_ParamDef Expected(int index) {
  const Row& row = kRows[index];
  PF_ParamDef def;
  // Zeroed first so that padding and every union member outside the row's type compare equal under
  // memcmp against the host's bytes.
  std::memset(&def, 0, sizeof def);
  def.uu.id = row.disk_id;
  def.param_type = row.type;
  std::strcpy(def.name, row.name);
  def.flags = row.flags;
  // Only the union member for the row's type is filled in. kSliders, kPopups and kCheckboxes must
  // each contain the index, or at() throws.
  switch (row.type) {
    case FS: {
      const SliderRow& s = kSliders.at(index);
      def.u.fs_d.value = s.dflt;
      def.u.fs_d.dephault = s.dflt;
      def.u.fs_d.valid_min = s.valid_min;
      def.u.fs_d.valid_max = s.valid_max;
      def.u.fs_d.slider_min = s.slider_min;
      def.u.fs_d.slider_max = s.slider_max;
      def.u.fs_d.precision = s.precision;
      def.u.fs_d.display_flags = s.display;
      // Every slider is expected with the same curve tolerance of 0.05.
      def.u.fs_d.curve_tolerance = 0.05f;
      break;
    }
    // The names pointer stays null here; TakePointer removes it from the actual record so the
    // string can be compared on its own.
    case PU: {
      const PopupRow& p = kPopups.at(index);
      def.u.pd.value = p.dflt;
      def.u.pd.dephault = p.dflt;
      def.u.pd.num_choices = p.num_choices;
      break;
    }
    case CB: {
      const CheckRow& c = kCheckboxes.at(index);
      def.u.bd.value = c.dflt;
      def.u.bd.dephault = c.dflt;
      break;
    }
    // Every color parameter is expected with this same value as both value and dephault.
    case CO: def.u.cd.value = def.u.cd.dephault = PF_Pixel{255, 255, 0, 0}; break;
    default:  // layer (no layer = 0), angle (0 degrees), button (value 0), groups
      break;
  }
  return def;
}

// The string a record hands over by pointer, and the record with that pointer cleared.
const char* TakePointer(PF_ParamDef& def) {
  // Swapping the pointer out leaves null in the record, so a memcmp against Expected, which also
  // has null there, can succeed. For other types it returns null and leaves the record unchanged.
  const char* p = nullptr;
  switch (def.param_type) {
    case PU: std::swap(p, def.u.pd.u.namesptr); break;
    case CB: std::swap(p, def.u.bd.u.nameptr); break;
    case BU: std::swap(p, def.u.button_d.u.namesptr); break;
    default: break;
  }
  return p;
}

using sorvanel::host::Host;

// Call logging is switched on because DeclaresSixtyParametersInOrder reads CallLog; each call
// builds a separate host.
std::unique_ptr<Host> NewHost() {
  sorvanel::host::HostOptions options;
  options.warningsToStderr = false;
  options.ownGLContext = false;
  auto host = std::make_unique<Host>(&EntryPointFunc, options);
  host->LogCalls(true);
  return host;
}

class ParamsSetupTest : public ::testing::Test {
 protected:
  // Each test ends by checking the fixture's host for leaks, even tests that build extra hosts of
  // their own.
  void TearDown() override { EXPECT_EQ(host->LeakReport(), ""); }
  PF_Err Run(Host& h) { return ParamsSetup(&h.InData(), &h.OutData(), nullptr, nullptr); }
  PF_Err Run() { return Run(*host); }
  // The record declared at `index`, bytes as the host received them.
  PF_ParamDef Added(int index) const {
    PF_ParamDef def;
    // Copies the bytes the host stored for the declaration, padding included, so a test can edit
    // the copy and memcmp it.
    std::memcpy(&def, &host->Param(index).declared, sizeof def);
    return def;
  }
  std::unique_ptr<Host> host = NewHost();
};

TEST_F(ParamsSetupTest, DeclaresSixtyParametersInOrder) {
  // Reset to 0 so that a count of 61 can only have come from the handler.
  host->OutData().num_params = 0;
  ASSERT_EQ(Run(), 0);  // a foreign effect reference would be refused
  // 61 is one more than the 60 add_param calls checked below; index 0 is not declared by the
  // handler, and kRows leaves it unused.
  ASSERT_EQ(host->ParamCount(), 61);
  EXPECT_EQ(host->OutData().num_params, 61);
  int adds = 0;
  for (const std::string& entry : host->CallLog()) {
    // rfind at position 0 acts as a prefix test, so only entries that begin with add_param are
    // checked.
    if (entry.rfind("add_param", 0) != 0) continue;
    ++adds;
    EXPECT_EQ(entry, "add_param -1");  // appended, never placed at an index
  }
  // Of the 60 rows, the 10 group ends carry no name, which leaves the 50 strcpy calls checked
  // next.
  EXPECT_EQ(adds, 60);
  // Every name goes through the host's copy; group ends have none.
  EXPECT_EQ(host->Calls("strcpy"), 50);
}

TEST_F(ParamsSetupTest, EveryRecordMatchesTheTables) {
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(host->ParamCount(), 61);
  for (int index = 1; index <= 60; ++index) {
    SCOPED_TRACE(index);
    // A copy that TakePointer can clear before the byte comparison.
    PF_ParamDef actual = Added(index);
    const PF_ParamDef expected = Expected(index);
    EXPECT_EQ(actual.uu.id, expected.uu.id);
    EXPECT_EQ(actual.param_type, expected.param_type);
    EXPECT_STREQ(actual.name, expected.name);
    EXPECT_EQ(actual.flags, expected.flags);

    // Must come before the memcmp below, because the actual record holds a pointer from the
    // handler that Expected never has.
    const char* text = TakePointer(actual);
    switch (kRows[index].type) {
      case PU: EXPECT_STREQ(text, kPopups.at(index).choices); break;
      case CB: EXPECT_STREQ(text, kCheckboxes.at(index).label); break;
      case BU: EXPECT_STREQ(text, "Gamma Info"); break;
      default: EXPECT_EQ(text, nullptr);
    }
    // Byte for byte: everything not named above is zero.
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0);
  }
}

TEST_F(ParamsSetupTest, DiskIdsArePermutationOfOneToSixty) {
  ASSERT_EQ(Run(), 0);
  std::vector<A_long> ids;
  ASSERT_EQ(host->ParamCount(), 61);
  // ids[k] holds the id declared at index k + 1, so ids[5] belongs to index 6.
  for (int index = 1; index <= 60; ++index) ids.push_back(Added(index).uu.id);
  std::vector<A_long> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, position i must hold i + 1, so each id from 1 to 60 appears exactly once.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(sorted[i], i + 1);
  EXPECT_EQ(ids[5], 58);   // index 6
  EXPECT_EQ(ids[55], 55);  // index 56
}

TEST_F(ParamsSetupTest, GroupsNestAndOnlyStyleStartsOpen) {
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(host->ParamCount(), 61);
  // The names of the groups open at the current record, innermost last, while the records are
  // walked in order.
  std::vector<std::string> open;
  std::map<int, std::string> path;  // index -> enclosing groups, "/"-joined
  std::vector<std::string> open_groups;
  for (int index = 1; index <= 60; ++index) {
    const PF_ParamDef def = Added(index);
    // p is built before this record pushes or pops a group, so a group start's path names only the
    // groups around it; Mask at index 6 gets /Input.
    std::string p;
    for (const std::string& g : open) p += "/" + g;
    // A group end must close an open group, and it gets no entry in path.
    if (def.param_type == GE) {
      ASSERT_FALSE(open.empty()) << index;
      open.pop_back();
      continue;
    }
    path[index] = p;
    if (def.param_type == GS) {
      open.push_back(def.name);
      // A group start without COLLAPSED counts as starting open.
      if (!(def.flags & COLLAPSED)) open_groups.push_back(def.name);
    }
  }
  // Every group start was matched by an end.
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(open_groups, std::vector<std::string>{"Style"});

  EXPECT_EQ(path[6], "/Input");  // Mask
  EXPECT_EQ(path[7], "/Input/Mask");
  for (int g : {16, 21, 26, 31, 37}) EXPECT_EQ(path[g], "/Style") << g;
  EXPECT_EQ(path[19], "/Style/Gamma Correction");
  EXPECT_EQ(path[24], "/Style/Aspect Ratio");
  EXPECT_EQ(path[33], "/Style/Tint");
  EXPECT_EQ(path[39], "/Style/Steps");
  EXPECT_EQ(path[47], "/Quality");  // Dither
  EXPECT_EQ(path[50], "/Quality/Dither");
  // These lie outside every group: before Input, at the starts of the top-level groups, or after
  // Quality closes at index 52.
  for (int i : {1, 2, 3, 12, 42, 53, 54, 55, 56, 57, 58, 59, 60}) EXPECT_EQ(path[i], "") << i;
}

TEST_F(ParamsSetupTest, OnlyAutoDetectGammaAndGammaInfoAreSupervised) {
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(host->ParamCount(), 61);
  std::vector<int> supervised, fixed;
  for (int index = 1; index <= 60; ++index) {
    const PF_ParamFlags flags = Added(index).flags;
    if (flags & SUPERVISE) supervised.push_back(index);
    if (flags & NO_TIME) fixed.push_back(index);
  }
  // Index 17 is Auto Detect Gamma and index 19 is the button labelled Gamma Info; in fixed, index
  // 23 is Enable Angle.
  EXPECT_EQ(supervised, (std::vector<int>{17, 19}));
  EXPECT_EQ(fixed, (std::vector<int>{17, 23}));
}

TEST_F(ParamsSetupTest, RefusedDeclarationStopsAtOnce) {
  // Refuses each declaration in turn on a fresh host, with error 1000 + k, so the code returned
  // shows which call failed.
  for (int k = 1; k <= 60; ++k) {
    SCOPED_TRACE(k);
    const std::unique_ptr<Host> h = NewHost();
    h->Fail("add_param", 1000 + k, k);
    // A marker value: a refused setup must leave num_params exactly as it found it.
    h->OutData().num_params = 12345;
    EXPECT_EQ(Run(*h), 1000 + k);
    EXPECT_EQ(h->Calls("add_param"), k);  // the refused one is the last
    EXPECT_EQ(h->OutData().num_params, 12345);
    // The host must report no leaks whichever declaration was refused.
    EXPECT_EQ(h->LeakReport(), "");
  }
}

}  // namespace
