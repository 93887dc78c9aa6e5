/*
 * Declares the effect's parameters to the host, in the order fixed by the index enum in params.h.
 * A Declarer builds each definition in one reusable record. Begin zeroes it and sets the type,
 * name and disk id, a typed method fills in the type's union member and flags, and Add appends it
 * with PF_ADD_PARAM. The first refused declaration stops all later ones, and ParamsSetup returns
 * that error without setting num_params. On success it reports kParamCount, which counts the input
 * layer as well as the 60 declarations. The trailing number on each call is the index it receives
 * and must match params.h.
 */
#include <cstring>

#include "params.h"

namespace {

// Display flags for float sliders: a plain number, or the value shown as a percentage.
enum : A_short { kPlain = PF_ValueDisplayFlag_NONE, kPercent = PF_ValueDisplayFlag_PERCENT };

// The valid range bounds what a value may be; the slider range is only what the slider spans.
// Radius, for example, accepts up to 2000 but its slider stops at 500.
struct SliderRange {
  PF_FpShort valid_min, valid_max, slider_min, slider_max;
};

// Declares parameters one after another. The first refused declaration is
// kept, and nothing more is declared after it.
class Declarer {
 public:
  explicit Declarer(PF_InData* in_data) : in_data_(in_data) {}

  PF_Err Result() const { return err_; }

  // Each start must be matched by a GroupEnd; ParamsSetup nests Mask inside Input, and Gamma
  // Correction through Steps inside Style, closing the inner group first.
  void GroupStart(A_long disk_id, const char* name, PF_ParamFlags flags) {
    if (Begin(PF_Param_GROUP_START, disk_id, name)) {
      def_.flags = flags;
      Add();
    }
  }

  // A group end carries no name, only its own disk id.
  void GroupEnd(A_long disk_id) {
    if (Begin(PF_Param_GROUP_END, disk_id, nullptr)) Add();
  }

  // Value and default both start at dflt. Precision is the number of decimals shown, and the curve
  // tolerance is the same 0.05 for every slider.
  void FloatSlider(A_long disk_id, const char* name, SliderRange range, PF_FpShort dflt,
                   A_short precision, A_short display) {
    if (!Begin(PF_Param_FLOAT_SLIDER, disk_id, name)) return;
    PF_FloatSliderDef& fs = def_.u.fs_d;
    fs.value = dflt;
    fs.dephault = dflt;
    fs.valid_min = range.valid_min;
    fs.valid_max = range.valid_max;
    fs.slider_min = range.slider_min;
    fs.slider_max = range.slider_max;
    fs.precision = precision;
    fs.display_flags = display;
    fs.curve_tolerance = 0.05f;
    Add();
  }

  // choices lists the entries separated by '|', and num_choices must equal their count; dflt
  // counts from 1, as the popup enums in params.h do.
  void Popup(A_long disk_id, const char* name, A_short num_choices, A_short dflt,
             const char* choices) {
    if (!Begin(PF_Param_POPUP, disk_id, name)) return;
    def_.u.pd.value = dflt;
    def_.u.pd.dephault = dflt;
    def_.u.pd.num_choices = num_choices;
    def_.u.pd.u.namesptr = choices;
    Add();
  }

  // label is the text shown beside the box, separate from the parameter's name.
  void Checkbox(A_long disk_id, const char* name, bool dflt, const char* label,
                PF_ParamFlags flags = 0) {
    if (!Begin(PF_Param_CHECKBOX, disk_id, name)) return;
    def_.flags = flags;
    def_.u.bd.value = dflt ? 1 : 0;
    def_.u.bd.dephault = dflt ? 1 : 0;
    def_.u.bd.u.nameptr = label;
    Add();
  }

  void Layer(A_long disk_id, const char* name) {
    if (!Begin(PF_Param_LAYER, disk_id, name)) return;
    // No layer is chosen until the user picks one, so settings see a layer with no data.
    def_.u.ld.dephault = PF_LayerDefault_NONE;
    Add();
  }

  void Angle(A_long disk_id, const char* name, A_long default_degrees) {
    if (!Begin(PF_Param_ANGLE, disk_id, name)) return;
    // Angles are stored as 16.16 fixed-point degrees: 45 becomes 45 << 16 = 2949120, and
    // ReadRenderSettings divides by 65536 to get back to degrees.
    def_.u.ad.value = default_degrees << 16;
    def_.u.ad.dephault = default_degrees << 16;
    Add();
  }

