#pragma once

// The fixture of the host's tests: the test effect's controls reset before
// each test, and hosts that keep their warnings off standard error.

#include <gtest/gtest.h>

#include "fake_effect.h"
#include "host.h"

namespace sorvanel::host {

using fake::control;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { control = fake::Control{}; }
  HostOptions Quiet() {
    HostOptions o;
    o.warningsToStderr = false;
    return o;
  }
};

}  // namespace sorvanel::host
