// The game patch's install script, written at start-up from the patch's
// command file and lists.
#pragma once
#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// Writes "InstallerFileList.xml" into the temporary data folder from what
// the internal archive (found as candidate number index) holds. Stand-in in
// PatchGen/PatchScriptStandIn.cpp: a product installer writes none, SUCCESS.
InstallResult GeneratePatchScript(ArchiveHandle internalArchive, int candidateIndex);

}  // namespace Vardmoor
