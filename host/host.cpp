#include "host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "iterate.h"
#include "script.h"
#include "test_equipment.h"
#include "worlds.h"

namespace sorvanel::host {

namespace {

// Host objects handed to the plug-in. The plug-in gets their addresses as
// opaque handles; every handle is looked up in its host's live set before use,
// so a stale or foreign handle is refused instead of dereferenced.
struct EffectRec {
  PF_ParamIndex unused = 0;
};
struct StreamRec {
  EffectRec* effect = nullptr;
  PF_ParamIndex index = 0;
};
struct ProfileRec {
  float gamma = 0;
};
struct Tag {
  char unused = 0;
};

thread_local Host* t_current = nullptr;

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string Hex(A_u_long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
  return text;
}

}  // namespace

struct Host::Impl {
  Host* host = nullptr;
  int slot = -1;

  // Opaque identities handed out: the effect reference, the layer, the composition.
  Tag progTag, layerTag, compTag;

  SPBasicSuite basic{};
  PF_UtilCallbacks utils{};
  PF_ANSICallbacksSuite1 ansiSuite{};
  PF_HandleSuite2 handleSuite{};
  PF_ColorParamSuite1 colorParamSuite{};
  PF_ParamUtilsSuite3 paramUtilsSuite{};
  PF_ColorSettingsSuite3 colorSettingsSuite{};
  AEGP_PFInterfaceSuite1 pfInterfaceSuite{};
  AEGP_LayerSuite13 layerSuite{};
  AEGP_StreamSuite7 streamSuite{};
  AEGP_DynamicStreamSuite2 dynamicStreamSuite{};
  AEGP_EffectSuite2 effectSuite{};
  AEGP_UtilitySuite11 utilitySuite{};
  PF_WorldSuite2 worldSuite{};
  PF_WorldTransformSuite1 transformSuite{};
  PF_Iterate8Suite1 iterate8Suite{};
  PF_iterate16Suite1 iterate16Suite{};
  PF_iterateFloatSuite1 iterateFloatSuite{};
  std::map<std::pair<std::string, A_long>, const void*> suites;

  TestEquipment equipment;
  std::map<std::string, int, std::less<>> acquired, released;

  std::map<EffectRec*, std::unique_ptr<EffectRec>> effects;
  std::map<StreamRec*, std::unique_ptr<StreamRec>> streams;
  std::map<ProfileRec*, std::unique_ptr<ProfileRec>> profiles;
  HandleTable handles;
  std::map<void*, PF_EffectWorld> worlds;  // made by PF_NewWorld, keyed by their pixels
  std::multiset<const PF_ParamDef*> paramCheckouts;
  // Records handed out and given back in the current command: a second
  // check-in of one is misuse. Any other record the host never handed out
  // (an effect checks in its whole, zero-filled array after a failed
  // check-out) is accepted silently, as the real host does.
  std::set<const PF_ParamDef*> paramCheckedIn;

  // The parameters of the running command: copies, and pointers to them.
  std::vector<PF_ParamDef> commandParams;
  std::vector<PF_ParamDef*> commandParamPtrs;
  PF_LayerDef output{};

  // The frame RenderFrame is rendering, else null.
  struct Frame {
    PF_EffectWorld* input = nullptr;  // what checkout_layer_pixels gives for the input
    World output;
    bool withoutOutput = false;
    std::multiset<A_long> pixelCheckouts;
    RenderTimings* timings = nullptr;
    PF_Handle readBackHandle = nullptr;
    Clock::time_point readBackStart{};
  };
  Frame* frame = nullptr;

  // The host's own OpenGL context on a hidden window.
  std::string glClass;
  HWND glWindow = nullptr;
  HDC glDC = nullptr;
  HGLRC glContext = nullptr;

  // Every callback and suite function enters through the test equipment.
  A_long Enter(std::string_view function, std::string_view args = {}) {
    return equipment.Enter(function, args);
  }
  std::string Args(std::initializer_list<long long> values) const { return equipment.Args(values); }
  void ProtocolError(std::string message) { host->protocol_errors_.push_back(std::move(message)); }

  PF_ProgPtr EffectRef() { return reinterpret_cast<PF_ProgPtr>(&progTag); }
  AEGP_LayerH Layer() { return reinterpret_cast<AEGP_LayerH>(&layerTag); }
  AEGP_CompH Comp() { return reinterpret_cast<AEGP_CompH>(&compTag); }

  bool ValidIndex(PF_ParamIndex index) const { return index >= 0 && index < host->ParamCount(); }

  // ---- the registry of live hosts, and lookups of handles in it
  static std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
  }
  static std::array<Impl*, kMaxHosts>& Slots() {
    static std::array<Impl*, kMaxHosts> slots{};
    return slots;
  }
  static std::vector<Host*>& Order() {  // live hosts, oldest first
    static std::vector<Host*> order;
    return order;
  }
  static Impl* FromSlot(int slot) {
    std::lock_guard lock(RegistryMutex());
    return Slots()[size_t(slot)];
  }
  template <class Pred>
  static Impl* Find(Pred pred) {
    std::lock_guard lock(RegistryMutex());
    for (Impl* impl : Slots())
      if (impl && pred(*impl)) return impl;
    return nullptr;
  }
  static Impl* OfEffectRef(PF_ProgPtr ref) {
    return Find([&](Impl& i) { return i.EffectRef() == ref; });
  }
  static Impl* OfLayer(AEGP_LayerH layer) {
    return Find([&](Impl& i) { return i.Layer() == layer; });
  }
  static Impl* OfComp(AEGP_CompH comp) {
    return Find([&](Impl& i) { return i.Comp() == comp; });
  }
  static Impl* OfEffect(AEGP_EffectRefH e) {
    auto* rec = reinterpret_cast<EffectRec*>(e);
    return Find([&](Impl& i) { return i.effects.count(rec) != 0; });
  }
  static Impl* OfStream(AEGP_StreamRefH s) {
    auto* rec = reinterpret_cast<StreamRec*>(s);
    return Find([&](Impl& i) { return i.streams.count(rec) != 0; });
  }
  static Impl* OfProfile(const void* p) {
    auto* rec = reinterpret_cast<ProfileRec*>(const_cast<void*>(p));
    return Find([&](Impl& i) { return i.profiles.count(rec) != 0; });
  }
  static Impl* OfHandle(PF_Handle h) {
    return Find([&](Impl& i) { return i.handles.Holds(h); });
  }
  static Impl* OfInData(const PF_InData* in) {
    Impl* i = in ? OfEffectRef(in->effect_ref) : nullptr;
    return i ? i : CurrentImpl();
  }
  static Impl* CurrentImpl() {
    Host* h = Host::Current();
    return h ? h->impl_.get() : nullptr;
  }

  // ---- the basic suite
  SPErr Acquire(const char* name, A_long version, const void** suite) {
    if (!name || !suite) return kSPSuiteNotFoundError;
    *suite = nullptr;
    if (equipment.Refuses(name)) return kSPSuiteNotFoundError;
    auto it = suites.find({name, version});
    if (it == suites.end()) return kSPSuiteNotFoundError;
    *suite = it->second;
    ++acquired[name];
    return kSPNoError;
  }
  SPErr Release(const char* name, A_long version) {
    if (!name) return kSPSuiteNotFoundError;
    const int taken = acquired.count(name) ? acquired.find(name)->second : 0;
    const int given = released.count(name) ? released.find(name)->second : 0;
    if (given >= taken || !suites.count({name, version})) {
      ProtocolError(std::string("released suite \"") + name + "\" version " +
                    std::to_string(version) + " that was not acquired");
      return kSPSuiteNotFoundError;
    }
    ++released[name];
    return kSPNoError;
  }

