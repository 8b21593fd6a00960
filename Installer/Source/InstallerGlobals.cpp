// The process-wide objects of the install layer, in the one order they are
// built at static initialisation (after the core library's, which carry
// init priorities) and destroyed in reverse at exit. Defined together so that
// the order is the order of this file.
#include "App/InstallLog.h"
#include "App/InstallProgress.h"
#include "App/InstallerState.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "ConflictResolution.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/Module/Using.h"
#include "System/Time/Time.h"
#include "UninstallInfo.h"

namespace Vardmoor {

namespace {
// The symbol tables and the condition sets hold uses of these modules, which
// keep the allocator alive until the last table is gone.
const char* const MemoryUse[] = {"Vardmoor::Memory"};
ModuleRegistration g_symbolTableModule("SymbolTable", nullptr, MemoryUse, 1);
ModuleRegistration g_conditionsModule("Conditions", nullptr, MemoryUse, 1);
}  // namespace

ConditionTable Conditions;  // 1.
ConflictManager g_conflictManager;  // 2.
ProductDataTable InstallerProductData;  // 3.
namespace {
// 4. The seed of NextRandom.
const bool g_seeded = (SetRandomSeed(uint32_t(Time::GetTickMilliseconds())), true);
}  // namespace
SymbolTable Symbols;  // 5.
LocalizationTable InstallerLocalization;  // 6.
LocalizationTable PageLocalization;       // 7.

// The run state, the progress ranges and the install log of the application.
InstallerState g_installerState;
InstallProgress g_installProgress;
InstallLog g_installLog;

const ConflictResolution ReplaceConflictResolution(ConflictResolution::replace, "");
const UninstallInfo DefaultUninstallInfo(UninstallInfo::normal, "");
const UninstallInfo DeferUninstallInfo(UninstallInfo::defer, "");

}  // namespace Vardmoor
