#include "suite_handler.h"

SuiteHandler::SuiteHandler(SPBasicSuite* basic) : basic_(basic) {
  if (!basic_) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
}

SuiteHandler::~SuiteHandler() {
  // Release in reverse order of acquisition; a failing release has nobody to tell.
  for (auto it = acquired_.rbegin(); it != acquired_.rend(); ++it) {
    basic_->ReleaseSuite(it->name.c_str(), it->version);
  }
}

const void* SuiteHandler::Acquire(const char* name, A_long version) {
  for (const Acquired& a : acquired_) {
    if (a.version == version && a.name == name) return a.suite;
  }
  acquired_.reserve(acquired_.size() + 1);  // so recording it cannot fail once acquired
  const void* suite = nullptr;
  if (basic_->AcquireSuite(name, version, &suite) != kSPNoError) {
    throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  }
  if (!suite) {
    // Acquired all the same, so the host counts it as taken until it is released.
    basic_->ReleaseSuite(name, version);
    throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  }
  acquired_.push_back({name, version, suite});
  return suite;
}
