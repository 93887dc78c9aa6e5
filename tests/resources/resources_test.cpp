// Render targets, the quad and the six programs of a render data: what the
// first preparation builds, what a later one rebuilds, and the release.

#include "gl_test_support.h"
#include "settings.h"

#include <glbinding/AbstractFunction.h>
#include <glbinding/Binding.h>
#include <glbinding/FunctionCall.h>
#include <glbinding/callbacks.h>
#include <glbinding/gl/gl.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace AESDK_OpenGL;
using namespace gl;
using gl_test::StreamCapture;
namespace sp = sorvanel_platform;

namespace {

// Counts the OpenGL calls made in the current context while it lives.
class GlCalls {
 public:
  // glbinding's callback and mask are process-wide, so only one GlCalls should live at a time;
  // every call made through glbinding after construction adds one to its name's count.
  GlCalls() {
    glbinding::setCallbackMask(glbinding::CallbackMask::After);
    glbinding::setAfterCallback(
        [this](const glbinding::FunctionCall& call) { ++counts_[call.function->name()]; });
  }
  // Resetting the mask and callback stops counting and keeps glbinding from calling a lambda whose
  // captured this is gone.
  ~GlCalls() {
    glbinding::setCallbackMask(glbinding::CallbackMask::None);
    glbinding::setAfterCallback(nullptr);
  }
  // Copies are deleted because the installed lambda captures this; a copy would count into the
  // original's map.
  GlCalls(const GlCalls&) = delete;
  GlCalls& operator=(const GlCalls&) = delete;

  // An unseen name reads as 0 without inserting it, which keeps the operator const.
  int operator[](const std::string& name) const {
    const auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }
  // Every creation and deletion of a target, buffer, vertex array or program.
  std::map<std::string, int> ObjectCalls() const {
    std::map<std::string, int> calls;
    for (const char* name :
         {"glGenFramebuffers", "glGenTextures", "glGenBuffers", "glGenVertexArrays",
          "glCreateProgram", "glDeleteFramebuffers", "glDeleteTextures", "glDeleteBuffers",
          "glDeleteVertexArrays", "glDeleteProgram"}) {
      // Only names with a nonzero count are kept, so an expected map lists just what happened and
      // an empty map means nothing was created or deleted.
      if ((*this)[name] != 0) {
        calls[name] = (*this)[name];
      }
    }
    return calls;
  }