  void Color(A_long disk_id, const char* name, PF_Pixel dflt) {
    if (!Begin(PF_Param_COLOR, disk_id, name)) return;
    def_.u.cd.value = dflt;
    def_.u.cd.dephault = dflt;
    Add();
  }

  void Button(A_long disk_id, const char* name, const char* caption, PF_ParamFlags flags) {
    if (!Begin(PF_Param_BUTTON, disk_id, name)) return;
    def_.flags = flags;
    // A button holds no meaningful value; caption is the text on the button itself.
    def_.u.button_d.value = 0;
    def_.u.button_d.u.namesptr = caption;
    Add();
  }

 private:
  // Starts a fresh, all-zero record; false once a declaration has failed.
  bool Begin(PF_ParamType type, A_long disk_id, const char* name) {
    // Once any declaration has failed, every later call becomes a no-op, so the first error is the
    // one kept.
    if (err_) return false;
    // Zeroing clears flags, ui_flags and the union, so each typed method sets only what it needs.
    std::memset(&def_, 0, sizeof def_);
    def_.param_type = type;
    // The name is copied with the host's own string routine; group ends pass null and keep an
    // empty name.
    if (name) in_data_->utils->ansi.strcpy(def_.name, name);
    // The disk id is what saved projects store, so an id must stay with its parameter and never be
    // reused, whatever its index.
    def_.uu.id = disk_id;
    return true;
  }

  // An index of -1 appends after the parameters declared so far.
  void Add() { err_ = PF_ADD_PARAM(in_data_, -1, &def_); }

