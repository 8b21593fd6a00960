// registry_key and remove_registry_key: the uninstall line queued in
// Validate, the value written or deleted in Postflight, read back with
// Wine's reg tool.
#include <gtest/gtest.h>

#include <string>

#include "App/InstallerState.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "Win32/Registry.h"

using namespace Vardmoor;
using namespace Vardmoor::Win32Test;
using InstallerTest::MakeOperation;
using InstallerTest::RunOnLibraryThread;
using InstallerTest::ScopedTable;
using TestSupport::Wide;

namespace {

// Runs registry operations through the installer's phases and reads the real registry to see what
// each phase did. Creating an operation parses its attributes, Validate queues the uninstall line
// in the global run state, Execute changes nothing, and Postflight writes or deletes the value.
// Expected paths are built from this prefix, a hive and a key name unique to the test. The run
// state and both hives outlive a single test, so the fixture clears them.
const std::string Maker = "Software\\Vardmoor Entertainment\\";

class RegistryOperations : public ::testing::Test {
protected:
    // The run state is global, so lines queued by an earlier test would otherwise shift the
    // indexes checked below.
    void SetUp() override { g_installerState.Reset(); }
    void TearDown() override
    {
        g_installerState.Reset();
        // Both hives are cleared whatever the test wrote, but just below the Maker prefix; a key
        // made elsewhere is the test's own to delete.
        for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
            DeleteKeyTree(hive, Wide(Maker + key_));
    }
    // Postflight runs on the install worker.
    static InstallResult Postflight(FileOperation* operation)
    {
        InstallResult result;
        // The lambda fills a local by reference, so the result may be read only because the run
        // has finished when this call returns.
        RunOnLibraryThread([&] { result = operation->Postflight(); });
        return result;
    }
    std::string key_ = TestSupport::UniqueName("RegistryOps");
    // ContactTechSupport is a bare "!", which explains the lone exclamation mark in the expected
    // errors.
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"CouldntCreateRegistryKey%s%s", "Cannot write %s %s."},
                       {"ErrorRemovingRegistryKey%s%s", "Cannot remove %s %s."}}};
    // Seven shows that a dword's text is substituted before it is read as a number; Where exists
    // to show that a destination keyword is not.
    ScopedTable symbols_{Symbols, {{"Where", "user"}, {"Seven", "7"}}};
};

}  // namespace

TEST_F(RegistryOperations, ValuesOfEveryKindAreQueuedForUninstallAndWrittenAfterTheCommit)
{
    std::string sub = key_ + "\\A\\B";
    // The key lies two levels below one that does not exist yet, so the write has to create the
    // whole path.
    auto number = MakeOperation("CreateRegistryKey",
                                {"where", "user", "key_name", sub.c_str(), "value_name", "V", "dword", "{Seven}"});
    auto text = MakeOperation("CreateRegistryKey", {"where", "machine", "key_name", key_.c_str(), "value_name", "Name",
                                                    "string", "Emberhold & Co"});
    auto path = MakeOperation("CreateRegistryKey", {"where", "user", "key_name", key_.c_str(), "value_name", "Path",
                                                    "target_path", "bin/run.exe"});
    // Text that is no number is accepted and written as 0 rather than refused.
    auto letters = MakeOperation("CreateRegistryKey", {"where", "user", "key_name", key_.c_str(), "value_name",
                                                       "Letters", "dword", "abc"});
    // The later value attribute decides the kind.
    auto later = MakeOperation("CreateRegistryKey", {"where", "user", "key_name", key_.c_str(), "value_name", "Later",
                                                     "dword", "5", "string", "five"});
    auto online = MakeOperation("CreateRegistryKey", {"where", "harrowlink", "key_name", key_.c_str(), "value_name",
                                                      "Online", "string", "yes"});
    for (auto* made : {&number, &text, &path, &letters, &later, &online}) {
        ASSERT_EQ(made->result.severity, InstallResult::SUCCESS) << made->result.message;
        ASSERT_EQ((*made)->Validate().severity, InstallResult::SUCCESS);
        (*made)->ComputeCost();
        // The cost is a fixed amount, the same for a dword, a string and a path.
        EXPECT_EQ((*made)->weight, 1024.0f);
        EXPECT_EQ((*made)->bytes, 256u);
    }
    // One line per validated operation, in the order Validate ran. The flags carry the
    // destination: 1 for user, 4 for machine, 2 for harrowlink.
    ASSERT_EQ(g_installerState.uninstallLines.size(), 6u);
    EXPECT_EQ(g_installerState.uninstallLines[0],
              "<remove_registry_key key=\"" + sub + "\" value=\"V\" flags=\"1\" />");
    EXPECT_EQ(g_installerState.uninstallLines[1],
              "<remove_registry_key key=\"" + key_ + "\" value=\"Name\" flags=\"4\" />");
    EXPECT_EQ(g_installerState.uninstallLines[5],
              "<remove_registry_key key=\"" + key_ + "\" value=\"Online\" flags=\"2\" />");

    // Nothing before Postflight.
    for (auto* made : {&number, &text, &path})
        EXPECT_EQ((*made)->Execute().severity, InstallResult::SUCCESS);
    EXPECT_FALSE(RegKeyExists("HKCU\\" + Maker + key_));

    // Set after Validate and Execute have run, so a correct Path value proves that target_path is
    // resolved in Postflight: "C:/Games/X/" and "bin/run.exe" become C:\Games\X\bin\run.exe.
    g_installerState.targetPath = "C:/Games/X/";
    for (auto* made : {&number, &text, &path, &letters, &later, &online})
        EXPECT_EQ(Postflight(made->operation.get()).severity, InstallResult::SUCCESS);
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + sub, "V"), "V REG_DWORD 0x7");
    EXPECT_EQ(RegValueLine("HKLM\\" + Maker + key_, "Name"), "Name REG_SZ Emberhold & Co");
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + key_, "Path"), "Path REG_SZ C:\\Games\\X\\bin\\run.exe");
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + key_, "Letters"), "Letters REG_DWORD 0x0");
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + key_, "Later"), "Later REG_SZ five");
    EXPECT_EQ(RegValueLine("HKCU\\Software\\Harrowlink\\" + key_, "Online"), "Online REG_SZ yes");
    // This key lies outside the Maker prefix, so TearDown would leave it behind.
    DeleteKeyTree(HKEY_CURRENT_USER, Wide("Software\\Harrowlink\\" + key_));
}

