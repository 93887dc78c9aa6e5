#pragma once

// The host runs no script language. Of the scripts a plug-in may ask it to
// run it accepts exactly one form, a call that shows a message:
//   alert("text")   optionally followed by ';'; the escapes are \n, \" and a doubled backslash.
// Anything else is refused and never evaluated.

#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::host {

// The message of an accepted alert script, or nothing when refused.
std::optional<std::string> ParseAlertScript(std::string_view script);

}  // namespace sorvanel::host
