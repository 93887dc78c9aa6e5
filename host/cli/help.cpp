// The help text, made from the command and option tables and wrapped to the
// terminal, and the version line.

#include <OpenImageIO/strutil.h>
#include <OpenImageIO/sysutil.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cli.h"
#include "effect_version.h"
#include "plugin_loader.h"

namespace sorvanel::cli {

namespace {

using OIIO::Strutil::fmt::format;

constexpr int kCommandColumn = 16;  // where a command's summary starts
constexpr int kOptionColumn = 28;   // where an option's help starts

// `lead`, then `text` from column `indent`, wrapped to `width` with the
// lines after the first indented as far. A lead that reaches the column puts
// the text under it.
std::string Hanging(const std::string& lead, const std::string& text, int indent, int width) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside
  // std::string for `"literal" + std::string`.
  std::string out = lead;
  if (int(lead.size()) >= indent) out.append(1, '\n').append(indent, ' ');
  else out.append(indent - lead.size(), ' ');
  return out.append(OIIO::Strutil::wordwrap(text, width, indent)).append(1, '\n');
}

std::string OptionHelp(const OptionSpec& o, int width) {
  const std::string lead = format("  {}--{}{}{}", o.shortName ? format("{}, ", o.shortName) : "",
                                  o.name, o.metavar ? " " : "", o.metavar ? o.metavar : "");
  return Hanging(lead, format("{}{}", o.help, o.repeatable ? " (repeatable)" : ""), kOptionColumn,
                 width);
}

// -h and -V stand apart from the table: they go with every command.
std::string HelpAndVersionHelp(int width) {
  return Hanging("  -h, --help", "this text; after a command, that command's options and examples",
                 kOptionColumn, width) +
         Hanging("  -V, --version", "the version of effect-host and of the plug-in built with it",
                 kOptionColumn, width);
}

std::string CommandOptionNames(const CommandSpec& c) {
  std::string names;
  for (const auto& name : c.options) {
    const OptionSpec* o = FindOption(name);
    if (!names.empty()) names += ' ';
    if (o && o->shortName) (names += o->shortName) += '/';
    (names += "--") += name;
  }
  return names;
}

}  // namespace

std::string Usage(int width) {
  std::string out = "usage: effect-host COMMAND [OPTIONS]\n";
  out += Hanging("       effect-host COMMAND --help", "that command's options and examples", 35,
                 width);
  out += "       effect-host --version\n\ncommands:\n";
  for (const auto& c : Commands()) {
    out += Hanging(format("  {}", c.name), c.summary, kCommandColumn, width);
    if (!c.options.empty())
      out += Hanging(std::string(kCommandColumn, ' ') + "options:", CommandOptionNames(c),
                     kCommandColumn + 9, width);
  }
  out += "\noptions:\n";
  for (const auto& o : OptionSpecs()) out += OptionHelp(o, width);
  out += HelpAndVersionHelp(width);
  out += '\n';
  out += Hanging("exit codes:",
                 "0 done, 1 the plug-in or the host failed (or a frame did), 2 bad "
                 "command line, 130, 143 and 129 stopped by SIGINT, SIGTERM and SIGHUP "
                 "(no file left half-written)",
                 12, width);
  return out;
}

std::string CommandUsage(const CommandSpec& command, int width) {
  std::string out = format("usage: effect-host {} {}\n\n", command.name, command.arguments);
  out += OIIO::Strutil::wordwrap(command.summary, width) + "\n\noptions:\n";
  for (const auto& name : command.options)
    if (const OptionSpec* o = FindOption(name)) out += OptionHelp(*o, width);
  out += Hanging("  -h, --help", "this text", kOptionColumn, width);
  if (!command.examples.empty()) out += "\nexamples:\n";
  for (const auto& example : command.examples)
    out += format("  {}\n", OIIO::Strutil::wordwrap(example, width, 4));
  out += format("\n{}\n",
                OIIO::Strutil::wordwrap(
                    "effect-host --help lists the other commands and the exit codes.", width));
  return out;
}

// Narrower than kNarrowest, the option column would leave no room for help.
int HelpWidth() {
  constexpr int kNarrowest = 40;
  if (!::isatty(STDOUT_FILENO)) return 80;
  winsize size{};
  const int columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? int(size.ws_col)
                          : OIIO::Sysutil::terminal_columns();
  return std::max(columns, kNarrowest);
}

std::string VersionText() {
  return format("effect-host {}\n{} {} (the plug-in built with it)\n", EFFECT_HOST_VERSION,
                kEffectName, host::VersionText(kEffectVersion));
}

}  // namespace sorvanel::cli