TEST_F(RegistryOperations, NamesAreEscapedInTheRecordAndWrittenAsTheyAre)
{
    std::string sub = key_ + "\\Q\"&";
    auto made = MakeOperation("CreateRegistryKey",
                              {"where", "user", "key_name", sub.c_str(), "value_name", "<V&\">", "string", "x"});
    ASSERT_EQ(made->Validate().severity, InstallResult::SUCCESS);
    // The record is XML, so quotes, ampersands and angle brackets are escaped in both the key and
    // the value name. The registry read below uses the unescaped names.
    EXPECT_EQ(g_installerState.uninstallLines.back(),
              "<remove_registry_key key=\"" + key_ + "\\Q&quot;&amp;\" value=\"&lt;V&amp;&quot;&gt;\" flags=\"1\" />");
    ASSERT_EQ(Postflight(made.operation.get()).severity, InstallResult::SUCCESS);
    RawValue raw = ReadRawValue(HKEY_CURRENT_USER, Wide(Maker + sub), L"<V&\">");
    EXPECT_TRUE(raw.found);
    EXPECT_EQ(raw.type, DWORD(REG_SZ));
}

TEST_F(RegistryOperations, IncompleteElementsFailValidateInOrder)
{
    // Each case supplies one more attribute than the last, so each message names the first thing
    // still missing: flags, then type, key name and value name.
    struct Case {
        std::vector<const char*> attributes;
        const char* message;
    } cases[] = {
        {{}, "Registry key flags left unspecified. ! (CreateRegistryKey::Validate)"},
        {{"where", "user"}, "Registry key type left unspecified. ! (CreateRegistryKey::Validate)"},
        {{"where", "user", "dword", "1"}, "Registry key name left unspecified. ! (CreateRegistryKey::Validate)"},
        {{"where", "user", "dword", "1", "key_name", "K"},
         "Registry value name left unspecified. ! (CreateRegistryKey::Validate)"},
    };
    for (const Case& c : cases) {
        auto operation = MakeOperation("CreateRegistryKey", c.attributes);
        InstallResult result = operation->Validate();
        EXPECT_EQ(result.severity, InstallResult::ERROR);
        EXPECT_EQ(result.message, c.message);
    }
    // A failed Validate must queue nothing, or the uninstall record would name a value that was
    // never described in full.
    EXPECT_TRUE(g_installerState.uninstallLines.empty());

    // Keywords are matched as written, never substituted; the flags stay unset.
    auto symbol = MakeOperation("CreateRegistryKey", {"where", "{Where}", "key_name", "K", "value_name", "V",
                                                      "dword", "1"});
    // The error arises when the attributes are parsed, yet an operation is still returned, and its
    // Validate fails too because the flags were never set. Substitution would have given "user", a
    // valid keyword.
    EXPECT_EQ(symbol.result.severity, InstallResult::ERROR);
    EXPECT_EQ(symbol.result.message,
              "Unknown registry key destination \"{Where}\"! ! (CreateRegistryKey::SetRegistryDestination)");
    EXPECT_EQ(symbol->Validate().message, "Registry key flags left unspecified. ! (CreateRegistryKey::Validate)");
}

