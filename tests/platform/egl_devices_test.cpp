// The EGL devices: which one the display is opened on (platform/egl_display.cpp),
// over made-up device lists, and the list and renderers of this machine's EGL.

#include "platform_test_support.h"

#include <string>
#include <vector>

namespace platform_test {
namespace {

sp::EglDevice Software() { return {true, "", ""}; }
sp::EglDevice Hardware(const std::string& node) { return {false, node, ""}; }

TEST(EglDeviceChoice, NamedThenFirstHardwareThenSoftware) {
  const std::vector<sp::EglDevice> mixed = {Software(), Hardware("/dev/dri/renderD128"),
                                            Hardware("/dev/dri/renderD129")};
  const struct {
    const char* what;
    std::vector<sp::EglDevice> devices;
    const char* named;
    int index;
    std::string reason;
  } cases[] = {
      {"hardware after software", mixed, nullptr, 1, "the first hardware device"},
      {"hardware first", {Hardware(""), Software()}, nullptr, 0, "the first hardware device"},
      {"software only", {Software(), Software()}, nullptr, 0, "no hardware device is listed"},
      {"empty is unset", mixed, "", 1, "the first hardware device"},
      {"a named GPU", mixed, "2", 2, "named by SORVANEL_GPU"},
      {"the named software device over a GPU", mixed, "0", 0, "named by SORVANEL_GPU"},
      {"leading zeros", mixed, "002", 2, "named by SORVANEL_GPU"},
      {"past the list", mixed, "3", -1, "SORVANEL_GPU=3 names no device of the 3 listed"},
      {"far past the list", mixed, "99999999999", -1,
       "SORVANEL_GPU=99999999999 names no device of the 3 listed"},
      {"negative", mixed, "-1", -1, "SORVANEL_GPU=-1 names no device of the 3 listed"},
      {"not a number", mixed, "gpu1", -1, "SORVANEL_GPU=gpu1 names no device of the 3 listed"},
      {"a space", mixed, " 1", -1, "SORVANEL_GPU= 1 names no device of the 3 listed"},
      {"a fraction", mixed, "1.0", -1, "SORVANEL_GPU=1.0 names no device of the 3 listed"},
      {"nothing listed", {}, nullptr, -1, "the EGL lists no devices"},
      {"named, nothing listed", {}, "0", -1, "SORVANEL_GPU=0 names no device of the 0 listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sp::DeviceChoice choice = sp::ChooseEglDevice(c.devices, c.named);
    EXPECT_EQ(choice.index, c.index);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

// Asking each device for its renderer makes and drops a display and a context
// of its own: the process's display (the same EGL display where it is on the
// same device) stays open and the thread's context stays current.
TEST_F(PlatformTest, ListingRenderersKeepsTheDisplayAndTheCurrentContext) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  auto getString = Gl<GetStringFn>("glGetString");
  ASSERT_NE(getString, nullptr);
  const std::string renderer = reinterpret_cast<const char*>(getString(0x1F01));

  const std::vector<sp::EglDevice> devices = sp::ListEglDevices(true);
  ASSERT_FALSE(devices.empty()) << "this EGL lists no devices";
  bool rendererListed = false;
  for (const auto& device : devices) {
    EXPECT_NE(device.renderer, "");
    rendererListed = rendererListed || device.renderer == renderer;
  }
  EXPECT_TRUE(rendererListed) << renderer;
  EXPECT_EQ(sp::ListEglDevices().size(), devices.size());
  EXPECT_EQ(sp::ListEglDevices()[0].renderer, "");  // not asked

  EXPECT_EQ(wglGetCurrentContext(), context);
  EXPECT_EQ(reinterpret_cast<const char*>(getString(0x1F01)), renderer);
  auto genTextures = Gl<GenTexturesFn>("glGenTextures");
  auto isTexture = Gl<IsTextureFn>("glIsTexture");
  auto bindTexture = Gl<BindTextureFn>("glBindTexture");
  unsigned int texture = 0;
  genTextures(1, &texture);
  bindTexture(kGlTexture2D, texture);
  EXPECT_TRUE(isTexture(texture));

  // A context made after the listing works on the display too.
  TestWindow later;
  const HGLRC second = wglCreateContext(later.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(later.deviceContext, second));
  EXPECT_EQ(reinterpret_cast<const char*>(Gl<GetStringFn>("glGetString")(0x1F01)), renderer);
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(second);
  wglDeleteContext(context);
}

// The renderer is kept per module of the context's window class: what a host
// asks about its plug-in is not what its own contexts report.
TEST_F(PlatformTest, RendererIsKeptForTheModuleWhoseContextReportedIt) {
  const HINSTANCE otherModule = reinterpret_cast<HINSTANCE>(0x7A000);
  EXPECT_EQ(sp::RendererOf(otherModule), "");

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.hInstance = otherModule;
  const std::string name = UniqueClassName();
  windowClass.lpszClassName = name.c_str();
  ASSERT_NE(RegisterClassExA(&windowClass), 0);
  HWND window =
      CreateWindowExA(0, name.c_str(), "", 0, 0, 0, 8, 8, nullptr, nullptr, otherModule, nullptr);
  HDC dc = GetDC(window);
  const PIXELFORMATDESCRIPTOR descriptor = OpenGLFormat();
  ASSERT_TRUE(SetPixelFormat(dc, ChoosePixelFormat(dc, &descriptor), &descriptor));
  const HGLRC context = wglCreateContext(dc);
  ASSERT_TRUE(wglMakeCurrent(dc, context));
  auto getString = Gl<GetStringFn>("glGetString");
  ASSERT_NE(getString, nullptr);
  EXPECT_EQ(sp::RendererOf(otherModule), reinterpret_cast<const char*>(getString(0x1F01)));
  EXPECT_NE(sp::RendererOf(otherModule), "");

  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
  ReleaseDC(window, dc);
  DestroyWindow(window);
  EXPECT_TRUE(UnregisterClassA(name.c_str(), otherModule));
  ExpectNothingLeaked();
}

}  // namespace
}  // namespace platform_test
