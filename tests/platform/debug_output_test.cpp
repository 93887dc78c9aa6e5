// The debugger channel (platform/debug_output.cpp).

#include "platform_test_support.h"

#include <string>
#include <vector>

namespace platform_test {
namespace {

TEST_F(PlatformTest, DebugOutputReachesOnlyAnAttachedListener) {
  // With no listener set, this text goes nowhere.
  OutputDebugStringA("dropped");
  std::vector<std::string> received;
  sp::SetDebugListener([&received](const char* text) { received.emplace_back(text); });
  OutputDebugStringA("a");
  // An empty string is still delivered.
  OutputDebugStringA("");
  sp::SetDebugListener(nullptr);
  // After the listener is cleared with nullptr, output is dropped again.
  OutputDebugStringA("dropped too");
  EXPECT_EQ(received, (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace platform_test