TEST_F(RegistryOperations, AFailedWriteIsAWarning)
{
    // A key path the helpers refuse (longer than a key path may be).
    std::string sub = key_ + "\\" + std::string(240, 'k');
    auto made = MakeOperation("CreateRegistryKey",
                              {"where", "user", "key_name", sub.c_str(), "value_name", "V", "dword", "1"});
    // Validate does not judge the key's length, so the refusal first appears in Postflight. By
    // then the install is committed, and the result is a warning that names key and value.
    ASSERT_EQ(made->Validate().severity, InstallResult::SUCCESS);
    InstallResult result = Postflight(made.operation.get());
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message, "Cannot write " + sub + " V. (CreateRegistryKey::Postflight)");
}

TEST_F(RegistryOperations, RemoveDeletesByFlagsAndPrunesTheKeysLeftEmpty)
{
    std::string sub = key_ + "\\A";
    std::string user = "HKCU\\" + Maker + key_, machine = "HKLM\\" + Maker + key_;
    // The same value goes into both hives, so a removal can be seen to touch one and spare the
    // other. ASSERT_TRUE needs a function returning void and leaves just this lambda when it
    // fails.
    auto plant = [&] {
        ASSERT_TRUE(RegistrySaveDword(sub.c_str(), "V", 0, 1));
        ASSERT_TRUE(RegistrySaveDword(sub.c_str(), "V", RegistryScope::Machine, 1));
    };
    // This lambda returns a result, so it has to use EXPECT, which does not return early.
    auto remove = [&](const char* flags, const char* optional) {
        auto made = MakeOperation("RemoveRegistryKey", {"key", sub.c_str(), "value", "V", "flags", flags, "optional",
                                                        optional});
        EXPECT_EQ(made->Validate().severity, InstallResult::SUCCESS);
        EXPECT_EQ(made->Execute().severity, InstallResult::SUCCESS);
        return Postflight(made.operation.get());
    };

    plant();
    // Flag 4 deletes the machine value. Its key A is then empty and goes, and so does the parent
    // that held nothing else, while the user hive keeps its copy.
    EXPECT_EQ(remove("4", "0").severity, InstallResult::SUCCESS);
    EXPECT_FALSE(RegKeyExists(machine));  // pruned up to the test's own key
    EXPECT_NE(RegValueLine(user + "\\A", "V"), "");
    EXPECT_EQ(remove("1", "0").severity, InstallResult::SUCCESS);
    EXPECT_FALSE(RegKeyExists(user));

    // Flags 5 name no hive: nothing goes, and the failure is a warning.
    plant();
    // 5 combines the user and machine bits, yet it is not treated as both: the two values are
    // still there afterwards.
    InstallResult none = remove("5", "0");
    EXPECT_EQ(none.severity, InstallResult::WARNING);
    EXPECT_EQ(none.message, "Cannot remove " + sub + " V.");
    EXPECT_NE(RegValueLine(user + "\\A", "V"), "");
    EXPECT_NE(RegValueLine(machine + "\\A", "V"), "");
    // The same removal fails again, but optional turns the failure into success without a message.
    EXPECT_EQ(remove("5", "1").severity, InstallResult::SUCCESS);

    // Flag 2 alone: the online service's key in both hives, which hold nothing.
    EXPECT_EQ(remove("2", "0").severity, InstallResult::WARNING);
    EXPECT_EQ(remove("2", "1").severity, InstallResult::SUCCESS);
}

TEST_F(RegistryOperations, RemoveChecksFlagsFirst)
{
    // "ten" is no number and leaves flags at zero, so it gets the same message as a missing
    // attribute. The flags are tested before the names, which is why the second case does not
    // complain about its missing key.
    struct Case {
        std::vector<const char*> attributes;
        const char* message;
    } cases[] = {
        {{}, "Registry key flags left unspecified. ! (RemoveRegistryKey::Validate)"},
        {{"flags", "ten"}, "Registry key flags left unspecified. ! (RemoveRegistryKey::Validate)"},
        {{"flags", "1"}, "Registry key name left unspecified. ! (RemoveRegistryKey::Validate)"},
        {{"flags", "1", "key", "K"}, "Registry value name left unspecified. ! (RemoveRegistryKey::Validate)"},
    };
    for (const Case& c : cases) {
        auto operation = MakeOperation("RemoveRegistryKey", c.attributes);
        EXPECT_EQ(operation->Validate().message, c.message);
    }
}
