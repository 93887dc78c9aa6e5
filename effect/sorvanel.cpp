/*
 * Serves as the host's entry point and carries the effect's render path. EntryPointFunc finds the
 * command in a fixed table and runs its handler through RunGuarded; unlisted commands succeed
 * without work. SmartPreRender checks out the input to size the output rectangles. SmartRender
 * checks out all parameters and pixels, reads the settings, builds the blur levels and may mask
 * the input into a temporary world. Under a HostContextGuard, RenderGlowPasses draws the glow on
 * the thread's own OpenGL context and downloads it into the output, and the source is then
 * composited over it. Each exit gives back what was checked out and reports the first error.
 */
#include "sorvanel.h"

#include <cstring>
#include <optional>

#include <glbinding/gl/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "diagnostics.h"
#include "gl_base.h"
#include "global.h"
#include "param_ui.h"
#include "params.h"
#include "settings.h"
#include "suite_handler.h"
#include "transfer.h"

using namespace gl;

// Copied into the host's message buffer for PF_Cmd_ABOUT.
const char* const kAboutText = "Sorvanel v1.4\nSimulates a physically accurate glow.\n";

namespace {

using CommandHandler = PF_Err (*)(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                  PF_LayerDef* output, void* extra);

// Pairs a selector with a handler of one shared signature, so each table entry can cast extra to
// the type its command uses.
struct Command {
  PF_Cmd cmd;
  CommandHandler run;
};

// Commands the effect answers; every other selector succeeds without work.
constexpr Command kCommands[] = {
    {PF_Cmd_ABOUT, [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output,
                      void*) { return About(in, out, params, output); }},
    {PF_Cmd_GLOBAL_SETUP,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return GlobalSetup(in, out, params, output);
     }},
    {PF_Cmd_GLOBAL_SETDOWN,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return GlobalSetdown(in, out, params, output);
     }},
    {PF_Cmd_PARAMS_SETUP,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return ParamsSetup(in, out, params, output);
     }},
    {PF_Cmd_USER_CHANGED_PARAM,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void* extra) {
       return UserChangedParam(in, out, params, output,
                               static_cast<const PF_UserChangedParamExtra*>(extra));
     }},
    {PF_Cmd_UPDATE_PARAMS_UI,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return UpdateParamsUI(in, out, params, output);
     }},
    {PF_Cmd_SMART_PRE_RENDER,
     [](PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void* extra) {
       return SmartPreRender(in, static_cast<PF_PreRenderExtra*>(extra));
     }},
    {PF_Cmd_SMART_RENDER,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*, void* extra) {
       return SmartRender(in, out, static_cast<PF_SmartRenderExtra*>(extra));
     }},
};

// A rectangle with zero or negative width or height counts as empty.
bool IsEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

}  // namespace

// Exported with default visibility so the host can find it by name. The table is searched in order
// and the first match runs.
extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
    PF_LayerDef* output, void* extra) {
  for (const Command& command : kCommands) {
    if (command.cmd == cmd) {
      return RunGuarded([&] { return command.run(in_data, out_data, params, output, extra); });
    }
  }
  return PF_Err_NONE;
}

PF_Err About(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
             PF_LayerDef* /*output*/) {
  // No about message is set when the host is Premiere.
  if (in_data->appl_id == PF_APPL_ID_PREMIERE) return PF_Err_NONE;
  SuiteHandler suites(in_data->pica_basicP);
  // The text is passed as the format string; it holds no conversion, so it is copied as written.
  suites.ANSISuite()->sprintf(out_data->return_msg, kAboutText);
  return PF_Err_NONE;
}

// An empty destination takes the source as it is, even an empty one; an empty source leaves the
// destination unchanged. Otherwise the result is the bounding box: {0,0,10,10} with {5,5,20,20}
// gives {0,0,20,20}.
void UnionLRect(const PF_LRect& src, PF_LRect& dst) {
  if (IsEmpty(dst)) {
    dst = src;
  } else if (!IsEmpty(src)) {
    if (src.left < dst.left) dst.left = src.left;
    if (src.top < dst.top) dst.top = src.top;
    if (src.right > dst.right) dst.right = src.right;
    if (src.bottom > dst.bottom) dst.bottom = src.bottom;
  }
}

PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
  SuiteHandler suites(in_data->pica_basicP);

  PF_RenderRequest request = extra->input->output_request;
  PF_CheckoutResult in_result;
  // Zeroed, so a failed check-out leaves an empty result and the unions below add nothing.
  std::memset(&in_result, 0, sizeof in_result);
  AEGP_LayerH layer = nullptr;
  AEGP_LayerFlags layer_flags = AEGP_LayerFlag_NONE;

  // Check-out id 0 is the one SmartRender uses to fetch these pixels later.
  PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, kParamInput, 0, &request,
                                         in_data->current_time, in_data->time_step,
                                         in_data->time_scale, &in_result);
  if (!err) err = suites.PFInterfaceSuite()->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
  // If an earlier call failed, the flags stay NONE, so the rectangles are not widened.
  if (!err) err = suites.LayerSuite()->AEGP_GetLayerFlags(layer, &layer_flags);

  const bool input_empty = IsEmpty(in_result.result_rect);
  PF_PreRenderOutput* out = extra->output;
  UnionLRect(in_result.result_rect, out->result_rect);
  UnionLRect(in_result.max_result_rect, out->max_result_rect);

  // An adjustment or collapsed layer covers everything beneath it, so it
  // produces the whole request wherever its input has anything at all.
  if ((layer_flags & (AEGP_LayerFlag_ADJUSTMENT_LAYER | AEGP_LayerFlag_COLLAPSE)) && !input_empty) {
    UnionLRect(request.rect, out->result_rect);
    UnionLRect(request.rect, out->max_result_rect);
    out->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
  }
  return err;
}

// ---------------------------------------------------------------- GPU passes

namespace {

// OpenGL error reports of the passes name this file, with a fixed label per
// check (see CheckGLErrors).
constexpr const char* kChiefSource = __FILE__;

const glm::mat4 kIdentity(1.0f);

// Uploaded with transpose set, so the shader receives the transpose of glm's column-major matrix.
// The uniform is looked up on every call, and a name missing from the program gives location -1,
// which OpenGL ignores.
void SetMatrix(GLuint program, const glm::mat4& m) {
  glUniformMatrix4fv(glGetUniformLocation(program, "xform"), 1, GL_TRUE, glm::value_ptr(m));
}

void SetInt(GLuint program, const char* name, int value) {
  glUniform1i(glGetUniformLocation(program, name), value);
}

// The double is narrowed to float, the only precision a float uniform holds.
void SetFloat(GLuint program, const char* name, double value) {
  glUniform1f(glGetUniformLocation(program, name), float(value));
}

// Places the glow source where it lies in the output, at its own size, inside
// a level-0-sized target: x' = sx (x + tx + 1) - 1, and the same for y.
glm::mat4 PlacementMatrix(const PF_LayerDef& source, const PF_LayerDef& output,
                          const BlurLevel& level0) {
  // With a 960 × 540 source at the output's origin and a 1920 × 1080 level 0, sx = sy = 0.5 and
  // the quad covers the lower-left quarter. A source 480 pixels to the right gives tx = 1,
  // centring it horizontally.
  const float sx = float(double(source.width) / double(level0.width));
  const float sy = float(double(source.height) / double(level0.height));
  const A_long dx = source.origin_x - output.origin_x;
  const A_long dy = source.origin_y - output.origin_y;
  const float tx = float(2.0 * ((double(dx) / double(level0.width)) / double(sx)));
  const float ty = float(2.0 * ((double(dy) / double(level0.height)) / double(sy)));
  glm::mat4 m = glm::translate(kIdentity, glm::vec3(-1.0f, -1.0f, 0.0f));
  m = m * glm::scale(kIdentity, glm::vec3(sx, sy, 1.0f));
  m = m * glm::translate(kIdentity, glm::vec3(1.0f, 1.0f, 0.0f));
  m = m * glm::translate(kIdentity, glm::vec3(tx, ty, 0.0f));
  return m;
}

// Four vertices as a triangle fan from the bound vertex array, covering the quad.
void DrawQuad() { glDrawArrays(GL_TRIANGLE_FAN, 0, 4); }

}  // namespace

