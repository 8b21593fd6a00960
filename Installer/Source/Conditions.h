// The condition names that are true in this process, which the script's if
// elements test while the script is read: names the system detects at
// start-up, names the command line gives, and names the installer raises
// while it runs. A name is true when it is in either set; names are
// case-sensitive. Not locked: filled on the user-interface thread, changed
// later only while no script is read.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "AttributeParser.h"
#include "InstallResult.h"
#include "System/Hash/Hash.h"
#include "System/Module/Using.h"

namespace Vardmoor {

// What the detection asks of the machine; tests replace it (Wine reports the
// host's memory and clock).
struct SystemFacts {
    bool (*isUserAdministrator)();
    bool (*isSupportedOS)();
    uint64_t (*physicalMemory)();  // bytes
    uint64_t (*cpuFrequency)();    // Hz
};
// IsUserAdministrator, IsSupportedOS, System::GetPhysicalMemory and
// System::GetCPUFrequency.
SystemFacts GetSystemFacts();

class ConditionTable {
public:
    ConditionTable();
    ConditionTable(const ConditionTable&) = delete;
    ConditionTable& operator=(const ConditionTable&) = delete;

    bool Contains(const std::string& name) const;
    // On adds a copy of the name, off removes it.
    void SetSystemCondition(const std::string& name, bool on);
    void SetUserCondition(const std::string& name, bool on);
    void ClearUserConditions();
    // "Win32"; "IsAdmin" and "SupportedOS" when the machine says so;
    // "EnoughRAM" when the installed megabytes reach the product's
    // {Win32_SuggestedRAM} (else {SuggestedRAM}) minus 4, in unsigned 32-bit
    // arithmetic (no suggestion wraps to a threshold no machine reaches);
    // "EnoughCPU" when the clock, rounded to MHz after adding 20 MHz, reaches
    // {Intel_SuggestedMHz}.
    void DetectSystemConditions();
    void DetectSystemConditions(const SystemFacts& facts);
    // Called after the detection and at the end of a run; does nothing.
    void OnChanged();

private:
    using Set = std::unordered_set<NameKey, HashMap::HashNameKey>;
    static void Put(Set& set, const std::string& name, bool on);

    // The sets keep the allocator alive until they are gone.
    Using::ScopedUse use_;
    Set system_;
    Set user_;
};

// Built first of the install layer's globals.
extern ConditionTable Conditions;

// The condition levels of the script reader: one level per open if element,
// set while that level's branch is not taken. The reader skips exactly while
// any level is set. Deeper nesting than a 32-bit word holds keeps every level.
class ComparisonParser {
public:
    bool IsSkipping() const { return setLevels_ != 0; }
    // Start of if: the condition attributes (true_condition, or_..., and_...,
    // with digits 1 to 9), applied in document order from false; the level
    // is pushed only when that gives no ERROR.
    InstallResult StartIf(const char** attributes);
    InstallResult EndIf(const char** = nullptr);
    // Start and end of else: the innermost level flips (outside any if, the
    // outermost state: its content is skipped).
    InstallResult FlipElse(const char** = nullptr);
    // then changes nothing.
    InstallResult Then(const char** = nullptr) { return InstallResult(); }

    size_t GetDepth() const { return levels_.size(); }

private:
    InstallResult OrTrue(const char* name);
    InstallResult OrFalse(const char* name);
    InstallResult AndTrue(const char* name);
    InstallResult AndFalse(const char* name);
    static const AttributeParser<ComparisonParser>& ConditionAttributes();

    std::vector<uint8_t> levels_;  // back(): the innermost if
    size_t setLevels_ = 0;
    bool value_ = false;
};

}  // namespace Vardmoor