  // ---- callbacks of PF_InData
  static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("add_param", i->Args({index}))) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (index != -1 && index != i->host->ParamCount()) {
      i->ProtocolError("add_param with index " + std::to_string(index));
      return PF_Err_INVALID_INDEX;
    }
    HostParam p;
    std::memcpy(&p.declared, def, sizeof p.declared);  // padding included
    p.def = *def;
    p.def.uu.change_flag = 0;
    p.diskId = def->uu.id;
    p.name.assign(def->name, strnlen(def->name, sizeof def->name));
    p.disabled = (def->ui_flags & PF_PUI_DISABLED) != 0;
    if (def->param_type == PF_Param_POPUP && def->u.pd.u.namesptr) {
      std::string all = def->u.pd.u.namesptr;
      size_t start = 0;
      for (;;) {
        const size_t bar = all.find('|', start);
        p.choices.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      if (A_long(p.choices.size()) != def->u.pd.num_choices)
        i->host->Warn("parameter \"" + p.name + "\" declares " +
                      std::to_string(def->u.pd.num_choices) + " choices but names " +
                      std::to_string(p.choices.size()));
    }
    if (def->param_type == PF_Param_CHECKBOX && def->u.bd.u.nameptr) p.label = def->u.bd.u.nameptr;
    if (def->param_type == PF_Param_BUTTON && def->u.button_d.u.namesptr)
      p.label = def->u.button_d.u.namesptr;
    i->host->params_.push_back(std::move(p));
    return PF_Err_NONE;
  }

  static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long, A_long, A_u_long,
                              PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_param")) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (!i->ValidIndex(index)) return PF_Err_INVALID_INDEX;
    *def = i->host->CurrentDefs()[size_t(index)];
    i->paramCheckouts.insert(def);
    i->paramCheckedIn.erase(def);
    return PF_Err_NONE;
  }

  static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkin_param")) return e;
    auto it = i->paramCheckouts.find(def);
    if (it == i->paramCheckouts.end()) {
      if (!i->paramCheckedIn.count(def)) return PF_Err_NONE;  // never handed out
      i->ProtocolError("checkin_param of a record that is not checked out (checked in twice)");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    i->paramCheckouts.erase(it);
    if (!i->paramCheckouts.count(def)) i->paramCheckedIn.insert(def);
    return PF_Err_NONE;
  }

  static PF_Err Abort(PF_ProgPtr ref) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    return i->Enter("abort");
  }

  // Time spent in a host service during a frame, added to one of its timings.
  struct Timed {
    Impl* impl;
    double RenderTimings::*field;
    Clock::time_point start = Clock::now();
    ~Timed() {
      if (impl && impl->frame && impl->frame->timings)
        impl->frame->timings->*field += Ms(start, Clock::now());
    }
  };

  // PF_COPY and PF_FILL in every depth the host's worlds have.
  static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                     PF_Rect* dst_r) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("copy")) return e;
    Timed timed{i, &RenderTimings::copyFillMs};
    return CopyWorld(src, dst, src_r, dst_r);
  }

  static PF_Err Fill(PF_ProgPtr ref, const PF_Pixel* color, const PF_Rect* dst_rect,
                     PF_EffectWorld* w) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("fill")) return e;
    Timed timed{i, &RenderTimings::copyFillMs};
    return FillWorld(color, dst_rect, w);
  }

  // ---- the World Suite, the transfer and the iterate suites
  static PF_Err NewWorldFn(PF_ProgPtr ref, A_long width, A_long height, PF_Boolean,
                           PF_PixelFormat format, PF_EffectWorld* world) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_NewWorld")) return e;
    if (PF_Err e = NewWorld(width, height, format, world)) return e;
    i->worlds.emplace(world->data, *world);
    return PF_Err_NONE;
  }
  static PF_Err DisposeWorldFn(PF_ProgPtr ref, PF_EffectWorld* world) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_DisposeWorld")) return e;
    if (!world) return PF_Err_BAD_CALLBACK_PARAM;
    auto it = i->worlds.find(world->data);
    if (it == i->worlds.end()) {
      i->ProtocolError("PF_DisposeWorld of a world PF_NewWorld did not make");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    i->worlds.erase(it);
    return DisposeWorld(world);
  }
  static PF_Err PixelFormatFn(const PF_EffectWorld* world, PF_PixelFormat* format) {
    if (Impl* i = CurrentImpl())
      if (PF_Err e = i->Enter("PF_GetPixelFormat")) return e;
    return GetPixelFormat(world, format);
  }
  static PF_Err TransferRectFn(PF_ProgPtr ref, PF_Quality, PF_ModeFlags m_flags, PF_Field,
                               const PF_Rect* src_rec, const PF_EffectWorld* src,
                               const PF_CompositeMode* mode, const PF_MaskWorld* mask,
                               A_long dest_x, A_long dest_y, PF_EffectWorld* dst) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("transfer_rect")) return e;
    Timed timed{i, &RenderTimings::compositeMs};
    return TransferRect(m_flags, src_rec, src, mode, mask, dest_x, dest_y, dst);
  }
  template <class Fn, PF_Err (*Run)(PF_EffectWorld*, const PF_Rect*, void*, Fn, PF_EffectWorld*,
                                    const IterateOptions&)>
  static PF_Err IterateFn(PF_InData* in, A_long, A_long, PF_EffectWorld* src, const PF_Rect* area,
                          void* refcon, Fn fn, PF_EffectWorld* dst) {
    Impl* i = OfInData(in);
    if (i)
      if (PF_Err e = i->Enter("iterate")) return e;
    // Conversions inside the read-back's lifetime count there; the others are the upload's.
    const bool upload = i && i->frame && !i->frame->readBackHandle;
    Timed timed{upload ? i : nullptr, &RenderTimings::uploadConvertMs};
    IterateOptions options;
    options.cancel = &IterateCancelFlag();
    return Run(src, area, refcon, fn, dst, options);
  }

  // ---- the smart-render callbacks
  static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_layer_pixels")) return e;
    if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = nullptr;
    if (!i->frame) {
      i->ProtocolError("checkout_layer_pixels outside a smart render");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    const auto& checkouts = i->host->layer_checkouts_;
    auto it = std::find_if(checkouts.begin(), checkouts.end(),
                           [&](const LayerCheckout& c) { return c.checkoutId == id; });
    if (it == checkouts.end()) {
      i->ProtocolError("checkout_layer_pixels with check-out id " + std::to_string(id) +
                       " that smart pre-render did not check out");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    i->frame->pixelCheckouts.insert(id);
    if (it->index == 0) *pixels = i->frame->input;  // other layers were not asked for any pixels
    return PF_Err_NONE;
  }
  static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long id) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkin_layer_pixels")) return e;
    auto it = i->frame ? i->frame->pixelCheckouts.find(id) : std::multiset<A_long>::iterator{};
    if (!i->frame || it == i->frame->pixelCheckouts.end()) {
      i->ProtocolError("checkin_layer_pixels of check-out id " + std::to_string(id) +
                       " that is not checked out");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    i->frame->pixelCheckouts.erase(it);
    return PF_Err_NONE;
  }
  static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_output")) return e;
    if (!output) return PF_Err_BAD_CALLBACK_PARAM;
    *output = nullptr;
    if (!i->frame) {
      i->ProtocolError("checkout_output outside a smart render");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (i->frame->output) *output = i->frame->output.get();
    return PF_Err_NONE;
  }

  static PF_Handle NewHandleIn(Impl* i, A_u_longlong size) {
    if (!i || i->Enter("host_new_handle")) return nullptr;
    PF_Handle h = i->handles.New(size);
    // The read-back is the one handle of a render: its span is timed.
    if (h && i->frame && !i->frame->readBackHandle) {
      i->frame->readBackHandle = h;
      i->frame->readBackStart = Clock::now();
    }
    return h;
  }
  static void* LockHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_lock_handle of an unknown handle");
      return nullptr;
    }
    if (i->Enter("host_lock_handle")) return nullptr;
    return i->handles.Lock(h);
  }
  static void UnlockHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_unlock_handle of an unknown handle");
      return;
    }
    i->Enter("host_unlock_handle");
    i->handles.Unlock(h);
  }
  static void DisposeHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_dispose_handle of an unknown handle");
      return;
    }
    i->Enter("host_dispose_handle");
    if (i->handles.LockCount(h) > 0)
      i->ProtocolError("host_dispose_handle of a handle still locked");
    if (i->frame && i->frame->readBackHandle == h && i->frame->timings)
      i->frame->timings->readBackMs += Ms(i->frame->readBackStart, Clock::now());
    i->handles.Dispose(h);
  }
  static A_u_longlong HandleSize(PF_Handle h) {
    Impl* i = OfHandle(h);
    return i ? i->handles.Size(h) : 0;
  }

  // ---- suites reached through the effect reference or handles
  static PF_Err FloatColor(PF_ProgPtr ref, const PF_ParamDef* def, PF_PixelFloat* out) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_GetFloatingPointColorFromColorDef")) return e;
    if (!def || !out || def->param_type != PF_Param_COLOR) return PF_Err_BAD_CALLBACK_PARAM;
    // Definitions the host hands out carry their index + 1 in `unused`.
    const PF_ParamIndex index = def->unused - 1;
    if (i->ValidIndex(index) && i->host->params_[size_t(index)].floatColor) {
      *out = *i->host->params_[size_t(index)].floatColor;
      return PF_Err_NONE;
    }
    const PF_Pixel& c = def->u.cd.value;
    *out = {c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
    return PF_Err_NONE;
  }

  static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_UpdateParamUI", i->Args({index}))) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 1 || !i->ValidIndex(index)) {
      i->ProtocolError("PF_UpdateParamUI of index " + std::to_string(index));
      return PF_Err_INVALID_INDEX;
    }
    HostParam& p = i->host->params_[size_t(index)];
    if (def->param_type != p.def.param_type) {
      i->ProtocolError("PF_UpdateParamUI of index " + std::to_string(index) +
                       " changes its type from " + std::to_string(p.def.param_type) + " to " +
                       std::to_string(def->param_type));
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    p.updated = *def;
    p.def.ui_flags = def->ui_flags;
    p.disabled =
        (def->ui_flags & PF_PUI_DISABLED) || (p.dynamicFlags & AEGP_DynStreamFlag_DISABLED);
    return PF_Err_NONE;
  }

  static A_Err GetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    Impl* i = OfEffectRef(ref);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetEffectLayer")) return e;
    if (!layer) return A_Err_PARAMETER;
    *layer = i->Layer();
    return A_Err_NONE;
  }
  static A_Err GetNewEffectForEffect(AEGP_PluginID plugin, PF_ProgPtr ref,
                                     AEGP_EffectRefH* effect) {
    Impl* i = OfEffectRef(ref);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetNewEffectForEffect", i->Args({plugin}))) return e;
    if (!effect) return A_Err_PARAMETER;
    auto rec = std::make_unique<EffectRec>();
    *effect = reinterpret_cast<AEGP_EffectRefH>(rec.get());
    i->effects.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err GetLayerFlags(AEGP_LayerH layer, AEGP_LayerFlags* flags) {
    Impl* i = OfLayer(layer);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetLayerFlags")) return e;
    if (!flags) return A_Err_PARAMETER;
    *flags = i->host->layer_.flags;
    return A_Err_NONE;
  }
  static A_Err GetLayerParentComp(AEGP_LayerH layer, AEGP_CompH* comp) {
    Impl* i = OfLayer(layer);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetLayerParentComp")) return e;
    if (!comp) return A_Err_PARAMETER;
    *comp = i->Comp();
    return A_Err_NONE;
  }
  static A_Err NewWorkingSpaceProfile(AEGP_PluginID plugin, AEGP_CompH comp,
                                      AEGP_ColorProfileP* profile) {
    Impl* i = OfComp(comp);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetNewWorkingSpaceColorProfile", i->Args({plugin}))) return e;
    if (!profile) return A_Err_PARAMETER;
    auto rec = std::make_unique<ProfileRec>();
    rec->gamma = i->host->working_gamma_;
    *profile = reinterpret_cast<AEGP_ColorProfileP>(rec.get());
    i->profiles.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err ApproximateGamma(AEGP_ConstColorProfileP profile, A_FpShort* gamma) {
    Impl* i = OfProfile(profile);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_GetColorProfileApproximateGamma of an unknown profile");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_GetColorProfileApproximateGamma")) return e;
    if (!gamma) return A_Err_PARAMETER;
    *gamma = reinterpret_cast<const ProfileRec*>(profile)->gamma;
    return A_Err_NONE;
  }
  static A_Err DisposeProfile(AEGP_ColorProfileP profile) {
    Impl* i = OfProfile(profile);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_DisposeColorProfile of an unknown profile");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeColorProfile")) return e;
    i->profiles.erase(reinterpret_cast<ProfileRec*>(profile));
    return A_Err_NONE;
  }
  static A_Err NewEffectStream(AEGP_PluginID plugin, AEGP_EffectRefH effect, PF_ParamIndex index,
                               AEGP_StreamRefH* stream) {
    Impl* i = OfEffect(effect);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_GetNewEffectStreamByIndex with an unknown effect");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_GetNewEffectStreamByIndex", i->Args({plugin, index}))) return e;
    if (!stream || !i->ValidIndex(index)) return A_Err_PARAMETER;
    auto rec = std::make_unique<StreamRec>();
    rec->effect = reinterpret_cast<EffectRec*>(effect);
    rec->index = index;
    *stream = reinterpret_cast<AEGP_StreamRefH>(rec.get());
    i->streams.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err DisposeStream(AEGP_StreamRefH stream) {
    Impl* i = OfStream(stream);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("AEGP_DisposeStream of an unknown stream");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeStream")) return e;
    i->streams.erase(reinterpret_cast<StreamRec*>(stream));
    return A_Err_NONE;
  }
  static A_Err SetDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag,
                                    A_Boolean undoable, A_Boolean set) {
    Impl* i = OfStream(stream);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_SetDynamicStreamFlag of an unknown stream");
      return A_Err_PARAMETER;
    }
    const auto* rec = reinterpret_cast<StreamRec*>(stream);
    if (A_Err e = i->Enter("AEGP_SetDynamicStreamFlag", i->Args({rec->index, flag, undoable, set})))
      return e;
    if (flag != AEGP_DynStreamFlag_ACTIVE_EYEBALL && flag != AEGP_DynStreamFlag_HIDDEN &&
        flag != AEGP_DynStreamFlag_DISABLED)
      return A_Err_PARAMETER;
    HostParam& p = i->host->params_[size_t(rec->index)];
    p.dynamicFlags = set ? (p.dynamicFlags | flag) : (p.dynamicFlags & ~flag);
    p.hidden = (p.dynamicFlags & AEGP_DynStreamFlag_HIDDEN) != 0;
    p.disabled =
        (p.def.ui_flags & PF_PUI_DISABLED) || (p.dynamicFlags & AEGP_DynStreamFlag_DISABLED);
    return A_Err_NONE;
  }
  static A_Err DisposeEffect(AEGP_EffectRefH effect) {
    Impl* i = OfEffect(effect);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("AEGP_DisposeEffect of an unknown effect");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeEffect")) return e;
    auto* rec = reinterpret_cast<EffectRec*>(effect);
    for (const auto& [stream, owned] : i->streams)
      if (stream->effect == rec) {
        i->ProtocolError("effect disposed while a stream of it (index " +
                         std::to_string(stream->index) + ") is still held");
        break;
      }
    i->effects.erase(rec);
    return A_Err_NONE;
  }

  // ---- the context-free functions, bound per slot
  A_long Sprintf(A_char* buffer, const A_char* format, va_list args) {
    if (A_long e = Enter("sprintf")) return e;
    if (!buffer || !format) return -1;
    return std::vsprintf(buffer, format, args);
  }
  A_char* Strcpy(A_char* dest, const A_char* src) {
    if (Enter("strcpy") || !dest || !src) return nullptr;
    return std::strcpy(dest, src);
  }
  A_Err ExecuteScript(AEGP_PluginID plugin, const A_char* script, A_Boolean platformEncoding,
                      AEGP_MemHandle* result, AEGP_MemHandle* error) {
    if (A_Err e = Enter("AEGP_ExecuteScript",
                        Args({plugin, platformEncoding, result != nullptr, error != nullptr})))
      return e;
    if (result) *result = nullptr;
    if (error) *error = nullptr;
    if (!script) return A_Err_PARAMETER;
    host->scripts_.emplace_back(script);
    auto message = ParseAlertScript(script);
    if (!message) {
      host->Warn("refused to run a script that is not alert(\"...\"): " + std::string(script));
      return A_Err_PARAMETER;
    }
    host->alerts_.push_back(*message);
    return A_Err_NONE;
  }
};

