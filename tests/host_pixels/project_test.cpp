/*
 * Tests the project format, where ProjectToJson writes a match name and a "params" object mapping
 * disk ids to values. ProjectFromJson reads that text back, checking each value against a table of
 * known parameter kinds, and SaveProject and LoadProject move the same text to and from files. The
 * tests check that a round trip is bit-exact and writes identical text, and that integers are read
 * as numbers where a float or angle is expected. Each refusal must be a single line starting with
 * the file name, and folders, devices and oversized files are refused before any read.
 */
#include "project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

// The kind each disk id must have when read back; an id not listed here, such as 99, is refused as
// unknown.
const KnownParams kKnown = {
    {2, ParamKind::kInt},    {3, ParamKind::kFloat},  {10, ParamKind::kAngle},
    {11, ParamKind::kColor}, {12, ParamKind::kColor}, {40, ParamKind::kFloat},
};

// Compares by variant alternative first, then by content, so an integer never equals a double of
// the same value.
bool SameValue(const ParamValue& a, const ParamValue& b) {
  if (a.index() != b.index()) return false;
  // Compares bytes rather than using ==, so a round trip that loses even the last bit of a double
  // fails, and -0.0 is not taken as 0.0.
  if (const auto* d = std::get_if<double>(&a))  // bit for bit
    return std::memcmp(d, &std::get<double>(b), sizeof(double)) == 0;
  if (const auto* c = std::get_if<PF_Pixel>(&a))
    return std::memcmp(c, &std::get<PF_Pixel>(b), 4) == 0;
  return std::get<A_long>(a) == std::get<A_long>(b);
}

TEST(Project, RoundTripKeepsEveryValueExactly) {
  // The long decimals need every significant digit printed to come back unchanged, which SameValue
  // checks bit for bit.
  const ParamValues values = {
      {2, A_long(3)},
      {3, 0.1},
      {10, -45.123456789012345},
      {11, PF_Pixel{255, 255, 128, 0}},
      {12, PF_Pixel{10, 1, 2, 254}},
      {40, 33.333333333333336},
  };
  const std::string text = ProjectToJson("KSVL", values);
  // Match name first, disk ids ascending as numbers, colours as hex.
  EXPECT_LT(text.find("\"matchName\": \"KSVL\""), text.find("\"params\""));
  // "3" before "10" shows the keys are ordered as numbers; ordered as strings, "10" would come
  // first.
  EXPECT_LT(text.find("\"3\""), text.find("\"10\""));
  // PF_Pixel is alpha, red, green, blue: alpha 255 here, so the colour is written as six-digit
  // #RRGGBB.
  EXPECT_NE(text.find("\"11\": \"#FF8000\""), std::string::npos);
  // Alpha 10 is not opaque, so all four channels are written as #AARRGGBB, alpha first.
  EXPECT_NE(text.find("\"12\": \"#0A0102FE\""), std::string::npos);
  // An integer parameter is written as a bare JSON integer, with no decimal point.
  EXPECT_NE(text.find("\"2\": 3"), std::string::npos);

  // The file name is used only in error messages; the text itself is the input.
  const Result<ParamValues> read = ProjectFromJson(text, "p.json", "KSVL", kKnown);
  ASSERT_TRUE(read.ok()) << read.reason();
  const ParamValues& back = *read;
  ASSERT_EQ(back.size(), values.size());
  for (const auto& [id, v] : values) {
    ASSERT_TRUE(back.count(id)) << id;
    EXPECT_TRUE(SameValue(back.at(id), v)) << id;
  }
  // Saved again, the text is the same.
  EXPECT_EQ(ProjectToJson("KSVL", back), text);
}

