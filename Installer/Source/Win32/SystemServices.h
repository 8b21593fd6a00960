// The Windows services that the script layer asks about the machine and the
// shell. Stand-ins in Win32/SystemServicesStandIn.cpp until the Windows
// services are built; each answers as if the service were unavailable.
#pragma once
#include <string>

namespace Vardmoor {

// Whether the process (or the impersonating thread) is in the built-in
// Administrators group.
bool IsUserAdministrator();
// Whether Windows is at least the product's minimum version.
bool IsSupportedOS();
// Shell folders, each with a trailing backslash.
std::string GetDesktopFolder();
std::string GetStartMenuFolder();
std::string GetUserStartMenuFolder();
// The user's default interface language as a folder name ("English",
// "German", ...).
std::string GetUserLanguageName();

}  // namespace Vardmoor