namespace {

using Impl = Host::Impl;

template <int S>
struct SlotFunctions {
  static Impl* I() { return Impl::FromSlot(S); }
  static SPErr Acquire(const char* name, A_long version, const void** suite) {
    return I()->Acquire(name, version, suite);
  }
  static SPErr Release(const char* name, A_long version) { return I()->Release(name, version); }
  static A_long Sprintf(A_char* buffer, const A_char* format, ...) {
    va_list args;
    va_start(args, format);
    const A_long n = I()->Sprintf(buffer, format, args);
    va_end(args);
    return n;
  }
  static A_char* Strcpy(A_char* dest, const A_char* src) { return I()->Strcpy(dest, src); }
  static PF_Handle NewHandle(A_u_longlong size) { return Impl::NewHandleIn(I(), size); }
  static A_Err ExecuteScript(AEGP_PluginID plugin, const A_char* script,
                             const A_Boolean platformEncoding, AEGP_MemHandle* result,
                             AEGP_MemHandle* error) {
    return I()->ExecuteScript(plugin, script, platformEncoding, result, error);
  }
};

struct SlotTable {
  SPErr (*acquire)(const char*, A_long, const void**);
  SPErr (*release)(const char*, A_long);
  A_long (*sprintf)(A_char*, const A_char*, ...);
  A_char* (*strcpy)(A_char*, const A_char*);
  PF_Handle (*newHandle)(A_u_longlong);
  A_Err (*executeScript)(AEGP_PluginID, const A_char*, const A_Boolean, AEGP_MemHandle*,
                         AEGP_MemHandle*);
};

template <size_t... S>
constexpr std::array<SlotTable, sizeof...(S)> MakeSlotTables(std::index_sequence<S...>) {
  return {SlotTable{&SlotFunctions<int(S)>::Acquire, &SlotFunctions<int(S)>::Release,
                    &SlotFunctions<int(S)>::Sprintf, &SlotFunctions<int(S)>::Strcpy,
                    &SlotFunctions<int(S)>::NewHandle, &SlotFunctions<int(S)>::ExecuteScript}...};
}
constexpr auto kSlotTables = MakeSlotTables(std::make_index_sequence<Host::kMaxHosts>());

A_Boolean IsEqual(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Sends what the plug-in writes to std::cout to std::cerr for the scope.
class CoutToCerr {
 public:
  explicit CoutToCerr(bool on) : saved_(on ? std::cout.rdbuf(std::cerr.rdbuf()) : nullptr) {}
  ~CoutToCerr() {
    if (saved_) {
      std::cout.flush();
      std::cout.rdbuf(saved_);
    }
  }
  CoutToCerr(const CoutToCerr&) = delete;
  CoutToCerr& operator=(const CoutToCerr&) = delete;

 private:
  std::streambuf* saved_;
};

}  // namespace

// ---------------------------------------------------------------- Host

Host::Host(PF_EntryPointFunc entry, HostOptions options)
    : entry_(entry), options_(std::move(options)) {
  Init();
}

Host::Host(std::unique_ptr<PluginModule> plugin, HostOptions options)
    : plugin_(std::move(plugin)), options_(std::move(options)) {
  if (!plugin_) throw std::invalid_argument("Host: no plug-in");
  entry_ = plugin_->EntryPoint();
  if (!options_.pipl) options_.pipl = plugin_->Pipl();
  Init();
}

void Host::Init() {
  if (!entry_) throw std::invalid_argument("Host: no entry point");
  impl_ = std::make_unique<Impl>();
  Impl& i = *impl_;
  i.host = this;
  {
    std::lock_guard lock(Impl::RegistryMutex());
    auto& slots = Impl::Slots();
    for (size_t s = 0; s < slots.size(); ++s)
      if (!slots[s]) {
        slots[s] = &i;
        i.slot = int(s);
        break;
      }
    if (i.slot < 0) throw std::runtime_error("Host: too many hosts alive at once");
    Impl::Order().push_back(this);
  }
  const SlotTable& fns = kSlotTables[size_t(i.slot)];

  i.basic = {fns.acquire, fns.release, &IsEqual};
  i.utils.copy = &Impl::Copy;
  i.utils.fill = &Impl::Fill;
  i.utils.host_new_handle = fns.newHandle;
  i.utils.host_lock_handle = &Impl::LockHandle;
  i.utils.host_unlock_handle = &Impl::UnlockHandle;
  i.utils.host_dispose_handle = &Impl::DisposeHandle;
  i.utils.ansi = {fns.sprintf, fns.strcpy};

  i.ansiSuite = {fns.sprintf, fns.strcpy};
  i.handleSuite = {fns.newHandle, &Impl::LockHandle, &Impl::UnlockHandle, &Impl::DisposeHandle,
                   &Impl::HandleSize};
  i.colorParamSuite = {&Impl::FloatColor};
  i.paramUtilsSuite = {&Impl::UpdateParamUI};
  i.colorSettingsSuite = {&Impl::NewWorkingSpaceProfile, &Impl::ApproximateGamma,
                          &Impl::DisposeProfile};
  i.pfInterfaceSuite = {&Impl::GetEffectLayer, &Impl::GetNewEffectForEffect};
  i.layerSuite = {&Impl::GetLayerFlags, &Impl::GetLayerParentComp};
  i.streamSuite = {&Impl::NewEffectStream, &Impl::DisposeStream};
  i.dynamicStreamSuite = {&Impl::SetDynamicStreamFlag};
  i.effectSuite = {&Impl::DisposeEffect};
  i.utilitySuite = {fns.executeScript};
  i.worldSuite = {&Impl::NewWorldFn, &Impl::DisposeWorldFn, &Impl::PixelFormatFn};
  i.transformSuite = {&Impl::TransferRectFn};
  i.iterate8Suite = {&Impl::IterateFn<PF_IteratePixel8Func, &Iterate8>};
  i.iterate16Suite = {&Impl::IterateFn<PF_IteratePixel16Func, &Iterate16>};
  i.iterateFloatSuite = {&Impl::IterateFn<PF_IteratePixelFloatFunc, &IterateFloat>};

  AddSuite(kPFANSISuite, kPFANSISuiteVersion1, &i.ansiSuite);
  AddSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &i.handleSuite);
  AddSuite(kPFColorParamSuite, kPFColorParamSuiteVersion1, &i.colorParamSuite);
  AddSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &i.paramUtilsSuite);
  AddSuite(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion3, &i.colorSettingsSuite);
  AddSuite(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &i.pfInterfaceSuite);
  AddSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13, &i.layerSuite);
  AddSuite(kAEGPStreamSuite, kAEGPStreamSuiteVersion7, &i.streamSuite);
  AddSuite(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion2, &i.dynamicStreamSuite);
  AddSuite(kAEGPEffectSuite, kAEGPEffectSuiteVersion2, &i.effectSuite);
  AddSuite(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion11, &i.utilitySuite);
  AddSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &i.worldSuite);
  AddSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &i.transformSuite);
  AddSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1, &i.iterate8Suite);
  AddSuite(kPFIterate16Suite, kPFIterate16SuiteVersion1, &i.iterate16Suite);
  AddSuite(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, &i.iterateFloatSuite);

  in_data_.inter.checkout_param = &Impl::CheckoutParam;
  in_data_.inter.checkin_param = &Impl::CheckinParam;
  in_data_.inter.add_param = &Impl::AddParam;
  in_data_.inter.abort = &Impl::Abort;
  in_data_.utils = &i.utils;
  in_data_.effect_ref = i.EffectRef();
  in_data_.quality = PF_Quality_HI;
  in_data_.version = (13 << 16) | 28;
  in_data_.appl_id = A_long(PF_FourCC('F', 'X', 'T', 'C'));
  in_data_.current_time = 0;
  in_data_.time_step = 1;
  in_data_.local_time_step = 1;
  in_data_.total_time = 1;
  in_data_.time_scale = 24;
  in_data_.field = PF_Field_FRAME;
  in_data_.downsample_x = {1, 1};
  in_data_.downsample_y = {1, 1};
  in_data_.pixel_aspect_ratio = {1, 1};
  in_data_.pica_basicP = &i.basic;

  // Parameter 0: the layer the effect is applied to.
  HostParam input;
  input.def.param_type = PF_Param_LAYER;
  input.declared = input.def;
  params_.push_back(input);

  if (options_.ownGLContext) MakeGLContext();
}

