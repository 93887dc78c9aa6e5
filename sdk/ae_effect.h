/*
 * A host drives an effect through one C entry point: each call passes a command code, a PF_InData
 * holding host callbacks and the effect_ref to hand back, the parameter pointers, the output world
 * and an untyped extra pointer, and the effect answers in PF_OutData. Callbacks that take
 * effect_ref get it as their first argument, and the macros near the end fill it in from in_data.
 * A parameter is a PF_ParamDef whose union member follows param_type, and pixels lie in
 * PF_LayerDef worlds at one of three channel depths. The command extras at the end are records for
 * the untyped pointer.
 */
#pragma once

// Our own declaration of the host's effect interface: the records, selectors,
// flags and error codes an effect plug-in and its host exchange. Layouts and
// values are this project's; where the effect relies on a number, it is here.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- scalars

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef char A_char;
typedef uint8_t A_u_char;
typedef uint8_t A_Boolean;
typedef double A_FpLong;
typedef float A_FpShort;
typedef uint64_t A_u_longlong;
typedef int32_t A_Err;

// The PF_ scalars alias the A_ ones, so most are 32-bit signed; PF_Boolean is one byte and
// PF_RenderOutputFlags is 16 bits.
typedef A_long PF_Err;
typedef A_long PF_Cmd;
typedef A_long PF_Fixed;  // 16.16 fixed point
typedef A_Boolean PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamType;
typedef A_long PF_ParamFlags;
typedef A_long PF_ParamUIFlags;
typedef A_long PF_ChangeFlags;
typedef A_long PF_Quality;
typedef A_long PF_Field;
typedef A_long PF_ModeFlags;
typedef A_long PF_TransferMode;
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_long PF_InFlags;
typedef A_long PF_WorldFlags;
typedef A_long PF_ChannelMask;
typedef A_short PF_RenderOutputFlags;
typedef A_long PF_SpecVersion;

// Opaque host objects. The host defines the structures; the effect only passes
// the pointers back.
typedef struct PF_ProgData* PF_ProgPtr;
// A handle is a pointer to a pointer to the data; the host_*_handle utilities create, lock, unlock
// and dispose of it, with a 64-bit size.
typedef void** PF_Handle;

// Four-character codes: the first character is the most significant byte.
constexpr A_u_long PF_FourCC(char a, char b, char c, char d) {
  // Each character goes through A_u_char before widening, so a char above 127 cannot sign-extend
  // into the higher bytes. PF_FourCC('a','r','g','b') gives 0x61 << 24 | 0x72 << 16 | 0x67 << 8 |
  // 0x62 = 0x61726762.
  return (A_u_long(A_u_char(a)) << 24) | (A_u_long(A_u_char(b)) << 16) |
         (A_u_long(A_u_char(c)) << 8) | A_u_long(A_u_char(d));
}

// ---------------------------------------------------------------- errors

enum : PF_Err {
  // PF_Err_OUT_OF_MEMORY and A_Err_ALLOC share the value 4.
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,  // the user cancelled; iterate returns it
};

enum : A_Err {
  A_Err_NONE = 0,
  A_Err_GENERIC = 1,
  A_Err_STRUCT = 2,
  A_Err_PARAMETER = 3,
  A_Err_ALLOC = 4,
  A_Err_MISSING_SUITE = 13,
};

// ---------------------------------------------------------------- commands

enum : PF_Cmd {
  // Command values run consecutively from 0 to 24; the entry point receives one as cmd.
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
};

// ---------------------------------------------------------------- flags

enum : PF_OutFlags {
  // These are bits ORed into out_flags: DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI gives 0x06000000.
  PF_OutFlag_NONE = 0,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x00000100,
  PF_OutFlag_DEEP_COLOR_AWARE = 0x02000000,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x04000000,
};

enum : PF_OutFlags2 {
  // These bits go into out_flags2: SUPPORTS_SMART_RENDER | FLOAT_COLOR_AWARE gives 0x1400.
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 0x00000008,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 0x00000400,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 0x00001000,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 0x08000000,
};

