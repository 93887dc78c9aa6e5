// What one render asks of OpenGL beyond its picture: the number of draws, the
// programs and blend functions chosen by the settings, and the life of the
// source texture, seen through glbinding's call callbacks.

#include "gpu_test_support.h"

#include "params.h"

namespace {

using namespace gpu_test;
using AESDK_OpenGL::AESDK_OpenGL_EffectRenderData;

// The one frame size every test renders at; Settings and the source and output worlds all use it,
// so the uploaded texture and the read-back match the render size.
constexpr A_long kWidth = 64;
constexpr A_long kHeight = 48;

// Each test gets a fresh EffectHost, a float-depth source world made from the generated test
// image, and an output world of the same size. SetUp requires that the host started without error
// and sets the plain look before a test changes any parameter.
class PassSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(effect.startResult, PF_Err_NONE);
    effect.SetPlainLook();
  }
  // Runs after every test, including one whose render failed; anything the host still reports as
  // held makes the report non-empty and fails the test.
  void TearDown() override { EXPECT_EQ(effect.host().LeakReport(), ""); }

  RenderSettings Settings() { return effect.Settings(kWidth, kHeight); }

  // One render of the test image at float depth; the calls it made.
  std::unique_ptr<GlRecorder> Render(const RenderSettings& settings,
                                     PF_Err expected = PF_Err_NONE) {
    // A fresh recorder for each render, so that counts such as Count("glDrawArrays") cover only
    // this render and never an earlier warming render.
    auto recorder = std::make_unique<GlRecorder>();
    std::string printed;
    EXPECT_EQ(effect.Render(settings, source.get(), output.get(), PF_PixelFormat_ARGB128, &printed,
                            recorder.get()),
              expected);
    // Nothing may be printed even when an error is expected, so a failing path has to report
    // through its return value alone.
    EXPECT_EQ(printed, "");
    return recorder;
  }

  // The program ids of this thread's render data, by slot.
  std::vector<std::string> Programs() {
    // Tests call this after Render, so that the ids in the render data's programs can be matched
    // slot by slot against the arguments glUseProgram received.
    const auto data = GetRenderDataForThisThread();
    std::vector<std::string> ids;
    for (gl::GLuint id : data->programs) {
      ids.push_back(std::to_string(id));
    }
    return ids;
  }

  // Keeps only argument 0 of each call, which for glUseProgram is the program id, so a run of
  // program switches compares as a plain list of strings.
  static std::vector<std::string> FirstArguments(const std::vector<GlCall>& calls) {
    std::vector<std::string> first;
    for (const GlCall& call : calls) {
      first.push_back(call.arguments.at(0));
    }
    return first;
  }

  EffectHost effect;
  World source = MakeWorld(gm::MakeTestImage(kWidth, kHeight), PF_PixelFormat_ARGB128);
  World output{kWidth, kHeight, PF_PixelFormat_ARGB128};
};

// The expected draw count is one glow-input pass, two blur passes per level and one post-process
// pass. For 6, 8 and 10 levels that gives 14, 18 and 22 draws, and each one is a four-vertex
// triangle fan starting at vertex 0.
TEST_F(PassSequenceTest, FinalRenderDrawsTheGlowInputTwoBlursPerLevelAndThePostProcess) {
  for (int levels : {6, 8, 10}) {
    SCOPED_TRACE(levels);
    // Auto iterations is switched off so that the level count follows kParamGlowIterations. The
    // ASSERT on levelCount confirms this before any draws are counted.
    effect.host().SetValue(kParamAutoIterations, 0);
    effect.host().SetValue(kParamGlowIterations, levels);
    const RenderSettings settings = Settings();
    ASSERT_EQ(settings.levelCount, levels);
    const auto calls = Render(settings);
    EXPECT_EQ(calls->Count("glDrawArrays"), 1 + 2 * levels + 1);
    for (const GlCall& draw : calls->Named("glDrawArrays")) {
      EXPECT_EQ(draw.arguments,
                (std::vector<std::string>{EnumText(gl::GL_TRIANGLE_FAN), "0", "4"}));
    }
  }
}

// View 1 stops after the glow input: one draw with program slot 0, no blend function,
// fixedFramebuffers[0] as the last framebuffer bound, and a single glReadPixels.
TEST_F(PassSequenceTest, GlowInputViewDrawsOnceIntoTheFirstOutputTargetAndReadsItBack) {
  effect.host().SetValue(kParamView, 1);
  const auto calls = Render(Settings());
  EXPECT_EQ(calls->Count("glDrawArrays"), 1);
  EXPECT_EQ(FirstArguments(calls->Named("glUseProgram")), std::vector<std::string>{Programs()[0]});
  EXPECT_EQ(calls->Count("glBlendFunc"), 0);

  const auto data = GetRenderDataForThisThread();
  const auto binds = calls->Named("glBindFramebuffer");
  ASSERT_FALSE(binds.empty());
  // Argument 0 of glBindFramebuffer is the target and argument 1 is the framebuffer name, so this
  // compares the name.
  EXPECT_EQ(binds.back().arguments.at(1), std::to_string(data->fixedFramebuffers[0]));
  EXPECT_EQ(calls->Count("glReadPixels"), 1);
}

