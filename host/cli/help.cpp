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
constexpr int kNarrowest = 20;      // help is wrapped to no fewer columns
constexpr int kLeastText = 20;      // columns a wrapped line keeps for its words

// A column that leaves a line of `width` room for words: far right columns
// move left on narrow terminals.
int Column(int column, int width) { return std::max(0, std::min(column, width - kLeastText)); }

// `text`'s words wrapped to `width` columns, the first line starting at
// column `first` (the caller has written what comes before it) and the
// others at `indent`. A word longer than a line stands alone, whole.
// (OpenImageIO's wordwrap gives the text back unwrapped when the width is
// under the indent plus 20.)
std::string Wrap(const std::string& text, int width, int indent, int first) {
  std::string out;
  int column = first;
  bool lineStarted = false;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const int length = int(end - at);
    if (lineStarted && column + 1 + length > width) {
      out.append(1, '\n').append(size_t(indent), ' ');
      column = indent;
    } else if (lineStarted) {
      out.append(1, ' ');
      ++column;
    }
    out.append(text, at, size_t(length));
    column += length;
    lineStarted = true;
    at = end;
  }
  return out;
}

// `lead`, then `text` from column `indent`, wrapped to `width` with the
// lines after the first indented as far. A lead that reaches the column puts
// the text under it; on a narrow terminal the lead's words wrap too.
std::string Hanging(const std::string& lead, const std::string& text, int indent, int width) {
  indent = Column(indent, width);
  const size_t spaces = std::min(lead.find_first_not_of(' '), lead.size());
  const int leadIndent = Column(int(spaces), width);
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside
  // std::string for `"literal" + std::string`.
  std::string out(size_t(leadIndent), ' ');
  out.append(Wrap(lead.substr(spaces), width, leadIndent, leadIndent));
  const size_t lineStart = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
  const int column = int(out.size() - lineStart);
  if (!lead.empty() && column >= indent) out.append(1, '\n').append(size_t(indent), ' ');
  else out.append(size_t(indent - column), ' ');
  return out.append(Wrap(text, width, indent, indent)).append(1, '\n');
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
  std::string out = Hanging("usage:", "effect-host COMMAND [OPTIONS]", 7, width);
  out += Hanging("       effect-host COMMAND --help", "that command's options and examples", 35,
                 width);
  out += Hanging("", "effect-host --version", 7, width) + "\ncommands:\n";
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
  std::string out =
      Hanging("usage:", format("effect-host {} {}", command.name, command.arguments), 7, width);
  // Appended: GCC 12 at -O3 reports a false -Wrestrict for `"literal" + std::string`.
  out.append(1, '\n').append(Wrap(command.summary, width, 0, 0)).append("\n\noptions:\n");
  for (const auto& name : command.options)
    if (const OptionSpec* o = FindOption(name)) out += OptionHelp(*o, width);
  out += Hanging("  -h, --help", "this text", kOptionColumn, width);
  if (!command.examples.empty()) out += "\nexamples:\n";
  for (const auto& example : command.examples)
    out.append("  ").append(Wrap(example, width, Column(4, width), 2)).append(1, '\n');
  out.append(1, '\n')
      .append(Wrap("effect-host --help lists the other commands and the exit codes.", width, 0, 0))
      .append(1, '\n');
  return out;
}

int HelpWidth() {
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