// Clears to opaque black; the number is only a label in any error report.
void SetViewportAndClear(A_long width, A_long height) {
  glViewport(0, 0, width, height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  CheckGLErrors(kChiefSource, 822);
}

// at() throws for an index outside the level table. The angle uniforms are set only when Enable
// Angle is on.
void SetBlurUniforms(const GLuint& program, int levelIndex, const RenderSettings& settings) {
  const BlurLevel& level = settings.levels.at(size_t(levelIndex));
  SetInt(program, "stepsW", level.stepsW);
  SetInt(program, "stepsH", level.stepsH);
  SetFloat(program, "xStride", level.xStride);
  SetFloat(program, "yStride", level.yStride);
  if (settings.enableAngle) {
    SetFloat(program, "rot", settings.angle);
    SetFloat(program, "rotX", settings.angleSin);
    SetFloat(program, "rotY", settings.angleCos);
    SetFloat(program, "blurRatio", settings.aspect);
  }
  CheckGLErrors(kChiefSource, 898);
}

// Dither and tint details are sent only when enabled. Otherwise the program keeps whatever values
// it held before.
void SetPostUniforms(GLuint program, const RenderSettings& settings) {
  SetMatrix(program, kIdentity);
  SetInt(program, "gammaCorrect", settings.gammaCorrect);
  SetInt(program, "dither", settings.dither);
  SetFloat(program, "exposure", settings.exposure);
  SetInt(program, "blendMode", settings.blendMode);
  if (settings.dither) {
    SetInt(program, "monoDither", settings.monoDither);
    SetFloat(program, "ditherAmount", settings.ditherAmount);
  }
  SetInt(program, "unmult", settings.unmult);
  SetInt(program, "tint", settings.tint);
  if (settings.tint) {
    SetInt(program, "tintMode", settings.tintMode);
    SetFloat(program, "tintMix", settings.tintMix);
    glUniform1f(glGetUniformLocation(program, "tintRed"), settings.tintColorFloat.red);
    glUniform1f(glGetUniformLocation(program, "tintGreen"), settings.tintColorFloat.green);
    glUniform1f(glGetUniformLocation(program, "tintBlue"), settings.tintColorFloat.blue);
  }
  glUniform1f(glGetUniformLocation(program, "exponent"), settings.gammaCorrect ? 1.0f : 2.222222f);
}

void RenderGlowPasses(PF_InData* in_data, SuiteHandler& suites, const RenderSettings& settings,
                      PF_LayerDef* source, PF_LayerDef* output, PF_PixelFormat format) {
  using namespace AESDK_OpenGL;
  // Each render thread has its own data, started once on first use with the common data, so its
  // context shares objects with the effect's own.
  const std::shared_ptr<AESDK_OpenGL_EffectRenderData> renderData = GetRenderDataForThisThread();
  if (!renderData->started) {
    StartUpContext(*renderData, commonData.get());
    renderData->started = true;
  }
  MakeRenderContextCurrent(*renderData);
  PrepareForRender(*renderData, uint16_t(source->width), uint16_t(source->height),
                   uint16_t(output->width), uint16_t(output->height), settings);

  uint64_t bytesPerPixel = 0;
  GLenum pixelType = GL_FLOAT;
  // Reports the bytes per pixel and pixel type it used, which the download at the end needs.
  GLuint sourceTexture =
      UploadWorldToTexture(suites, format, source, in_data, bytesPerPixel, pixelType);
  // The source texture is deleted on both the normal and the thrown exit.
  try {
    const BlurLevel& level0 = settings.levels.at(0);
    const GLuint* programs = renderData->programs;
    glBindVertexArray(renderData->quadVertexArray);

    const GLuint glowInput = programs[AESDK_OpenGL::glowInputProgram];
    glUseProgram(glowInput);
    SetInt(glowInput, "isThreshold", settings.isThreshold);
    SetFloat(glowInput, "threshold", settings.threshold);
    SetFloat(glowInput, "thresholdSmooth", settings.thresholdSmooth);
    SetInt(glowInput, "gammaCorrect", settings.gammaCorrect);
    SetInt(glowInput, "blendMode", settings.blendMode);
    SetFloat(glowInput, "exposure", settings.exposure);
    SetInt(glowInput, "ca", settings.ca);
    SetFloat(glowInput, "redOffset", settings.redOffset);
    SetFloat(glowInput, "greenOffset", settings.greenOffset);
    SetFloat(glowInput, "blueOffset", settings.blueOffset);
    SetInt(glowInput, "viewSource", settings.viewSource);
    SetMatrix(glowInput, PlacementMatrix(*source, *output, level0));

    // Glow Input view draws the thresholded input straight into the first fixed target at output
    // size, with no blur passes.
    if (settings.viewSource) {
      glBindFramebuffer(GL_FRAMEBUFFER, renderData->fixedFramebuffers[0]);
      SetViewportAndClear(output->width, output->height);
      glBindTexture(GL_TEXTURE_2D, sourceTexture);
      DrawQuad();
      CheckGLErrors(kChiefSource, 1455);
    } else {
      // The glow input is drawn at level-0 size into the main target, whose texture every level
      // then reads.
      glBindFramebuffer(GL_FRAMEBUFFER, renderData->mainFramebuffer);
      SetViewportAndClear(level0.width, level0.height);
      glBindTexture(GL_TEXTURE_2D, sourceTexture);
      DrawQuad();
      CheckGLErrors(kChiefSource, 1473);

      const GLuint vertical = programs[settings.enableAngle ? AESDK_OpenGL::blurAngleHProgram
                                                            : AESDK_OpenGL::blurHProgram];
      const GLuint horizontal = programs[settings.enableAngle ? AESDK_OpenGL::blurAngleWProgram
                                                              : AESDK_OpenGL::blurWProgram];
      // Per level, the first pass blurs the main texture into that level's smaller target. The
      // second blurs the result into the first fixed target, blending onto the previous levels.
      for (int i = 0; i < settings.levelCount; ++i) {
        const BlurLevel& level = settings.levels.at(size_t(i));
        glBindFramebuffer(GL_FRAMEBUFFER, renderData->levelFramebuffers.at(size_t(i)));
        SetViewportAndClear(level.width, level.height);
        glUseProgram(vertical);
        SetMatrix(vertical, kIdentity);
        SetBlurUniforms(vertical, i, settings);
        // Every level blurs the full-size glow input; the smaller target reduces it.
        glBindTexture(GL_TEXTURE_2D, renderData->mainTexture);
        DrawQuad();
        CheckGLErrors(kChiefSource, 1505);

        glEnable(GL_BLEND);
        if (settings.blendMode == kBlendScreen) {
          // Screen blending adds src + dst × (1 - src); Add blending sums both.
          glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_COLOR);
        } else {
          glBlendFunc(GL_ONE, GL_ONE);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, renderData->fixedFramebuffers[0]);
        glViewport(0, 0, output->width, output->height);
        // Only the first level clears the accumulator, so later levels build up on it; level 0 is
        // as large as the output.
        if (i == 0) SetViewportAndClear(level0.width, level0.height);
        glUseProgram(horizontal);
        SetMatrix(horizontal, kIdentity);
        SetBlurUniforms(horizontal, i, settings);
        glBindTexture(GL_TEXTURE_2D, renderData->levelTextures.at(size_t(i)));
        DrawQuad();
        CheckGLErrors(kChiefSource, 1533);
        glDisable(GL_BLEND);
      }

      // The post pass reads the accumulated glow and writes the final image into the second fixed
      // target.
      glBindFramebuffer(GL_FRAMEBUFFER, renderData->fixedFramebuffers[1]);
      SetViewportAndClear(output->width, output->height);
      glBindTexture(GL_TEXTURE_2D, renderData->fixedTextures[0]);
      const GLuint post = programs[AESDK_OpenGL::postProcessProgram];
      glUseProgram(post);
      SetPostUniforms(post, settings);
      DrawQuad();
      CheckGLErrors(kChiefSource, 1545);
    }

    // Pending GL commands are flushed before the pixels are read back into the output world.
    glFlush();
    DownloadFramebufferToWorld(suites, output, in_data, format, bytesPerPixel, pixelType);
  } catch (...) {
    glDeleteTextures(1, &sourceTexture);
    throw;
  }
  glDeleteTextures(1, &sourceTexture);
}