 private:
  std::map<std::string, int> counts_;
};

// Creation and deletion counts of a rebuild of `levels` level targets (after
// `previousLevels`), with the quad and no program.
std::map<std::string, int> Rebuild(int previousLevels, int levels) {
  // The 3 added to the level counts are the main target and the two fixed ones; e.g. Rebuild(8, 6)
  // expects 11 framebuffers and textures deleted and 9 generated. Program calls are absent, so any
  // program creation or deletion makes the comparison fail.
  return {{"glDeleteFramebuffers", previousLevels + 3},
          {"glDeleteTextures", previousLevels + 3},
          {"glDeleteBuffers", 1},
          {"glDeleteVertexArrays", 1},
          {"glGenFramebuffers", levels + 3},
          {"glGenTextures", levels + 3},
          {"glGenBuffers", 1},
          {"glGenVertexArrays", 1}};
}

// A level table halving from `width` x `height`.
RenderSettings Settings(int levelCount, int width, int height, double downsample = 0.5,
                        bool angle = false) {
  RenderSettings settings;
  settings.levelCount = levelCount;
  settings.downsample = downsample;
  settings.enableAngle = angle;
  for (int i = 0; i < levelCount; ++i) {
    BlurLevel level;
    // Shifting halves the size per level and the clamp keeps 1 as the floor; e.g. width 64 over 8
    // levels gives 64, 32, 16, 8, 4, 2, 1, 1.
    level.width = std::max(1, width >> i);
    level.height = std::max(1, height >> i);
    settings.levels.push_back(level);
  }
  return settings;
}

// A framebuffer, the texture expected on its first color attachment, and the size that texture
// must have.
struct Target {
  GLuint framebuffer;
  GLuint texture;
  int width;
  int height;
};

// Level targets, then main, then fixed 0 and 1, with the sizes each must have.
std::vector<Target> Targets(const AESDK_OpenGL_EffectRenderData& data,
                            const RenderSettings& settings) {
  std::vector<Target> targets;
  // Sizes come from settings.levels.at(i), so a level table shorter than the render data's vectors
  // throws std::out_of_range here.
  for (std::size_t i = 0; i < data.levelFramebuffers.size(); ++i) {
    targets.push_back({data.levelFramebuffers[i], data.levelTextures[i],
                       int(settings.levels.at(i).width), int(settings.levels.at(i).height)});
  }
  // The main target takes level 0's size, while the two fixed targets take the output size
  // recorded in the render data.
  targets.push_back({data.mainFramebuffer, data.mainTexture, int(settings.levels.at(0).width),
                     int(settings.levels.at(0).height)});
  for (int i = 0; i < 2; ++i) {
    targets.push_back(
        {data.fixedFramebuffers[i], data.fixedTextures[i], data.outputWidth, data.outputHeight});
  }
  return targets;
}

GLint TextureParameter(GLuint texture, GLenum name) {
  GLint value = 0;
  // The texture is left unbound afterwards rather than restored to the earlier binding, so callers
  // must not rely on the 2D binding surviving.
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  glBindTexture(GL_TEXTURE_2D, 0);
  return value;
}

GLint TextureLevelParameter(GLuint texture, GLenum name) {
  GLint value = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  // Only mip level 0 is queried; the targets are expected to have no other level.
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
  glBindTexture(GL_TEXTURE_2D, 0);
  return value;
}

// Every target exists with its size, format, filters and `wrap`, and is
// complete with its texture attached.
void ExpectTargets(const std::vector<Target>& targets, GLenum wrap) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE("target " + std::to_string(i));
    const Target& target = targets[i];
    // An ASSERT inside this void helper returns from the helper alone, skipping the remaining
    // targets while the test goes on.
    ASSERT_EQ(glIsFramebuffer(target.framebuffer), GL_TRUE);
    ASSERT_EQ(glIsTexture(target.texture), GL_TRUE);
    EXPECT_EQ(TextureLevelParameter(target.texture, GL_TEXTURE_WIDTH), target.width);
    EXPECT_EQ(TextureLevelParameter(target.texture, GL_TEXTURE_HEIGHT), target.height);
    EXPECT_EQ(TextureLevelParameter(target.texture, GL_TEXTURE_INTERNAL_FORMAT), GLint(GL_RGBA32F));
    EXPECT_EQ(TextureParameter(target.texture, GL_TEXTURE_MIN_FILTER), GLint(GL_LINEAR));
    EXPECT_EQ(TextureParameter(target.texture, GL_TEXTURE_MAG_FILTER), GLint(GL_LINEAR));
    EXPECT_EQ(TextureParameter(target.texture, GL_TEXTURE_WRAP_S), GLint(wrap));
    EXPECT_EQ(TextureParameter(target.texture, GL_TEXTURE_WRAP_T), GLint(wrap));
    // The framebuffer is left bound after the loop, so binding queries must run before this
    // helper.
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    GLint attached = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    EXPECT_EQ(GLuint(attached), target.texture);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GL_FRAMEBUFFER_COMPLETE);
  }
}

// The uniforms each slot's shader reads, which the effect's pass sets (the
// sampler reads texture unit 0, where the pass binds its input). A slot
// holding another pass's shader reads another set: the horizontal and
// vertical blurs differ in their step and stride, the angle blurs in their
// rotation.
struct ProgramUniforms {
  ProgramSlot slot;
  std::set<std::string> read;
};

// The sets are compared exactly with the program's active uniforms, which holds only uniforms the
// linked shader reads, so a declared but unread name or an extra one fails.
const ProgramUniforms kProgramUniforms[] = {
    {glowInputProgram,
     {"xform", "videoTexture", "isThreshold", "threshold", "thresholdSmooth", "gammaCorrect",
      "blendMode", "exposure", "ca", "redOffset", "greenOffset", "blueOffset", "viewSource"}},
    {blurHProgram, {"xform", "videoTexture", "stepsH", "yStride"}},
    {blurWProgram, {"xform", "videoTexture", "stepsW", "xStride"}},
    {blurAngleHProgram,
     {"xform", "videoTexture", "stepsH", "xStride", "yStride", "rot", "blurRatio"}},
    {blurAngleWProgram,
     {"xform", "videoTexture", "stepsH", "xStride", "yStride", "rotX", "rotY", "blurRatio"}},
    {postProcessProgram,
     {"xform", "videoTexture", "gammaCorrect", "dither", "exposure", "blendMode", "monoDither",
      "ditherAmount", "unmult", "tint", "tintMode", "tintMix", "tintRed", "tintGreen", "tintBlue",
      "exponent"}},
};