enum : PF_ParamType {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
  PF_Param_BUTTON = 15,
};

enum : PF_ParamFlags {
  PF_ParamFlag_CANNOT_TIME_VARY = 0x02,
  PF_ParamFlag_START_COLLAPSED = 0x20,
  PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,  // the same bit, on a changed definition
  PF_ParamFlag_SUPERVISE = 0x40,
  PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 0x80,
};

enum : PF_ParamUIFlags {
  PF_PUI_NONE = 0,
  // ui_flags is a separate word from flags, so PF_PUI_DISABLED and PF_ParamFlag_START_COLLAPSED
  // both being 0x20 do not clash.
  PF_PUI_DISABLED = 0x20,
};

enum : A_short {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1,
};

enum : PF_ChangeFlags {
  PF_ChangeFlag_NONE = 0,
  PF_ChangeFlag_CHANGED_VALUE = 1,
};

enum : A_long {
  PF_LayerDefault_MYSELF = -1,
  PF_LayerDefault_NONE = 0,
};

enum : PF_RenderOutputFlags {
  PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1,
};

enum : PF_Quality {
  PF_Quality_LO = 0,
  PF_Quality_HI = 1,
};

enum : PF_Field {
  PF_Field_FRAME = 0,
  PF_Field_UPPER = 1,
  PF_Field_LOWER = 2,
};

enum : PF_WorldFlags {
  PF_WorldFlag_DEEP = 0x1,
  PF_WorldFlag_WRITEABLE = 0x2,
};

// Host version numbers: bits 19-21 version, 15-18 subversion, 11-14 patch,
// 9-10 stage, 0-8 build.
enum : A_long { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
// Each field is masked to its width before shifting, so out-of-range values are cut silently: vers
// 9 becomes 9 & 7 = 1. PF_VERSION(1, 2, 0, PF_Stage_RELEASE, 5) = 524288 + 65536 + 0 + 1536 + 5 =
// 591365.
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
  return ((vers & 0x7) << 19) | ((subvers & 0xF) << 15) | ((bugvers & 0xF) << 11) |
         ((stage & 0x3) << 9) | (build & 0x1FF);
}

// appl_id of the Premiere Pro host.
constexpr A_long PF_APPL_ID_PREMIERE = A_long(PF_FourCC('P', 'r', 'M', 'r'));

// ---------------------------------------------------------------- geometry and pixels

struct PF_LRect {
  A_long left, top, right, bottom;
};
typedef PF_LRect PF_Rect;

struct PF_Point {
  A_long h, v;
};

// The value is num over den with a signed numerator and unsigned denominator, so one half is {1,
// 2}.
struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

// Channels sit in memory as alpha, red, green, blue, one byte each for four bytes a pixel;
// PF_Pixel16 and PF_PixelFloat keep the order at 8 and 16 bytes a pixel.
struct PF_Pixel {
  A_u_char alpha, red, green, blue;
};
typedef PF_Pixel PF_Pixel8;

struct PF_Pixel16 {
  A_u_short alpha, red, green, blue;
};

struct PF_PixelFloat {
  PF_FpShort alpha, red, green, blue;
};
typedef PF_PixelFloat PF_Pixel32;

// Full scale of a 16-bit host channel.
constexpr A_u_short PF_MAX_CHAN16 = 32768;
// An 8-bit channel runs 0 to 255, unlike the 16-bit scale above, which tops out at 32768 rather
// than 65535.
constexpr A_u_char PF_MAX_CHAN8 = 255;

typedef A_u_long PF_PixelFormat;
constexpr PF_PixelFormat PF_PixelFormat_ARGB32 = PF_FourCC('a', 'r', 'g', 'b');
constexpr PF_PixelFormat PF_PixelFormat_ARGB64 = PF_FourCC('a', 'e', '1', '6');
constexpr PF_PixelFormat PF_PixelFormat_ARGB128 = PF_FourCC('a', 'e', '3', '2');
constexpr PF_PixelFormat PF_PixelFormat_INVALID = PF_FourCC('b', 'a', 'd', 'f');