// ---------------------------------------------------------------- smart render

namespace {

// "PF World Suite" held for the whole smart render, released at its end.
class WorldSuiteHolder {
 public:
  // If the constructor throws, the destructor does not run, so a release there always pairs with a
  // successful acquisition. A table-less success is released at once instead.
  WorldSuiteHolder(PF_InData* in_data, PF_OutData* out_data) : basic_(in_data->pica_basicP) {
    const void* suite = nullptr;
    const bool acquired =
        basic_->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &suite) == kSPNoError;
    if (acquired && !suite) {
      // Acquired without a table: still the host's to count until released.
      basic_->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
    }
    if (!acquired || !suite) {
      // The message is written only when there is an output record to carry it.
      if (out_data) {
        out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
        in_data->utils->ansi.sprintf(out_data->return_msg, "Not able to acquire AEFX Suite.");
      }
      throw PF_Err(A_Err_MISSING_SUITE);
    }
    suite_ = static_cast<const PF_WorldSuite2*>(suite);
  }
  ~WorldSuiteHolder() { basic_->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2); }
  WorldSuiteHolder(const WorldSuiteHolder&) = delete;
  WorldSuiteHolder& operator=(const WorldSuiteHolder&) = delete;
  const PF_WorldSuite2* operator->() const { return suite_; }

 private:
  SPBasicSuite* basic_;
  const PF_WorldSuite2* suite_ = nullptr;
};

