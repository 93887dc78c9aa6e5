#pragma once

// Test equipment: every callback and suite function enters the host through
// it, so tests can count calls, keep their order, refuse suites and make any
// call fail. The suites stay free of it: they call Enter and go on.

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace sorvanel::host {

class TestEquipment {
 public:
  // Counts the call (and logs it while the log is on) and returns the
  // failure injected for it, or 0.
  A_long Enter(std::string_view function, std::string_view args = {});
  // The arguments of a logged call, only built while the log is on.
  std::string Args(std::initializer_list<long long> values) const;
  bool Refuses(std::string_view suite) const { return refusedSuites_.count(suite) != 0; }

  // What Host's failure-injection and counting functions of the same names do.
  void RefuseSuite(std::string name) { refusedSuites_.insert(std::move(name)); }
  void Fail(std::string function, A_long code, int nth);
  void ClearFailures();
  int Calls(std::string_view function) const;
  void LogCalls(bool on);
  const std::vector<std::string>& CallLog() const { return callLog_; }

 private:
  std::set<std::string, std::less<>> refusedSuites_;
  std::vector<InjectedFailure> failures_;
  std::map<std::string, int, std::less<>> calls_;
  bool logCalls_ = false;
  std::vector<std::string> callLog_;
};

}  // namespace sorvanel::host
