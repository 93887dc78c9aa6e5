// The registry of live hosts, the lookups of handed-out objects in it, and the
// functions bound per slot (see registry.h).

#include "registry.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host_impl.h"

namespace sorvanel::host {

namespace {

using Impl = Host::Impl;

// Holds the host whose command runs on this thread. CommandScope sets and restores it, so nesting
// on one thread never affects another. CurrentImpl prefers it over the registry's order.
thread_local Impl* t_current = nullptr;

// The statics are built on first use, which makes them independent of static initialisation order.
// This one mutex guards both Slots and Order.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// Slot s holds the Impl registered there, or null when free. Value-initialisation starts every
// slot null.
std::array<Impl*, Host::kMaxHosts>& Slots() {
  static std::array<Impl*, Host::kMaxHosts> slots{};
  return slots;
}
std::vector<Impl*>& Order() {  // live hosts, oldest first
  static std::vector<Impl*> order;
  return order;
}
// No bounds check is made: slot must lie in [0, kMaxHosts). It returns whatever the slot holds at
// the moment of the call.
Impl* FromSlot(int slot) {
  std::lock_guard lock(RegistryMutex());
  return Slots()[size_t(slot)];
}
// Slots are scanned by index, not by age, and the first live host the predicate accepts is
// returned. The predicate runs under the non-recursive registry mutex, so it must not call back
// into the registry.
template <class Pred>
Impl* Find(Pred pred) {
  std::lock_guard lock(RegistryMutex());
  for (Impl* impl : Slots())
    if (impl && pred(*impl)) return impl;
  return nullptr;
}

// Plain function pointers carry no context argument. Each slot therefore gets its own
// instantiation, whose functions find their host through the compile-time slot number S. A slot
// reused after Unregister routes to the new host.
template <int S>
struct SlotFunctions {
  static Impl* I() { return FromSlot(S); }
  static SPErr Acquire(const char* name, A_long version, const void** suite) {
    return I()->Acquire(name, version, suite);
  }
  static SPErr Release(const char* name, A_long version) { return I()->Release(name, version); }
  // The variable arguments are handed on as a va_list. va_end must run after the call, on every
  // path that reached va_start.
  static A_long Sprintf(A_char* buffer, const A_char* format, ...) {
    va_list args;
    va_start(args, format);
    const A_long n = I()->Sprintf(buffer, format, args);
    va_end(args);
    return n;
  }
  static A_char* Strcpy(A_char* dest, const A_char* src) { return I()->Strcpy(dest, src); }
  // NewHandleIn is static and takes the Impl pointer itself, so it checks for null before use.
  static PF_Handle NewHandle(A_u_longlong size) { return Impl::NewHandleIn(I(), size); }
  static A_Err ExecuteScript(AEGP_PluginID plugin, const A_char* script,
                             const A_Boolean platformEncoding, AEGP_MemHandle* result,
                             AEGP_MemHandle* error) {
    return I()->ExecuteScript(plugin, script, platformEncoding, result, error);
  }
};

// Expands one SlotTable per index 0..kMaxHosts-1, so kSlotTables[s] holds SlotFunctions<s>'s
// pointers. For example, kMaxHosts 4 gives four tables for slots 0 to 3. The braces fill fields
// positionally, so their order must match SlotTable's declaration.
template <size_t... S>
constexpr std::array<SlotTable, sizeof...(S)> MakeSlotTables(std::index_sequence<S...>) {
  return {SlotTable{&SlotFunctions<int(S)>::Acquire, &SlotFunctions<int(S)>::Release,
                    &SlotFunctions<int(S)>::Sprintf, &SlotFunctions<int(S)>::Strcpy,
                    &SlotFunctions<int(S)>::NewHandle, &SlotFunctions<int(S)>::ExecuteScript}...};
}
// Built at compile time with static storage, so the references Register returns stay valid for the
// whole program.
constexpr auto kSlotTables = MakeSlotTables(std::make_index_sequence<Host::kMaxHosts>());

}  // namespace

// Takes the lowest free slot. With slots 0 and 2 taken, a new host gets slot 1. The throw relies
// on impl.slot being negative on entry: the loop leaves it untouched when no slot is free. Order
// is not changed when it throws.
const SlotTable& Register(Impl& impl) {
  std::lock_guard lock(RegistryMutex());
  auto& slots = Slots();
  for (size_t s = 0; s < slots.size(); ++s)
    if (!slots[s]) {
      slots[s] = &impl;
      impl.slot = int(s);
      break;
    }
  if (impl.slot < 0) throw std::runtime_error("Host: too many hosts alive at once");
  // Order keeps age separately, because slot reuse means slot numbers say nothing about which host
  // is newest.
  Order().push_back(&impl);
  return kSlotTables[size_t(impl.slot)];
}

void Unregister(Impl& impl) {
  std::lock_guard lock(RegistryMutex());
  Slots()[size_t(impl.slot)] = nullptr;
  auto& order = Order();
  // Erase-remove drops every occurrence of the host from Order while keeping the others in age
  // order.
  order.erase(std::remove(order.begin(), order.end(), &impl), order.end());
}

// The host current before this scope is saved so the destructor restores it. Scopes must therefore
// end in reverse order of creation. outer_ null means no command was running, which is what
// Outermost reports.
CommandScope::CommandScope(Impl& impl) : outer_(t_current) { t_current = &impl; }
CommandScope::~CommandScope() { t_current = outer_; }

// A value handed out by a host that has since unregistered matches no live host, so these lookups
// return null for it.
Impl* OfEffectRef(PF_ProgPtr ref) {
  return Find([&](Impl& i) { return i.EffectRef() == ref; });
}
Impl* OfLayer(AEGP_LayerH layer) {
  return Find([&](Impl& i) { return i.Layer() == layer; });
}
Impl* OfComp(AEGP_CompH comp) {
  return Find([&](Impl& i) { return i.Comp() == comp; });
}
Impl* OfEffect(AEGP_EffectRefH e) {
  // The handle is turned back into a record pointer only to use it as a key in count. It is not
  // dereferenced here, so a stale or foreign handle just finds no host.
  auto* rec = reinterpret_cast<Impl::EffectRec*>(e);
  return Find([&](Impl& i) { return i.effects.count(rec) != 0; });
}
Impl* OfStream(AEGP_StreamRefH s) {
  auto* rec = reinterpret_cast<Impl::StreamRec*>(s);
  return Find([&](Impl& i) { return i.streams.count(rec) != 0; });
}
Impl* OfProfile(const void* p) {
  auto* rec = reinterpret_cast<Impl::ProfileRec*>(const_cast<void*>(p));
  return Find([&](Impl& i) { return i.profiles.count(rec) != 0; });
}
Impl* OfHandle(PF_Handle h) {
  return Find([&](Impl& i) { return i.handles.Holds(h); });
}
Impl* OfInData(const PF_InData* in) {
  // A null record or an unknown effect reference falls back to the thread's current host.
  Impl* i = in ? OfEffectRef(in->effect_ref) : nullptr;
  return i ? i : CurrentImpl();
}
// The thread's running command comes first. Otherwise the newest live host (the back of Order) is
// used, and null is returned when no host is alive.
Impl* CurrentImpl() {
  if (t_current) return t_current;
  std::lock_guard lock(RegistryMutex());
  return Order().empty() ? nullptr : Order().back();
}

Host* Host::Current() {
  Impl* i = CurrentImpl();
  return i ? i->host : nullptr;
}

}  // namespace sorvanel::host
