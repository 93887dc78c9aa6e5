// The test equipment's counting, call log and injected failures (see
// test_equipment.h).

#include "test_equipment.h"

#include <utility>

#include "host_impl.h"

namespace sorvanel::host {

// Each call counts toward its function even when a failure is returned; with Fail("x", 5, 2) the
// first call to x returns 0, the second 5, the third 0 again.
A_long TestEquipment::Enter(std::string_view function, std::string_view args) {
  if (logCalls_) {
    callLog_.emplace_back(function);
    if (!args.empty()) callLog_.back().append(" ").append(args);
  }
  auto it = calls_.find(function);
  if (it == calls_.end()) it = calls_.emplace(std::string(function), 0).first;
  const int n = ++it->second;
  // Failures are checked in the order Fail added them and the first match wins; an nth of 0
  // matches every call.
  for (const auto& f : failures_)
    if (f.function == function && (f.nth == 0 || f.nth == n)) return f.code;
  return 0;
}

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside
// std::string for `" " + std::to_string(v)`.
std::string TestEquipment::Args(std::initializer_list<long long> values) const {
  std::string text;
  // Empty while logging is off, so callers pay no formatting; {3, -1} gives "3 -1".
  if (!logCalls_) return text;
  for (long long v : values) {
    if (!text.empty()) text += ' ';
    text += std::to_string(v);
  }
  return text;
}

void TestEquipment::Fail(std::string function, A_long code, int nth) {
  failures_.push_back({std::move(function), code, nth});
}

void TestEquipment::ClearFailures() {
  // Refused suites are cleared too, while call counts stay.
  failures_.clear();
  refusedSuites_.clear();
}

// A function never entered counts 0.
int TestEquipment::Calls(std::string_view function) const {
  auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

void TestEquipment::LogCalls(bool on) {
  // Switching either way empties the log, but the counts kept by Enter remain.
  logCalls_ = on;
  callLog_.clear();
}

// ---- Host's public face of it

void Host::RefuseSuite(std::string name) { impl_->equipment.RefuseSuite(std::move(name)); }

void Host::Fail(std::string function, A_long code, int nth) {
  impl_->equipment.Fail(std::move(function), code, nth);
}

void Host::ClearFailures() { impl_->equipment.ClearFailures(); }

int Host::Calls(std::string_view function) const { return impl_->equipment.Calls(function); }

void Host::LogCalls(bool on) { impl_->equipment.LogCalls(on); }

const std::vector<std::string>& Host::CallLog() const { return impl_->equipment.CallLog(); }

}  // namespace sorvanel::host
