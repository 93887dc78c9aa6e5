#pragma once

// effect-host: the command line over the host library. Each command is a row
// of one table (name, summary, the options it takes, the function that runs
// it, its help's synopsis and examples); each option is a row of another,
// declared once with its metavariable, help text and the function that
// stores its value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace sorvanel::cli {

enum ExitCode : int {
  kExitOk = 0,       // done
  kExitFailure = 1,  // the plug-in or the host failed, or an input was bad
  kExitUsage = 2,    // the command line was wrong
  // Stopped by a signal (128 + its number), once the files were left whole.
  kExitHungUp = 129,       // SIGHUP
  kExitInterrupted = 130,  // SIGINT
  kExitTerminated = 143,   // SIGTERM
};

struct Options;

struct CommandSpec {
  const char* name;
  const char* summary;
  std::vector<std::string> options;  // long names without "--"
  int (*run)(const Options& options);
  const char* arguments = "[OPTIONS]";  // what follows the name in its help's synopsis
  std::vector<std::string> examples;    // whole command lines
};

struct OptionSpec {
  const char* name;     // long name without "--"
  const char* metavar;  // null for a switch
  const char* help;
  // Stores the option's value (empty for a switch) under its `name`, or
  // refuses it with the line the user reads.
  host::Result<> (*store)(Options& options, const char* name, const std::string& value);
  const char* shortName = nullptr;  // "-i" style alias, when any
  bool repeatable = false;
};

struct Options {
  const CommandSpec* command = nullptr;
  std::string executableDir;  // where the default plug-in is looked for
  std::string plugin;         // --plugin, or empty for the default
  bool json = false;
  bool help = false;     // the command's help, or the global one without a command
  bool version = false;  // --version
  std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
  std::optional<float> workingGamma;
  std::optional<int> width, height;
  std::optional<int> gpu;  // --gpu: an EGL device's index

  // render
  std::string input, output, mask, project, saveProject;
  std::optional<int> depth;                 // 8, 16 or 32
  std::string dataFormat;                   // -d: uint8, uint16, half or float; empty: the plate's
  std::string compression;                  // --compression NAME[:LEVEL]; empty: the plate's
  std::optional<std::pair<int, int>> comp;  // W x H
  std::optional<std::pair<int, int>> layerAt;  // X, Y
  bool adjustmentLayer = false;
  std::pair<int, int> downsample{1, 1};  // N / D, 0 < N <= D
  double time = 0;                       // seconds
  bool debugOutput = false;
  // A sequence: -i, -o and --mask name frames through their frame field.
  std::optional<std::vector<int>> frames;  // --frames, in the list's order
  std::pair<int, int> fps{24, 1};          // frames per second, N / D
  bool keepGoing = false, skipExisting = false;

  std::string PluginPath() const;
};

const std::vector<CommandSpec>& Commands();
const std::vector<OptionSpec>& OptionSpecs();
const OptionSpec* FindOption(std::string_view name);  // by long name; null when none

// Help text wrapped to `width` columns: the global one (commands, options,
// exit codes) and one command's (synopsis, its options, examples).
std::string Usage(int width);
std::string CommandUsage(const CommandSpec& command, int width);
// The terminal's width, or 80 when standard output is not a terminal.
int HelpWidth();
// effect-host's version and that of the plug-in built with it.
std::string VersionText();

// Parses the arguments after the program name; a refusal is the line for the
// user (the first mistake on it). Help asked for anywhere on the line is
// given despite other mistakes, unless the command is unknown.
host::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

// The whole program: parses, runs the command, returns the exit code. Errors
// are one line on standard error starting "effect-host: ".
int Run(const std::vector<std::string>& args, const std::string& executableDir);

}  // namespace sorvanel::cli
