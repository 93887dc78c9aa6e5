// The handle suite: a call on a handle the host never handed out, or an
// unlock without a lock, shows in the host's leak report; a failed new handle
// leaves nothing behind. The iterate suites in every depth run the pixel
// function over the worlds the world suite made.

#include <gtest/gtest.h>

#include <atomic>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

// A properly paired new, lock, unlock and dispose leaves the report empty. In the second round a
// handle is unlocked without having been locked. That single misuse is counted even though the
// handle is then disposed.
TEST_F(HostTest, HandleMisusesShowInTheLeakReport) {
  Host host(&fake::FakeEntryPoint, Quiet());
  const void* table = nullptr;
  SPBasicSuite* basic = host.InData().pica_basicP;
  ASSERT_EQ(basic->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &table), kSPNoError);
  const auto* suite = static_cast<const PF_HandleSuite2*>(table);

  PF_Handle handle = suite->host_new_handle(16);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(suite->host_lock_handle(handle), nullptr);
  suite->host_unlock_handle(handle);
  suite->host_dispose_handle(handle);
  EXPECT_EQ(basic->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion2), kSPNoError);
  EXPECT_EQ(host.LeakReport(), "");

  ASSERT_EQ(basic->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &table), kSPNoError);
  handle = suite->host_new_handle(16);
  suite->host_unlock_handle(handle);  // never locked
  suite->host_dispose_handle(handle);
  EXPECT_EQ(basic->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion2), kSPNoError);
  EXPECT_NE(host.LeakReport().find("1 handle call(s) on handles not held or not locked"),
            std::string::npos)
      << host.LeakReport();
}

TEST_F(HostTest, HandleSuiteGivesNullForAFailedNewThenRecovers) {
  Host host(&fake::FakeEntryPoint, Quiet());
  const void* table = nullptr;
  SPBasicSuite* basic = host.InData().pica_basicP;
  ASSERT_EQ(basic->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &table), kSPNoError);
  const auto* suite = static_cast<const PF_HandleSuite2*>(table);

  // The failure is armed at one past the calls made so far, so the next new handle fails with
  // PF_Err_OUT_OF_MEMORY and the one after it succeeds.
  host.Fail("host_new_handle", PF_Err_OUT_OF_MEMORY, host.Calls("host_new_handle") + 1);
  EXPECT_EQ(suite->host_new_handle(16), nullptr);
  // The failed allocation is not counted as held.
  EXPECT_EQ(host.Outstanding().count("handle"), 0u);
  PF_Handle handle = suite->host_new_handle(16);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(suite->host_get_handle_size(handle), 16u);
  EXPECT_NE(suite->host_lock_handle(handle), nullptr);
  suite->host_unlock_handle(handle);
  // Unlocking does not release the handle; it stays outstanding until it is disposed.
  EXPECT_EQ(host.Outstanding().at("handle"), 1);
  suite->host_dispose_handle(handle);
  EXPECT_EQ(host.Outstanding().count("handle"), 0u);
  EXPECT_EQ(basic->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion2), kSPNoError);
  EXPECT_EQ(host.LeakReport(), "");
}

// Counts the calls, writes x + 1 into the destination's red and returns
// `code` at (stopX, stopY).
struct PixelCalls {
  // The count is atomic so that it stays right if the pixel function is called from more than one
  // thread.
  std::atomic<int> count{0};
  // A coordinate of -1 matches no pixel, so by default every call returns PF_Err_NONE.
  A_long stopX = -1, stopY = -1;
  PF_Err code = PF_Err_NONE;
};

// Writing x + 1 gives each column its own red value, which shows which x the suite passed. The
// cast fits the value to the channel type of the 8-bit, 16-bit or float pixel.
template <class P>
PF_Err MarkPixel(void* refcon, A_long x, A_long y, P*, P* out) {
  auto* calls = static_cast<PixelCalls*>(refcon);
  calls->count.fetch_add(1);
  out->red = decltype(out->red)(x + 1);
  return x == calls->stopX && y == calls->stopY ? calls->code : PF_Err_NONE;
}

// Runs one iterate suite over a 5 by 4 source and destination made by the world suite. The first
// pass must visit all 20 pixels and leave red = x + 1 in every row. The second pass must stop and
// return the error 7 that the pixel function raises at (2, 1).
template <class Suite, class P>
void ExpectIterateSuiteRuns(Host& host, const char* name, A_long version, PF_PixelFormat format) {
  SCOPED_TRACE(name);
  SPBasicSuite* basic = host.InData().pica_basicP;
  const PF_ProgPtr ref = host.InData().effect_ref;
  const void* table = nullptr;
  ASSERT_EQ(basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &table), kSPNoError);
  const auto* worlds = static_cast<const PF_WorldSuite2*>(table);
  ASSERT_EQ(basic->AcquireSuite(name, version, &table), kSPNoError);
  const auto* suite = static_cast<const Suite*>(table);

  constexpr A_long w = 5, h = 4;
  PF_EffectWorld src{}, dst{};
  ASSERT_EQ(worlds->PF_NewWorld(ref, w, h, true, format, &src), PF_Err_NONE);
  ASSERT_EQ(worlds->PF_NewWorld(ref, w, h, true, format, &dst), PF_Err_NONE);
  PixelCalls all;
  EXPECT_EQ(suite->iterate(&host.InData(), 0, h, &src, nullptr, &all, &MarkPixel<P>, &dst),
            PF_Err_NONE);
  EXPECT_EQ(all.count.load(), w * h);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      // Rows are stepped by rowbytes in bytes before the cast, since a row may be wider than w
      // pixels.
      const P* row = reinterpret_cast<const P*>(static_cast<char*>(dst.data) + y * dst.rowbytes);
      EXPECT_EQ(row[x].red, decltype(P::red)(x + 1)) << x << "," << y;
    }
  PixelCalls stop;
  stop.stopX = 2;
  stop.stopY = 1;
  stop.code = 7;
  EXPECT_EQ(suite->iterate(&host.InData(), 0, h, &src, nullptr, &stop, &MarkPixel<P>, &dst), 7);

  // Both worlds and both suites are released so the leak report at the end of the test stays
  // empty.
  EXPECT_EQ(worlds->PF_DisposeWorld(ref, &src), PF_Err_NONE);
  EXPECT_EQ(worlds->PF_DisposeWorld(ref, &dst), PF_Err_NONE);
  EXPECT_EQ(basic->ReleaseSuite(name, version), kSPNoError);
  EXPECT_EQ(basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2), kSPNoError);
}

TEST_F(HostTest, IterateSuitesRunThePixelFunctionOverEveryPixel) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ExpectIterateSuiteRuns<PF_Iterate8Suite1, PF_Pixel>(
      host, kPFIterate8Suite, kPFIterate8SuiteVersion1, PF_PixelFormat_ARGB32);
  ExpectIterateSuiteRuns<PF_iterate16Suite1, PF_Pixel16>(
      host, kPFIterate16Suite, kPFIterate16SuiteVersion1, PF_PixelFormat_ARGB64);
  ExpectIterateSuiteRuns<PF_iterateFloatSuite1, PF_PixelFloat>(
      host, kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, PF_PixelFormat_ARGB128);
  // Each depth makes two iterate calls, and three depths make six.
  EXPECT_EQ(host.Calls("iterate"), 6);
  EXPECT_EQ(host.LeakReport(), "");
}

}  // namespace
}  // namespace sorvanel::host
