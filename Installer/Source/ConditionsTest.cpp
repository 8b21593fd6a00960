/*
 * Checks the name sets, the detection thresholds and the if and else levels. The first two tests
 * use tables of their own, and detection gets its machine facts from globals that each case fills
 * in. The level tests go through ComparisonParser, which reads the process-wide Conditions, so
 * they raise user names there and clear them at the end.
 */
#include "Conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

namespace {
// SystemFacts holds plain function pointers, to which a lambda converts only without captures, so
// the values of a case travel through these globals.
uint64_t g_memory;
uint64_t g_clock;
bool g_admin;
SystemFacts Facts()
{
    return SystemFacts{[] { return g_admin; }, [] { return true; }, [] { return g_memory; },
                       [] { return g_clock; }};
}
}  // namespace

TEST(Conditions, SystemAndUserSets)
{
    ConditionTable conditions;
    conditions.SetUserCondition("Beta", true);
    conditions.SetSystemCondition("RestartRequired", true);
    EXPECT_TRUE(conditions.Contains("Beta"));
    EXPECT_TRUE(conditions.Contains("RestartRequired"));
    EXPECT_FALSE(conditions.Contains("beta"));
    conditions.SetUserCondition("Beta", true);  // present already: nothing changes
    conditions.SetSystemCondition("Absent", false);
    // Clears the user set alone; the system name must survive, which the next two checks show.
    conditions.ClearUserConditions();
    EXPECT_FALSE(conditions.Contains("Beta"));
    EXPECT_TRUE(conditions.Contains("RestartRequired"));
    conditions.SetSystemCondition("RestartRequired", false);
    EXPECT_FALSE(conditions.Contains("RestartRequired"));
}

TEST(Conditions, DetectionThresholds)
{
    struct Case {
        const char* winRam;
        const char* ram;
        uint64_t megabytes;
        bool enoughRam;
        const char* mhz;
        uint64_t hertz;
        bool enoughCpu;
    };
    // A null field leaves its symbol unset. The pair 1020 and 1019 shows which suggestion counts:
    // 1024 gives a threshold of 1020, while 512 would give 508 and let both pass.
    const Case cases[] = {
        // No suggestion: the threshold wraps to 4294967292 MB; the clock is always enough.
        {nullptr, nullptr, 1u << 20, false, nullptr, 0, true},
        {nullptr, "512", 508, true, "3000", 2980000000ull, true},  // 20 MHz short still counts
        {nullptr, "512", 507, false, "3000", 2979000000ull, false},
        {"1024", "512", 1020, true, nullptr, 1, true},  // Win32_SuggestedRAM wins
        {"1024", "512", 1019, false, nullptr, 1, true},
        {"0", "512", 508, true, nullptr, 1, true},  // unless it reads 0
        {nullptr, "2", 1u << 20, false, nullptr, 1, true},  // a suggested 0 to 3 MB wraps as well
        {nullptr, "4", 0, true, nullptr, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.megabytes) + " MB, " + std::to_string(c.hertz) + " Hz");
        // Each case needs product data without the symbols of the one before, or a null field
        // would not mean an absent suggestion.
        ScopedTable product(InstallerProductData, {});
        if (c.winRam)
            InstallerProductData.SetPermanentSymbol("Win32_SuggestedRAM", c.winRam);
        if (c.ram)
            InstallerProductData.SetPermanentSymbol("SuggestedRAM", c.ram);
        if (c.mhz)
            InstallerProductData.SetPermanentSymbol("Intel_SuggestedMHz", c.mhz);
        // Undoes the shift by 20 in the detection, so the threshold is compared with exactly the
        // megabytes of the case.
        g_memory = c.megabytes << 20;
        g_clock = c.hertz;
        // Reuses the RAM column to run the administrator check with both answers; the detection
        // itself does not connect the two.
        g_admin = c.enoughRam;
        // A new table for each case, because detection does not take back a name that an earlier
        // case raised.
        ConditionTable conditions;
        conditions.DetectSystemConditions(Facts());
        EXPECT_TRUE(conditions.Contains("Win32"));
        EXPECT_TRUE(conditions.Contains("SupportedOS"));
        EXPECT_EQ(conditions.Contains("IsAdmin"), c.enoughRam);
        EXPECT_EQ(conditions.Contains("EnoughRAM"), c.enoughRam);
        EXPECT_EQ(conditions.Contains("EnoughCPU"), c.enoughCpu);
    }
}

