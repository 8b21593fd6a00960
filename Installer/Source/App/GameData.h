// Facts about the installed game's data.
#pragma once
#include <string>

namespace Vardmoor {

// True when the folder holds the locale's data folder and the expansion
// archive, but not the locale's expansion archive. Stand-in in
// App/GameDataStandIn.cpp: never.
bool IsExpansionLocaleMissing(const std::string& folder, const char* locale);

}  // namespace Vardmoor
