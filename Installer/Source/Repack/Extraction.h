// The installer's own files as plain disk files: archived files and whole
// archive folders copied to disk (Ogg Vorbis sounds decoded to WAVE on the
// way), the installer-data archive found beside the program or on a disc,
// and a named folder of it extracted into the temporary data folder once per
// run.
//
// Archive names are outside input: a name that would leave the destination
// folder ("..", a drive, a ':' or a leading separator) is refused before
// anything is written.
#pragma once
#include <string>

#include "InstallResult.h"
#include "Repack/ZVKFile.h"

namespace Vardmoor {

// Every part of the path after its root ("C:\" or "\\server\share\") is a
// plain name: not empty (a doubled or leading separator), not made of dots
// and blanks alone (".", "..", and ".. " that Windows reads as ".."), no
// ':' (a drive, or a stream of the file). An archive name joined under a
// folder passes it before anything is written there.
bool StaysWhereItIsPut(const std::string& path);

// Writes the archived file at the destination, its folder made with its
// parents; an Ogg file (extension "ogg" in any case) goes decoded under the
// extension "wav" instead. A null archive searches every open archive.
InstallResult ExtractZVKFile(ArchiveHandle archive, const std::string& name, const std::string& destination);
// Every file below the prefix (ending in '\'), sub-folders included, into
// the destination folder (ending in a separator) under its name relative to
// the prefix. A null archive means the archive library's first open archive.
InstallResult ExtractZVKFolder(ArchiveHandle archive, const std::string& prefix, const std::string& destination);
// Opens the installer-data archive (priority 2000): from the product symbol
// {Win32_InstallerData} ("disc name:volume label:relative path"), beside the
// bootstrap program, else on a drive of that label, else on the disc the
// user inserts; without the symbol the internal archive. CANCEL with an
// empty text when the user gives up the disc.
InstallResult OpenInstallerDataArchive(ZVKArchive& archive);
// Extracts the folder into the temporary data folder: from the installer-data
// archive (once per folder and run) with the flag, else from the internal
// archive. Fails before extracting when this run has no temporary data
// folder.
InstallResult ExtractInstallerData(const std::string& prefix, bool fromInstallerData);

}  // namespace Vardmoor