void Host::MakeGLContext() {
  Impl& i = *impl_;
  static std::atomic<int> next{0};
  i.glClass = "SorvanelHost" + std::to_string(next++);
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.lpszClassName = i.glClass.c_str();
  if (!RegisterClassExA(&windowClass)) {
    i.glClass.clear();
    Warn("the host could not register a window class for its OpenGL context");
    return;
  }
  i.glWindow = CreateWindowExA(0, i.glClass.c_str(), "effect-host", 0, 0, 0, 8, 8, nullptr, nullptr,
                               nullptr, nullptr);
  if (i.glWindow) i.glDC = GetDC(i.glWindow);
  PIXELFORMATDESCRIPTOR descriptor{};
  descriptor.nSize = sizeof descriptor;
  descriptor.nVersion = 1;
  descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  descriptor.iPixelType = PFD_TYPE_RGBA;
  if (i.glDC && SetPixelFormat(i.glDC, ChoosePixelFormat(i.glDC, &descriptor), &descriptor))
    i.glContext = wglCreateContext(i.glDC);
  if (!i.glContext) {
    Warn("the host could not make an OpenGL context of its own");
    DropGLContext();
  }
}

void Host::DropGLContext() {
  Impl& i = *impl_;
  if (i.glContext) {
    if (wglGetCurrentContext() == i.glContext) wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(i.glContext);
  }
  if (i.glDC) ReleaseDC(i.glWindow, i.glDC);
  if (i.glWindow) DestroyWindow(i.glWindow);
  if (!i.glClass.empty()) UnregisterClassA(i.glClass.c_str(), nullptr);
  i.glContext = nullptr;
  i.glDC = nullptr;
  i.glWindow = nullptr;
  i.glClass.clear();
}