TEST(Project, TypesFollowTheKnownKinds) {
  // An integer written for a float or an angle is a number; lower-case hex is a colour;
  // a parameter the file lacks is absent.
  const Result<ParamValues> read = ProjectFromJson(
      R"({"matchName":"KSVL","params":{"3":2,"10":-90,"11":"#ff8000"}})", "", "KSVL", kKnown);
  ASSERT_TRUE(read.ok()) << read.reason();
  const ParamValues& v = *read;
  // Disk id 3 is a float, so the JSON integer 2 is read as the double 2.0, not refused as the
  // wrong type.
  EXPECT_EQ(std::get<double>(v.at(3)), 2.0);
  EXPECT_EQ(std::get<double>(v.at(10)), -90.0);
  // Six-digit hex implies alpha 255, and lower-case digits are accepted.
  const PF_Pixel c = std::get<PF_Pixel>(v.at(11));
  EXPECT_EQ(c.alpha, 255);
  EXPECT_EQ(c.red, 255);
  EXPECT_EQ(c.green, 128);
  EXPECT_EQ(c.blue, 0);
  // Id 2 is known but absent from the file, so it is left out of the map and the caller keeps its
  // default.
  EXPECT_EQ(v.count(2), 0u);
  // An empty "params" keeps every default.
  const Result<ParamValues> none =
      ProjectFromJson(R"({"matchName":"KSVL","params":{}})", "", "KSVL", kKnown);
  ASSERT_TRUE(none.ok()) << none.reason();
  EXPECT_TRUE(none->empty());
}

TEST(Project, RefusalsAreClearOneLines) {
  struct Case {
    const char* json;
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"matchName":"ADBE Glo2","params":{}})", "project 'p.json': it is for the effect \"ADBE Glo2\", not \"KSVL\""},
      {R"({"params":{}})", "project 'p.json': no \"matchName\""},
      // A mistyped or missing "params" would render every default.
      {R"({"matchName":"KSVL","values":{"3":2}})", "project 'p.json': unknown key \"values\"; a project has \"matchName\" and \"params\""},
      {R"({"matchName":"KSVL","params":{},"Params":{"3":2}})", "project 'p.json': unknown key \"Params\"; a project has \"matchName\" and \"params\""},
      {R"({"matchName":"KSVL"})", "project 'p.json': no \"params\""},
      {R"({"matchName":"KSVL","params":{"99":1}})", "project 'p.json': unknown disk id 99"},
      {R"({"matchName":"KSVL","params":{"02":1}})", "project 'p.json': \"02\" is not a disk id"},
      {R"({"matchName":"KSVL","params":{"-2":1}})", "project 'p.json': \"-2\" is not a disk id"},
      {R"({"matchName":"KSVL","params":{"2":1.5}})", "project 'p.json': disk id 2 needs an integer"},
      {R"({"matchName":"KSVL","params":{"2":true}})", "project 'p.json': disk id 2 needs an integer"},
      {R"({"matchName":"KSVL","params":{"2":4294967296}})", "project 'p.json': disk id 2 needs an integer in 32 bits"},
      {R"({"matchName":"KSVL","params":{"3":"0.5"}})", "project 'p.json': disk id 3 needs a number"},
      {R"({"matchName":"KSVL","params":{"11":"#12345"}})", "project 'p.json': disk id 11 needs a colour \"#RRGGBB\" or \"#AARRGGBB\""},
      {R"({"matchName":"KSVL","params":{"11":"#GG0000"}})", "project 'p.json': disk id 11 needs a colour \"#RRGGBB\" or \"#AARRGGBB\""},
      {R"({"matchName":"KSVL","params":[1,2]})", "project 'p.json': \"params\" is not an object"},
      {R"([1])", "project 'p.json': not a JSON object"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Every refusal must match its message exactly, file name prefix included.
    const Result<ParamValues> read = ProjectFromJson(c.json, "p.json", "KSVL", kKnown);
    EXPECT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.reason(), c.error) << c.json;
  }
  // Truncated JSON: only the prefix is checked, because the parser's own detail follows in
  // parentheses.
  const std::string e =
      ProjectFromJson("{\"matchName\": \"KSVL\",", "p.json", "KSVL", kKnown).reason();
  EXPECT_EQ(e.rfind("project 'p.json': not valid JSON (", 0), 0u) << e;
  // The message stays on one line even though it embeds the parser's text.
  EXPECT_EQ(e.find('\n'), std::string::npos);
  // A number beyond a double is refused by the JSON library in a way of its own.
  const std::string overflow =
      ProjectFromJson(R"({"matchName":"KSVL","params":{"3":1e999}})", "p.json", "KSVL", kKnown)
          .reason();
  EXPECT_EQ(overflow.rfind("project 'p.json': a number too large to read (", 0), 0u) << overflow;
  EXPECT_EQ(overflow.find('\n'), std::string::npos);
}

// The folder name includes the process id so that concurrent runs do not share files; remove_all
// clears what an earlier run left.
TEST(Project, FilesSaveAtomicallyAndLoad) {
  const fs::path dir =
      fs::temp_directory_path() / ("sorvanel-project-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "p.json").string();
  const ParamValues values = {{2, A_long(1)}, {3, 2.5}};
  const Result<> saved = SaveProject(path, "KSVL", values);
  ASSERT_TRUE(saved.ok()) << saved.reason();
  const Result<ParamValues> back = LoadProject(path, "KSVL", kKnown);
  ASSERT_TRUE(back.ok()) << back.reason();
  EXPECT_EQ(std::get<double>(back->at(3)), 2.5);

  // The reason ends with the system's text for the failed open.
  EXPECT_EQ(LoadProject((dir / "none.json").string(), "KSVL", kKnown).reason(),
            "cannot read '" + (dir / "none.json").string() + "': No such file or directory");
  // The parent folder "no" does not exist, so the save fails at its first step.
  EXPECT_EQ(
      SaveProject((dir / "no/p.json").string(), "KSVL", values).reason().rfind("cannot write '", 0),
      0u);
  // Only p.json remains after one successful and one failed save, so a save leaves no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // What is not a project file is named before anything is read from it.
  const fs::path folder = dir / "folder.json", huge = dir / "huge.json";
  fs::create_directory(folder);
  std::ofstream(huge).close();
  // 17 << 20 is 17825792 bytes, the size the expected message reports.
  fs::resize_file(huge, std::uintmax_t(17) << 20);  // sparse: no disk space taken
  const struct {
    std::string path, error;
  } refused[] = {
      {folder.string(), "cannot read '" + folder.string() + "': it is a folder"},
      {"/dev/null", "cannot read '/dev/null': not a regular file"},
      {huge.string(),
       "cannot read '" + huge.string() + "': 17825792 bytes is too large for a project"},
  };
  // Each path is refused from its type or size, with a reason that says which.
  for (const auto& r : refused) EXPECT_EQ(LoadProject(r.path, "KSVL", kKnown).reason(), r.error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvanel::host
