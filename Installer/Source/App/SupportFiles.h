// Where the installer finds its support files and its start-up facts.
#pragma once
#include <string>

#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// The archive entry of a support file in the unpack folder:
// "InstallCD\Unpack\<language>\<name>" when the archive has it, else
// "InstallCD\Unpack\<name>".
std::string GetUnpackEntryPath(ArchiveHandle archive, const std::string& name);

// ---- Start-up facts ----------------------------------------------------------------------
// Stand-ins in App/StartupStandIn.cpp until the application's start-up is
// built: the program's folder instead of the temporary data folder, options
// only from SetCommandLineOption.

// The first existing of: program folder + language folder + name, program
// folder + name (the stand-in stops there); else the name unchanged.
std::string LocateSupportFile(const std::string& name);
// The folder of the program that started the install, with its separator.
std::string GetBootstrapPath();
// The value of the --name=value option; "" when it was not given.
std::string GetCommandLineOption(const char* name);
void SetCommandLineOption(const char* name, const std::string& value);

}  // namespace Vardmoor