HGLRC Host::GLContext() const { return impl_->glContext; }
HDC Host::GLDeviceContext() const { return impl_->glDC; }

Host::~Host() {
  if (global_setup_done_) GlobalSetdown();
  std::lock_guard lock(Impl::RegistryMutex());
  Impl::Slots()[size_t(impl_->slot)] = nullptr;
  auto& order = Impl::Order();
  order.erase(std::remove(order.begin(), order.end(), this), order.end());
  for (auto& [data, world] : impl_->worlds) DisposeWorld(&world);
  DropGLContext();
}

Host* Host::Current() {
  if (t_current) return t_current;
  std::lock_guard lock(Impl::RegistryMutex());
  return Impl::Order().empty() ? nullptr : Impl::Order().back();
}

void Host::Warn(std::string message) {
  if (options_.warningsToStderr) std::cerr << "effect-host: warning: " << message << '\n';
  warnings_.push_back(std::move(message));
}

void Host::AddSuite(std::string name, A_long version, const void* table) {
  impl_->suites[{std::move(name), version}] = table;
}

PF_Err Host::Call(PF_Cmd cmd, void* extra) {
  Impl& i = *impl_;
  Host* outer = t_current;
  t_current = this;
  // Effects' records live on their stacks: addresses repeat between commands.
  if (!outer) i.paramCheckedIn.clear();
  CoutToCerr redirect(options_.pluginCoutToStderr);

  i.commandParams = CurrentDefs();
  i.commandParamPtrs.clear();
  for (auto& def : i.commandParams) i.commandParamPtrs.push_back(&def);
  in_data_.num_params = ParamCount();
  std::memset(out_data_.return_msg, 0, sizeof out_data_.return_msg);

  // The host's own context is current while it calls the plug-in, and must
  // be current again when the plug-in returns.
  const HDC outerDC = i.glContext ? wglGetCurrentDC() : nullptr;
  const HGLRC outerContext = i.glContext ? wglGetCurrentContext() : nullptr;
  if (i.glContext && !wglMakeCurrent(i.glDC, i.glContext))
    Warn("the host could not make its OpenGL context current");

  PF_Err err;
  try {
    err = entry_(cmd, &in_data_, &out_data_, i.commandParamPtrs.data(), &i.output, extra);
  } catch (...) {
    i.ProtocolError("an exception left the entry point during " + CommandName(cmd));
    err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  if (i.glContext) {
    context_current_after_call_ =
        wglGetCurrentContext() == i.glContext && wglGetCurrentDC() == i.glDC;
    if (!context_current_after_call_)
      i.ProtocolError("the host's OpenGL context was not current after " + CommandName(cmd));
    if (outerContext != i.glContext) wglMakeCurrent(outerDC, outerContext);
  }
  if (cmd != PF_Cmd_ABOUT && out_data_.return_msg[0])
    Warn("the plug-in says (" + CommandName(cmd) + "): " +
         std::string(out_data_.return_msg,
                     strnlen(out_data_.return_msg, sizeof out_data_.return_msg)));
  t_current = outer;
  return err;
}

PF_Err Host::Start() {
  if (PF_Err e = About()) return e;
  if (PF_Err e = GlobalSetup()) return e;
  if (PF_Err e = ParamsSetup()) return e;
  if (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI) return UpdateParamsUI();
  return PF_Err_NONE;
}

PF_Err Host::About() {
  const PF_Err err = Call(PF_Cmd_ABOUT);
  about_text_.assign(out_data_.return_msg,
                     strnlen(out_data_.return_msg, sizeof out_data_.return_msg));
  return err;
}

PF_Err Host::GlobalSetup() {
  out_data_.my_version = 0;
  out_data_.out_flags = 0;
  out_data_.out_flags2 = 0;
  const PF_Err err = Call(PF_Cmd_GLOBAL_SETUP);
  if (err) return err;
  global_setup_done_ = true;
  out_flags_ = out_data_.out_flags;
  out_flags2_ = out_data_.out_flags2;
  if (options_.pipl) {
    const PiplInfo& pipl = *options_.pipl;
    if (out_flags_ != pipl.outFlags)
      Warn("global set-up reports out_flags " + Hex(A_u_long(out_flags_)) +
           " but the property list says " + Hex(A_u_long(pipl.outFlags)));
    if (out_flags2_ != pipl.outFlags2)
      Warn("global set-up reports out_flags2 " + Hex(A_u_long(out_flags2_)) +
           " but the property list says " + Hex(A_u_long(pipl.outFlags2)));
    if (out_data_.my_version != pipl.version)
      Warn("global set-up reports version " + VersionText(out_data_.my_version) +
           " but the property list says " + VersionText(pipl.version));
  }
  return PF_Err_NONE;
}

PF_Err Host::ParamsSetup() {
  params_.resize(1);
  out_data_.num_params = 0;
  const PF_Err err = Call(PF_Cmd_PARAMS_SETUP);
  RebuildGroups();
  if (err) return err;
  if (out_data_.num_params != ParamCount())
    Warn("parameter set-up reports " + std::to_string(out_data_.num_params) +
         " parameters but declared " + std::to_string(ParamCount() - 1) +
         " besides the input layer");
  std::set<A_long> ids;
  for (int index = 1; index < ParamCount(); ++index)
    if (!ids.insert(params_[size_t(index)].diskId).second)
      Warn("disk id " + std::to_string(params_[size_t(index)].diskId) + " is used twice");
  in_data_.num_params = ParamCount();
  return PF_Err_NONE;
}

PF_Err Host::UpdateParamsUI() { return Call(PF_Cmd_UPDATE_PARAMS_UI); }

PF_Err Host::GlobalSetdown() {
  global_setup_done_ = false;
  return Call(PF_Cmd_GLOBAL_SETDOWN);
}

PF_Err Host::UserChangedParam(PF_ParamIndex index) {
  PF_UserChangedParamExtra extra{index};
  const PF_Err err = Call(PF_Cmd_USER_CHANGED_PARAM, &extra);
  // Values the plug-in changed and flagged are taken over, as the host does,
  // also when it reports an error afterwards.
  const auto& changed = impl_->commandParams;
  for (size_t k = 1; k < changed.size() && k < params_.size(); ++k)
    if (changed[k].uu.change_flag & PF_ChangeFlag_CHANGED_VALUE) {
      if (changed[k].param_type != params_[k].def.param_type) {
        impl_->ProtocolError("USER_CHANGED_PARAM changed the type of parameter " +
                             std::to_string(k));
        continue;
      }
      params_[k].def.u = changed[k].u;
    }
  return err;
}

PF_Err Host::ApplyUserChange(PF_ParamIndex index) {
  if (params_[size_t(index)].def.flags & PF_ParamFlag_SUPERVISE)
    if (PF_Err e = UserChangedParam(index)) return e;
  if (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI) return UpdateParamsUI();
  return PF_Err_NONE;
}

PF_Err Host::SetValue(PF_ParamIndex index, double value) {
  HostParam& p = MutableParam(index);
  switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER: p.def.u.fs_d.value = value; break;
    case PF_Param_CHECKBOX: p.def.u.bd.value = value != 0 ? 1 : 0; break;
    case PF_Param_POPUP: p.def.u.pd.value = A_long(value); break;
    case PF_Param_SLIDER: p.def.u.sd.value = A_long(value); break;
    case PF_Param_ANGLE: p.def.u.ad.value = PF_Fixed(std::lround(value * 65536.0)); break;
    default:
      throw std::invalid_argument("SetValue: parameter " + std::to_string(index) +
                                  " takes no number");
  }
  return ApplyUserChange(index);
}

