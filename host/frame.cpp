// One frame through the smart-render protocol: the layer at the render's
// resolution, smart pre-render and its check-outs, the output world from its
// result, smart render and the callbacks that hand out the frame's worlds.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_impl.h"
#include "image_io.h"
#include "text.h"
#include "worlds.h"

namespace sorvanel::host {

namespace {

using Impl = Host::Impl;

// ---- the smart-render callbacks
PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
  Impl* i = OfEffectRef(ref);
  if (!i) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = i->Enter("checkout_layer_pixels")) return e;
  if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = nullptr;
  if (!i->frame) {
    i->ProtocolError("checkout_layer_pixels outside a smart render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const auto& checkouts = i->host->LayerCheckouts();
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
PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long id) {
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
PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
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

// Sizes and positions at the render's resolution, in 64 bits: a layer placed
// near the ends of the 32-bit range must not wrap.
long long Scaled(long long n, PF_RationalScale s) {  // rounded up, as a draft keeps partial pixels
  if (s.num <= 0 || s.den == 0) return n;
  return (n * s.num + s.den - 1) / (long long)s.den;
}
long long ScaledOffset(long long n, PF_RationalScale s) {
  if (s.num <= 0 || s.den == 0) return n;
  const long long p = n * s.num;
  return p >= 0 ? p / (long long)s.den : -((-p + (long long)s.den - 1) / (long long)s.den);
}

constexpr long long kLongMax = std::numeric_limits<A_long>::max();
constexpr long long kLongMin = std::numeric_limits<A_long>::min();
bool FitsLong(long long v) { return v >= kLongMin && v <= kLongMax; }

// A world of the frame, named in the one line that says it could not be had.
World FrameWorld(long long width, long long height, PF_PixelFormat format, const char* what,
                 bool cleared = true) {
  try {
    if (width > kLongMax || height > kLongMax) throw std::bad_alloc();
    return cleared ? World(A_long(width), A_long(height), format)
                   : World(A_long(width), A_long(height), format, kUncleared);
  } catch (const std::bad_alloc&) {
    const double bytes = double(width) * double(height) * double(BytesPerPixel(format));
    throw Error("cannot allocate the " + SizeText(width, height) + " " +
                DepthText(DepthOfFormat(format)) + " " + what + " (" + BytesText(bytes) + ")");
  }
}

// A copy of `src` at width x height (the nearest pixel when the size changes).
World Resampled(const PF_EffectWorld& src, long long width, long long height, const char* what) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  World out = FrameWorld(width, height, format, what, /*cleared=*/false);  // every pixel is copied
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
PF_EffectWorld PixelsAtResolution(const PF_EffectWorld& src, long long width, long long height,
                                  World& storage, const char* what) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  if (width != src.width || height != src.height || !src.data) {
    storage = Resampled(src, width, height, what);
    return storage.def();
  }
  PF_EffectWorld view = src;
  view.origin_x = view.origin_y = 0;
  view.extent_hint = PF_Rect{0, 0, src.width, src.height};
  return view;
}

bool EmptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }
long long Width(const PF_LRect& r) { return (long long)r.right - r.left; }
long long Height(const PF_LRect& r) { return (long long)r.bottom - r.top; }

// Pre-render's data, deleted on every way out of the frame.
struct PreRenderData {
  PF_PreRenderOutput& pre;
  ~PreRenderData() {
    if (pre.pre_render_data && pre.delete_pre_render_data_func)
      pre.delete_pre_render_data_func(pre.pre_render_data);
  }
};

}  // namespace

