// The basic suite: suites are offered at their own version only, and a release
// of a suite never acquired is a protocol error.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

TEST_F(HostTest, SuitesAreOfferedAtTheirVersionOnly) {
  Host host(&fake::FakeEntryPoint, Quiet());
  const void* suite = nullptr;
  SPBasicSuite* basic = host.InData().pica_basicP;
  EXPECT_EQ(basic->AcquireSuite(kAEGPLayerSuite, 12, &suite), kSPSuiteNotFoundError);
  EXPECT_EQ(basic->AcquireSuite("No Such Suite", 1, &suite), kSPSuiteNotFoundError);
  EXPECT_EQ(basic->AcquireSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13, &suite), kSPNoError);
  EXPECT_NE(suite, nullptr);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{{"suite AEGP Layer Suite", 1}}));
  EXPECT_EQ(basic->ReleaseSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13), kSPNoError);
  EXPECT_EQ(basic->ReleaseSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13), kSPSuiteNotFoundError);
  EXPECT_NE(host.LeakReport().find("not acquired"), std::string::npos);
}

}  // namespace
}  // namespace sorvanel::host
