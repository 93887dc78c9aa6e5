#pragma once

// The host library as the settings and panel tests use it: a host started on
// the linked effect (its parameters as the effect's own set-up declares them),
// and the host's call log read back in the few words of the panel protocol.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "sorvanel.h"

using sorvanel::host::Host;

// A host after ABOUT, GLOBAL_SETUP, PARAMS_SETUP and UPDATE_PARAMS_UI, with
// its call log on from there.
inline std::unique_ptr<Host> StartedHost() {
  sorvanel::host::HostOptions options;
  options.warningsToStderr = false;
  options.ownGLContext = false;
  auto host = std::make_unique<Host>(&EntryPointFunc, options);
  EXPECT_EQ(host->Start(), PF_Err_NONE);
  EXPECT_EQ(host->LeakReport(), "") << "after start-up";
  host->LogCalls(true);
  return host;
}

// Makes the k-th call of `function` from now on return `code` (the host counts
// calls from its start, which already made some).
inline void FailNext(Host& host, const std::string& function, A_long code, int k) {
  host.Fail(function, code, host.Calls(function) + k);
}

// Calls made since the log started, as the effect should make them: every
// object and script asked for by plug-in ID 0, the script in the platform
// encoding without a result or error handle, and only HIDDEN set, not undoable.
inline void ExpectSoundArguments(const Host& host) {
  for (const std::string& entry : host.CallLog()) {
    std::istringstream in(entry);
    std::string function;
    long long plugin = -1, a = 0, b = 0, c = 0, d = 0;
    in >> function;
    if (function == "AEGP_GetNewEffectForEffect" ||
        function == "AEGP_GetNewWorkingSpaceColorProfile" ||
        function == "AEGP_GetNewEffectStreamByIndex") {
      in >> plugin;
      EXPECT_EQ(plugin, 0) << entry;
    } else if (function == "AEGP_ExecuteScript") {
      in >> plugin >> a >> b >> c;
      EXPECT_EQ(plugin, 0) << entry;
      EXPECT_EQ(a, 1) << entry << ": platform encoding";
      EXPECT_EQ(b + c, 0) << entry << ": result or error handle";
    } else if (function == "AEGP_SetDynamicStreamFlag") {
      in >> a >> b >> c >> d;
      EXPECT_EQ(b, AEGP_DynStreamFlag_HIDDEN) << entry;
      EXPECT_EQ(c, 0) << entry << ": undoable";
    }
  }
}

// The panel steps of the log, in order: "hide INDEX 0|1", "update INDEX",
// "dispose stream", "dispose effect".
inline std::vector<std::string> PanelSteps(const Host& host) {
  std::vector<std::string> steps;
  for (const std::string& entry : host.CallLog()) {
    std::istringstream in(entry);
    std::string function;
    in >> function;
    if (function == "AEGP_SetDynamicStreamFlag") {
      long long index = 0, flag = 0, undoable = 0, set = 0;
      in >> index >> flag >> undoable >> set;
      steps.push_back("hide " + std::to_string(index) + " " + std::to_string(set));
    } else if (function == "PF_UpdateParamUI") {
      long long index = 0;
      in >> index;
      steps.push_back("update " + std::to_string(index));
    } else if (function == "AEGP_DisposeStream") {
      steps.push_back("dispose stream");
    } else if (function == "AEGP_DisposeEffect") {
      steps.push_back("dispose effect");
    }
  }
  return steps;
}

// Logged calls of `function` since the log started.
inline int LoggedCalls(const Host& host, const std::string& function) {
  int n = 0;
  for (const std::string& entry : host.CallLog()) n += entry.substr(0, entry.find(' ')) == function;
  return n;
}
