// Facts about the installed game's data, read from what its folder holds:
// the data layout's level, a locale's missing expansion archive, and the
// locale the game runs in. The level and the chosen locale are computed once
// per process, from the folder of the first caller, and kept.
#pragma once
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

// Locale codes: two letters of language, two of country, and a NUL.
constexpr size_t LocaleCodeSize = 5;

// 1 without a common archive, 2 with "common.ZVK", 3 with "common-2.ZVK"
// too; each is looked for in the folder's "Data" and in the "Data" beside
// the folder's parent. The folder ends with its separator.
int ComputeGameDataLevel(const std::string& folder);
// ComputeGameDataLevel of the first folder asked about, whatever folder
// later calls pass.
int GetGameDataLevel(const std::string& folder);
// GetGameDataLevel above 1: the game keeps its data per locale.
bool HasCommonDataArchive(const std::string& folder);

// True when the folder holds the locale's data folder and the expansion
// archive, but not the locale's expansion archive.
bool IsExpansionLocaleMissing(const std::string& folder, const char* locale);

// The locale the "Language" and "Country" lines of the archive's "Emh.ini"
// name (two letters each). ERROR "{CouldntOpenFile%s} {ContactTechSupport}"
// when the archive does not open, the reader's error without "Emh.ini" or
// with one past MaxRegionFileBytes, and "Could not parse region code of
// installed version. {ContactTechSupport}" when a half is missing (code may
// then hold the other half).
InstallResult ReadInstalledRegionCode(const std::string& archivePath, char* code);
// "Emh.ini" is a few lines of settings: a MiB is far more than it needs.
constexpr uint32_t MaxRegionFileBytes = 1u << 20;
// With per-locale data: validates the caller's locale against its locale
// archive and keeps it as the chosen locale (later calls get it back,
// whatever they pass); ERROR "Locale not installed: ..." without the
// archive. Without: reads the installed game's locale (not kept).
InstallResult SetLanguage(const std::string& folder, char* locale);

}  // namespace Vardmoor
