/*
 * Keeps the condition names in two sets and turns the script's if and else elements into a skip
 * state. Detection and later system changes go to one set and user names to the other, so clearing
 * the user names leaves the detected ones. ComparisonParser looks names up in the global
 * Conditions table, so a name must be set before the element that tests it is read. StartIf folds
 * the attributes into value_ and pushes the result as a level; FlipElse and EndIf keep setLevels_
 * equal to the number of levels that are 1.
 */
#include "Conditions.h"

#include <cstdlib>

#include "SymbolTable.h"
#include "System/Time/Time.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

SystemFacts GetSystemFacts()
{
    // The order must match the fields of SystemFacts: the first two pointers share one type and
    // the last two another, so a swapped pair would still compile.
    return SystemFacts{IsUserAdministrator, IsSupportedOS, System::GetPhysicalMemory, System::GetCPUFrequency};
}

ConditionTable::ConditionTable() : use_("Conditions") {}

bool ConditionTable::Contains(const std::string& name) const
{
    // A borrowed key serves for a lookup within the call; Put stores an owned one, because the
    // entry outlives the caller's string.
    NameKey key = NameKey::BorrowString(name);
    return system_.count(key) || user_.count(key);
}

void ConditionTable::Put(Set& set, const std::string& name, bool on)
{
    if (on) {
        if (!set.count(NameKey::BorrowString(name)))
            set.insert(NameKey::OwnString(name));
    } else {
        set.erase(NameKey::BorrowString(name));
    }
}

void ConditionTable::SetSystemCondition(const std::string& name, bool on)
{
    Put(system_, name, on);
}

void ConditionTable::SetUserCondition(const std::string& name, bool on)
{
    Put(user_, name, on);
}

void ConditionTable::ClearUserConditions()
{
    user_.clear();
}

void ConditionTable::DetectSystemConditions()
{
    DetectSystemConditions(GetSystemFacts());
}

void ConditionTable::DetectSystemConditions(const SystemFacts& facts)
{
    // Detection adds names and removes none, so names raised by an earlier detection stay.
    SetSystemCondition("Win32", true);
    if (facts.isUserAdministrator())
        SetSystemCondition("IsAdmin", true);
    if (facts.isSupportedOS())
        SetSystemCondition("SupportedOS", true);

    // atoi gives 0 for text that does not start with a number, so an unset symbol and one that
    // reads 0 both fall through to the general suggestion.
    uint32_t suggested = uint32_t(atoi(InstallerProductData.Substitute("{Win32_SuggestedRAM}").c_str()));
    if (suggested == 0)
        suggested = uint32_t(atoi(InstallerProductData.Substitute("{SuggestedRAM}").c_str()));
    uint64_t installed = facts.physicalMemory() >> 20;
    // Kept as it always was: without a suggestion the threshold wraps.
    if (installed >= uint64_t(uint32_t(suggested - 4)))
        SetSystemCondition("EnoughRAM", true);

    uint32_t clock = uint32_t(atoi(InstallerProductData.Substitute("{Intel_SuggestedMHz}").c_str()));
    // The division truncates: 2979999999 Hz gives 2999 and misses a suggested 3000, while
    // 2980000000 Hz reaches it.
    uint64_t megahertz = (facts.cpuFrequency() + 20000000) / 1000000;
    if (megahertz >= clock)
        SetSystemCondition("EnoughCPU", true);
}

void ConditionTable::OnChanged() {}

// ---- ComparisonParser ------------------------------------------------------------------

InstallResult ComparisonParser::OrTrue(const char* name)
{
    // The handlers fold into value_ from left to right with no precedence: A, or B, and C means (A
    // or B) and C.
    value_ = value_ || Conditions.Contains(name);
    return InstallResult();
}

InstallResult ComparisonParser::OrFalse(const char* name)
{
    value_ = value_ || !Conditions.Contains(name);
    return InstallResult();
}

InstallResult ComparisonParser::AndTrue(const char* name)
{
    value_ = value_ && Conditions.Contains(name);
    return InstallResult();
}

InstallResult ComparisonParser::AndFalse(const char* name)
{
    value_ = value_ && !Conditions.Contains(name);
    return InstallResult();
}

const AttributeParser<ComparisonParser>& ComparisonParser::ConditionAttributes()
{
    using P = ComparisonParser;
// An XML element cannot repeat an attribute name, so the digits let one element apply the same
// test several times. The digit does not affect the order. The prefix must be a string literal,
// since it is joined to the digit at compile time.
#define VARDMOOR_DIGITS(prefix, handler)                                                                         \
    {prefix "1", handler}, {prefix "2", handler}, {prefix "3", handler}, {prefix "4", handler},                  \
        {prefix "5", handler}, {prefix "6", handler}, {prefix "7", handler}, {prefix "8", handler},              \
        {prefix "9", handler}
    static const AttributeParser<ComparisonParser> table{
        {"true_condition", &P::OrTrue},
        {"false_condition", &P::OrFalse},
        {"or_true_condition", &P::OrTrue},
        VARDMOOR_DIGITS("or_true_condition", &P::OrTrue),
        {"or_false_condition", &P::OrFalse},
        VARDMOOR_DIGITS("or_false_condition", &P::OrFalse),
        {"and_true_condition", &P::AndTrue},
        VARDMOOR_DIGITS("and_true_condition", &P::AndTrue),
        {"and_false_condition", &P::AndFalse},
        VARDMOOR_DIGITS("and_false_condition", &P::AndFalse),
    };
#undef VARDMOOR_DIGITS
    return table;
}

InstallResult ComparisonParser::StartIf(const char** attributes)
{
    // The member still holds the previous element's result, and an or would keep a stale true.
    value_ = false;
    InstallResult result = ConditionAttributes().ParseAll(*this, attributes);
    // After an ERROR there is no level to close; an EndIf for this element would pop the enclosing
    // one.
    if (result.severity < InstallResult::ERROR) {
        levels_.push_back(value_ ? 0 : 1);
        setLevels_ += value_ ? 0 : 1;
    }
    return result;
}

InstallResult ComparisonParser::EndIf(const char**)
{
    if (!levels_.empty()) {
        setLevels_ -= levels_.back();
        levels_.pop_back();
    }
    return InstallResult();
}

InstallResult ComparisonParser::FlipElse(const char**)
{
    if (levels_.empty())
        levels_.push_back(0);
    // Enclosing levels keep their share of the count: with an outer and an inner level both 1, the
    // flip lowers setLevels_ from 2 to 1, and the reader still skips.
    levels_.back() ^= 1;
    if (levels_.back())
        ++setLevels_;
    else
        --setLevels_;
    return InstallResult();
}

}  // namespace Vardmoor
