// The help text and the version: a command's help against the tables it is
// made from, its wrapping at several widths, and effect-host run as a program
// with its output piped, as a script or a pager reads it.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_test_support.h"

namespace {

using sorvanel::cli::Commands;
using sorvanel::cli::CommandSpec;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The long names of the options a help text lists, one per line that starts
// "  --name" or "  -x, --name".
std::set<std::string> ListedOptions(const std::string& help) {
  std::set<std::string> names;
  for (const std::string& line : SplitLines(help)) {
    std::string lead = line.substr(0, line.find("  ", 2));
    if (lead.rfind("  -", 0) != 0) continue;
    lead = lead.substr(lead.find("--") + 2);
    names.insert(lead.substr(0, lead.find(' ')));
  }
  return names;
}

TEST(CommandHelp, ListsTheCommandsOptionsAndNoOthers) {
  const std::string global = sorvanel::cli::Usage(80);
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(c.name);
    const std::string help = sorvanel::cli::CommandUsage(c, 80);
    EXPECT_NE(help, global);
    EXPECT_EQ(help.rfind(std::string("usage: effect-host ") + c.name + " ", 0), 0u) << help;
    std::set<std::string> expected(c.options.begin(), c.options.end());
    expected.insert("help");
    EXPECT_EQ(ListedOptions(help), expected);
    EXPECT_GE(c.examples.size(), 2u);
    for (const auto& example : c.examples) EXPECT_NE(help.find(example), std::string::npos);
  }
  // The global help lists every option of the table.
  std::set<std::string> all = {"help", "version"};
  for (const auto& o : sorvanel::cli::OptionSpecs()) all.insert(o.name);
  EXPECT_EQ(ListedOptions(global), all);
}

// An example that no longer parses would teach a command line that fails.
TEST(CommandHelp, ExamplesAreCommandLinesOfTheirCommand) {
  for (const CommandSpec& c : Commands())
    for (const auto& example : c.examples) {
      SCOPED_TRACE(example);
      std::vector<std::string> args = Words(example);
      ASSERT_EQ(args.at(0), "effect-host");
      args.erase(args.begin());
      for (auto& arg : args)
        if (arg.size() >= 2 && arg.front() == '\'' && arg.back() == '\'')
          arg = arg.substr(1, arg.size() - 2);
      const auto parsed = sorvanel::cli::ParseCommandLine(args);
      ASSERT_TRUE(parsed.ok()) << parsed.reason();
      EXPECT_EQ(parsed->command, &c);
    }
}

// Wrapped to any of these widths, down to the narrowest terminal it wraps
// for, no line is wider (but for a word longer than a line, which stands
// alone) and no word is lost, split or moved.
TEST(CommandHelp, WrapsToTheWidthKeepingEveryWord) {
  std::vector<std::pair<std::string, std::function<std::string(int)>>> texts = {
      {"global", [](int width) { return sorvanel::cli::Usage(width); }}};
  for (const CommandSpec& c : Commands())
    texts.emplace_back(c.name, [&c](int width) { return sorvanel::cli::CommandUsage(c, width); });
  for (const auto& [name, text] : texts) {
    const std::vector<std::string> unwrapped = Words(text(1000));
    for (int width : {20, 33, 47, 60, 80, 132}) {
      SCOPED_TRACE(name + " at " + std::to_string(width));
      const std::string wrapped = text(width);
      for (const std::string& line : SplitLines(wrapped))
        if (Words(line).size() > 1) {
          EXPECT_LE(int(line.size()), width) << line;
        }
      EXPECT_EQ(Words(wrapped), unwrapped);
    }
  }
  // Each option's description lines start at one column, under no option name.
  for (int width : {60, 80}) {
    bool inOptions = false;
    for (const std::string& line : SplitLines(sorvanel::cli::Usage(width))) {
      if (line.empty() || line == "options:") inOptions = line == "options:";
      if (!inOptions || line == "options:" || line.rfind("  -", 0) == 0) continue;
      EXPECT_EQ(line.find_first_not_of(' '), 28u) << width << ": " << line;
    }
  }
}

class Help : public cli_test::Render {};

// Piped, help and version end with 0, print nothing on standard error and
// no line wider than 80 columns.
TEST_F(Help, HelpAndVersionExitZeroWithinEightyColumnsWhenPiped) {
  const cli_test::Result global = RunCommand("--help");
  ASSERT_EQ(global.code, 0) << global.err;
  const struct {
    const char* args;
    const char* starts;  // how the output starts
  } cases[] = {
      {"--help", "usage: effect-host COMMAND [OPTIONS]"},
      {"-h", "usage: effect-host COMMAND [OPTIONS]"},
      {"help", "usage: effect-host COMMAND [OPTIONS]"},
      {"render --help", "usage: effect-host render [-i FILE] -o FILE [OPTIONS]"},
      {"-h render", "usage: effect-host render [-i FILE] -o FILE [OPTIONS]"},
      {"help settings", "usage: effect-host settings [OPTIONS]"},
      {"devices -h", "usage: effect-host devices [OPTIONS]"},
      {"--version", "effect-host "},
      {"-V", "effect-host "},
      {"render -o out.png --version", "effect-host "},
      // Help for a known command wins over the line's other mistakes.
      {"render --help --bogus", "usage: effect-host render [-i FILE] -o FILE [OPTIONS]"},
      {"render --help --depth 12", "usage: effect-host render [-i FILE] -o FILE [OPTIONS]"},
      {"params -json -h", "usage: effect-host params [OPTIONS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const cli_test::Result r = RunCommand(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    for (const std::string& line : SplitLines(r.out)) EXPECT_LE(line.size(), 80u) << line;
    // Each command's help is its own; "help" alone is the global one.
    EXPECT_EQ(r.out == global.out, global.out.rfind(c.starts, 0) == 0);
  }
}

// Asking for the version, or for the help of a command that is not known,
// does not let a wrong command line through; an error after a command points
// at that command's help.
TEST_F(Help, BadCommandLinesAreRefusedAsWithoutHelp) {
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"render --bogus", "unknown option --bogus (see effect-host render --help)"},
      {"--version -z", "unknown option -z (see effect-host --help)"},
      {"render --version --depth 12",
       "--depth expects 8, 16 or 32, got \"12\" (see effect-host render --help)"},
      {"frobnicate --help",
       "unknown command \"frobnicate\"; commands: about, params, settings, "
       "gamma-info, render, devices (see effect-host --help)"},
      {"rendr --help",
       "unknown command \"rendr\"; commands: about, params, settings, "
       "gamma-info, render, devices; did you mean render? (see effect-host --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const cli_test::Result r = RunCommand(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("effect-host: ") + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
