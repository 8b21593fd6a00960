// Where the installer finds its support files and its start-up facts.
#pragma once
#include <string>

#include "App/CommandLine.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// The archive entry of a support file in the unpack folder:
// "InstallCD\Unpack\<language>\<name>" when the archive has it, else
// "InstallCD\Unpack\<name>".
std::string GetUnpackEntryPath(ArchiveHandle archive, const std::string& name);

// The first regular file of: program folder + language folder + name,
// program folder + name, then, when this run has its temporary data folder,
// that folder + language folder + name and that folder + name; in backslash
// form. "" when none exists: a bare name would be looked up in the working
// folder, where anyone may have put it.
std::string LocateSupportFile(const std::string& name);
// The program folder's two candidates alone.
std::string LocateProgramSupportFile(const std::string& name);

// The folder of the program that started the install (the path option's,
// else this program's), backslashes, with its trailing separator.
std::string GetBootstrapPath();

// The program the installer starts when it shuts down, kept with every '/'
// as '\'; a later call replaces it; "" when none.
void SetLaunchOnShutdownPath(const std::string& path);
std::string GetLaunchOnShutdownPath();

}  // namespace Vardmoor