std::set<std::string> ActiveUniforms(GLuint program) {
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  std::set<std::string> names;
  for (GLint index = 0; index < count; ++index) {
    // Names longer than 63 characters would be cut; length excludes the terminating null, so it
    // builds the string without it.
    char name[64] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type{};
    glGetActiveUniform(program, GLuint(index), sizeof name, &length, &size, &type, name);
    names.insert(std::string(name, std::size_t(length)));
  }
  return names;
}

// A render thread's data, started sharing with the effect's context and made
// current, as the render does before it prepares.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host context and the baseline come before the effect's contexts, so TearDown compares
    // only what the test itself leaves alive.
    host = std::make_unique<gl_test::HostContext>();
    baseline = sp::GetLiveCounts();
    common.reset(new AESDK_OpenGL_EffectCommonData);
    render.reset(new AESDK_OpenGL_EffectRenderData);
    {
      StreamCapture quiet(std::cout);
      // The common data starts with no context to share, then the render data shares with it;
      // StreamCapture hides their startup output.
      StartUpContext(*common, nullptr);
      StartUpContext(*render, common.get());
    }
    MakeRenderContextCurrent(*render);
  }
  void TearDown() override {
    // The render data goes before the common data it shares with, and the host is made current
    // before live objects are counted.
    render.reset();
    common.reset();
    host->MakeCurrent();
    gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
    host.reset();
  }
  void Prepare(std::uint16_t sourceWidth, std::uint16_t sourceHeight, std::uint16_t outputWidth,
               std::uint16_t outputHeight, const RenderSettings& settings) {
    // Any text printed during preparation, such as "Framebuffer bad.", fails the test.
    StreamCapture capture(std::cout);
    PrepareForRender(*render, sourceWidth, sourceHeight, outputWidth, outputHeight, settings);
    EXPECT_EQ(capture.Text(), "");
  }

  std::unique_ptr<gl_test::HostContext> host;
  sp::LiveCounts baseline;
  std::shared_ptr<AESDK_OpenGL_EffectCommonData> common;
  std::shared_ptr<AESDK_OpenGL_EffectRenderData> render;
};

