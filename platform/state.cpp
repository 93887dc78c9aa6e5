// The shared tables, the thread's last error and the failure hooks. The state
// is one leaked object rather than a static: threads that end after static
// destruction still release their context through it.

#include "state.h"

#include <utility>

namespace sorvanel_platform::detail {

State& GetState() {
  static State* state = new State;
  return *state;
}

thread_local DWORD t_lastError = ERROR_SUCCESS;

bool ShouldFail(State& state, const char* function) {
  bool fail = false;
  for (auto it = state.failures.begin(); it != state.failures.end();) {
    if (it->function != function) {
      ++it;
    } else if (it->remaining == 0) {
      fail = true;
      it = state.failures.erase(it);
    } else {
      --it->remaining;
      ++it;
    }
  }
  return fail;
}

void LogEvent(State& state, std::string text) { state.events.push_back(std::move(text)); }

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

extern "C" {

DWORD WINAPI GetLastError() { return t_lastError; }

void WINAPI SetLastError(DWORD errorCode) { t_lastError = errorCode; }

}  // extern "C"
