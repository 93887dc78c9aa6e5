/*
 * Recognises the one accepted script form, alert("...") with optional whitespace around it and an
 * optional trailing semicolon, and returns its decoded message. ParseAlertScript walks the text
 * once with a single index. SkipSpace steps over the four characters IsSpace accepts. Any
 * deviation returns nullopt at once rather than a partial message, so the caller either gets the
 * whole text or nothing.
 */
#include "script.h"

namespace sorvanel::host {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipSpace(std::string_view text, size_t& at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
}
}  // namespace

std::optional<std::string> ParseAlertScript(std::string_view script) {
  size_t at = 0;
  SkipSpace(script, at);
  constexpr std::string_view kCall = "alert(";
  // substr clamps at the end of the text, so a script shorter than the call name compares unequal
  // instead of throwing. A space between alert and the parenthesis is refused.
  if (script.substr(at, kCall.size()) != kCall) return std::nullopt;
  at += kCall.size();
  if (at >= script.size() || script[at] != '"') return std::nullopt;
  ++at;

  std::string message;
  for (;;) {
    if (at >= script.size()) return std::nullopt;  // unterminated literal
    const char c = script[at++];
    if (c == '"') break;
    if (c == '\n' || c == '\r') return std::nullopt;  // a literal cannot span lines
    if (c != '\\') {
      message += c;
      continue;
    }
    // A backslash as the last character leaves nothing to escape.
    if (at >= script.size()) return std::nullopt;
    switch (script[at++]) {
      case 'n': message += '\n'; break;
      case '"': message += '"'; break;
      case '\\': message += '\\'; break;
      default: return std::nullopt;  // no other escape is understood
    }
  }
  if (at >= script.size() || script[at] != ')') return std::nullopt;
  ++at;
  SkipSpace(script, at);
  // At most one semicolon is consumed: in alert("a");; the second ';' is still there at the final
  // check, so the script is refused.
  if (at < script.size() && script[at] == ';') ++at;
  SkipSpace(script, at);
  if (at != script.size()) return std::nullopt;
  return message;
}

}  // namespace sorvanel::host
