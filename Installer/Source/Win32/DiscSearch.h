// Finding an installation disc on the drives without asking the user: the
// search behind the insert-disc dialog, also used on its own by the disc and
// DirectX operations, and the one search for DirectX's setup. Runs on
// whichever thread calls it and keeps no state.
#pragma once
#include <string>

namespace Vardmoor {

// GetDriveTypeW's DRIVE_CDROM, for callers that keep to CD-ROM drives.
constexpr unsigned CDROMDriveType = 5;

// For the drive letters C to Z in order, the first drive whose volume label
// equals the label without regard to case (any drive when the label is empty
// or null) and on which the check file, taken from the drive's root, opens.
// A disc named by its label alone (no check file) is the mounted volume of
// that label, since a drive's root opens as no file; with neither label nor
// check file nothing names a disc and none is found. With a drive type
// (CDROMDriveType, say) only drives of that type count; 0 takes any. True
// with the drive's root (letter, colon, backslash) in the buffer of 260
// bytes; false with an empty buffer. Unreadable drives are skipped, without
// the system's prompt for a missing disc; A and B are never searched.
bool FindDiscOnDrives(const char* volumeLabel, const char* checkFile, char* root, unsigned driveType = 0);
// The same into a text: the drive's root ("D:\"), or "" when no drive matches.
std::string FindDiscPath(const std::string& volumeLabel, const std::string& checkFile, unsigned driveType = 0);

// Where DirectX's setup lies, for the DirectX operation and the setup alike:
// "<program folder>DirectX\" when it holds "DirectX.cab", else the
// "DirectX\" folder of the first CD-ROM drive (any label) that holds
// "DirectX\DirectX.cab", else "". Setup code runs with the installer's
// rights, so a hard disk, where any user may make such a folder, never
// counts.
std::string GetDirectXFolder();

}  // namespace Vardmoor