// A block of pixels: `data` points at the top-left pixel, rows are `rowbytes`
// apart (rowbytes may exceed width times the pixel size). Pixels are alpha,
// red, green, blue in the depth the world's format gives.
struct PF_LayerDef {
  void* reserved0;
  void* reserved1;
  PF_WorldFlags world_flags;
  void* data;
  // Pixel (x, y) starts at data + y * rowbytes + x * pixel size; at 8 bits a pixel is 4 bytes, so
  // with rowbytes 416 pixel (2, 3) is 3 * 416 + 2 * 4 = 1256 bytes from data.
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  void* platform_ref;
  A_long reserved_long1;
  void* reserved_long4;
  PF_RationalScale pix_aspect_ratio;
  void* reserved_long2;
  A_long origin_x;
  A_long origin_y;
  A_long reserved_long3;
  A_long dephault;  // layer parameters: PF_LayerDefault_*
};
typedef PF_LayerDef PF_EffectWorld;

// ---------------------------------------------------------------- parameters

struct PF_SliderDef {
  A_long value;
  A_long valid_min, valid_max, slider_min, slider_max, dephault;
};

struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpLong phase;
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  PF_FpShort dephault;
  A_short precision;
  A_short display_flags;
  A_u_long fs_flags;
  PF_FpShort curve_tolerance;
  PF_Boolean useExponent;
  PF_FpShort exponent;
};

// PF_Fixed values carry 16 fraction bits: 1.5 is stored as 1.5 * 65536 = 98304, or 0x18000.
struct PF_AngleDef {
  PF_Fixed value;
  PF_Fixed dephault;
  PF_Fixed valid_min, valid_max;
};

struct PF_CheckBoxDef {
  A_long value;
  PF_Boolean dephault;
  union {
    const A_char* nameptr;
  } u;
};

struct PF_ColorDef {
  PF_Pixel value;
  PF_Pixel dephault;
};

// x and y are separate 16.16 values: a point at 10.5, 20 stores x 688128 and y 1310720.
struct PF_PointDef {
  PF_Fixed x_value, y_value;
  PF_Fixed x_dephault, y_dephault;
};

struct PF_PopupDef {
  A_long value;
  A_short num_choices;
  A_short dephault;
  union {
    const A_char* namesptr;
  } u;
};

struct PF_ButtonDef {
  A_long value;
  union {
    const A_char* namesptr;
  } u;
};

// Only the member for the definition's param_type holds meaningful data; the union is as large as
// its largest member.
union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_ColorDef cd;
  PF_PointDef td;
  PF_PopupDef pd;
  PF_FloatSliderDef fs_d;
  PF_ButtonDef button_d;
};

constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;

struct PF_ParamDef {
  // At declaration `id` is the disk id; in later commands the host and the
  // effect use the same word as `change_flag`.
  union {
    A_long id;
    PF_ChangeFlags change_flag;
  } uu;
  PF_ParamUIFlags ui_flags;
  A_short ui_width;
  A_short ui_height;
  PF_ParamType param_type;
  // 32 bytes: at most 31 characters and the terminating zero.
  A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  A_long unused;
  PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
// A parameter list is an array of pointers to definitions, the same shape as the entry point's
// params argument.
typedef PF_ParamDef** PF_ParamList;

// ---------------------------------------------------------------- callbacks

struct PF_ANSICallbacks {
  A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
  A_char* (*strcpy)(A_char* dest, const A_char* src);
};

struct PF_InteractCallbacks {
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                           A_long time_step, A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  PF_Err (*abort)(PF_ProgPtr effect_ref);
};

struct PF_UtilCallbacks {
  // Copies src_r of src into dst_r of dst; null rectangles mean the whole world.
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                 PF_Rect* dst_r);
  // A null colour fills with transparent black; a null rectangle fills the whole world.
  PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_Rect* dst_rect,
                 PF_EffectWorld* world);
  PF_Handle (*host_new_handle)(A_u_longlong size);
  void* (*host_lock_handle)(PF_Handle pf_handle);
  void (*host_unlock_handle)(PF_Handle pf_handle);
  void (*host_dispose_handle)(PF_Handle pf_handle);
  PF_ANSICallbacks ansi;
};

