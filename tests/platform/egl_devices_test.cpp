// The EGL devices: which one the display is opened on (platform/egl_display.cpp),
// over made-up device lists, and the list and renderers of this machine's EGL.

#include "platform_test_support.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform_test {
namespace {

sp::EglDevice Software() { return {true, "", "", -1, {}}; }
sp::EglDevice Hardware(const std::string& node = "") { return {false, node, "", -1, {}}; }
// A GPU of NVIDIA's EGL: CUDA device `cuda` of this process.
sp::EglDevice Cuda(int cuda) { return {false, "", "", cuda, {}}; }
// A device of a queue's device cgroup that shows this task another GPU only.
sp::EglDevice Closed(const std::string& node) {
  return {false, node, "Operation not permitted", -1, {}};
}

sp::DeviceRequest Named(const std::string& text, const std::string& by = sp::kGpuVariable) {
  return {text, by, std::nullopt};
}
sp::DeviceRequest Visible(const std::string& cudaVisible) {
  return {std::nullopt, sp::kGpuVariable, cudaVisible};
}

struct ChoiceCase {
  const char* what;
  std::vector<sp::EglDevice> devices;
  sp::DeviceRequest request;
  int index;
  std::string reason;
};

void ExpectChoices(const std::vector<ChoiceCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sp::DeviceChoice choice = sp::ChooseEglDevice(c.devices, c.request);
    EXPECT_EQ(choice.index, c.index);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

// An environment variable set (or unset, with none) for a test's duration.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EglDeviceChoice, NamedThenFirstHardwareThenSoftware) {
  const std::vector<sp::EglDevice> mixed = {Software(), Hardware("/dev/dri/renderD128"),
                                            Hardware("/dev/dri/renderD129")};
  const sp::DeviceRequest none;
  ExpectChoices({
      {"hardware after software", mixed, none, 1, "the first hardware device"},
      {"hardware first", {Hardware(), Software()}, none, 0, "the first hardware device"},
      {"software only", {Software(), Software()}, none, 0, "no hardware device is listed"},
      {"a named GPU", mixed, Named("2"), 2, "named by SORVANEL_GPU"},
      {"named by the option", mixed, Named("2", "--gpu"), 2, "named by --gpu"},
      {"the named software device over a GPU", mixed, Named("0"), 0, "named by SORVANEL_GPU"},
      {"leading zeros", mixed, Named("002"), 2, "named by SORVANEL_GPU"},
      {"past the list", mixed, Named("3"), -1, "SORVANEL_GPU=3 names no device of the 3 listed"},
      {"past the list, by the option", mixed, Named("3", "--gpu"), -1,
       "--gpu 3 names no device of the 3 listed"},
      {"named, nothing listed",
       {},
       Named("0"),
       -1,
       "SORVANEL_GPU=0 names no device of the 0 listed"},
      {"nothing listed", {}, none, -1, "the EGL lists no devices"},
  });
  // Anything that is not an index is not repeated: the variable may hold any text.
  for (const char* text : {"-1", "-0", "gpu1", " 1", "1.0", "1e3", "0x0", "99999999999", ""}) {
    SCOPED_TRACE(text);
    const sp::DeviceChoice choice = sp::ChooseEglDevice(mixed, Named(text));
    EXPECT_EQ(choice.index, -1);
    EXPECT_EQ(choice.reason, "SORVANEL_GPU is not a device index");
  }
}

// One grammar for the variable and the host's option.
TEST(EglDeviceChoice, AnIndexIsDigitsWithinAnInt) {
  for (const auto& [text, index] : std::vector<std::pair<std::string, std::optional<int>>>{
           {"0", 0},
           {"7", 7},
           {"007", 7},
           {"2147483647", 2147483647},
           {"2147483648", std::nullopt},
           {std::string(5000, '9'), std::nullopt},
           {"", std::nullopt},
           {"-0", std::nullopt},
           {"+1", std::nullopt},
           {" 1", std::nullopt},
           {"1 ", std::nullopt},
           {"1e3", std::nullopt},
           {"0x0", std::nullopt},
           {"1.0", std::nullopt},
       }) {
    EXPECT_EQ(sp::ReadDeviceIndex(text), index) << text.substr(0, 20);
  }
}

// NVIDIA's EGL numbers its devices as CUDA does in this process
// (EGL_CUDA_DEVICE_NV): the GPUs CUDA_VISIBLE_DEVICES shows, from 0 in its
// order, and none for those it hides. The device numbered 0 is the queue's
// first GPU, wherever the EGL lists it.
TEST(EglDeviceChoice, TheFirstGpuTheQueueGaveByItsCudaNumber) {
  const std::vector<sp::EglDevice> shared = {Cuda(-1), Cuda(0), Software()};  // one of two shown
  const std::vector<sp::EglDevice> both = {Cuda(1), Cuda(0), Software()};
  const std::vector<sp::EglDevice> machine = {Cuda(0), Cuda(1), Cuda(2), Software()};
  const std::vector<sp::EglDevice> mesa = {Software(), Hardware("/dev/dri/renderD128")};
  const std::string first = "CUDA device 0, the first GPU CUDA_VISIBLE_DEVICES shows";
  const std::string hidden =
      " (CUDA_VISIBLE_DEVICES shows no GPU: the devices with a CUDA number are left out)";
  ExpectChoices({
      {"unset: the first hardware device", both, {}, 0, "the first hardware device"},
      {"one index", shared, Visible("1"), 1, first},
      {"the order of the list", both, Visible("1,0"), 1, first},
      {"a GPU UUID", shared, Visible("GPU-8e4f0c5a-3b0d-4a39-9e8a-2f9c5e1d7b60"), 1, first},
      {"a MIG instance", shared, Visible("MIG-4f1c9e2a-77b0-5d3e-8a61-0c2b9d4e5f70"), 1, first},
      {"spaces around an entry", both, Visible(" 1 , 0"), 1, first},
      {"named wins",
       both,
       {std::string("0"), sp::kGpuVariable, std::string("1,0")},
       0,
       "named by SORVANEL_GPU"},
      // The EGL numbers every GPU of the machine: the first index listed.
      {"numbered as the machine", machine, Visible("2"), 2,
       "CUDA device 2, the first GPU CUDA_VISIBLE_DEVICES shows (the EGL numbers the machine's "
       "GPUs)"},
      {"numbered as the machine, by UUID", machine, Visible("GPU-8e4f0c5a"), 0,
       "the first hardware device (CUDA_VISIBLE_DEVICES names its first GPU by UUID, which the "
       "EGL does not give)"},
      {"no such number",
       {Cuda(1), Cuda(2), Cuda(3)},
       Visible("0"),
       -1,
       "CUDA_VISIBLE_DEVICES gives CUDA device 0, and no EGL device has that number"},
      // Shown none: the CPU rather than a GPU given to another task.
      {"empty", both, Visible(""), 2, "no hardware device is left" + hidden},
      {"minus one", both, Visible("-1"), 2, "no hardware device is left" + hidden},
      {"a word ends the list", both, Visible("NoDevFiles"), 2,
       "no hardware device is left" + hidden},
      {"a GPU of another vendor stays",
       {Cuda(0), Hardware("/dev/null")},
       Visible(""),
       1,
       "the first hardware device" + hidden},
      {"only CUDA devices", {Cuda(0), Cuda(1)}, Visible(""), -1, "no device is left" + hidden},
      // Mesa's devices have no CUDA number: the variable says nothing of them.
      {"no CUDA numbers", mesa, Visible("0"), 1,
       "the first hardware device (CUDA_VISIBLE_DEVICES is set, but no EGL device has a CUDA "
       "number)"},
  });
}

// A queue's device cgroup lets a task open only its own GPU's files: the
// devices whose render node it cannot open are another task's.
TEST(EglDeviceChoice, RenderNodesThisProcessCannotOpenAreLeftOut) {
  ExpectChoices({
      {"the first one that opens",
       {Closed("/dev/dri/renderD128"), Hardware("/dev/dri/renderD129")},
       {},
       1,
       "the first hardware device (the render node of device 0 cannot be opened by this "
       "process)"},
      {"none opens",
       {Closed("a"), Software(), Closed("b")},
       {},
       1,
       "no hardware device is left (the render nodes of devices 0, 2 cannot be opened by this "
       "process)"},
      {"none opens, no software device",
       {Closed("a")},
       {},
       -1,
       "no device is left (the render node of device 0 cannot be opened by this process)"},
      {"named wins", {Closed("a"), Hardware("b")}, Named("0"), 0, "named by SORVANEL_GPU"},
      // NVIDIA's EGL opens /dev/nvidiaN, not the render node.
      {"a CUDA device's node",
       {{false, "a", "Permission denied", 0, {}}, Hardware("b")},
       {},
       0,
       "the first hardware device"},
      {"both rules",
       {Cuda(0), Closed("a"), Software()},
       Visible(""),
       2,
       "no hardware device is left (CUDA_VISIBLE_DEVICES shows no GPU: the devices with a CUDA "
       "number are left out; the render node of device 1 cannot be opened by this process)"},
  });
}

// The same choice over a made-up list through the hooks: the render nodes
// checked by opening them, the request read from the environment and the
// option the host names.
TEST_F(PlatformTest, MadeUpDevicesAreChosenByWhatThisProcessCanOpenAndTheEnvironment) {
  sp::EglDevice gpu = Cuda(0);
  gpu.support.renderer = "made-up GPU";
  sp::FakeEglDevices(std::vector<sp::EglDevice>{Hardware("/nonexistent/renderD128"), Hardware("/"),
                                                Hardware("/dev/null"), gpu, Software()});
  const std::vector<sp::EglDevice> devices = sp::ListEglDevices({{3, 3}});
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[0].renderNodeRefused, "No such file or directory");
  EXPECT_EQ(devices[1].renderNodeRefused, "Is a directory");
  EXPECT_EQ(devices[2].renderNodeRefused, "");
  EXPECT_EQ(devices[3].support.renderer, "made-up GPU");

