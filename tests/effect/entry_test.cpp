// The entry point's command table and error boundary, About and SmartPreRender.

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "fake_host.h"
#include "sorvanel.h"

// Found by GoogleTest through PF_LRect's namespace.
void PrintTo(const PF_LRect& r, std::ostream* os) {
  *os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

// The whole About message, two lines each ending in a newline; EXPECT_STREQ below compares it with
// return_msg up to the first terminator.
constexpr char kExpectedAbout[] = "Sorvanel v1.4\nSimulates a physically accurate glow.\n";

// ---------------------------------------------------------------- command table

TEST(CommandTable, UnhandledSelectorsSucceedWithoutWork) {
  // Selectors the command table does not handle, including one far out of range and a negative
  // one: each must return 0 and leave every buffer it was given as it was.
  for (PF_Cmd cmd : {2, 9, 11, 25, 1000, -1}) {
    SCOPED_TRACE(cmd);
    FakeHost host;
    // Each buffer gets its own byte pattern, so a write into any of them, even a copy from one to
    // another, changes bytes the checks below compare.
    std::memset(&host.out_data, 0xA5, sizeof host.out_data);
    PF_LayerDef output;
    std::memset(&output, 0x5A, sizeof output);
    unsigned char extra[64];
    std::memset(extra, 0x3C, sizeof extra);
    const PF_OutData out_before = host.out_data;
    const PF_LayerDef output_before = output;

    // params is null: an unhandled selector must not reach into the parameter array.
    EXPECT_EQ(EntryPointFunc(cmd, &host.in_data, &host.out_data, nullptr, &output, extra), 0);

    EXPECT_EQ(std::memcmp(&host.out_data, &out_before, sizeof out_before), 0);
    EXPECT_EQ(std::memcmp(&output, &output_before, sizeof output), 0);
    for (unsigned char b : extra) EXPECT_EQ(b, 0x3C);
    // No suite acquired and no parameter added: the selector did no work through the host.
    EXPECT_EQ(host.acquired, 0);
    EXPECT_TRUE(host.added.empty());
  }
}

TEST(CommandTable, ParamsSetupIsRouted) {
  FakeHost host;
  EXPECT_EQ(
      EntryPointFunc(PF_Cmd_PARAMS_SETUP, &host.in_data, &host.out_data, nullptr, nullptr, nullptr),
      0);
  // num_params ends one above the count added through add_param, so it counts one parameter that
  // is not added here.
  EXPECT_EQ(host.added.size(), 60u);
  EXPECT_EQ(host.out_data.num_params, 61);
}

// ---------------------------------------------------------------- error boundary

struct NotAHostError {
  // A thrown struct that carries a code is still not a host code: only a thrown PF_Err passes
  // through.
  int code;
};

// RunGuarded returns the callable's own result or a thrown PF_Err as it is; every other thrown
// type, whether std::bad_alloc, another standard exception, a user struct or a plain double,
// becomes 512.
TEST(ErrorBoundary, ThrownHostCodeIsTheResultAnythingElseIs512) {
  EXPECT_EQ(RunGuarded([] { return PF_Err(42); }), 42);
  EXPECT_EQ(RunGuarded([]() -> PF_Err { throw PF_Err(13); }), 13);
  EXPECT_EQ(RunGuarded([]() -> PF_Err { throw std::bad_alloc(); }), 512);
  EXPECT_EQ(RunGuarded([]() -> PF_Err { throw std::out_of_range("index"); }), 512);
  EXPECT_EQ(RunGuarded([]() -> PF_Err { throw NotAHostError{1}; }), 512);
  EXPECT_EQ(RunGuarded([]() -> PF_Err { throw 2.5; }), 512);
}

// The boundary of EntryPointFunc itself: what a handler's host call throws
// comes back as the command's result.
PF_Err ThrowingCheckout(PF_ProgPtr, PF_ParamIndex, A_long, const PF_RenderRequest*, A_long, A_long,
                        A_u_long, PF_CheckoutResult*) {
  // Called by the pre-render handler through the callbacks in its extra argument, so the throw
  // comes from inside the handler.
  throw PF_Err(13);
}

PF_Err AddParamOutOfMemory(PF_ProgPtr, PF_ParamIndex, PF_ParamDefPtr) { throw std::bad_alloc(); }

TEST(ErrorBoundary, EntryPointReturnsWhatItsHandlersThrow) {
  {
    FakeHost host;
    PF_PreRenderInput input{};
    PF_PreRenderOutput output{};
    PF_PreRenderCallbacks cb{&ThrowingCheckout};
    PF_PreRenderExtra extra{&input, &output, &cb};
    EXPECT_EQ(EntryPointFunc(PF_Cmd_SMART_PRE_RENDER, &host.in_data, &host.out_data, nullptr,
                             nullptr, &extra),
              13);
  }
  {
    FakeHost host;
    // add_param throws on its first call; num_params must then stay at the 7 set below, so a
    // failed setup leaves the count as it found it.
    host.in_data.inter.add_param = &AddParamOutOfMemory;
    host.out_data.num_params = 7;
    EXPECT_EQ(EntryPointFunc(PF_Cmd_PARAMS_SETUP, &host.in_data, &host.out_data, nullptr, nullptr,
                             nullptr),
              512);
    EXPECT_EQ(host.out_data.num_params, 7);
  }
  {
    FakeHost host;
    // With no basic suite pointer, About fails with 516, the same code as a refused ANSI suite.
    host.in_data.pica_basicP = nullptr;
    EXPECT_EQ(
        EntryPointFunc(PF_Cmd_ABOUT, &host.in_data, &host.out_data, nullptr, nullptr, nullptr),
        516);
  }
}

// ---------------------------------------------------------------- About

TEST(About, WritesTheTwoLinesForAnyHostButPremiere) {
  FakeHost host;
  // Filling the message with 'x' makes the STREQ pass only when the text is written and
  // terminated, not when old bytes happen to match.
  std::memset(host.out_data.return_msg, 'x', sizeof host.out_data.return_msg);
  EXPECT_EQ(EntryPointFunc(PF_Cmd_ABOUT, &host.in_data, &host.out_data, nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(host.out_data.return_msg, kExpectedAbout);
  // About takes exactly one suite and gives it back.
  EXPECT_EQ(host.acquired, 1);
  EXPECT_EQ(host.released, 1);
}

TEST(About, PremiereGetsNothing) {
  FakeHost host;
  host.in_data.appl_id = 0x50724D72;  // 'PrMr'
  std::memset(host.out_data.return_msg, 'x', sizeof host.out_data.return_msg);
  // The whole out_data, the 'x' fill included, must come back byte for byte.
  const PF_OutData before = host.out_data;
  EXPECT_EQ(EntryPointFunc(PF_Cmd_ABOUT, &host.in_data, &host.out_data, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(std::memcmp(&host.out_data, &before, sizeof before), 0);
  EXPECT_EQ(host.acquired, 0);
}

TEST(About, MissingAnsiSuiteIs516AndLeavesTheMessage) {
  FakeHost host;
  // The refused suite gives 516, and the unchanged 'x' fill shows no part of the message was
  // written first.
  host.refused.insert(kPFANSISuite);
  std::memset(host.out_data.return_msg, 'x', sizeof host.out_data.return_msg);
  const PF_OutData before = host.out_data;
  EXPECT_EQ(EntryPointFunc(PF_Cmd_ABOUT, &host.in_data, &host.out_data, nullptr, nullptr, nullptr),
            516);
  EXPECT_EQ(std::memcmp(&host.out_data, &before, sizeof before), 0);
}

// ---------------------------------------------------------------- SmartPreRender

constexpr PF_LRect kEmpty{0, 0, 0, 0};

// Compares all four edges; used through EXPECT_PRED2 so a failure prints both rectangles with
// PrintTo.
bool Same(const PF_LRect& a, const PF_LRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// One pre-render case: the layer flags the host reports, the output request, the rectangles the
// input checkout returns, what the output already held, and the expected output. As the cases use
// it, a rectangle with zero width or zero height is empty.
struct PreRenderCase {
  const char* what;
  AEGP_LayerFlags layer_flags;
  PF_LRect request;
  PF_LRect in_result, in_max;
  PF_LRect out_result_before, out_max_before;
  PF_RenderOutputFlags out_flags_before;
  // expected
  PF_LRect out_result, out_max;
  PF_RenderOutputFlags out_flags;
};

// clang-format off
const PreRenderCase kPreRenderCases[] = {
    {"ordinary layer: the input's area", AEGP_LayerFlag_VIDEO_ACTIVE, {0, 0, 1920, 1080},
     {10, 20, 110, 220}, {0, 0, 640, 480}, kEmpty, kEmpty, 0,
     {10, 20, 110, 220}, {0, 0, 640, 480}, 0},
    {"adjustment layer: the whole request", AEGP_LayerFlag_ADJUSTMENT_LAYER, {0, 0, 1920, 1080},
     {100, 100, 300, 300}, {-50, -40, 2000, 900}, kEmpty, kEmpty, 0,
     {0, 0, 1920, 1080}, {-50, -40, 2000, 1080}, 1},
    {"collapsed layer: the whole request; flags assigned", AEGP_LayerFlag_COLLAPSE,
     {0, 0, 1920, 1080}, {100, 100, 300, 300}, {100, 100, 300, 300}, kEmpty, kEmpty, 6,
     {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1},
    {"adjustment layer, empty input: no extra pixels",
     AEGP_LayerFlag_ADJUSTMENT_LAYER | AEGP_LayerFlag_COLLAPSE, {0, 0, 1920, 1080}, kEmpty,
     {0, 0, 640, 480}, kEmpty, kEmpty, 0,
     kEmpty, {0, 0, 640, 480}, 0},
    {"collapsed layer, input empty the other way", AEGP_LayerFlag_COLLAPSE, {0, 0, 1920, 1080},
     {50, 50, 50, 90}, {0, 0, 640, 480}, kEmpty, kEmpty, 0,
     {50, 50, 50, 90}, {0, 0, 640, 480}, 0},
    {"output already larger: kept", 0, {0, 0, 1920, 1080},
     {10, 20, 110, 220}, {10, 20, 110, 220}, {0, 0, 2000, 2000}, {-5, -5, 3000, 3000}, 0,
     {0, 0, 2000, 2000}, {-5, -5, 3000, 3000}, 0},
    {"output overlapping: enlarged, never shrunk", 0, {0, 0, 1920, 1080},
     {10, 60, 80, 220}, {10, 60, 80, 220}, {50, 50, 100, 100}, {50, 50, 100, 100}, 0,
     {10, 50, 100, 220}, {10, 50, 100, 220}, 0},
    {"output holds an area, input empty: unchanged", AEGP_LayerFlag_ADJUSTMENT_LAYER,
     {0, 0, 1920, 1080}, kEmpty, kEmpty, {5, 5, 10, 10}, {5, 5, 10, 10}, 0,
     {5, 5, 10, 10}, {5, 5, 10, 10}, 0},
    {"adjustment layer, output larger than the request", AEGP_LayerFlag_ADJUSTMENT_LAYER,
     {100, 100, 200, 200}, {120, 120, 150, 150}, {120, 120, 150, 150}, {0, 0, 500, 500},
     {0, 0, 500, 500}, 0,
     {0, 0, 500, 500}, {0, 0, 500, 500}, 1},
};
// clang-format on

class PreRender : public ::testing::Test {
 protected:
  // Non-default values in fields the effect has no reason to touch make the byte comparison in
  // AsksTheInputForExactlyTheRequest show the request is handed on whole.
  void SetUp() override {
    host.checkout_result.par = {1, 1};
    input.output_request.field = PF_Field_UPPER;
    input.output_request.channel_mask = 0xF;
    input.output_request.preserve_rgb_of_zero_alpha = 1;
    input.output_request.reserved[2] = 77;
    input.bitdepth = 16;
  }

  // No params and no output layer: pre-render works only through extra.
  PF_Err Run() {
    return EntryPointFunc(PF_Cmd_SMART_PRE_RENDER, &host.in_data, &host.out_data, nullptr, nullptr,
                          &extra);
  }

  FakeHost host;
  PF_PreRenderInput input{};
  PF_PreRenderOutput output{};
  PF_PreRenderCallbacks cb{&FakeHost::CheckoutLayer};
  // extra holds the addresses of input, output and cb, so it must be declared after them to be
  // built from members that already exist.
  PF_PreRenderExtra extra{&input, &output, &cb};
};

// For example, in the overlapping case the input's {10, 60, 80, 220} joins the output's {50, 50,
// 100, 100} as {10, 50, 100, 220}. For an adjustment layer the result becomes the request and max
// joins it, so {-50, -40, 2000, 900} becomes {-50, -40, 2000, 1080}. Flags are assigned, not added
// to: 6 becomes 1.
TEST_F(PreRender, RectangleCases) {
  for (const PreRenderCase& c : kPreRenderCases) {
    SCOPED_TRACE(c.what);
    // One fixture serves every case. SetUp restores the request fields, while the counters and the
    // output are set again by hand below.
    SetUp();
    host.acquired = host.released = 0;
    host.layer_flags = c.layer_flags;
    input.output_request.rect = c.request;
    host.checkout_result.result_rect = c.in_result;
    host.checkout_result.max_result_rect = c.in_max;
    output.result_rect = c.out_result_before;
    output.max_result_rect = c.out_max_before;
    output.flags = c.out_flags_before;

    EXPECT_EQ(Run(), 0);
    EXPECT_PRED2(Same, output.result_rect, c.out_result);
    EXPECT_PRED2(Same, output.max_result_rect, c.out_max);
    EXPECT_EQ(output.flags, c.out_flags);
    // Every suite acquired in the handler is released, whatever case it took.
    EXPECT_EQ(host.acquired, host.released);
  }
}

TEST_F(PreRender, AsksTheInputForExactlyTheRequest) {
  input.output_request.rect = {3, 4, 50, 60};
  host.checkout_result.result_rect = {3, 4, 50, 60};
  EXPECT_EQ(Run(), 0);
  // The input is checked out exactly once, at index 0 with checkout id 0, and the request is
  // passed on unchanged.
  EXPECT_EQ(host.checkout_calls, 1);
  const FakeHost::CheckoutArgs& a = host.checkout_args;
  EXPECT_EQ(a.effect_ref, FakeHost::kEffectRef());
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(a.checkout_id, 0);
  EXPECT_EQ(std::memcmp(&a.request, &input.output_request, sizeof a.request), 0);
  EXPECT_EQ(a.time, 48);
  EXPECT_EQ(a.step, 2);
  EXPECT_EQ(a.scale, 24u);
  EXPECT_EQ(host.flags_asked_for, FakeHost::kLayer());
  // No data is kept for the render and the output is not marked solid.
  EXPECT_EQ(output.pre_render_data, nullptr);
  EXPECT_EQ(output.solid, 0);
}

// Each of the three host calls failing: its code is the result, later calls
// are not made, the input's rectangles still count but no extra pixels.
TEST_F(PreRender, FailingHostCalls) {
  // The call counts show the order the handler keeps: checkout, then the effect's layer, then its
  // flags. A failure stops every call after it.
  struct Case {
    const char* what;
    PF_Err checkout_err;
    A_Err layer_err, flags_err;
    PF_Err expected;
    int layer_calls, flags_calls;
  };
  const Case cases[] = {
      {"checkout", 7, 0, 0, 7, 0, 0},
      {"effect layer", 0, 3, 0, 3, 1, 0},
      {"layer flags", 0, 0, 5, 5, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    host.checkout_calls = host.effect_layer_calls = host.layer_flags_calls = 0;
    host.acquired = host.released = 0;
    host.checkout_err = c.checkout_err;
    host.effect_layer_err = c.layer_err;
    host.layer_flags_err = c.flags_err;
    host.layer_flags = AEGP_LayerFlag_ADJUSTMENT_LAYER;
    input.output_request.rect = {0, 0, 1920, 1080};
    host.checkout_result.result_rect = {10, 20, 110, 220};
    host.checkout_result.max_result_rect = {0, 0, 640, 480};
    // The output starts empty, so after a failed checkout it must still be empty.
    output = PF_PreRenderOutput{};

    EXPECT_EQ(Run(), c.expected);
    EXPECT_EQ(host.effect_layer_calls, c.layer_calls);
    EXPECT_EQ(host.layer_flags_calls, c.flags_calls);
    // A failed checkout leaves nothing. Any later failure keeps the input's rectangles but drops
    // the adjustment-layer enlargement and its flag.
    if (c.checkout_err) {
      EXPECT_PRED2(Same, output.result_rect, kEmpty);
      EXPECT_PRED2(Same, output.max_result_rect, kEmpty);
    } else {
      EXPECT_PRED2(Same, output.result_rect, (PF_LRect{10, 20, 110, 220}));
      EXPECT_PRED2(Same, output.max_result_rect, (PF_LRect{0, 0, 640, 480}));
    }
    EXPECT_EQ(output.flags, 0);
    EXPECT_EQ(host.acquired, host.released);
  }
}

TEST_F(PreRender, MissingSuiteIs516AndLeavesTheOutput) {
  for (const char* suite : {kAEGPPFInterfaceSuite, kAEGPLayerSuite}) {
    SCOPED_TRACE(suite);
    SetUp();
    // Either suite refused gives 516 with the preset rectangles intact, so nothing may be written
    // to the output before both suites are in hand.
    host.refused = {suite};
    host.acquired = host.released = 0;
    host.layer_flags = AEGP_LayerFlag_ADJUSTMENT_LAYER;
    input.output_request.rect = {0, 0, 1920, 1080};
    host.checkout_result.result_rect = {10, 20, 110, 220};
    output.result_rect = {1, 2, 3, 4};
    output.max_result_rect = {1, 2, 30, 40};
    output.flags = 0;

    EXPECT_EQ(Run(), 516);
    EXPECT_PRED2(Same, output.result_rect, (PF_LRect{1, 2, 3, 4}));
    EXPECT_PRED2(Same, output.max_result_rect, (PF_LRect{1, 2, 30, 40}));
    EXPECT_EQ(output.flags, 0);
    EXPECT_EQ(host.acquired, host.released);
  }
}

// UnionLRect(src, dst): an empty dst takes src as it is, even when src is empty. An empty src
// leaves a non-empty dst alone. Otherwise the edges widen: {-3, 4, 8, 6} with {-1, 0, 2, 5} gives
// {-3, 0, 8, 6}.
TEST(RectUnion, EmptyDestinationTakesTheSourceEvenWhenEmpty) {
  PF_LRect dst{5, 5, 5, 9};
  UnionLRect(PF_LRect{1, 2, 0, 0}, dst);  // empty source copied over an empty destination
  EXPECT_PRED2(Same, dst, (PF_LRect{1, 2, 0, 0}));
  UnionLRect(PF_LRect{-3, 4, 8, 6}, dst);
  EXPECT_PRED2(Same, dst, (PF_LRect{-3, 4, 8, 6}));
  UnionLRect(PF_LRect{0, 0, 100, 0}, dst);  // empty source: nothing changes
  EXPECT_PRED2(Same, dst, (PF_LRect{-3, 4, 8, 6}));
  UnionLRect(PF_LRect{-1, 0, 2, 5}, dst);
  EXPECT_PRED2(Same, dst, (PF_LRect{-3, 0, 8, 6}));
}

}  // namespace