namespace {
// The condition of one if element over the process's conditions.
struct Levels : ComparisonParser {
    // Taken by value so that the closing null goes onto a copy and the const case tables stay as
    // they are. An empty list becomes a lone null, an if without attributes.
    InstallResult If(std::vector<const char*> attributes)
    {
        attributes.push_back(nullptr);
        return StartIf(attributes.data());
    }
};
}  // namespace

TEST(Conditions, IfAttributesBuildTheConditionFromTheLeft)
{
    // B is left unset throughout, so a false_condition on B holds and a true_condition on it
    // fails.
    Conditions.SetUserCondition("A", true);
    struct Case {
        std::vector<const char*> attributes;
        bool taken;
    };
    // The and-first case shows the order of evaluation: false and B stays false, then or A makes
    // it true. Read as one conjunction, the same attributes would give false.
    const Case cases[] = {
        {{}, false},
        {{"true_condition", "A"}, true},
        {{"true_condition", "B"}, false},
        {{"false_condition", "B"}, true},
        {{"true_condition", "A", "and_true_condition", "B"}, false},
        {{"true_condition", "A", "and_false_condition2", "B"}, true},
        {{"true_condition", "B", "or_false_condition", "B"}, true},
        {{"and_true_condition", "B", "true_condition", "A"}, true},  // an and first finds false
        {{"and_true_condition", "A"}, false},
        {{"or_true_condition9", "A"}, true},
        {{"true_condition", "{A}"}, false},  // names are not substituted
    };
    for (const Case& c : cases) {
        // A new parser for each case, since no EndIf follows and an untaken level left behind
        // would keep the next case skipping.
        Levels levels;
        EXPECT_EQ(levels.If(c.attributes).severity, InstallResult::SUCCESS);
        EXPECT_EQ(levels.IsSkipping(), !c.taken) << (c.attributes.empty() ? "" : c.attributes[0]);
    }
    Levels bad;
    // The first attribute is valid and has already made the value true when the misspelt one,
    // which differs only in case, fails; the ERROR still keeps the level from being pushed.
    InstallResult r = bad.If({"true_condition", "A", "True_condition", "A"});
    EXPECT_EQ(r.message, "Unrecognized attribute \"True_condition\". (AttributeParser::Parse)");
    EXPECT_EQ(bad.GetDepth(), 0u);  // nothing pushed
    // The table is shared by the whole process, so a name left here would reach later tests.
    Conditions.ClearUserConditions();
}

TEST(Conditions, LevelsNestAndFlip)
{
    Levels levels;
    levels.If({});  // false
    EXPECT_TRUE(levels.IsSkipping());
    levels.FlipElse();
    EXPECT_FALSE(levels.IsSkipping());
    levels.FlipElse();  // after the else: skipped again up to the end of the if
    EXPECT_TRUE(levels.IsSkipping());
    levels.EndIf();
    EXPECT_FALSE(levels.IsSkipping());
    levels.EndIf();  // one end too many changes nothing
    EXPECT_FALSE(levels.IsSkipping());

    // An else outside any if: its content is skipped.
    levels.FlipElse();
    EXPECT_TRUE(levels.IsSkipping());
    levels.FlipElse();
    EXPECT_FALSE(levels.IsSkipping());

    // Deeper than a 32-bit word: the outer false level still counts when the
    // inner ones close.
    Conditions.SetUserCondition("T", true);
    // One untaken level and 40 taken ones make 41. The taken ones add 0 to the count, so it stays
    // 1 until the last EndIf removes the outer level.
    Levels deep;
    deep.If({});
    for (int i = 0; i < 40; ++i)
        deep.If({"true_condition", "T"});
    for (int i = 0; i < 40; ++i)
        deep.EndIf();
    EXPECT_TRUE(deep.IsSkipping());
    deep.EndIf();
    EXPECT_FALSE(deep.IsSkipping());
    Conditions.ClearUserConditions();
}