PF_Err Host::SmartPreRender(const PF_RenderRequest& request, PF_PreRenderOutput& output,
                            A_short bitdepth) {
  PF_PreRenderInput input{request, bitdepth};
  PF_PreRenderCallbacks callbacks{};
  callbacks.checkout_layer = [](PF_ProgPtr ref, PF_ParamIndex index, A_long id,
                                const PF_RenderRequest* req, A_long, A_long, A_u_long,
                                PF_CheckoutResult* result) -> PF_Err {
    Impl* i = OfEffectRef(ref);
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

// RenderFrame's phases over one request. Each hands the next what it made in
// the members; the destructor checks the layer parameters back in.
class FrameRender {
 public:
  FrameRender(Host& host, const RenderRequest& rq) : host_(host), rq_(rq) {}
  FrameRender(const FrameRender&) = delete;
  FrameRender& operator=(const FrameRender&) = delete;

  void CheckRequest();
  void SetUpLayer();
  void CheckOutLayers();
  bool PreRender();
  void CheckDriverLimits();
  void AllocateWorlds();
  void PlaceMask();
  void SmartRender();
  RenderResult Finish();

 private:
  // The layer parameters as they were, put back on every way out.
  struct LayerParamsCheckIn {
    Host* host = nullptr;  // null until checked out
    PF_ParamIndex maskIndex = -1;
    PF_LayerDef input{};
    std::optional<PF_LayerDef> mask;
    ~LayerParamsCheckIn() {
      if (!host) return;
      host->params_[0].def.u.ld = input;
      if (mask) host->params_[size_t(maskIndex)].def.u.ld = *mask;
      host->impl_->frame = nullptr;
    }
  };

  Host& host_;
  const RenderRequest& rq_;
  const Clock::time_point start_ = Clock::now();
  RenderResult result_;
  // The layer as the host has it at this resolution.
  World layerCopy_, maskCopy_, placedMask_;
  PF_EffectWorld layerPixels_{}, maskPixels_{};
  long long layerW_ = 0, layerH_ = 0;
  // The composition's rectangle in layer coordinates, as pre-render is asked for it.
  long long compRect_[4] = {};
  long long maskAt_[2] = {};  // the mask's top-left in the layer, at this resolution
  PF_PixelFormat format_ = PF_PixelFormat_ARGB32;
  A_short bitdepth_ = 8;
  LayerParamsCheckIn checkIn_;
  PF_RenderRequest request_{};
  PF_PreRenderOutput pre_{};
  PreRenderData preData_{pre_};
  const LayerCheckout* inputCheckout_ = nullptr;
  bool makesOutput_ = false;
  Frame frame_;
  World croppedInput_;
};

RenderResult Host::RenderFrame(const RenderRequest& rq) {
  FrameRender render(*this, rq);
  render.CheckRequest();
  render.SetUpLayer();
  render.CheckOutLayers();
  if (!render.PreRender()) return render.Finish();
  render.CheckDriverLimits();
  render.AllocateWorlds();
  render.SmartRender();
  return render.Finish();
}

// The layer and the composition at the render's resolution; coordinates the
// plug-in interface cannot carry are refused.
void FrameRender::CheckRequest() {
  const RenderRequest& rq = rq_;
  if (rq.input)
    layerPixels_ = PixelsAtResolution(*rq.input, Scaled(rq.input->width, rq.downsampleX),
                                      Scaled(rq.input->height, rq.downsampleY), layerCopy_,
                                      "input at this resolution");
  if (rq.mask)
    maskPixels_ = PixelsAtResolution(*rq.mask, Scaled(rq.mask->width, rq.downsampleX),
                                     Scaled(rq.mask->height, rq.downsampleY), maskCopy_,
                                     "mask at this resolution");
  layerW_ = rq.input ? layerPixels_.width : Scaled(rq.compWidth, rq.downsampleX);
  layerH_ = rq.input ? layerPixels_.height : Scaled(rq.compHeight, rq.downsampleY);
  if (layerW_ <= 0 || layerH_ <= 0)
    throw std::invalid_argument("RenderFrame: a layer without pixels needs a comp size");
  const long long compW = rq.compWidth > 0 ? Scaled(rq.compWidth, rq.downsampleX) : layerW_;
  const long long compH = rq.compHeight > 0 ? Scaled(rq.compHeight, rq.downsampleY) : layerH_;
  const long long atX = ScaledOffset(rq.layerX, rq.downsampleX),
                  atY = ScaledOffset(rq.layerY, rq.downsampleY);
  const long long rect[4] = {-atX, -atY, compW - atX, compH - atY};
  std::copy(std::begin(rect), std::end(rect), compRect_);
  maskAt_[0] = ScaledOffset(rq.maskX, rq.downsampleX);
  maskAt_[1] = ScaledOffset(rq.maskY, rq.downsampleY);
  if (!std::all_of(std::begin(rect), std::end(rect), FitsLong) || !FitsLong(layerW_) ||
      !FitsLong(layerH_))
    throw Error("the layer at " + std::to_string(rq.layerX) + "," + std::to_string(rq.layerY) +
                " puts the " + SizeText(compW, compH) + " composition at x " +
                std::to_string(rect[0]) + " to " + std::to_string(rect[2]) + ", y " +
                std::to_string(rect[1]) + " to " + std::to_string(rect[3]) +
                " of the layer, beyond the plug-in interface's 32-bit coordinates");
  result_.layerRect = {A_long(atX), A_long(atY), A_long(atX + layerW_), A_long(atY + layerH_)};
  if (rq.input) GetPixelFormat(&layerPixels_, &format_);
  bitdepth_ = format_ == PF_PixelFormat_ARGB128 ? 32 : format_ == PF_PixelFormat_ARGB64 ? 16 : 8;
}

// The layer and the in-data as the plug-in reads them for this frame.
void FrameRender::SetUpLayer() {
  HostLayer& layer = host_.layer_;
  layer.width = A_long(layerW_);
  layer.height = A_long(layerH_);
  layer.flags = rq_.adjustmentLayer
                    ? (layer.flags | AEGP_LayerFlag_ADJUSTMENT_LAYER)
                    : (layer.flags & ~AEGP_LayerFlags(AEGP_LayerFlag_ADJUSTMENT_LAYER));
  PF_InData& in = host_.in_data_;
  in.current_time = rq_.currentTime;
  in.time_step = rq_.timeStep;
  in.local_time_step = rq_.timeStep;
  in.time_scale = rq_.timeScale;
  in.downsample_x = rq_.downsampleX;
  in.downsample_y = rq_.downsampleY;
  in.width = A_long(layerW_);
  in.height = A_long(layerH_);
  in.extent_hint = {0, 0, A_long(layerW_), A_long(layerH_)};
}

// The layer parameters carry their worlds for this frame.
void FrameRender::CheckOutLayers() {
  auto& params = host_.params_;
  PF_ParamIndex maskIndex = -1;
  for (int k = 1; k < host_.ParamCount() && maskIndex < 0; ++k)
    if (params[size_t(k)].def.param_type == PF_Param_LAYER) maskIndex = k;
  checkIn_.maskIndex = maskIndex;
  checkIn_.input = params[0].def.u.ld;
  if (maskIndex > 0) checkIn_.mask = params[size_t(maskIndex)].def.u.ld;
  checkIn_.host = &host_;
  params[0].def.u.ld = rq_.input ? layerPixels_ : PF_LayerDef{};
  if (maskIndex > 0) params[size_t(maskIndex)].def.u.ld = rq_.mask ? maskPixels_ : PF_LayerDef{};
  result_.timings.prepareMs = Ms(start_, Clock::now());
}

// Smart pre-render asks for the composition's rectangle; false when the
// plug-in returned an error.
bool FrameRender::PreRender() {
  request_.rect = {A_long(compRect_[0]), A_long(compRect_[1]), A_long(compRect_[2]),
                   A_long(compRect_[3])};
  request_.field = PF_Field_FRAME;
  request_.channel_mask = 0xF;
  const Clock::time_point t = Clock::now();
  result_.err = host_.SmartPreRender(request_, pre_, bitdepth_);
  result_.timings.preRenderMs = Ms(t, Clock::now());
  result_.resultRect = pre_.result_rect;
  if (result_.err) return false;

  for (const LayerCheckout& c : host_.layer_checkouts_)
    if (c.index == 0 && rq_.input && !EmptyRect(c.result.result_rect)) {
      inputCheckout_ = &c;
      break;
    }
  makesOutput_ = !rq_.withoutOutput && !EmptyRect(pre_.result_rect);
  return true;
}

// Beyond the driver's limits the effect's framebuffers are incomplete and it
// returns the source alone, reporting success: refused before anything is
// allocated or drawn.
void FrameRender::CheckDriverLimits() {
  if (!host_.options_.checkDriverLimits || !(makesOutput_ || inputCheckout_)) return;
  const DriverLimits limits = host_.GetDriverLimits();
  const bool scaled = rq_.downsampleX.num != A_long(rq_.downsampleX.den) ||
                      rq_.downsampleY.num != A_long(rq_.downsampleY.den);
  const std::string at = scaled ? " at this resolution" : "";
  if (makesOutput_)
    host::CheckDriverLimits(
        limits, Width(pre_.result_rect), Height(pre_.result_rect),
        (rq_.adjustmentLayer ? "the output (the adjustment layer's composition)" : "the output") +
            at)
        .orThrow();
  if (inputCheckout_)
    host::CheckDriverLimits(limits, Width(inputCheckout_->result.result_rect),
                            Height(inputCheckout_->result.result_rect), "the input layer" + at)
        .orThrow();
}

// The input as checked out (the part of the layer in the check-out's result)
// and the output world of pre-render's result.
void FrameRender::AllocateWorlds() {
  frame_.timings = &result_.timings;
  const Clock::time_point t = Clock::now();
  if (inputCheckout_) {
    const PF_LRect& r = inputCheckout_->result.result_rect;
    PF_EffectWorld* world = &layerPixels_;
    if (r.left != 0 || r.top != 0 || r.right != layerW_ || r.bottom != layerH_) {
      croppedInput_ = FrameWorld(Width(r), Height(r), format_, "input");
      const PF_Rect from{r.left, r.top, r.right, r.bottom};
      CopyWorld(&layerPixels_, croppedInput_.get(), &from, nullptr);
      world = croppedInput_.get();
    }
    world->origin_x = r.left;
    world->origin_y = r.top;
    frame_.input = world;
  }
  if (makesOutput_) {
    frame_.output =
        FrameWorld(Width(pre_.result_rect), Height(pre_.result_rect), format_, "output");
    frame_.output.def().origin_x = pre_.result_rect.left;
    frame_.output.def().origin_y = pre_.result_rect.top;
    PlaceMask();
  }
  result_.timings.prepareMs += Ms(t, Clock::now());
}

// The plug-in reads the mask from the output's top-left: a mask placed
// elsewhere in the layer is copied to where it lands on the output.
void FrameRender::PlaceMask() {
  if (!rq_.mask || checkIn_.maskIndex <= 0) return;
  const long long dx = maskAt_[0] - pre_.result_rect.left, dy = maskAt_[1] - pre_.result_rect.top;
  if (dx == 0 && dy == 0) return;
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  GetPixelFormat(&maskPixels_, &format);
  const PF_EffectWorld& output = frame_.output.def();
  placedMask_ = FrameWorld(output.width, output.height, format, "mask on the output");
  const long long left = std::max(0LL, dx), top = std::max(0LL, dy);
  const long long right = std::min<long long>(output.width, dx + maskPixels_.width);
  const long long bottom = std::min<long long>(output.height, dy + maskPixels_.height);
  if (left < right && top < bottom) {
    const PF_Rect from{A_long(left - dx), A_long(top - dy), A_long(right - dx),
                       A_long(bottom - dy)};
    const PF_Rect to{A_long(left), A_long(top), A_long(right), A_long(bottom)};
    CopyWorld(&maskPixels_, placedMask_.get(), &from, &to);
  }
  host_.params_[size_t(checkIn_.maskIndex)].def.u.ld = placedMask_.def();
}

void FrameRender::SmartRender() {
  PF_SmartRenderInput input{request_, bitdepth_, pre_.pre_render_data};
  PF_SmartRenderCallbacks callbacks{&CheckoutLayerPixels, &CheckinLayerPixels, &CheckoutOutput};
  PF_SmartRenderExtra extra{&input, &callbacks};
  Impl& i = *host_.impl_;
  i.frame = &frame_;
  const Clock::time_point t = Clock::now();
  result_.err = host_.Call(PF_Cmd_SMART_RENDER, &extra);
  result_.timings.renderMs = Ms(t, Clock::now());
  i.frame = nullptr;
  result_.output = std::move(frame_.output);
}

RenderResult FrameRender::Finish() {
  result_.timings.totalMs = Ms(start_, Clock::now());
  return std::move(result_);
}

}  // namespace sorvanel::host