struct SPBasicSuite;

// Interaction callbacks are held inline but utility callbacks behind a pointer, so utils must be
// set before PF_COPY or PF_FILL is used.
struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  PF_Quality quality;
  PF_SpecVersion version;
  A_long serial_num;
  A_long appl_id;
  A_long num_params;
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_long local_time_step;
  A_u_long time_scale;
  PF_Field field;
  PF_Fixed shutter_angle;
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  PF_InFlags in_flags;
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  SPBasicSuite* pica_basicP;
  A_long pre_effect_source_origin_x;
  A_long pre_effect_source_origin_y;
};

constexpr int PF_MAX_EFFECT_MSG_LEN = 255;

struct PF_OutData {
  A_u_long my_version;
  // 32 bytes, the same size as a parameter's name array.
  A_char name[32];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width;
  A_long height;
  PF_Point origin;
  PF_OutFlags out_flags;
  // 256 bytes: up to 255 characters and a terminating zero.
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
  PF_OutFlags2 out_flags2;
};

// Convenience forms of the callbacks, used with an `in_data` in scope.
#define PF_CHECKOUT_PARAM(IN_DATA, IDX, TIME, STEP, SCALE, PARAM) \
  (*(IN_DATA)->inter.checkout_param)((IN_DATA)->effect_ref, (IDX), (TIME), (STEP), (SCALE), (PARAM))
// Each macro names IN_DATA twice, once for the callback and once for effect_ref, so that argument
// is evaluated twice and should have no side effects.
#define PF_CHECKIN_PARAM(IN_DATA, PARAM) \
  (*(IN_DATA)->inter.checkin_param)((IN_DATA)->effect_ref, (PARAM))
#define PF_ADD_PARAM(IN_DATA, INDEX, DEF) \
  (*(IN_DATA)->inter.add_param)((IN_DATA)->effect_ref, (INDEX), (DEF))
#define PF_COPY(IN_DATA, SRC, DST, SRC_RECT, DST_RECT) \
  (*(IN_DATA)->utils->copy)((IN_DATA)->effect_ref, (SRC), (DST), (SRC_RECT), (DST_RECT))
#define PF_FILL(IN_DATA, COLOR, DST_RECT, WORLD) \
  (*(IN_DATA)->utils->fill)((IN_DATA)->effect_ref, (COLOR), (DST_RECT), (WORLD))

// ---------------------------------------------------------------- command extras

struct PF_UserChangedParamExtra {
  PF_ParamIndex param_index;
};

struct PF_RenderRequest {
  PF_LRect rect;
  PF_Field field;
  PF_ChannelMask channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
  // The three bytes pad after the one-byte Boolean: rect is 16 bytes, field and channel_mask 4
  // each, the Boolean 1, so reserved starts at offset 28, a multiple of four.
  A_char unused[3];
  A_long reserved[4];
};

struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  A_long solid;
  PF_Boolean reservedB[3];
  A_long ref_width;
  A_long ref_height;
  A_long reserved[6];
};

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  PF_RenderOutputFlags flags;
  void* pre_render_data;
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  // checkout_idL is a plain number; checkout_layer_pixels and checkin_layer_pixels in
  // PF_SmartRenderCallbacks take an A_long of the same name.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult* checkout_result);
};

struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  void* pre_render_data;
};

struct PF_SmartRenderCallbacks {
  // Pixels come back through a pointer to a world pointer, so the callee sets the caller's
  // PF_EffectWorld*.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------- entry point

extern "C" {
// params is an array of parameter pointers and extra is untyped; an effect's entry point must
// match this C signature exactly.
typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);
}
