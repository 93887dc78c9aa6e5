// The handle suite: a call on a handle the host never handed out, or an
// unlock without a lock, shows in the host's leak report.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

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

}  // namespace
}  // namespace sorvanel::host
