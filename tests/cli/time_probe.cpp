// TimeProbe.aex: the host's test effect as a plug-in that also tells, for
// each smart command, the time it was given, one line on standard output:
//   "pre-render time CURRENT step STEP scale SCALE" (and "render ...").
// effect-host shows the plug-in's standard output with --debug-output.
#include <cstdint>
#include <iostream>

#include "fake_effect.h"
#include "pipl_bytes.h"

[[gnu::section(".pipl"), gnu::used]] const std::uint8_t kPipl[] = SORVANEL_TEST_PIPL;

extern "C" [[gnu::visibility("default")]] PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                                PF_OutData* out_data,
                                                                PF_ParamDef* params[],
                                                                PF_LayerDef* output, void* extra) {
  if (cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER)
    std::cout << (cmd == PF_Cmd_SMART_PRE_RENDER ? "pre-render" : "render") << " time "
              << in_data->current_time << " step " << in_data->time_step << " scale "
              << in_data->time_scale << std::endl;
  return fake::FakeEntryPoint(cmd, in_data, out_data, params, output, extra);
}
