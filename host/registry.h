#pragma once

// The registry of live hosts. A callback carries no pointer to its host: it
// finds the host through the effect reference or handle it was given, looked
// up among the live hosts, so a stale or foreign one is refused. The functions
// that get neither (the basic suite, sprintf, strcpy, host_new_handle,
// AEGP_ExecuteScript) are bound per slot: each live host has its own copies.

#include "host.h"

namespace sorvanel::host {

// The functions bound to one slot.
struct SlotTable {
  SPErr (*acquire)(const char*, A_long, const void**);
  SPErr (*release)(const char*, A_long);
  A_long (*sprintf)(A_char*, const A_char*, ...);
  A_char* (*strcpy)(A_char*, const A_char*);
  PF_Handle (*newHandle)(A_u_longlong);
  A_Err (*executeScript)(AEGP_PluginID, const A_char*, const A_Boolean, AEGP_MemHandle*,
                         AEGP_MemHandle*);
};

// Gives `impl` a free slot (throws when kMaxHosts hosts are alive) and
// returns the functions bound to it. Unregister frees the slot.
const SlotTable& Register(Host::Impl& impl);
void Unregister(Host::Impl& impl);

// Marks the host whose command runs on this thread, for the scope. Commands
// nest: a command may run while another host's command is running.
class CommandScope {
 public:
  explicit CommandScope(Host::Impl& impl);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
  bool Outermost() const { return outer_ == nullptr; }

 private:
  Host::Impl* outer_;
};

// The live host that handed out the object, else null.
Host::Impl* OfEffectRef(PF_ProgPtr ref);
Host::Impl* OfLayer(AEGP_LayerH layer);
Host::Impl* OfComp(AEGP_CompH comp);
Host::Impl* OfEffect(AEGP_EffectRefH effect);
Host::Impl* OfStream(AEGP_StreamRefH stream);
Host::Impl* OfProfile(const void* profile);
Host::Impl* OfHandle(PF_Handle handle);
// The host of the input record's effect reference, else the current one.
Host::Impl* OfInData(const PF_InData* in);
// The host whose command is running on this thread, else the most recently
// built host still alive (see Host::Current).
Host::Impl* CurrentImpl();

}  // namespace sorvanel::host
