// Which plug-ins the commands that read the effect's own settings take: the
// effect itself, and no plug-in whose parameters differ from what the
// effect declares, though it has the effect's match name and count.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli.h"
#include "support.h"

namespace {

using sorvanel::host::Error;

TEST(PluginCheck, ParametersOfAnotherTypeAreNotRead) {
  if (!std::filesystem::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
  sorvanel::cli::Options options;
  options.plugin = SORVANEL_PLUGIN_PATH;
  const auto h = sorvanel::cli::StartHost(options);
  EXPECT_TRUE(sorvanel::cli::IsThisEffect(*h));
  PF_LayerDef output{};
  output.width = 64;
  output.height = 48;
  EXPECT_EQ(sorvanel::cli::ComputeSettings(*h, output, {1, 1}, {1, 1}).levelCount, 6);

  const struct {
    PF_ParamIndex index;
    PF_ParamType type;
    const char* reason;
  } cases[] = {
      {7, PF_Param_FLOAT_SLIDER, "its parameter #7 is a float slider where Sorvanel's is a layer"},
      {46, PF_Param_CHECKBOX, "its parameter #46 is a checkbox where Sorvanel's is a float slider"},
      {60, PF_Param_GROUP_END,
       "its parameter #60 is a group end where Sorvanel's is a float slider"},
      {24, PF_Param_FLOAT_SLIDER,
       "its parameter #24 is a float slider where Sorvanel's is an angle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    PF_ParamDef& def = h->MutableParam(c.index).def;
    const PF_ParamType declared = def.param_type;
    def.param_type = c.type;
    const std::string refusal = sorvanel::cli::IsThisEffect(*h).reason();
    EXPECT_NE(refusal.find(std::string("' is not the Sorvanel plug-in: ") + c.reason),
              std::string::npos)
        << refusal;
    EXPECT_THROW(sorvanel::cli::ComputeSettings(*h, output, {1, 1}, {1, 1}), Error);
    def.param_type = declared;
  }
}

}  // namespace
