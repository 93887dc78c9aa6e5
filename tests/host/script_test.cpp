// The host runs no script language: only alert("...") with a single string
// literal is accepted; everything else is refused without being evaluated.

#include <gtest/gtest.h>

#include "script.h"

namespace sorvanel::host {
namespace {

TEST(AlertScript, AcceptsTheAlertForm) {
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {R"(alert("Scene Gamma: 2.200000\nGamma correction will be applied");)",
       "Scene Gamma: 2.200000\nGamma correction will be applied"},
      {R"(alert("plain"))", "plain"},
      {R"(alert(""))", ""},
      {R"(  alert("a \"quoted\" word") ;  )", "a \"quoted\" word"},
      {R"(alert("back\\slash\\n"))", "back\\slash\\n"},
  };
  for (const auto& c : cases) {
    auto message = ParseAlertScript(c.script);
    ASSERT_TRUE(message.has_value()) << c.script;
    EXPECT_EQ(*message, c.message) << c.script;
  }
}

TEST(AlertScript, RefusesEverythingElse) {
  const char* const refused[] = {
      "",
      "alert",
      "alert()",
      "alert('single quotes')",
      R"(alert("unterminated))",
      R"(alert("no paren")",
      R"(alert("a", "b"))",
      R"(alert("x" + "y"))",
      R"(alert("tab\t"))",
      R"(alert("unicode\u0041"))",
      R"(alert("trailing\"))",
      "alert(\"line\nbreak\")",
      R"(alert("one"); alert("two"))",
      R"(alert("x");;)",
      R"(Alert("x"))",
      R"(window.alert("x"))",
      R"(app.quit(); alert("x"))",
      R"(alert("x") // comment)",
      R"(alert (("x")))",
  };
  for (const char* script : refused) EXPECT_FALSE(ParseAlertScript(script).has_value()) << script;
}

}  // namespace
}  // namespace sorvanel::host
