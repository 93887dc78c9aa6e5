#pragma once

// `effect-host render` run as a program against the real plug-in, in a fresh
// folder per test, and the images it wrote read back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "effect_host_run.h"
#include "image_io.h"

namespace cli_test {

using namespace test_support;

class Render : public EffectHostRun {
 protected:
  void SetUp() override {
    if (!fs::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
    EffectHostRun::SetUp();
  }

  // Runs `effect-host render ARGS` in the test's folder.
  Result Run(const std::string& args) { return RunCommand("render " + args); }

  // A single frame's --json object.
  nlohmann::json RunJson(const std::string& args) {
    const Result r = Run(args + " --json");
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return r.code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }

  // `effect-host render ARGS...` started in the test's folder.
  Started Start(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
                const User* user = nullptr) {
    std::vector<std::string> command = {"render"};
    command.insert(command.end(), args.begin(), args.end());
    return StartCommand(command, fileSizeLimit, -1, user);
  }

  // Reads a file the CLI wrote, at the depth it holds.
  sorvanel::host::World Read(const std::string& name, sorvanel::host::ImageFileInfo* info) {
    sorvanel::host::World w;
    const std::string error = sorvanel::host::ReadImage(Path(name).string(), 0, &w, info).reason();
    EXPECT_EQ(error, "") << name;
    return w;
  }

  // A file's pixels as they are stored, row after row: what two renders are
  // compared by, as headers carry the time of writing (and the SGI writer's
  // whatever was in its memory).
  std::string Pixels(const std::string& name) {
    sorvanel::host::ImageFileInfo info;
    const sorvanel::host::World w = Read(name, &info);
    std::string bytes;
    const size_t row = size_t(w.width()) * sorvanel::host::BytesPerPixel(w.format());
    for (A_long y = 0; y < w.height(); ++y)
      bytes.append(static_cast<const char*>(w.def().data) + size_t(y) * size_t(w.def().rowbytes),
                   row);
    return bytes;
  }
};

}  // namespace cli_test
