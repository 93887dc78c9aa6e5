/*
 * The host's function tables, declared so the effect can call them. A caller passes a name macro
 * and its matching version macro to SPBasicSuite::AcquireSuite and reads the table it gets back
 * through the struct with that version in its name. Each member's place in its struct is where it
 * is read from the host's table, so members must not be reordered. The opaque handles carry
 * results from one suite to another: the PF interface suite yields layer and effect handles, the
 * layer suite takes the layer, and the stream suite takes the effect.
 */
#pragma once

// Our own declaration of the host's function suites: each is a table of
// function pointers that the host hands out by name and version through the
// basic suite of PF_InData. Only the operations the effect uses are declared.

#include "ae_effect.h"

// Zero is success, as with PF_Err and A_Err; any other value is a failure code.
typedef A_long SPErr;
enum : SPErr { kSPNoError = 0, kSPSuiteNotFoundError = 0x53214e46 };

struct SPBasicSuite {
  // On success writes the suite's table into *suite and returns kSPNoError.
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  // The name and version passed here are the same pair given to AcquireSuite for the table being
  // given back.
  SPErr (*ReleaseSuite)(const char* name, A_long version);
  A_Boolean (*IsEqual)(const char* token1, const char* token2);
};

// ---------------------------------------------------------------- AEGP handles

typedef A_long AEGP_PluginID;
// Each handle points to an incomplete struct, so the compiler refuses to pass one kind of handle
// where another kind is expected, even though none can be looked inside.
typedef struct AEGP_Layer* AEGP_LayerH;
typedef struct AEGP_Comp* AEGP_CompH;
typedef struct AEGP_EffectRef* AEGP_EffectRefH;
typedef struct AEGP_StreamRef* AEGP_StreamRefH;
typedef struct AEGP_ColorProfile* AEGP_ColorProfileP;
typedef const struct AEGP_ColorProfile* AEGP_ConstColorProfileP;
typedef struct AEGP_MemHandleRec* AEGP_MemHandle;
typedef A_u_long AEGP_LayerFlags;
typedef A_long AEGP_DynStreamFlags;

// These are single bits tested with &: flags of 0x201, for example, are VIDEO_ACTIVE and
// ADJUSTMENT_LAYER together.
enum : AEGP_LayerFlags {
  AEGP_LayerFlag_NONE = 0,
  AEGP_LayerFlag_VIDEO_ACTIVE = 0x1,
  AEGP_LayerFlag_COLLAPSE = 0x80,
  AEGP_LayerFlag_ADJUSTMENT_LAYER = 0x200,
};

// Distinct bits, because AEGP_SetDynamicStreamFlag sets or clears one of them per call.
enum : AEGP_DynStreamFlags {
  AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1,
  AEGP_DynStreamFlag_HIDDEN = 2,
  AEGP_DynStreamFlag_DISABLED = 4,
};

// ---------------------------------------------------------------- suite names

#define kPFWorldSuite "PF World Suite"
// Each version number matches the struct named with it (kPFWorldSuiteVersion2 with
// PF_WorldSuite2). Acquiring with another version gives a table whose layout that struct may not
// describe.
#define kPFWorldSuiteVersion2 2
#define kPFWorldTransformSuite "PF World Transform Suite"
#define kPFWorldTransformSuiteVersion1 1
#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate8SuiteVersion1 1
#define kPFIterate16Suite "PF iterate16 Suite"
#define kPFIterate16SuiteVersion1 1
#define kPFIterateFloatSuite "PF iterateFloat Suite"
#define kPFIterateFloatSuiteVersion1 1
#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1
#define kPFColorParamSuite "PF ColorParamSuite"
#define kPFColorParamSuiteVersion1 1
#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
#define kPFColorSettingsSuite "PF Color Settings Suite"
#define kPFColorSettingsSuiteVersion3 3
#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion13 13
#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion7 7
#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion2 2
#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion2 2
#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion11 11

// ---------------------------------------------------------------- PF suites

struct PF_WorldSuite2 {
  // On success `world` describes a new buffer of width by height pixels in pixel_format, which is
  // later given back through PF_DisposeWorld with the same effect_ref.
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pixB,
                        PF_PixelFormat pixel_format, PF_EffectWorld* world);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
};

// These are the host's own mode numbers and are not consecutive, so they cannot be used as array
// indexes.
enum : PF_TransferMode {
  PF_Xfer_NONE = -1,
  PF_Xfer_COPY = 0,
  PF_Xfer_ADD = 5,
  PF_Xfer_SCREEN = 9,
};

enum : PF_ModeFlags {
  PF_MF_Alpha_PREMUL = 0,
  PF_MF_Alpha_STRAIGHT = 1,
};

// The flags are separate bits, so they combine: INVERTED | LUMINANCE is 3.
enum : A_long {
  PF_MaskFlag_NONE = 0,
  PF_MaskFlag_INVERTED = 1,
  PF_MaskFlag_LUMINANCE = 2,
};

struct PF_CompositeMode {
  PF_TransferMode xfer;
  A_long rand_seed;
  A_u_char opacity;  // 0 to 255
  PF_Boolean rgb_only;
  A_u_short opacitySu;
};