TEST_F(ResourcesTest, FirstPreparationBuildsNineTargetsTheQuadAndSixPrograms) {
  RenderSettings settings;
  settings.levelCount = 6;
  settings.downsample = 0.5;
  settings.radius = 20;
  settings.aspect = 1;
  settings.stepsMultiplier = 1;
  PF_LayerDef output{};
  output.width = 200;
  output.height = 120;
  // Levels are derived from the 200 x 120 output; the assert confirms the derivation kept all six
  // levels before the counts below rely on it.
  BuildBlurLevels(settings, output);
  ASSERT_EQ(settings.levelCount, 6);

  // Created after BuildBlurLevels so that only the preparation's calls are counted.
  GlCalls calls;
  Prepare(180, 100, 200, 120, settings);
  // Nine targets are six levels, the main target and two fixed ones; the quad takes one buffer and
  // one vertex array.
  EXPECT_EQ(calls.ObjectCalls(), (std::map<std::string, int>{{"glGenFramebuffers", 9},
                                                             {"glGenTextures", 9},
                                                             {"glGenBuffers", 1},
                                                             {"glGenVertexArrays", 1},
                                                             {"glCreateProgram", 6}}));
  const GLuint* programs = render->programs;
  // Six distinct names show that no slot was left empty or given another slot's program.
  EXPECT_EQ(std::set<GLuint>(programs, programs + 6).size(), 6u);
  for (const ProgramUniforms& expected : kProgramUniforms) {
    SCOPED_TRACE("program slot " + std::to_string(expected.slot));
    const GLuint program = programs[expected.slot];
    ASSERT_EQ(glIsProgram(program), GL_TRUE);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(ActiveUniforms(program), expected.read);
  }

  EXPECT_EQ(render->levelCount, 6);
  EXPECT_EQ(render->sourceWidth, 180);
  EXPECT_EQ(render->sourceHeight, 100);
  EXPECT_EQ(render->outputWidth, 200);
  EXPECT_EQ(render->outputHeight, 120);
  // The cached values are what a later preparation compares against to decide whether to rebuild.
  EXPECT_EQ(render->cachedDownsample, settings.downsample);
  EXPECT_EQ(render->cachedEnableAngle, 0);
  ASSERT_EQ(render->levelFramebuffers.size(), 6u);
  ASSERT_EQ(render->levelTextures.size(), 6u);

  // Left bound: the last target built, and no texture.
  GLint framebuffer = 0;
  GLint texture = 0;
  // Read before ExpectTargets, which rebinds the framebuffer and texture while checking.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  EXPECT_EQ(GLuint(framebuffer), render->fixedFramebuffers[1]);
  EXPECT_EQ(texture, 0);

  const std::vector<Target> targets = Targets(*render, settings);
  // With the angle mode off every target is expected to use mirrored repeat.
  ExpectTargets(targets, GL_MIRRORED_REPEAT);
  std::set<GLuint> framebuffers, textures;
  for (const Target& target : targets) {
    framebuffers.insert(target.framebuffer);
    textures.insert(target.texture);
  }
  // Distinct names across all nine targets show that no two targets share a framebuffer or a
  // texture.
  EXPECT_EQ(framebuffers.size(), targets.size());
  EXPECT_EQ(textures.size(), targets.size());

  // The quad: four corners of x, y, z, u, v; position at 0 and texture
  // coordinates at 1, 20 bytes apart.
  ASSERT_EQ(glIsVertexArray(render->quadVertexArray), GL_TRUE);
  ASSERT_EQ(glIsBuffer(render->quadBuffer), GL_TRUE);
  // Four corners of five floats at 4 bytes each make 80 bytes; a stride of 20 is five floats, and
  // the texture coordinates start after three floats, at 12.
  float vertices[4][5] = {};
  glBindBuffer(GL_ARRAY_BUFFER, render->quadBuffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, sizeof vertices, vertices);
  const float expected[4][5] = {
      {-1, -1, 0, 0, 0}, {-1, 1, 0, 0, 1}, {1, 1, 0, 1, 1}, {1, -1, 0, 1, 0}};
  for (int corner = 0; corner < 4; ++corner) {
    for (int value = 0; value < 5; ++value) {
      EXPECT_EQ(vertices[corner][value], expected[corner][value]) << corner << "," << value;
    }
  }
  GLint size = 0;
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(size, 80);
  // Attribute state belongs to the vertex array, so it must be bound before the queries.
  glBindVertexArray(render->quadVertexArray);
  const struct {
    GLuint index;
    GLint size;
    std::uintptr_t offset;
  } attributes[] = {{0, 3, 0}, {1, 2, 12}};
  for (const auto& attribute : attributes) {
    // Normalized starts at 1 so that a query that writes nothing cannot pass the check for 0.
    GLint enabled = 0, components = 0, stride = 0, buffer = 0, normalized = 1;
    void* offset = nullptr;
    glGetVertexAttribiv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    glGetVertexAttribiv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_SIZE, &components);
    glGetVertexAttribiv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
    glGetVertexAttribiv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    glGetVertexAttribiv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &normalized);
    glGetVertexAttribPointerv(attribute.index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &offset);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(components, attribute.size);
    EXPECT_EQ(stride, 20);
    EXPECT_EQ(GLuint(buffer), render->quadBuffer);
    EXPECT_EQ(normalized, 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(offset), attribute.offset);
  }
  // Unbinding keeps the quad's vertex array from being changed by later calls in the context.
  glBindVertexArray(0);
}

