// The game patch's install script, written at start-up from the patch's
// command file and lists.
#pragma once
#include <string>

#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// Finds the installed game (making it the preset destination), reads the
// patch's command file and lists from the open archives, surveys the game's
// archives and writes "InstallerFileList.xml" into the temporary data
// folder, created new. The partial patch archives are looked for beside the
// internal archive; the candidate index is not read. The first phase that
// fails ends the run with its ERROR: no game, no or a malformed command
// file, a version condition not met, a missing list or game archive, a
// patch input past its bounds.
InstallResult GeneratePatchScript(ArchiveHandle internalArchive, int candidateIndex);

// The bytes of the script this process generated, as written: the install
// flow parses these rather than what now lies in the temporary folder,
// which others may write. Empty before (or without) a generated script.
const std::string& GetGeneratedPatchScript();

}  // namespace Vardmoor