PF_Err Host::SetColor(PF_ParamIndex index, PF_Pixel color) {
  HostParam& p = MutableParam(index);
  if (p.def.param_type != PF_Param_COLOR)
    throw std::invalid_argument("SetColor: parameter " + std::to_string(index) +
                                " is not a colour");
  p.def.u.cd.value = color;
  p.floatColor.reset();
  return ApplyUserChange(index);
}

PF_Err Host::SetValueUnion(PF_ParamIndex index, const PF_ParamDefUnion& value) {
  MutableParam(index).def.u = value;
  return ApplyUserChange(index);
}

PF_Err Host::PressButton(PF_ParamIndex index) {
  if (MutableParam(index).def.param_type != PF_Param_BUTTON)
    throw std::invalid_argument("PressButton: parameter " + std::to_string(index) +
                                " is not a button");
  return ApplyUserChange(index);
}

void Host::SetFloatColor(PF_ParamIndex index, PF_PixelFloat color) {
  MutableParam(index).floatColor = color;
}

PF_Err Host::SmartPreRender(const PF_RenderRequest& request, PF_PreRenderOutput& output,
                            A_short bitdepth) {
  PF_PreRenderInput input{request, bitdepth};
  PF_PreRenderCallbacks callbacks{};
  callbacks.checkout_layer = [](PF_ProgPtr ref, PF_ParamIndex index, A_long id,
                                const PF_RenderRequest* req, A_long, A_long, A_u_long,
                                PF_CheckoutResult* result) -> PF_Err {
    Impl* i = Impl::OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_layer")) return e;
    if (!req || !result) return PF_Err_BAD_CALLBACK_PARAM;
    Host& h = *i->host;
    if (!i->ValidIndex(index) || h.params_[size_t(index)].def.param_type != PF_Param_LAYER)
      return PF_Err_INVALID_INDEX;
    for (const auto& c : h.layer_checkouts_)
      if (c.checkoutId == id) {
        i->ProtocolError("checkout_layer with check-out id " + std::to_string(id) + " twice");
        return PF_Err_BAD_CALLBACK_PARAM;
      }
    PF_CheckoutResult r{};
    r.par = {1, 1};
    if (index == 0) {  // a mask layer with no layer chosen yields nothing
      const PF_LRect bounds{0, 0, h.layer_.width, h.layer_.height};
      r.max_result_rect = bounds;
      r.result_rect = {std::max(bounds.left, req->rect.left), std::max(bounds.top, req->rect.top),
                       std::min(bounds.right, req->rect.right),
                       std::min(bounds.bottom, req->rect.bottom)};
      if (r.result_rect.left >= r.result_rect.right || r.result_rect.top >= r.result_rect.bottom)
        r.result_rect = {};
      r.ref_width = h.layer_.width;
      r.ref_height = h.layer_.height;
    }
    *result = r;
    h.layer_checkouts_.push_back({index, id, *req, r});
    return PF_Err_NONE;
  };
  PF_PreRenderExtra extra{&input, &output, &callbacks};
  layer_checkouts_.clear();
  return Call(PF_Cmd_SMART_PRE_RENDER, &extra);
}