TEST_F(PassSequenceTest, EnableAngleChoosesTheRotatedProgramsForBothBlurs) {
  for (bool angle : {false, true}) {
    SCOPED_TRACE(angle);
    effect.host().SetValue(kParamEnableAngle, angle ? 1 : 0);
    const RenderSettings settings = Settings();
    const auto calls = Render(settings);
    const std::vector<std::string> programs = Programs();
    // The order is the glow input, then for each level the H blur before the W blur, then the
    // post-process. Enabling the angle swaps only the two blur programs.
    std::vector<std::string> expected = {programs[AESDK_OpenGL::glowInputProgram]};
    for (int i = 0; i < settings.levelCount; ++i) {
      expected.push_back(
          programs[angle ? AESDK_OpenGL::blurAngleHProgram : AESDK_OpenGL::blurHProgram]);
      expected.push_back(
          programs[angle ? AESDK_OpenGL::blurAngleWProgram : AESDK_OpenGL::blurWProgram]);
    }
    expected.push_back(programs[AESDK_OpenGL::postProcessProgram]);
    EXPECT_EQ(FirstArguments(calls->Named("glUseProgram")), expected);
  }
}

TEST_F(PassSequenceTest, BlendModeChoosesScreenOrAddBlendingForEveryLevelOnly) {
  // Mode 1 expects GL_ONE with GL_ONE_MINUS_SRC_COLOR, and mode 2 expects GL_ONE with GL_ONE;
  // there must be exactly one glBlendFunc per level.
  const std::pair<double, std::vector<std::string>> modes[] = {
      {1, {EnumText(gl::GL_ONE), EnumText(gl::GL_ONE_MINUS_SRC_COLOR)}},
      {2, {EnumText(gl::GL_ONE), EnumText(gl::GL_ONE)}},
  };
  for (const auto& [mode, function] : modes) {
    SCOPED_TRACE(mode);
    effect.host().SetValue(kParamBlendMode, mode);
    const RenderSettings settings = Settings();
    const auto calls = Render(settings);
    const auto blends = calls->Named("glBlendFunc");
    ASSERT_EQ(int(blends.size()), settings.levelCount);
    for (const GlCall& blend : blends) {
      EXPECT_EQ(blend.arguments, function);
    }
    // Blending is on exactly around each level's horizontal draw.
    bool blending = false;
    int blendedDraws = 0;
    // Walks the calls in order, tracking whether GL_BLEND is on, and counts the draws made while
    // it is. With six levels exactly six draws must be blended, and blending must end switched
    // off.
    for (const GlCall& call : calls->calls) {
      if (call.name == "glEnable" && call.arguments.at(0) == EnumText(gl::GL_BLEND))
        blending = true;
      if (call.name == "glDisable" && call.arguments.at(0) == EnumText(gl::GL_BLEND))
        blending = false;
      if (call.name == "glDrawArrays" && blending) ++blendedDraws;
    }
    EXPECT_FALSE(blending);
    EXPECT_EQ(blendedDraws, settings.levelCount);
  }
}

TEST_F(PassSequenceTest, TheSourceTextureIsDeletedAfterTheRender) {
  const RenderSettings settings = Settings();
  Render(settings);  // builds the targets, so that the next render makes only the source texture
  const auto calls = Render(settings);
  // The second render must generate exactly one texture, and it must delete the same list of ids
  // it generated.
  ASSERT_EQ(calls->generatedTextures.size(), 1u);
  EXPECT_EQ(calls->deletedTextures, calls->generatedTextures);
  // Deleted after the read-back.
  const auto read = std::find_if(calls->calls.begin(), calls->calls.end(),
                                 [](const GlCall& c) { return c.name == "glReadPixels"; });
  const auto deleted = std::find_if(calls->calls.begin(), calls->calls.end(),
                                    [](const GlCall& c) { return c.name == "glDeleteTextures"; });
  EXPECT_LT(read - calls->calls.begin(), deleted - calls->calls.begin());
}

TEST_F(PassSequenceTest, TheSourceTextureIsDeletedWhenTheReadBackThrows) {
  const RenderSettings settings = Settings();
  Render(settings);
  // After FailNextHandle the render must return PF_Err_OUT_OF_MEMORY without reaching
  // glReadPixels, yet its one texture must still be deleted.
  FailNextHandle(effect.host());
  const auto calls = Render(settings, PF_Err_OUT_OF_MEMORY);
  ASSERT_EQ(calls->generatedTextures.size(), 1u);
  EXPECT_EQ(calls->deletedTextures, calls->generatedTextures);
  EXPECT_EQ(calls->Count("glReadPixels"), 0);
}

TEST_F(PassSequenceTest, AFailedUploadLeavesNoTextureAndDrawsNothing) {
  const RenderSettings settings = Settings();
  Render(settings);
  auto calls = std::make_unique<GlRecorder>();
  // An invalid pixel format makes the render fail with PF_Err_BAD_CALLBACK_PARAM after the source
  // texture is generated. That texture must be deleted and no draw made; no printed-text pointer
  // is passed.
  EXPECT_EQ(effect.Render(settings, source.get(), output.get(), PF_PixelFormat_INVALID, nullptr,
                          calls.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  ASSERT_EQ(calls->generatedTextures.size(), 1u);
  EXPECT_EQ(calls->deletedTextures, calls->generatedTextures);
  EXPECT_EQ(calls->Count("glDrawArrays"), 0);
}

}  // namespace