struct PF_MaskWorld {
  PF_EffectWorld mask;
  PF_Point offset;
  A_long what_is_mask;  // PF_MaskFlag_*
};

struct PF_WorldTransformSuite1 {
  // Composites src_rec of src onto dst at (dest_x, dest_y) with comp_mode,
  // optionally through mask_world0 (null for none).
  PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags,
                          PF_Field field, const PF_Rect* src_rec, const PF_EffectWorld* src_world,
                          const PF_CompositeMode* comp_mode, const PF_MaskWorld* mask_world0,
                          A_long dest_x, A_long dest_y, PF_EffectWorld* dst_world);
};

// refcon is the pointer passed to iterate and reaches every call unchanged. Calls may run on
// several threads at once, so whatever it points to must be safe to read concurrently. Anything
// written through it needs synchronising.
typedef PF_Err (*PF_IteratePixel8Func)(void* refcon, A_long x, A_long y, PF_Pixel* in,
                                       PF_Pixel* out);
typedef PF_Err (*PF_IteratePixel16Func)(void* refcon, A_long x, A_long y, PF_Pixel16* in,
                                        PF_Pixel16* out);
typedef PF_Err (*PF_IteratePixelFloatFunc)(void* refcon, A_long x, A_long y, PF_PixelFloat* in,
                                           PF_PixelFloat* out);

// iterate calls pix_fn once for every pixel of src (or of `area` when given),
// possibly on several threads at once; the first non-zero result ends it.
struct PF_Iterate8Suite1 {
  PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
};
struct PF_iterate16Suite1 {
  PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst);
};
struct PF_iterateFloatSuite1 {
  PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst);
};

struct PF_HandleSuite2 {
  // Sizes are in bytes and 64 bits wide. The pointer from host_lock_handle is read or written only
  // until host_unlock_handle.
  PF_Handle (*host_new_handle)(A_u_longlong size);
  void* (*host_lock_handle)(PF_Handle pf_handle);
  void (*host_unlock_handle)(PF_Handle pf_handle);
  void (*host_dispose_handle)(PF_Handle pf_handle);
  A_u_longlong (*host_get_handle_size)(PF_Handle pf_handle);
};

struct PF_ANSICallbacksSuite1 {
  // No buffer size is passed, so the caller must size `buffer` for the longest text the format can
  // produce, including the terminating null.
  A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
  A_char* (*strcpy)(A_char* dest, const A_char* src);
};

struct PF_ColorParamSuite1 {
  PF_Err (*PF_GetFloatingPointColorFromColorDef)(PF_ProgPtr effect_ref,
                                                 const PF_ParamDef* color_param_def,
                                                 PF_PixelFloat* floating_point_colorP);
};

struct PF_ParamUtilsSuite3 {
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                             const PF_ParamDef* defP);
};

struct PF_ColorSettingsSuite3 {
  A_Err (*AEGP_GetNewWorkingSpaceColorProfile)(AEGP_PluginID plugin_id, AEGP_CompH comp,
                                               AEGP_ColorProfileP* color_profilePP);
  // The profile parameter is const, so a profile obtained from AEGP_GetNewWorkingSpaceColorProfile
  // can be passed here without a cast.
  A_Err (*AEGP_GetColorProfileApproximateGamma)(AEGP_ConstColorProfileP color_profileP,
                                                A_FpShort* approx_gammaP);
  A_Err (*AEGP_DisposeColorProfile)(AEGP_ColorProfileP color_profileP);
};

// ---------------------------------------------------------------- AEGP suites

struct AEGP_PFInterfaceSuite1 {
  // The layer handle written here is the AEGP_LayerH that AEGP_LayerSuite13's calls take.
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layerPH);
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID plugin_id, PF_ProgPtr effect_ref,
                                      AEGP_EffectRefH* effectPH);
};

struct AEGP_LayerSuite13 {
  A_Err (*AEGP_GetLayerFlags)(AEGP_LayerH layerH, AEGP_LayerFlags* layer_flagsP);
  A_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layerH, AEGP_CompH* compPH);
};

struct AEGP_StreamSuite7 {
  // effect_refH is the handle written by AEGP_PFInterfaceSuite1::AEGP_GetNewEffectForEffect. The
  // stream written here is what AEGP_SetDynamicStreamFlag and AEGP_DisposeStream take.
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect_refH,
                                          PF_ParamIndex param_index, AEGP_StreamRefH* streamPH);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH streamH);
};

struct AEGP_DynamicStreamSuite2 {
  A_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH streamH, AEGP_DynStreamFlags one_flag,
                                     A_Boolean undoableB, A_Boolean setB);
};

struct AEGP_EffectSuite2 {
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effectH);
};

struct AEGP_UtilitySuite11 {
  A_Err (*AEGP_ExecuteScript)(AEGP_PluginID plugin_id, const A_char* scriptZ,
                              const A_Boolean platform_encodingB, AEGP_MemHandle* resultPH0,
                              AEGP_MemHandle* error_stringPH0);
};