  const struct {
    std::optional<std::string> gpu, cudaVisible;
    int index;
  } cases[] = {
      {std::nullopt, std::nullopt, 2},
      {std::nullopt, "0", 3},
      {std::nullopt, "", 2},
      {"", "0", 3},  // an empty variable names nothing
      {"4", "0", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu.value_or("unset") + ", " + c.cudaVisible.value_or("unset"));
    const ScopedVariable gpuVariable(sp::kGpuVariable, c.gpu);
    const ScopedVariable visibleVariable(sp::kCudaVisibleVariable, c.cudaVisible);
    EXPECT_EQ(sp::ChooseEglDevice(devices, sp::CurrentDeviceRequest()).index, c.index);
  }

  // The host's option takes the variable's place, and says so.
  const ScopedVariable gpuVariable(sp::kGpuVariable, "4");
  sp::NameEglDevice(1, "--gpu");
  const sp::DeviceChoice named = sp::ChooseEglDevice(devices, sp::CurrentDeviceRequest());
  EXPECT_EQ(named.index, 1);
  EXPECT_EQ(named.reason, "named by --gpu");
  sp::NameEglDevice(-1, "");
  EXPECT_EQ(sp::ChooseEglDevice(devices, sp::CurrentDeviceRequest()).index, 4);

