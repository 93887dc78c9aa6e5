// The per-thread registry of render data: keys in the order threads first
// ask, kept across set-down and set-up; a fresh render data after set-up.

#include "global_test_support.h"

#include <thread>

using namespace AESDK_OpenGL;
namespace sp = sorvanel_platform;

namespace {

using RenderDataPtr = std::shared_ptr<AESDK_OpenGL_EffectRenderData>;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<gl_test::HostContext>();
    baseline = sp::GetLiveCounts();
    ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(global_test::Setdown(), PF_Err_NONE);
    EXPECT_TRUE(renderDataByThread.empty());
    EXPECT_TRUE(host->IsCurrent());
    gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
    host.reset();
  }
  std::unique_ptr<gl_test::HostContext> host;
  sp::LiveCounts baseline;
};

// Needs a process in which no thread has asked for render data yet.
TEST_F(RegistryTest, ThreadsGetKeysInOrderOfTheirFirstRequest) {
  RenderDataPtr first, firstAgain, second;
  std::thread([&] {
    first = GetRenderDataForThisThread();
    firstAgain = GetRenderDataForThisThread();
  }).join();
  std::thread([&] { second = GetRenderDataForThisThread(); }).join();

  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(firstAgain, first);
  firstAgain.reset();
  EXPECT_NE(second, first);
  // Created only: no window, no context until the render starts it.
  EXPECT_FALSE(first->started);
  EXPECT_EQ(first->window, nullptr);
  EXPECT_EQ(first->renderContext, nullptr);

  // Entries outlive their threads, under keys 0 and 1.
  ASSERT_EQ(renderDataByThread.size(), 2u);
  EXPECT_EQ(renderDataByThread.at(0), first);
  EXPECT_EQ(renderDataByThread.at(1), second);
  // The registry holds one reference, the test the other.
  EXPECT_EQ(first.use_count(), 2);
}

TEST_F(RegistryTest, AThreadKeepsItsKeyAndGetsANewRenderDataAfterSetdownAndSetup) {
  std::weak_ptr<AESDK_OpenGL_EffectRenderData> old;
  A_long key = -1;
  {
    const RenderDataPtr data = global_test::StartRenderData();
    EXPECT_TRUE(data->started);
    old = data;
    key = global_test::KeyOf(data);
  }
  ASSERT_GE(key, 0);

  EXPECT_EQ(global_test::Setdown(), PF_Err_NONE);
  EXPECT_TRUE(old.expired());
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);

  const RenderDataPtr renewed = GetRenderDataForThisThread();
  ASSERT_NE(renewed, nullptr);
  EXPECT_FALSE(renewed->started);
  EXPECT_EQ(renewed->renderContext, nullptr);
  ASSERT_EQ(renderDataByThread.size(), 1u);
  EXPECT_EQ(renderDataByThread.begin()->first, key);
  EXPECT_EQ(GetRenderDataForThisThread(), renewed);

  // Keys are never handed out twice: a new thread takes the next one.
  RenderDataPtr other;
  std::thread([&] { other = GetRenderDataForThisThread(); }).join();
  EXPECT_EQ(global_test::KeyOf(other), key + 1);

  // The renewed render data starts and renders like the first one did.
  const RenderDataPtr started = global_test::StartRenderData();
  EXPECT_EQ(started, renewed);
  EXPECT_TRUE(sp::ContextsShareObjects(commonData->renderContext, started->renderContext));
}

}  // namespace