TEST_F(ResourcesTest, EqualSecondPreparationCreatesAndDeletesNothing) {
  const RenderSettings settings = Settings(6, 64, 48);
  Prepare(64, 48, 64, 48, settings);
  const std::vector<Target> before = Targets(*render, settings);
  const std::vector<GLuint> programs(render->programs, render->programs + 6);

  // Counting starts after the first preparation, so an empty map means both repeats reused
  // everything.
  GlCalls calls;
  Prepare(64, 48, 64, 48, settings);
  Prepare(64, 48, 64, 48, settings);
  EXPECT_EQ(calls.ObjectCalls(), (std::map<std::string, int>{}));
  const std::vector<Target> after = Targets(*render, settings);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].framebuffer, before[i].framebuffer);
    EXPECT_EQ(after[i].texture, before[i].texture);
  }
  // The programs keep their names across equal preparations.
  EXPECT_EQ(std::vector<GLuint>(render->programs, render->programs + 6), programs);
}

struct Change {
  const char* name;
  // Sizes are source width, source height, output width, output height, in the order Prepare takes
  // them.
  std::function<void(std::uint16_t (&sizes)[4], RenderSettings&)> apply;
};

// gtest prints a failing parameter through this, showing the change's name.
void PrintTo(const Change& change, std::ostream* stream) { *stream << change.name; }

class ResourcesChangeTest : public ResourcesTest, public ::testing::WithParamInterface<Change> {};

// Each value of the change test alone rebuilds every target and the quad; the
// programs stay.
TEST_P(ResourcesChangeTest, RebuildsEveryTargetAndTheQuadButNoProgram) {
  std::uint16_t sizes[4] = {64, 48, 64, 48};
  RenderSettings settings = Settings(6, 64, 48);
  Prepare(sizes[0], sizes[1], sizes[2], sizes[3], settings);
  const std::vector<GLuint> programs(render->programs, render->programs + 6);

  // Applied before counting so that only the second preparation's calls are counted.
  GetParam().apply(sizes, settings);
  GlCalls calls;
  Prepare(sizes[0], sizes[1], sizes[2], sizes[3], settings);
  // Six levels before and after: nine framebuffers and textures deleted and nine made, and the
  // quad remade.
  EXPECT_EQ(calls.ObjectCalls(), Rebuild(6, 6));
  EXPECT_EQ(std::vector<GLuint>(render->programs, render->programs + 6), programs);
  EXPECT_EQ(render->outputWidth, sizes[2]);
  EXPECT_EQ(render->outputHeight, sizes[3]);
  // The wrap mode follows the angle flag: clamp to border when it is on, mirrored repeat
  // otherwise.
  ExpectTargets(Targets(*render, settings),
                settings.enableAngle ? GL_CLAMP_TO_BORDER : GL_MIRRORED_REPEAT);
  EXPECT_EQ(glIsVertexArray(render->quadVertexArray), GL_TRUE);
  EXPECT_EQ(glIsBuffer(render->quadBuffer), GL_TRUE);
}