  sp::FakeEglDevices(std::nullopt);
  EXPECT_NE(sp::ListEglDevices().size(), 5u);
}

// Asking each device what it gives makes and drops a display and contexts of
// its own: the process's display (the same EGL display where it is on the
// same device) stays open and the thread's context stays current. Mesa gives
// the effect's 3.3 core context and float targets, and no OpenGL 4.7.
TEST_F(PlatformTest, ListingWhatDevicesGiveKeepsTheDisplayAndTheCurrentContext) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  auto getString = Gl<GetStringFn>("glGetString");
  ASSERT_NE(getString, nullptr);
  const std::string renderer = reinterpret_cast<const char*>(getString(0x1F01));

  const std::vector<sp::EglDevice> devices = sp::ListEglDevices({{3, 3}});
  ASSERT_FALSE(devices.empty()) << "this EGL lists no devices";
  bool rendererListed = false;
  for (const auto& device : devices) {
    EXPECT_NE(device.support.renderer, "");
    EXPECT_TRUE(device.support.Enough()) << device.support.version;
    EXPECT_NE(device.support.version.find("Core Profile"), std::string::npos)
        << device.support.version;
    rendererListed = rendererListed || device.support.renderer == renderer;
  }
  EXPECT_TRUE(rendererListed) << renderer;
  EXPECT_EQ(sp::ListEglDevices().size(), devices.size());
  EXPECT_EQ(sp::ListEglDevices()[0].support.renderer, "");  // not asked
  for (const auto& device : sp::ListEglDevices({{4, 7}})) {
    EXPECT_FALSE(device.support.core);
    EXPECT_FALSE(device.support.floatTargets);
    EXPECT_NE(device.support.renderer, "");
    EXPECT_NE(device.support.version, "");  // what a plain context gives
  }

  // The process's display, which the context above opened, likewise.
  const sp::DisplaySupport display = sp::CheckDisplay({3, 3});
  EXPECT_TRUE(display.opened);
  EXPECT_EQ(display.display.rfind("EGL device ", 0), 0u) << display.display;
  EXPECT_EQ(display.support.renderer, renderer);
  EXPECT_TRUE(display.support.Enough());
  EXPECT_FALSE(sp::CheckDisplay({4, 7}).support.core);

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