namespace {

A_long Scaled(A_long n, PF_RationalScale s) {  // rounded up, as a draft keeps every partial pixel
  if (s.num <= 0 || s.den == 0) return n;
  return A_long(((long long)n * s.num + s.den - 1) / A_long(s.den));
}
A_long ScaledOffset(A_long n, PF_RationalScale s) {
  if (s.num <= 0 || s.den == 0) return n;
  const long long p = (long long)n * s.num;
  return A_long(p >= 0 ? p / A_long(s.den) : -((-p + A_long(s.den) - 1) / A_long(s.den)));
}

// A copy of `src` at width x height (the nearest pixel when the size changes).
World Resampled(const PF_EffectWorld& src, A_long width, A_long height) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  World out(width, height, format);
  if (width == src.width && height == src.height) {
    CopyWorld(&src, out.get(), nullptr, nullptr);
    return out;
  }
  const std::size_t bpp = BytesPerPixel(format);
  for (A_long y = 0; y < height; ++y) {
    const A_long sy = A_long((y + 0.5) * src.height / height);
    for (A_long x = 0; x < width; ++x) {
      const A_long sx = A_long((x + 0.5) * src.width / width);
      std::memcpy(PixelAt<char>(out.def(), 0, y) + std::size_t(x) * bpp,
                  PixelAt<char>(src, 0, sy) + std::size_t(sx) * bpp, bpp);
    }
  }
  return out;
}

// The pixels at the render's resolution: at full size the caller's world
// itself (a record sharing its pixels; the plug-in only reads its input and
// mask), else a resampled copy kept in `storage`.
PF_EffectWorld AtResolution(const PF_EffectWorld& src, A_long width, A_long height,
                            World& storage) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  if (width != src.width || height != src.height || !src.data) {
    storage = Resampled(src, width, height);
    return storage.def();
  }
  PF_EffectWorld view = src;
  view.origin_x = view.origin_y = 0;
  view.extent_hint = PF_Rect{0, 0, src.width, src.height};
  return view;
}

bool EmptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

}  // namespace

RenderResult Host::RenderFrame(const RenderRequest& rq) {
  const Clock::time_point start = Clock::now();
  Impl& i = *impl_;
  RenderResult result;
  RenderTimings& timings = result.timings;

  // The layer as the host has it at this resolution.
  World layerCopy, maskCopy;
  PF_EffectWorld layerPixels{}, maskPixels{};
  if (rq.input)
    layerPixels = AtResolution(*rq.input, Scaled(rq.input->width, rq.downsampleX),
                               Scaled(rq.input->height, rq.downsampleY), layerCopy);
  if (rq.mask)
    maskPixels = AtResolution(*rq.mask, Scaled(rq.mask->width, rq.downsampleX),
                              Scaled(rq.mask->height, rq.downsampleY), maskCopy);
  const A_long layerW = rq.input ? layerPixels.width : Scaled(rq.compWidth, rq.downsampleX);
  const A_long layerH = rq.input ? layerPixels.height : Scaled(rq.compHeight, rq.downsampleY);
  if (layerW <= 0 || layerH <= 0)
    throw std::invalid_argument("RenderFrame: a layer without pixels needs a comp size");
  const A_long compW = rq.compWidth > 0 ? Scaled(rq.compWidth, rq.downsampleX) : layerW;
  const A_long compH = rq.compHeight > 0 ? Scaled(rq.compHeight, rq.downsampleY) : layerH;
  const A_long atX = ScaledOffset(rq.layerX, rq.downsampleX),
               atY = ScaledOffset(rq.layerY, rq.downsampleY);
  PF_PixelFormat format = PF_PixelFormat_ARGB32;
  if (rq.input) GetPixelFormat(&layerPixels, &format);
  const A_short bitdepth = format == PF_PixelFormat_ARGB128  ? 32
                           : format == PF_PixelFormat_ARGB64 ? 16
                                                             : 8;

  layer_.width = layerW;
  layer_.height = layerH;
  layer_.flags = rq.adjustmentLayer
                     ? (layer_.flags | AEGP_LayerFlag_ADJUSTMENT_LAYER)
                     : (layer_.flags & ~AEGP_LayerFlags(AEGP_LayerFlag_ADJUSTMENT_LAYER));
  in_data_.current_time = rq.currentTime;
  in_data_.time_step = rq.timeStep;
  in_data_.local_time_step = rq.timeStep;
  in_data_.time_scale = rq.timeScale;
  in_data_.downsample_x = rq.downsampleX;
  in_data_.downsample_y = rq.downsampleY;
  in_data_.width = layerW;
  in_data_.height = layerH;
  in_data_.extent_hint = {0, 0, layerW, layerH};

  // The layer parameters carry their worlds for this frame.
  PF_ParamIndex maskIndex = -1;
  for (int k = 1; k < ParamCount() && maskIndex < 0; ++k)
    if (params_[size_t(k)].def.param_type == PF_Param_LAYER) maskIndex = k;
  const PF_LayerDef savedInput = params_[0].def.u.ld;
  const std::optional<PF_LayerDef> savedMask =
      maskIndex > 0 ? std::optional(params_[size_t(maskIndex)].def.u.ld) : std::nullopt;
  params_[0].def.u.ld = rq.input ? layerPixels : PF_LayerDef{};
  if (maskIndex > 0) params_[size_t(maskIndex)].def.u.ld = rq.mask ? maskPixels : PF_LayerDef{};
  struct Restore {
    Host* host;
    PF_ParamIndex maskIndex;
    const PF_LayerDef& input;
    const std::optional<PF_LayerDef>& mask;
    ~Restore() {
      host->params_[0].def.u.ld = input;
      if (mask) host->params_[size_t(maskIndex)].def.u.ld = *mask;
      host->impl_->frame = nullptr;
    }
  } restore{this, maskIndex, savedInput, savedMask};
  timings.prepareMs = Ms(start, Clock::now());

  // Smart pre-render asks for the composition's rectangle, in layer coordinates.
  PF_RenderRequest request{};
  request.rect = {-atX, -atY, compW - atX, compH - atY};
  request.field = PF_Field_FRAME;
  request.channel_mask = 0xF;
  PF_PreRenderOutput pre{};
  Clock::time_point t = Clock::now();
  result.err = SmartPreRender(request, pre, bitdepth);
  timings.preRenderMs = Ms(t, Clock::now());
  result.resultRect = pre.result_rect;
  if (result.err) {
    if (pre.pre_render_data && pre.delete_pre_render_data_func)
      pre.delete_pre_render_data_func(pre.pre_render_data);
    timings.totalMs = Ms(start, Clock::now());
    return result;
  }

  // The input as checked out: the part of the layer in the check-out's result.
  Impl::Frame frame;
  frame.timings = &timings;
  World croppedInput;
  t = Clock::now();
  for (const LayerCheckout& c : layer_checkouts_) {
    if (c.index != 0 || !rq.input || EmptyRect(c.result.result_rect)) continue;
    const PF_LRect& r = c.result.result_rect;
    PF_EffectWorld* world = &layerPixels;
    if (r.left != 0 || r.top != 0 || r.right != layerW || r.bottom != layerH) {
      croppedInput = World(r.right - r.left, r.bottom - r.top, format);
      const PF_Rect from{r.left, r.top, r.right, r.bottom};
      CopyWorld(&layerPixels, croppedInput.get(), &from, nullptr);
      world = croppedInput.get();
    }
    world->origin_x = r.left;
    world->origin_y = r.top;
    frame.input = world;
    break;
  }
  if (!rq.withoutOutput && !EmptyRect(pre.result_rect)) {
    frame.output = World(pre.result_rect.right - pre.result_rect.left,
                         pre.result_rect.bottom - pre.result_rect.top, format);
    frame.output.def().origin_x = pre.result_rect.left;
    frame.output.def().origin_y = pre.result_rect.top;
  }
  timings.prepareMs += Ms(t, Clock::now());

  PF_SmartRenderInput input{request, bitdepth, pre.pre_render_data};
  PF_SmartRenderCallbacks callbacks{&Impl::CheckoutLayerPixels, &Impl::CheckinLayerPixels,
                                    &Impl::CheckoutOutput};
  PF_SmartRenderExtra extra{&input, &callbacks};
  i.frame = &frame;
  t = Clock::now();
  result.err = Call(PF_Cmd_SMART_RENDER, &extra);
  timings.renderMs = Ms(t, Clock::now());
  i.frame = nullptr;
  if (pre.pre_render_data && pre.delete_pre_render_data_func)
    pre.delete_pre_render_data_func(pre.pre_render_data);

  result.output = std::move(frame.output);
  timings.totalMs = Ms(start, Clock::now());
  return result;
}

