// Class numbers count from the first start-up of the process and never go back.

#include "gl_test_support.h"

#include <memory>

using namespace AESDK_OpenGL;
using gl_test::StreamCapture;
namespace sp = sorvanel_platform;

// Class numbers are process-wide, so these names assume no start-up has run earlier in this
// process; each start-up, successful or not, takes the next number.
TEST(ClassNames, CountFromZeroAndContinueAfterRelease) {
  gl_test::HostContext host;
  StreamCapture quiet(std::cout);
  HostContextGuard guard;

  auto common = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  StartUpContext(*common, nullptr);
  auto render = std::shared_ptr<AESDK_OpenGL_EffectRenderData>(new AESDK_OpenGL_EffectRenderData);
  // The render data starts up with the common data as its second argument and still takes a number
  // of its own.
  StartUpContext(*render, common.get());
  EXPECT_EQ(common->windowClassName, "Sorvanel0");
  EXPECT_EQ(render->windowClassName, "Sorvanel1");
  EXPECT_EQ(sp::RegisteredClassNames(),
            (std::vector<std::string>{host.className, "Sorvanel0", "Sorvanel1"}));

  render.reset();
  common.reset();
  // Releasing both shared pointers unregisters their classes, leaving only the class of the test's
  // host context.
  EXPECT_EQ(sp::RegisteredClassNames(), std::vector<std::string>{host.className});

  // A failed start-up uses its number up too.
  auto failed = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  // Makes window creation fail inside the next start-up, which throws after its class name has
  // already been assigned.
  sp::FailNextCall("CreateWindowExA");
  EXPECT_THROW(StartUpContext(*failed, nullptr), AESDK_OpenGL_Fault);
  EXPECT_EQ(failed->windowClassName, "Sorvanel2");
  failed.reset();

  auto again = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  StartUpContext(*again, nullptr);
  EXPECT_EQ(again->windowClassName, "Sorvanel3");
}