PF_MaskWorld MaskWorldFor(const RenderSettings& settings) {
  PF_MaskWorld mask{};
  mask.mask = settings.maskLayer;
  mask.offset = {0, 0};
  // For example, Invert with Luminance mode sets both flags.
  mask.what_is_mask =
      (settings.maskInvert ? PF_MaskFlag_INVERTED : PF_MaskFlag_NONE) |
      (settings.maskMode == kMaskLuminance ? PF_MaskFlag_LUMINANCE : PF_MaskFlag_NONE);
  return mask;
}

}  // namespace

PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra) {
  // Declaration order is the order of the clean-up in reverse: the guard ends
  // first, then the level table, the world suite, the other suites, and last
  // standard output gets its own buffer back.
  CoutRedirect redirect;
  SuiteHandler suites(in_data->pica_basicP);
  WorldSuiteHolder worldSuite(in_data, out_data);
  RenderSettings settings;
  // Emplaced only just before the GPU work, and reset first in the catch blocks, before the error
  // is recorded.
  std::optional<AESDK_OpenGL::HostContextGuard> guard;

  PF_ParamDef params[kParamCount];
  // Zeroed, so giveBack can check in every slot even when a check-out stopped early.
  std::memset(params, 0, sizeof(params));
  PF_EffectWorld masked;
  std::memset(&masked, 0, sizeof(masked));
  PF_Err err = PF_Err_NONE;
  // Keeps the first error; later results are dropped.
  const auto record = [&err](PF_Err result) {
    if (err == PF_Err_NONE) err = result;
  };
  // Every way out after the check-outs began gives back what was taken.
  const auto giveBack = [&] {
    if (masked.data) record(worldSuite->PF_DisposeWorld(in_data->effect_ref, &masked));
    // Checks in all kParamCount slots, whether or not each was checked out.
    for (PF_ParamDef& param : params) record(PF_CHECKIN_PARAM(in_data, &param));
  };

  try {
    // Stops after the first failed check-out.
    for (int i = 0; i < kParamCount && err == PF_Err_NONE; ++i) {
      record(PF_CHECKOUT_PARAM(in_data, i, in_data->current_time, in_data->time_step,
                               in_data->time_scale, &params[i]));
    }
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    if (err == PF_Err_NONE)
      record(extra->cb->checkout_layer_pixels(in_data->effect_ref, 0, &input));
    if (err == PF_Err_NONE) record(extra->cb->checkout_output(in_data->effect_ref, &output));
    if (err == PF_Err_NONE && input) record(worldSuite->PF_GetPixelFormat(input, &format));
    if (err == PF_Err_NONE) record(ReadRenderSettings(settings, in_data, params));

    // Any failure, or a missing input or output world, leaves the output cleared with PF_FILL and
    // returns.
    if (err != PF_Err_NONE || !input || !output) {
      if (output) PF_FILL(in_data, nullptr, nullptr, output);
      giveBack();
      return err;
    }

    BuildBlurLevels(settings, *output);
    PF_FILL(in_data, nullptr, nullptr, output);

    // The input's offset in output pixels: an input origin of 10 with an output origin of 0 places
    // it at x = 10.
    const A_long dx = input->origin_x - output->origin_x;
    const A_long dy = input->origin_y - output->origin_y;
    PF_Rect whole = {0, 0, input->width, input->height};
    PF_Rect placement = {dx, dy, dx + input->width, dy + input->height};

    // Radius 0 means the slider is 0, so the input is copied into place with no glow.
    if (settings.radius == 0.0) {
      PF_COPY(in_data, input, output, &whole, &placement);
      giveBack();
      return err;
    }

    PF_EffectWorld* glowSource = input;
    // The mask is applied to an output-sized copy of the input, composited onto itself through the
    // mask.
    if (settings.maskLayer.data) {
      record(worldSuite->PF_NewWorld(in_data->effect_ref, output->width, output->height, true,
                                     format, &masked));
      if (err != PF_Err_NONE) {
        giveBack();
        return err;
      }
      PF_COPY(in_data, input, &masked, &whole, &placement);
      const PF_MaskWorld mask = MaskWorldFor(settings);
      const PF_CompositeMode copy = {PF_Xfer_COPY, 0, 255, false, 0};
      record(suites.WorldTransformSuite()->transfer_rect(
          in_data->effect_ref, in_data->quality, PF_MF_Alpha_PREMUL, in_data->field,
          &masked.extent_hint, &masked, &copy, &mask, 0, 0, &masked));
      glowSource = &masked;
    }

    guard.emplace();
    try {
      RenderGlowPasses(in_data, suites, settings, glowSource, output, format);
      // The source goes over the glow with the glow's own blend mode. This is skipped for Glow
      // Input view, zero opacity, or a recorded error; at 100% opacity it is 254.
      if (!settings.viewSource && settings.sourceOpacity > 0 && err == PF_Err_NONE) {
        const PF_CompositeMode over = {
            settings.blendMode == kBlendScreen ? PF_Xfer_SCREEN : PF_Xfer_ADD, 0,
            settings.sourceOpacity, false, 0};
        err = suites.WorldTransformSuite()->transfer_rect(
            in_data->effect_ref, in_data->quality, PF_MF_Alpha_PREMUL, in_data->field,
            &output->extent_hint, input, &over, nullptr, dx, dy, output);
      }
    } catch (PF_Err thrown) {
      guard.reset();
      err = thrown;
    } catch (...) {
      guard.reset();
      // Any other exception is reported as out of memory.
      err = PF_Err_OUT_OF_MEMORY;
    }
  } catch (...) {
    // Check-ins still happen before an escaping exception leaves.
    giveBack();
    throw;
  }
  giveBack();
  return err;
}
