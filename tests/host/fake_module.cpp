// FakeEffect.aex: the test effect as a plug-in module, with its property list.
#include <cstdint>

#include "fake_effect.h"
#include "pipl_bytes.h"

#ifdef FAKE_MISSING_ENTRY
// This variant's list names EntryPointMiss, a symbol this module never defines, so the load fails
// at the entry point lookup.
[[gnu::section(".pipl"), gnu::used]] const std::uint8_t kPipl[] =
    SORVANEL_TEST_PIPL_BYTES('E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'M', 'i', 's', 's');
#else
// The loader reads the list from the .pipl section; gnu::used keeps this unreferenced array.
[[gnu::section(".pipl"), gnu::used]] const std::uint8_t kPipl[] = SORVANEL_TEST_PIPL;
#endif

// Default visibility lets dlsym find it.
extern "C" [[gnu::visibility("default")]] PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                                PF_OutData* out_data,
                                                                PF_ParamDef* params[],
                                                                PF_LayerDef* output, void* extra) {
  return fake::FakeEntryPoint(cmd, in_data, out_data, params, output, extra);
}
