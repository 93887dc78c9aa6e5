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

}  // namespace
}  // namespace platform_test
