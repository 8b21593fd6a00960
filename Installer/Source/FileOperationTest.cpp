/*
 * Pins how attribute text is read and how a factory is found, used and removed again. A small
 * probe operation with a one-entry attribute table stands in for a real class, so the second test
 * runs the path from lookup through creation to the merged result.
 */
#include "FileOperation.h"

#include <gtest/gtest.h>

#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

TEST(FileOperation, AttributeConventions)
{
    ScopedTable symbols(Symbols, {{"One", "1"}, {"Dir", "C:\\Games"}});
    EXPECT_EQ(SubstituteAttribute("{Dir}\\x"), "C:\\Games\\x");
    EXPECT_EQ(SubstituteAttribute(nullptr), "");
    struct Case {
        const char* value;
        int32_t number;
    };
    // atoi stops at the first character it can't use: "+7x" reads 7, and "0x10" reads 0 because it
    // stops at the x.
    const Case cases[] = {
        {"true", 0}, {"1", 1}, {" 2", 2}, {"-1", -1}, {"+7x", 7}, {"", 0}, {"{One}", 1}, {"0x10", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadIntAttribute(c.value), c.number) << c.value;
        // Any number but 0 is true, so "-1" is true while the word "true" is false.
        EXPECT_EQ(ReadBoolAttribute(c.value), c.number != 0) << c.value;
    }
}

namespace {
struct Probe : FileOperation {
    InstallResult Validate() override { return InstallResult(); }
    InstallResult Execute() override { return InstallResult(); }
    std::string path;
    InstallResult SetPath(const char* value)
    {
        path = SubstituteAttribute(value);
        return InstallResult();
    }
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<Probe> table{{"path", &Probe::SetPath}};
        CreateOperation(result, operation, attributes, table);
    }
};
}  // namespace

TEST(FileOperation, FactoriesByClassName)
{
    EXPECT_EQ(FindOperationFactory("ProbeOperation"), nullptr);
    {
        InstallerTest::ScopedOperationFactory scoped("ProbeOperation", &Probe::Create);
        OperationFactory factory = FindOperationFactory("ProbeOperation");
        ASSERT_EQ(factory, &Probe::Create);
        // Names and values alternate up to the null. "size" is not in the probe's table, so the
        // list holds one good attribute and one that fails.
        const char* attributes[] = {"path", "a/b", "size", "1", nullptr};
        InstallResult result;
        FileOperation* operation = nullptr;
        factory(&result, &operation, attributes);
        // Handed out even though an attribute failed.
        ASSERT_NE(operation, nullptr);
        // The value set before the failure is kept, and its '/' is unchanged: separators are
        // converted when paths are joined, not when attributes are read.
        EXPECT_EQ(static_cast<Probe*>(operation)->path, "a/b");
        EXPECT_EQ(result.message, "Unrecognized attribute \"size\". (AttributeParser::Parse)");
        EXPECT_EQ(operation->weight, 0.0f);
        EXPECT_EQ(operation->bytes, 0u);
        EXPECT_EQ(operation->ComputeCost().severity, InstallResult::SUCCESS);
        // The factory's caller owns the operation, whatever the result says.
        delete operation;
    }
    EXPECT_EQ(FindOperationFactory("ProbeOperation"), nullptr);
}