const HostParam& Host::Param(PF_ParamIndex index) const {
  if (index < 0 || index >= ParamCount())
    throw std::out_of_range("no parameter " + std::to_string(index));
  return params_[size_t(index)];
}

HostParam& Host::MutableParam(PF_ParamIndex index) {
  if (index < 0 || index >= ParamCount())
    throw std::out_of_range("no parameter " + std::to_string(index));
  return params_[size_t(index)];
}

std::vector<std::string> Host::GroupPath(PF_ParamIndex index) const {
  std::vector<std::string> path;
  for (int g = Param(index).group; g >= 0; g = params_[size_t(g)].group)
    path.push_back(params_[size_t(g)].name);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<PF_ParamDef> Host::CurrentDefs() const {
  std::vector<PF_ParamDef> defs;
  defs.reserve(params_.size());
  for (size_t k = 0; k < params_.size(); ++k) {
    PF_ParamDef def = params_[k].def;
    def.uu.change_flag = PF_ChangeFlag_NONE;
    def.unused = A_long(k + 1);  // lets the host's suites tell which parameter a copy is
    defs.push_back(def);
  }
  return defs;
}

std::unique_ptr<Host::ParamCopies> Host::CopyParams() const {
  auto copies = std::make_unique<ParamCopies>();
  copies->defs = CurrentDefs();
  for (auto& def : copies->defs) copies->pointers.push_back(&def);
  return copies;
}

void Host::RebuildGroups() {
  std::vector<int> open;
  for (size_t k = 1; k < params_.size(); ++k) {
    HostParam& p = params_[k];
    if (p.def.param_type == PF_Param_GROUP_END) {
      if (open.empty()) {
        Warn("parameter " + std::to_string(k) + " ends a group that was never started");
        p.group = -1;
        p.depth = 0;
        continue;
      }
      // A group end belongs to the group it closes.
      p.group = open.back();
      p.depth = int(open.size());
      open.pop_back();
      continue;
    }
    p.group = open.empty() ? -1 : open.back();
    p.depth = int(open.size());
    if (p.def.param_type == PF_Param_GROUP_START) open.push_back(int(k));
  }
  if (!open.empty()) Warn("group \"" + params_[size_t(open.back())].name + "\" is never ended");
}

void Host::RefuseSuite(std::string name) { impl_->equipment.RefuseSuite(std::move(name)); }

void Host::Fail(std::string function, A_long code, int nth) {
  impl_->equipment.Fail(std::move(function), code, nth);
}

void Host::ClearFailures() { impl_->equipment.ClearFailures(); }

int Host::Calls(std::string_view function) const { return impl_->equipment.Calls(function); }

void Host::LogCalls(bool on) { impl_->equipment.LogCalls(on); }

const std::vector<std::string>& Host::CallLog() const { return impl_->equipment.CallLog(); }

int Host::SuiteAcquisitions(std::string_view suite) const {
  auto it = impl_->acquired.find(suite);
  return it == impl_->acquired.end() ? 0 : it->second;
}

int Host::SuiteReleases(std::string_view suite) const {
  auto it = impl_->released.find(suite);
  return it == impl_->released.end() ? 0 : it->second;
}

std::map<std::string, int> Host::Outstanding() const {
  std::map<std::string, int> live;
  auto put = [&](const std::string& kind, size_t n) {
    if (n) live[kind] = int(n);
  };
  put("effect", impl_->effects.size());
  put("stream", impl_->streams.size());
  put("color profile", impl_->profiles.size());
  put("handle", size_t(impl_->handles.LiveCount()));
  put("world", impl_->worlds.size());
  put("param check-out", impl_->paramCheckouts.size());
  for (const auto& [name, n] : impl_->acquired)
    put("suite " + name, size_t(n - SuiteReleases(name)));
  return live;
}

std::string Host::LeakReport() const {
  std::ostringstream out;
  for (const auto& [kind, n] : Outstanding()) out << n << " " << kind << " not given back\n";
  for (const auto& e : protocol_errors_) out << e << '\n';
  return out.str();
}

std::string CommandName(PF_Cmd cmd) {
  static const char* const kNames[] = {"PF_Cmd_ABOUT",
                                       "PF_Cmd_GLOBAL_SETUP",
                                       "PF_Cmd_UNUSED_0",
                                       "PF_Cmd_GLOBAL_SETDOWN",
                                       "PF_Cmd_PARAMS_SETUP",
                                       "PF_Cmd_SEQUENCE_SETUP",
                                       "PF_Cmd_SEQUENCE_RESETUP",
                                       "PF_Cmd_SEQUENCE_FLATTEN",
                                       "PF_Cmd_SEQUENCE_SETDOWN",
                                       "PF_Cmd_DO_DIALOG",
                                       "PF_Cmd_FRAME_SETUP",
                                       "PF_Cmd_RENDER",
                                       "PF_Cmd_FRAME_SETDOWN",
                                       "PF_Cmd_USER_CHANGED_PARAM",
                                       "PF_Cmd_UPDATE_PARAMS_UI",
                                       "PF_Cmd_EVENT",
                                       "PF_Cmd_GET_EXTERNAL_DEPENDENCIES",
                                       "PF_Cmd_COMPLETELY_GENERAL",
                                       "PF_Cmd_QUERY_DYNAMIC_FLAGS",
                                       "PF_Cmd_AUDIO_RENDER",
                                       "PF_Cmd_AUDIO_SETUP",
                                       "PF_Cmd_AUDIO_SETDOWN",
                                       "PF_Cmd_ARBITRARY_CALLBACK",
                                       "PF_Cmd_SMART_PRE_RENDER",
                                       "PF_Cmd_SMART_RENDER"};
  if (cmd >= 0 && size_t(cmd) < std::size(kNames)) return kNames[cmd];
  return "command " + std::to_string(cmd);
}

}  // namespace sorvanel::host