  PF_InData* in_data_;
  PF_ParamDef def_;
  PF_Err err_ = PF_Err_NONE;
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                   PF_LayerDef* /*output*/) {
  constexpr PF_ParamFlags kCollapsed = PF_ParamFlag_START_COLLAPSED;
  Declarer d(in_data);

  // Radius defaults to 500, the slider's top; ReadRenderSettings halves it, so 500 becomes a
  // radius of 250 at full resolution.
  d.FloatSlider(1, "Radius", {0, 2000, 0, 500}, 500, 2, kPlain);                          // 1
  d.FloatSlider(2, "Exposure", {0, 10, 0, 5}, 1, 2, kPlain);                              // 2
  d.GroupStart(3, "Input", kCollapsed);                                                   // 3
  d.FloatSlider(4, "Threshold", {0, 500, 0, 200}, 0, 2, kPercent);                        // 4
  d.FloatSlider(5, "Threshold Smooth", {0, 100, 0, 100}, 0, 2, kPercent);                 // 5
  d.GroupStart(58, "Mask", kCollapsed);                                                   // 6
  d.Layer(56, "Layer");                                                                   // 7
  d.Popup(57, "Mode", 2, kMaskAlpha, "Alpha|Luminance");                                  // 8
  d.Checkbox(59, "Invert", false, "");                                                    // 9
  d.GroupEnd(60);                                                                         // 10
  d.GroupEnd(6);                                                                          // 11
  d.GroupStart(7, "Style", 0);                                                            // 12
  d.Popup(8, "Blend Mode", 2, kBlendScreen, "Screen|Add");                                // 13
  // The flag has projects saved before this parameter existed take this value rather than the
  // default; both are false here.
  d.Checkbox(35, "Smooth Blending", false, "", PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS);  // 14
  d.FloatSlider(11, "Spread", {0.01f, 100, 0.01f, 100}, 33, 2, kPercent);                 // 15
  d.GroupStart(42, "Gamma Correction", kCollapsed);                                       // 16
  // SUPERVISE makes the host send PF_Cmd_USER_CHANGED_PARAM when the switch changes, and it cannot
  // be keyframed.
  d.Checkbox(43, "Auto Detect Gamma", true, "",
             PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY);                   // 17
  d.Checkbox(9, "Gamma Correction", false, "");                                         // 18
  // A button with an empty name whose caption reads Gamma Info; supervised, so a press reaches
  // UserChangedParam.
  d.Button(45, "", "Gamma Info", PF_ParamFlag_SUPERVISE);                               // 19
  d.GroupEnd(44);                                                                       // 20
  d.GroupStart(51, "Aspect Ratio", kCollapsed);                                         // 21
  d.FloatSlider(10, "Aspect Ratio", {0, 2, 0, 2}, 1, 2, kPlain);                        // 22
  d.Checkbox(52, "Enable Angle", false, "", PF_ParamFlag_CANNOT_TIME_VARY);             // 23
  d.Angle(53, "Aspect Angle", 0);                                                       // 24
  d.GroupEnd(54);                                                                       // 25
  d.GroupStart(12, "Chromatic Aberration", kCollapsed);                                 // 26
  d.Checkbox(13, "Enable", false, "");                                                  // 27
  d.Popup(14, "Channels", 3, kChannelsRedBlue, "Red & Green|Red & Blue|Green & Blue");  // 28
  // Typed values may reach ±100%, but the slider spans only ±1%; the default 0.25% becomes 0.0025
  // in the settings.
  d.FloatSlider(15, "Amount", {-100, 100, -1, 1}, 0.25f, 2, kPercent);                  // 29
  d.GroupEnd(16);                                                                       // 30
  d.GroupStart(36, "Tint", kCollapsed);                                                 // 31
  d.Checkbox(37, "Enable", false, "");                                                  // 32
  // PF_Pixel fields run alpha, red, green, blue, so the default is opaque red.
  d.Color(38, "Color", PF_Pixel{255, 255, 0, 0});                                       // 33
  d.Popup(39, "Mode", 3, kTintMultiply, "Multiply|Overlay|Soft Light");                 // 34
  d.FloatSlider(41, "Mix", {0, 100, 0, 100}, 100, 2, kPercent);                         // 35
  d.GroupEnd(40);                                                                       // 36
  d.GroupStart(46, "Steps", kCollapsed);                                                // 37
  d.Checkbox(47, "Fixed Steps", false, "");                                             // 38
  // Precision 0 shows whole steps only.
  d.FloatSlider(48, "Number of Steps", {1, 10000, 1, 1000}, 1, 0, kPlain);              // 39
  d.GroupEnd(49);                                                                       // 40
  d.GroupEnd(17);                                                                       // 41
  d.GroupStart(18, "Quality", kCollapsed);                                              // 42
  d.FloatSlider(19, "Downsample", {50, 100, 50, 100}, 80, 0, kPercent);                 // 43
  d.FloatSlider(20, "Steps Multiplier", {0.01f, 3, 0.01f, 1}, 1, 2, kPlain);            // 44
  d.Checkbox(50, "Auto Iterations", true, "");                                          // 45
  // The 6 to 10 range matches the clamp ReadRenderSettings applies to the level count.
  d.FloatSlider(21, "Glow Iterations", {6, 10, 6, 10}, 6, 0, kPlain);                   // 46
  d.GroupStart(30, "Dither", kCollapsed);                                               // 47
  d.Checkbox(31, "Enable Dither", true, "(Reduces Banding)");                           // 48
  d.Checkbox(32, "Monochromatic", false, "");                                           // 49
  d.FloatSlider(33, "Amount", {0, 10000, 0, 100}, 50, 0, kPercent);                     // 50
  d.GroupEnd(34);                                                                       // 51
  d.GroupEnd(22);                                                                       // 52
  d.Popup(23, "View", 2, kViewFinalRender, "Glow Input|Final Render");                  // 53
  d.FloatSlider(24, "Source Opacity", {0, 100, 0, 100}, 100, 2, kPercent);              // 54
  d.Checkbox(25, "Unmult", true, "(Required for Alpha)");                               // 55
  // Default 2 is the second entry, Mirror Repeat; UpdateParamsUI keeps this parameter hidden.
  d.Popup(55, "Edge Behaviour", 4, 2, "Repeat|Mirror Repeat|Clamp to Edge|None");       // 56
  // Left, Top, Right and Bottom are declared but always hidden by UpdateParamsUI.
  d.FloatSlider(26, "Left", {-1000, 1000, 0, 100}, 0, 2, kPlain);                       // 57
  d.FloatSlider(27, "Top", {-1000, 1000, 0, 100}, 0, 2, kPlain);                        // 58
  d.FloatSlider(28, "Right", {-1000, 1000, 0, 100}, 0, 2, kPlain);                      // 59
  d.FloatSlider(29, "Bottom", {-1000, 1000, 0, 100}, 0, 2, kPlain);                     // 60

  if (d.Result() != PF_Err_NONE) return d.Result();
  // kParamCount is 61: the input layer at index 0 plus the 60 declarations above.
  out_data->num_params = kParamCount;
  return PF_Err_NONE;
}