// Each value changes one input from the first preparation, e.g. source width 64 to 63, and names
// the test case after it.
INSTANTIATE_TEST_SUITE_P(
    OneValue, ResourcesChangeTest,
    ::testing::Values(
        Change{"SourceWidth", [](auto& sizes, auto&) { sizes[0] = 63; }},
        Change{"SourceHeight", [](auto& sizes, auto&) { sizes[1] = 47; }},
        Change{"OutputWidth", [](auto& sizes, auto&) { sizes[2] = 80; }},
        Change{"OutputHeight", [](auto& sizes, auto&) { sizes[3] = 20; }},
        Change{"Downsample", [](auto&, auto& settings) { settings.downsample = 0.6; }},
        Change{"AngleOn", [](auto&, auto& settings) { settings.enableAngle = true; }}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST_F(ResourcesTest, AngleModeSwitchesTheWrapModeBothWays) {
  Prepare(64, 48, 64, 48, Settings(6, 64, 48, 0.5, true));
  // Settings without the angle flag serves here because Targets reads only the level sizes.
  ExpectTargets(Targets(*render, Settings(6, 64, 48)), GL_CLAMP_TO_BORDER);
  EXPECT_EQ(render->cachedEnableAngle, 1);
  GlCalls calls;
  Prepare(64, 48, 64, 48, Settings(6, 64, 48, 0.5, false));
  // Turning the angle mode off alone rebuilds all nine targets and the quad.
  EXPECT_EQ(calls.ObjectCalls(), Rebuild(6, 6));
  ExpectTargets(Targets(*render, Settings(6, 64, 48)), GL_MIRRORED_REPEAT);
  EXPECT_EQ(render->cachedEnableAngle, 0);
}

TEST_F(ResourcesTest, LevelCountChangesRebuildTheLevelTargets) {
  const RenderSettings eight = Settings(8, 256, 128);
  const RenderSettings six = Settings(6, 256, 128);
  Prepare(256, 128, 256, 128, eight);
  ASSERT_EQ(render->levelFramebuffers.size(), 8u);
  {
    GlCalls calls;
    Prepare(256, 128, 256, 128, six);
    // From eight levels to six: 11 framebuffers and textures deleted and 9 made; going back to
    // eight below reverses those counts.
    EXPECT_EQ(calls.ObjectCalls(), Rebuild(8, 6));
  }
  EXPECT_EQ(render->levelCount, 6);
  EXPECT_EQ(render->levelFramebuffers.size(), 6u);
  EXPECT_EQ(render->levelTextures.size(), 6u);
  ExpectTargets(Targets(*render, six), GL_MIRRORED_REPEAT);
  {
    GlCalls calls;
    Prepare(256, 128, 256, 128, eight);
    EXPECT_EQ(calls.ObjectCalls(), Rebuild(6, 8));
  }
  EXPECT_EQ(render->levelCount, 8);
  ExpectTargets(Targets(*render, eight), GL_MIRRORED_REPEAT);
}

TEST_F(ResourcesTest, NanDownsampleRebuildsAtEveryCall) {
  const RenderSettings settings = Settings(6, 64, 48, std::numeric_limits<double>::quiet_NaN());
  // The stored NaN compares unequal even to itself, and the test expects each later call to count
  // as a change and rebuild everything.
  Prepare(64, 48, 64, 48, settings);
  for (int call = 0; call < 2; ++call) {
    GlCalls calls;
    Prepare(64, 48, 64, 48, settings);
    EXPECT_EQ(calls.ObjectCalls(), Rebuild(6, 6)) << call;
  }
  EXPECT_TRUE(std::isnan(render->cachedDownsample));
}

// The error leaves after the vectors were resized; a later equal call builds
// only what is missing.
TEST_F(ResourcesTest, ShortLevelTableThrowsOutOfRangeAfterResizing) {
  RenderSettings shortTable = Settings(6, 64, 48);
  // The count still says six while the table holds three, so the fourth level lookup throws.
  shortTable.levels.resize(3);
  {
    StreamCapture quiet(std::cout);
    EXPECT_THROW(PrepareForRender(*render, 64, 48, 64, 48, shortTable), std::out_of_range);
  }
  EXPECT_EQ(render->levelCount, 6);
  ASSERT_EQ(render->levelFramebuffers.size(), 6u);
  ASSERT_EQ(render->levelTextures.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Only the first three levels were built before the throw; the others stay 0 in vectors
    // already resized to six.
    EXPECT_EQ(render->levelFramebuffers[i] != 0, i < 3) << i;
    EXPECT_EQ(render->levelTextures[i] != 0, i < 3) << i;
  }
  EXPECT_EQ(render->mainFramebuffer, 0u);
  EXPECT_EQ(render->programs[0], 0u);
  // The source size is expected to be recorded before the throw, while the main target and the
  // programs are never reached.
  EXPECT_EQ(render->sourceWidth, 64);

  const RenderSettings full = Settings(6, 64, 48);
  GlCalls calls;
  Prepare(64, 48, 64, 48, full);
  // Only what is missing is made: three levels, the main target and two fixed targets make six,
  // plus six programs, with nothing deleted.
  EXPECT_EQ(calls.ObjectCalls(),
            (std::map<std::string, int>{
                {"glGenFramebuffers", 6}, {"glGenTextures", 6}, {"glCreateProgram", 6}}));
  ExpectTargets(Targets(*render, full), GL_MIRRORED_REPEAT);

  // No level at all: the main target has no size to take.
  auto fresh = std::shared_ptr<AESDK_OpenGL_EffectRenderData>(new AESDK_OpenGL_EffectRenderData);
  // Default settings have no level, so taking level 0's size throws, and the level vectors are
  // expected to stay empty.
  EXPECT_THROW(PrepareForRender(*fresh, 64, 48, 64, 48, RenderSettings{}), std::out_of_range);
  EXPECT_TRUE(fresh->levelFramebuffers.empty());
}

TEST_F(ResourcesTest, DestructionReleasesEveryObject) {
  const RenderSettings settings = Settings(7, 64, 48);
  Prepare(64, 48, 64, 48, settings);
  const std::vector<Target> targets = Targets(*render, settings);
  const std::vector<GLuint> programs(render->programs, render->programs + 6);
  const GLuint buffer = render->quadBuffer;
  {
    GlCalls calls;
    render.reset();
    // Seven levels, the main target and two fixed ones make 10 framebuffers and textures, with the
    // quad and all six programs.
    EXPECT_EQ(calls.ObjectCalls(), (std::map<std::string, int>{{"glDeleteFramebuffers", 10},
                                                               {"glDeleteTextures", 10},
                                                               {"glDeleteBuffers", 1},
                                                               {"glDeleteVertexArrays", 1},
                                                               {"glDeleteProgram", 6}}));
  }
  EXPECT_EQ(wglGetCurrentContext(), nullptr);

  // Textures, buffers and programs are shared with the effect's context.
  MakeRenderContextCurrent(*common);
  // Framebuffers and vertex arrays are not shared between contexts, so only textures, the buffer
  // and the programs can be checked from the common context.
  for (const Target& target : targets) {
    EXPECT_EQ(glIsTexture(target.texture), GL_FALSE) << target.texture;
  }
  EXPECT_EQ(glIsBuffer(buffer), GL_FALSE);
  for (const GLuint program : programs) {
    EXPECT_EQ(glIsProgram(program), GL_FALSE) << program;
  }
}

TEST_F(ResourcesTest, DestroyingANeverPreparedRenderDataDeletesNothing) {
  {
    GlCalls calls;
    // A render data with a context but no preparation deletes no object.
    render.reset();
    EXPECT_EQ(calls.ObjectCalls(), (std::map<std::string, int>{}));
  }
  // Nor one that never got a context.
  sp::ClearEventLog();
  auto unstarted =
      std::shared_ptr<AESDK_OpenGL_EffectRenderData>(new AESDK_OpenGL_EffectRenderData);
  unstarted.reset();
  // Destroying data that never started a context logs no platform event at all, not even a context
  // deletion.
  EXPECT_TRUE(sp::EventLog().empty());
}

TEST_F(ResourcesTest, IncompleteTargetWritesFramebufferBad) {
  const RenderSettings settings = Settings(6, 64, 48);
  GLuint framebuffer = 0;
  GLuint texture = 0;
  {
    StreamCapture capture(std::cout);
    // A 0 x 0 texture leaves the attachment incomplete; the message is printed, yet both names are
    // still returned and must be deleted by the caller.
    CreateRenderTarget(framebuffer, texture, 0, 0, settings);
    EXPECT_EQ(capture.Text(), "Framebuffer bad.\n");
  }
  EXPECT_NE(framebuffer, 0u);
  EXPECT_NE(texture, 0u);
  EXPECT_EQ(FramebufferStatusText(), "Framebuffer incomplete, incomplete attachment!");
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);

  {
    StreamCapture capture(std::cout);
    // The same variables are reused; a 4 x 4 target is complete, so nothing is printed and the
    // status reads OK.
    CreateRenderTarget(framebuffer, texture, 4, 4, settings);
    EXPECT_EQ(capture.Text(), "");
  }
  EXPECT_EQ(FramebufferStatusText(), "OK");
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);

  // A 0 x 0 output: one line per fixed target, and the render goes on.
  {
    StreamCapture capture(std::cout);
    PrepareForRender(*render, 64, 48, 0, 0, settings);
    // The fixed targets take the 0 x 0 output size, so each prints one line, while the level and
    // main targets take sizes from the table.
    EXPECT_EQ(capture.Text(), "Framebuffer bad.\nFramebuffer bad.\n");
  }
  EXPECT_NE(render->fixedFramebuffers[1], 0u);
  // A program slot filled after the failed targets shows the preparation went on past them.
  EXPECT_NE(render->programs[3], 0u);
}

}  // namespace
