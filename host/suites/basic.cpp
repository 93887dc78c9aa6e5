// The basic suite: it hands out the suite tables the host offers, by name and
// version, and counts what the plug-in acquired and released.

#include <cstring>

#include "host_impl.h"

namespace sorvanel::host {

namespace {

// Returns false when either pointer is null, otherwise whether the strings are equal. It fills the
// basic suite's third entry.
A_Boolean IsEqual(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

}  // namespace

// Null arguments are refused before *suite is touched. After that, *suite is nulled first, so a
// refused or unknown suite leaves it null. Equipment refusal is checked before the lookup, so a
// registered suite can still be withheld.
SPErr Host::Impl::Acquire(const char* name, A_long version, const void** suite) {
  if (!name || !suite) return kSPSuiteNotFoundError;
  *suite = nullptr;
  if (equipment.Refuses(name)) return kSPSuiteNotFoundError;
  auto it = suites.find({name, version});
  if (it == suites.end()) return kSPSuiteNotFoundError;
  *suite = it->second;
  // Counts are kept per name, so every version of a suite shares one count.
  ++acquired[name];
  return kSPNoError;
}

SPErr Host::Impl::Release(const char* name, A_long version) {
  if (!name) return kSPSuiteNotFoundError;
  const int taken = acquired.count(name) ? acquired.find(name)->second : 0;
  const int given = released.count(name) ? released.find(name)->second : 0;
  // A release beyond the acquisitions is refused: after two acquires and two releases, a third
  // release fails. An unregistered name/version pair is refused even when the counts would allow
  // it.
  if (given >= taken || !suites.count({name, version})) {
    ProtocolError(std::string("released suite \"") + name + "\" version " +
                  std::to_string(version) + " that was not acquired");
    return kSPSuiteNotFoundError;
  }
  ++released[name];
  return kSPNoError;
}

void Host::Impl::InstallBasicSuite(const SlotTable& bound) {
  // The acquire and release entries come from the slot table, so calls that carry no host pointer
  // still reach this host.
  basic = {bound.acquire, bound.release, &IsEqual};
  host->in_data_.pica_basicP = &basic;
}

// Replaces any table already registered under the same name and version.
void Host::AddSuite(std::string name, A_long version, const void* table) {
  impl_->suites[{std::move(name), version}] = table;
}

int Host::SuiteAcquisitions(std::string_view suite) const {
  auto it = impl_->acquired.find(suite);
  return it == impl_->acquired.end() ? 0 : it->second;
}

int Host::SuiteReleases(std::string_view suite) const {
  auto it = impl_->released.find(suite);
  return it == impl_->released.end() ? 0 : it->second;
}

}  // namespace sorvanel::host
