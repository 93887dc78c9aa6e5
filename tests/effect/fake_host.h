/*
 * Simulates the host side of the effect interface for tests. The constructor zeroes in_data,
 * out_data and the utility callbacks, wires add_param, the ANSI string calls and the basic suite
 * into them, and makes the new instance current. The static callbacks take no context argument, so
 * each one reaches its state through current, counts its calls, records its arguments and returns
 * either the configured error or the configured result. A test sets the error and result fields
 * before calling a handler and reads the counters and recorded arguments afterwards.
 */
#pragma once

// A minimal stand-in for the host: one in_data/out_data pair, a basic suite
// serving the few suites these handlers use (any of them can be refused), a
// recording add_param and the pre-render callback. One instance is current
// at a time; the C callbacks reach it through `current`.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ae_suites.h"

struct FakeHost {
  // Set by the constructor and cleared by the destructor; every callback dereferences it without a
  // check, so a FakeHost must be alive whenever the code under test calls back.
  static inline FakeHost* current = nullptr;

  PF_InData in_data;
  PF_OutData out_data;
  PF_UtilCallbacks utils;
  SPBasicSuite basic{&AcquireSuite, &ReleaseSuite, nullptr};
  PF_ANSICallbacksSuite1 ansi_suite{&Sprintf, &Strcpy};
  AEGP_PFInterfaceSuite1 pf_interface_suite{&GetEffectLayer, nullptr};
  AEGP_LayerSuite13 layer_suite{&GetLayerFlags, nullptr};

  // A name listed here makes AcquireSuite refuse that suite even when name and version match a
  // table.
  std::set<std::string> refused;  // suites the host does not supply
  // Counts only successful acquisitions, while released counts every release call whatever its
  // name, so a test can compare the two for balance.
  int acquired = 0;
  int released = 0;
  int strcpy_calls = 0;

  // add_param: records every definition; the call numbered fail_at (from 1) fails.
  struct Added {
    PF_ProgPtr effect_ref;
    PF_ParamIndex index;
    PF_ParamDef def;
  };
  std::vector<Added> added;
  // The default of 0 never matches, because the size is at least 1 after the push in AddParam, so
  // no call fails unless a test sets this.
  int fail_at = 0;
  PF_Err fail_code = PF_Err_NONE;

  // Pre-render.
  PF_CheckoutResult checkout_result{};
  PF_Err checkout_err = PF_Err_NONE;
  A_Err effect_layer_err = A_Err_NONE;
  A_Err layer_flags_err = A_Err_NONE;
  AEGP_LayerFlags layer_flags = AEGP_LayerFlag_NONE;
  int checkout_calls = 0;
  int effect_layer_calls = 0;
  int layer_flags_calls = 0;
  struct CheckoutArgs {
    PF_ProgPtr effect_ref;
    PF_ParamIndex index;
    A_long checkout_id;
    PF_RenderRequest request;
    A_long time, step;
    A_u_long scale;
  } checkout_args{};
  AEGP_LayerH flags_asked_for = nullptr;

  // Every field is zeroed first so that anything not set below reads as zero; current is assigned
  // last, once the instance is fully set up.
  FakeHost() {
    std::memset(&in_data, 0, sizeof in_data);
    std::memset(&out_data, 0, sizeof out_data);
    std::memset(&utils, 0, sizeof utils);
    utils.ansi.sprintf = &Sprintf;
    utils.ansi.strcpy = &Strcpy;
    in_data.inter.add_param = &AddParam;
    in_data.utils = &utils;
    in_data.effect_ref = kEffectRef();
    in_data.appl_id = A_long(PF_FourCC('F', 'X', 'T', 'C'));
    in_data.current_time = 48;
    in_data.time_step = 2;
    in_data.time_scale = 24;
    in_data.pica_basicP = &basic;
    current = this;
  }
  ~FakeHost() { current = nullptr; }
  // Copies are deleted because current holds this instance's address and the suite tables point at
  // static functions that read through it.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Fixed handle values for tests to compare against. GetEffectLayer hands out kLayer, and
  // GetLayerFlags stores whatever layer it is given in flags_asked_for.
  static PF_ProgPtr kEffectRef() { return reinterpret_cast<PF_ProgPtr>(0x5EF0); }
  static AEGP_LayerH kLayer() { return reinterpret_cast<AEGP_LayerH>(0x1A7E); }

  // Both name and exact version must match. For example, the layer suite at version 12 gets no
  // table and is refused. On refusal *suite is left untouched and acquired does not change.
  static SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
    FakeHost& h = *current;
    const std::string n = name;
    const void* table = nullptr;
    if (n == kPFANSISuite && version == 1) table = &h.ansi_suite;
    if (n == kAEGPPFInterfaceSuite && version == 1) table = &h.pf_interface_suite;
    if (n == kAEGPLayerSuite && version == 13) table = &h.layer_suite;
    if (!table || h.refused.count(n)) return kSPSuiteNotFoundError;
    ++h.acquired;
    *suite = table;
    return kSPNoError;
  }
  static SPErr ReleaseSuite(const char*, A_long) {
    ++current->released;
    return kSPNoError;
  }

  static A_long Sprintf(A_char* buffer, const A_char* format, ...) {
    va_list args;
    va_start(args, format);
    // Writes at most PF_MAX_EFFECT_MSG_LEN characters plus the terminator, and returns the
    // untruncated length that vsnprintf reports.
    const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
    va_end(args);
    return n;
  }
  static A_char* Strcpy(A_char* dest, const A_char* src) {
    ++current->strcpy_calls;
    return std::strcpy(dest, src);
  }

  static PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    FakeHost& h = *current;
    Added a{effect_ref, index, {}};
    std::memcpy(&a.def, def, sizeof a.def);  // bytes as given, padding included
    h.added.push_back(a);
    // The check runs after the push, so the refused call is recorded as well. With fail_at 3, the
    // third call is stored in added and returns fail_code.
    if (int(h.added.size()) == h.fail_at) return h.fail_code;
    return PF_Err_NONE;
  }

  static PF_Err CheckoutLayer(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                              const PF_RenderRequest* req, A_long time, A_long step, A_u_long scale,
                              PF_CheckoutResult* result) {
    FakeHost& h = *current;
    ++h.checkout_calls;
    // The arguments, including a copy of the request, are stored before the error check, so a
    // failing call is recorded too; on error *result is left as it was.
    h.checkout_args = {effect_ref, index, checkout_id, *req, time, step, scale};
    if (h.checkout_err) return h.checkout_err;
    *result = h.checkout_result;
    return PF_Err_NONE;
  }
  static A_Err GetEffectLayer(PF_ProgPtr, AEGP_LayerH* layer) {
    FakeHost& h = *current;
    ++h.effect_layer_calls;
    if (h.effect_layer_err) return h.effect_layer_err;
    *layer = kLayer();
    return A_Err_NONE;
  }
  static A_Err GetLayerFlags(AEGP_LayerH layer, AEGP_LayerFlags* flags) {
    FakeHost& h = *current;
    ++h.layer_flags_calls;
    // Recorded before the error check, so a test can see which layer was asked about even when the
    // call fails.
    h.flags_asked_for = layer;
    if (h.layer_flags_err) return h.layer_flags_err;
    *flags = h.layer_flags;
    return A_Err_NONE;
  }
};
