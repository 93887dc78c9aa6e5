#pragma once

// Loading an effect plug-in: its property list is taken from the ".pipl"
// section of the ELF file, mapped into memory without running any of its
// code, and checked; only then is the library opened and its entry point
// looked up by the name the list gives. A plug-in whose list is missing or
// malformed is refused whole.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ae_effect.h"
#include "error.h"

namespace sorvanel::host {

// What the property list says about the plug-in.
struct PiplInfo {
  std::string name;  // shown in the effect menu
  std::string category;
  std::string matchName;   // stored in projects
  std::string entryPoint;  // exported symbol to call
  A_u_short piplVersionMajor = 0, piplVersionMinor = 0;
  A_u_short specVersionMajor = 0, specVersionMinor = 0;
  A_u_long version = 0;  // PF_VERSION-encoded effect version
  A_u_short infoFlags = 0;
  PF_OutFlags outFlags = 0;
  PF_OutFlags2 outFlags2 = 0;
  A_u_long reservedInfo = 0;
};

// Parses property-list bytes. Throws an Error with a message (without file
// name) on anything missing, truncated or malformed.
PiplInfo ParsePipl(std::span<const std::uint8_t> bytes);

// The contents of the named section of a 64-bit little-endian ELF image.
// Throws an Error (without file name) when the image is malformed or has no
// such section.
std::vector<std::uint8_t> ElfSection(std::span<const std::uint8_t> image,
                                     const std::string& section);

// Maps the file and parses its ".pipl" section; its Error names the file.
PiplInfo ReadPipl(const std::string& path);

// "1.4.0 develop build 1" from a PF_VERSION-encoded number.
std::string VersionText(A_u_long version);

// An opened plug-in library. Not copyable; closed when destroyed.
class PluginModule {
 public:
  // Reads and checks the property list, then opens the library and finds
  // its entry point. Throws an Error naming the file; nothing stays open.
  static std::unique_ptr<PluginModule> Load(const std::string& path);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  const std::string& Path() const { return path_; }
  const PiplInfo& Pipl() const { return pipl_; }
  PF_EntryPointFunc EntryPoint() const { return entry_; }
  // An exported symbol, or null.
  void* FindSymbol(const std::string& name) const;

 private:
  PluginModule() = default;
  std::string path_;
  PiplInfo pipl_;
  void* handle_ = nullptr;
  PF_EntryPointFunc entry_ = nullptr;
};

}  // namespace sorvanel::host
