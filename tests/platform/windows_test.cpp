// Window classes, windows and device contexts (platform/windows.cpp).

#include "platform_test_support.h"

namespace platform_test {
namespace {

TEST_F(PlatformTest, ClassCannotBeUnregisteredWhileItHasAWindow) {
  {
    TestWindow window;
    EXPECT_EQ(sp::GetLiveCounts().windows, baseline.windows + 1);

    WNDCLASSEXA again{};
    again.cbSize = sizeof again;
    again.lpszClassName = window.className.c_str();
    EXPECT_EQ(RegisterClassExA(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    EXPECT_FALSE(UnregisterClassA(window.className.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  }
  ExpectNothingLeaked();
  EXPECT_FALSE(UnregisterClassA("", nullptr));
  EXPECT_FALSE(ReleaseDC(nullptr, nullptr));
}

// Two modules (two copies of a plug-in) each register a class of one name,
// and each finds its own by name or atom; no module (null) is the program's.
TEST_F(PlatformTest, ClassesOfOneNameAreKeptPerModule) {
  const HINSTANCE first = reinterpret_cast<HINSTANCE>(0x71000);
  const HINSTANCE second = reinterpret_cast<HINSTANCE>(0x72000);
  const std::string name = UniqueClassName();
  ATOM atoms[2] = {};
  for (int k = 0; k < 2; ++k) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.hInstance = k == 0 ? first : second;
    windowClass.lpszClassName = name.c_str();
    atoms[k] = RegisterClassExA(&windowClass);
    EXPECT_NE(atoms[k], 0) << k;
    EXPECT_EQ(RegisterClassExA(&windowClass), 0) << k;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  }
  EXPECT_EQ(sp::GetLiveCounts().classes, baseline.classes + 2);

  HWND window =
      CreateWindowExA(0, name.c_str(), "", 0, 0, 0, 8, 8, nullptr, nullptr, first, nullptr);
  ASSERT_NE(window, nullptr);
  const struct {
    LPCSTR name;
    HINSTANCE module;
  } missing[] = {{name.c_str(), nullptr}, {MAKEINTATOM(atoms[0]), second}};
  for (const auto& m : missing) {
    EXPECT_EQ(CreateWindowExA(0, m.name, "", 0, 0, 0, 8, 8, nullptr, nullptr, m.module, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  }
  EXPECT_FALSE(UnregisterClassA(name.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  // The first module's class has the window; the second's does not.
  EXPECT_FALSE(UnregisterClassA(name.c_str(), first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(UnregisterClassA(MAKEINTATOM(atoms[1]), second));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClassA(name.c_str(), first));
  ExpectNothingLeaked();
}

int InThisProgram() { return 1; }

// The module holding an address, as a plug-in asks for its own: the program
// is the module GetModuleHandleA(nullptr) names, a library its own handle.
TEST(GetModuleHandleEx, FindsTheModuleHoldingAnAddress) {
  const DWORD fromAddress =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(fromAddress, reinterpret_cast<LPCSTR>(&InThisProgram), &module));
  EXPECT_EQ(module, GetModuleHandleA(nullptr));

  HMODULE platform = nullptr;
  ASSERT_TRUE(
      GetModuleHandleExA(fromAddress, reinterpret_cast<LPCSTR>(&RegisterClassExA), &platform));
  EXPECT_NE(platform, nullptr);
  EXPECT_NE(platform, module);
  EXPECT_EQ(platform, GetModuleHandleA("libsorvanel_platform.so"));

  HMODULE byName = nullptr;
  EXPECT_TRUE(GetModuleHandleExA(0, nullptr, &byName));
  EXPECT_EQ(byName, module);
  EXPECT_FALSE(GetModuleHandleExA(fromAddress, reinterpret_cast<LPCSTR>(16), &module));
  EXPECT_EQ(module, nullptr);
  EXPECT_FALSE(GetModuleHandleExA(fromAddress, reinterpret_cast<LPCSTR>(&InThisProgram), nullptr));
}

}  // namespace
}  // namespace platform_test
