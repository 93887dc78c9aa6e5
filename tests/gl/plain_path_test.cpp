// Without "WGL_ARB_create_context" in the list, the plain path depends on what
// an earlier start-up of the process stored.

#include "gl_test_support.h"

#include <memory>

using namespace AESDK_OpenGL;
using gl_test::StreamCapture;
namespace sp = sorvanel_platform;

namespace {

// Runs one start-up with its output held and the previous context restored by the guard. It
// returns the fault code, or 0 on success. The data object keeps whatever was started.
int StartUpFault(AESDK_OpenGL_EffectCommonData& data, AESDK_OpenGL_EffectCommonData* shareWith) {
  StreamCapture quiet(std::cout);
  HostContextGuard guard;
  try {
    StartUpContext(data, shareWith);
  } catch (const AESDK_OpenGL_Fault& fault) {
    return fault.code;
  }
  return 0;
}

}  // namespace

// The first part expects start-ups to fail with code 1, so it only holds if no start-up earlier in
// the process succeeded. After one success with the extension shown, start-ups with it hidden
// again are expected to succeed, and the render data's context is expected to share objects with
// the effect's context.
TEST(PlainPath, WithoutTheExtensionFailsUnlessAnEarlierStartUpStoredTheEntryPoint) {
  const sp::LiveCounts baseline = sp::GetLiveCounts();
  sp::HideCreateContextExtension(true);
  {
    auto first = std::make_shared<AESDK_OpenGL_EffectCommonData>();
    EXPECT_EQ(StartUpFault(*first, nullptr), 1);
    EXPECT_EQ(first->renderContext, nullptr);
    // Nor can a render thread's context be made without it.
    auto render = std::make_shared<AESDK_OpenGL_EffectRenderData>();
    EXPECT_EQ(StartUpFault(*render, first.get()), 1);
  }
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());

  sp::HideCreateContextExtension(false);
  auto stored = std::make_shared<AESDK_OpenGL_EffectCommonData>();
  EXPECT_EQ(StartUpFault(*stored, nullptr), 0);

  sp::HideCreateContextExtension(true);
  auto later = std::make_shared<AESDK_OpenGL_EffectCommonData>();
  EXPECT_EQ(StartUpFault(*later, nullptr), 0);
  auto render = std::make_shared<AESDK_OpenGL_EffectRenderData>();
  EXPECT_EQ(StartUpFault(*render, later.get()), 0);
  EXPECT_TRUE(sp::ContextsShareObjects(later->renderContext, render->renderContext));
  // Shows the extension again, so later tests in the process see the list as usual.
  sp::HideCreateContextExtension(false);
}
