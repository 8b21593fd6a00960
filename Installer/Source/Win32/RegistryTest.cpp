/*
 * Exercises the registry helpers against the real hives. Values are saved through the helpers and
 * then looked at from outside, with the registry tool's output or a raw read, so that a save and a
 * load sharing one mistake cannot agree with each other. Most tests own a TestKey, whose unique
 * sub-key keeps them apart and is removed when they end. Failure cases set the thread's last error
 * to a known value first, so the code checked afterwards must come from the call under test. The
 * tests write to the local machine's hive as well and need the rights for that.
 */
#include "Win32/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::Win32Test;
using TestSupport::UniqueName;
using TestSupport::Wide;

namespace {

// Ends in a backslash, so a sub-key name can be appended directly.
const std::string Maker = "Software\\Vardmoor Entertainment\\";

// A sub-key of its own under the maker's key (and the online service's),
// removed from both hives at the end.
struct TestKey {
    // Cleans before as well as after, so the test starts without the key. The destructor also runs
    // when a failed ASSERT returns early from the test body.
    TestKey() : name(UniqueName("Registry")) { Clean(); }
    ~TestKey() { Clean(); }
    void Clean()
    {
        // Both prefixes in both hives are cleared, whichever scopes the test used.
        for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            DeleteKeyTree(hive, Wide(Maker + name));
            DeleteKeyTree(hive, Wide("Software\\Harrowlink\\" + name));
        }
    }
    std::string Full(const char* hive) const { return std::string(hive) + "\\" + Maker + name; }
    std::string name;
};

}  // namespace

TEST(Registry, SavedValuesReadBackThroughWinesRegTool)
{
    TestKey key;
    std::string sub = key.name + "\\A\\B";
    // A sub-key of two levels also shows that missing parent keys are created by the save.
    ASSERT_TRUE(RegistrySaveDword(sub.c_str(), "Count", RegistryScope::User, 7));
    ASSERT_TRUE(RegistrySaveString(sub.c_str(), "Name", 0, "Emberhold"));
    ASSERT_TRUE(RegistrySaveString(sub.c_str(), "Where", RegistryScope::Machine, "C:\\Games\\X\\run.exe"));
    ASSERT_TRUE(RegistrySaveDword(key.name.c_str(), "Online", RegistryScope::Harrowlink, 1));

    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + sub, "Count"), "Count REG_DWORD 0x7");
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + sub, "Name"), "Name REG_SZ Emberhold");
    EXPECT_EQ(RegValueLine("HKLM\\" + Maker + sub, "Where"), "Where REG_SZ C:\\Games\\X\\run.exe");
    EXPECT_EQ(RegValueLine("HKCU\\Software\\Harrowlink\\" + key.name, "Online"), "Online REG_DWORD 0x1");
    // Flag 1 does not change where a save goes.
    EXPECT_EQ(RegValueLine("HKLM\\" + Maker + sub, "Count"), "");

    // The text goes without its terminator (Wine's store adds one back, so
    // the size is not seen here); the load ends it at the stored size.
    ASSERT_TRUE(RegistrySaveString(sub.c_str(), "Eight", 0, "abcdefgh"));
    // Read without the helpers, so that the type and bytes are seen as stored.
    RawValue raw = ReadRawValue(HKEY_CURRENT_USER, Wide(Maker + sub), L"Eight");
    ASSERT_TRUE(raw.found);
    EXPECT_EQ(raw.type, DWORD(REG_SZ));
    // Eight characters make 16 bytes of UTF-16, low byte first. The explicit length keeps the zero
    // bytes in the expected string, and substr leaves out a terminator the store may have added.
    EXPECT_EQ(raw.bytes.substr(0, 16), std::string("a\0b\0c\0d\0e\0f\0g\0h\0", 16));
    char text[64];
    // Filling the buffer with 'x' means that a zero found after the text was written by the load.
    std::memset(text, 'x', sizeof text);
    ASSERT_TRUE(RegistryLoadString(sub.c_str(), "Eight", 0, text, sizeof text));
    EXPECT_STREQ(text, "abcdefgh");
}

TEST(Registry, NonAsciiNamesAreStoredAsWritten)
{
    TestKey key;
    std::string sub = key.name + "\\Caf\xc3\xa9";
    // The literal is split before "e" because a hex escape takes as many hex digits as follow, and
    // "e" is one. The value is the euro sign, U+20AC, which takes three bytes in UTF-8 and is
    // stored as the two bytes AC 20.
    ASSERT_TRUE(RegistrySaveString(sub.c_str(), "Gr\xc3\xbc\xc3\x9f" "e", 0, "\xe2\x82\xac"));
    RawValue raw = ReadRawValue(HKEY_CURRENT_USER, Wide(Maker + sub), Wide("Gr\xc3\xbc\xc3\x9f" "e"));
    ASSERT_TRUE(raw.found);
    EXPECT_EQ(raw.bytes.substr(0, 2), std::string("\xac\x20", 2));
    char text[16];
    ASSERT_TRUE(RegistryLoadString(sub.c_str(), "Gr\xc3\xbc\xc3\x9f" "e", 0, text, sizeof text));
    EXPECT_STREQ(text, "\xe2\x82\xac");
}

TEST(Registry, LoadPrefersTheUserAndFallsBackToTheMachine)
{
    TestKey key;
    const char* sub = key.name.c_str();
    // "Both" holds a different text in each hive, so the text loaded tells which hive answered.
    ASSERT_TRUE(RegistrySaveString(sub, "Both", 0, "user"));
    ASSERT_TRUE(RegistrySaveString(sub, "Both", RegistryScope::Machine, "machine"));
    ASSERT_TRUE(RegistrySaveString(sub, "MachineOnly", RegistryScope::Machine, "m"));

    struct Case {
        const char* value;
        uint32_t flags;
        bool loads;
        const char* text;  // when it loads
        DWORD error;       // when it does not
    } cases[] = {
        {"Both", 0, true, "user", 0},
        {"Both", RegistryScope::Machine, true, "machine", 0},
        {"MachineOnly", 0, true, "m", 0},
        {"MachineOnly", RegistryScope::User, false, "", ERROR_FILE_NOT_FOUND},
        {"Both", RegistryScope::User | RegistryScope::Machine, false, "", ERROR_CANTOPEN},
        {"Nowhere", 0, false, "", ERROR_FILE_NOT_FOUND},
    };
    // One table covers the scope rules: a user value wins, Machine skips the user's hive, User
    // rules out the fallback, and both bits together leave no hive to read. The buffer starts as
    // "unchanged" to prove that a failed load does not touch it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " flags " + std::to_string(c.flags));
        char text[32] = "unchanged";
        SetLastError(0);
        EXPECT_EQ(RegistryLoadString(sub, c.value, c.flags, text, sizeof text), c.loads);
        if (c.loads) {
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_STREQ(text, "unchanged");
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(Registry, LoadStringByValueType)
{
    TestKey key;
    const char* sub = key.name.c_str();
    ASSERT_TRUE(RegistrySaveDword(sub, "Number", 0, 42));
    const char binary[] = {1, 2, 3};
    // The generic save takes the flags first, unlike the typed helpers, which take them after the
    // value name.
    ASSERT_TRUE(RegistrySave(0, sub, "Binary", REG_BINARY, binary, sizeof binary));
    char text[16] = "kept";
    ASSERT_TRUE(RegistryLoadString(sub, "Number", 0, text, sizeof text));
    EXPECT_STREQ(text, "42");
    // The buffer is reset because a binary value loads as true without writing to it; the "42"
    // from before would hide that.
    std::strcpy(text, "kept");
    ASSERT_TRUE(RegistryLoadString(sub, "Binary", 0, text, sizeof text));
    EXPECT_STREQ(text, "kept");

    // A small buffer ends the text at a whole character.
    ASSERT_TRUE(RegistrySaveString(sub, "Long", 0, "ab\xc3\xa9" "cd"));
    // Four bytes leave room for three and the terminator. "ab" and the two-byte character need
    // four, so the character is dropped whole instead of being cut after its first byte.
    char small[4];
    ASSERT_TRUE(RegistryLoadString(sub, "Long", 0, small, sizeof small));
    EXPECT_STREQ(small, "ab");
}

TEST(Registry, ValuesAboveTheLoadBufferAreNotRead)
{
    TestKey key;
    const char* sub = key.name.c_str();
    // 8192 + 2 = 8194 bytes, just above what a load accepts. The machine's hive gets a small DWORD
    // under the same name, so the type and size tell which copy was read.
    std::string big(RegistryLoadBufferSize + 2, 'z');
    ASSERT_TRUE(RegistrySave(0, sub, "Big", REG_BINARY, big.data(), DWORD(big.size())));
    ASSERT_TRUE(RegistrySaveDword(sub, "Big", RegistryScope::Machine, 5));
    char buffer[RegistryLoadBufferSize];
    DWORD type, size;
    SetLastError(0);
    EXPECT_FALSE(RegistryLoad(sub, "Big", RegistryScope::User, &type, buffer, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    // Without flag 1 the machine's copy is tried.
    ASSERT_TRUE(RegistryLoad(sub, "Big", 0, &type, buffer, &size));
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(size, 4u);
}

TEST(Registry, DeleteByScopeAndPruneTheKeysLeftEmpty)
{
    TestKey key;
    std::string sub = key.name + "\\Deep\\Er";
    std::string user = "HKCU\\" + Maker + sub, machine = "HKLM\\" + Maker + sub;
    // The value goes into both hives. An ASSERT in a lambda returns from the lambda only, so the
    // test itself would go on after a failed plant.
    auto plant = [&] {
        ASSERT_TRUE(RegistrySaveDword(sub.c_str(), "V", 0, 1));
        ASSERT_TRUE(RegistrySaveDword(sub.c_str(), "V", RegistryScope::Machine, 1));
    };

    plant();
    ASSERT_TRUE(RegistryDeleteValue(sub.c_str(), "V", RegistryScope::Machine));
    EXPECT_NE(RegValueLine(user, "V"), "");
    EXPECT_FALSE(RegKeyExists("HKLM\\" + Maker + key.name));  // pruned up to the test's own key

    plant();
    // The machine's copy planted here is kept on purpose: the next step deletes with no flags
    // while the user's hive is already empty.
    ASSERT_TRUE(RegistryDeleteValue(sub.c_str(), "V", RegistryScope::User));
    EXPECT_FALSE(RegKeyExists("HKCU\\" + Maker + key.name));
    EXPECT_NE(RegValueLine(machine, "V"), "");

    // No flags: both hives; the user's hive failing is no failure when the
    // machine's deletes.
    ASSERT_TRUE(RegistryDeleteValue(sub.c_str(), "V", 0));
    EXPECT_FALSE(RegKeyExists("HKLM\\" + Maker + key.name));

    plant();
    ASSERT_TRUE(RegistryDeleteValue(sub.c_str(), "V", 0));
    EXPECT_FALSE(RegKeyExists("HKCU\\" + Maker + key.name));
    EXPECT_FALSE(RegKeyExists("HKLM\\" + Maker + key.name));

    // Nothing to delete: the user's hive's code; both bits: no hive, code 0.
    SetLastError(1234);
    EXPECT_FALSE(RegistryDeleteValue(sub.c_str(), "V", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    SetLastError(1234);
    EXPECT_FALSE(RegistryDeleteValue(sub.c_str(), "V", RegistryScope::User | RegistryScope::Machine));
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(Registry, PruningStopsAtAKeyThatStillHoldsSomething)
{
    TestKey key;
    std::string a = key.name + "\\A", b = key.name + "\\A\\B";
    ASSERT_TRUE(RegistrySaveDword(a.c_str(), "Keep", 0, 1));
    // B holds two values and its parent A holds one. Deleting "Go" must leave B because of "Stay";
    // deleting "Stay" then removes B but must stop at A because of "Keep".
    ASSERT_TRUE(RegistrySaveDword(b.c_str(), "Go", 0, 1));
    ASSERT_TRUE(RegistrySaveDword(b.c_str(), "Stay", 0, 1));
    ASSERT_TRUE(RegistryDeleteValue(b.c_str(), "Go", RegistryScope::User));
    EXPECT_NE(RegValueLine("HKCU\\" + Maker + b, "Stay"), "");
    ASSERT_TRUE(RegistryDeleteValue(b.c_str(), "Stay", RegistryScope::User));
    EXPECT_FALSE(RegKeyExists("HKCU\\" + Maker + b));
    EXPECT_NE(RegValueLine("HKCU\\" + Maker + a, "Keep"), "");
}

TEST(Registry, PruningWalksUpToSoftware)
{
    // A top-level key of the test's own under Software stands for the
    // maker's key: its last value going takes it and every key below it,
    // and "Software" stays.
    std::string top = UniqueName("RegistryTop");
    std::string path = "Software\\" + top + "\\Sub";
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &created,
                              nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExW(created, L"Only", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
    RegCloseKey(created);
    // Called directly with a full path, since the scoped helpers put their fixed prefix in front.
    EXPECT_EQ(DeleteRegistryValueAndEmptyKeys(HKEY_CURRENT_USER, path.c_str(), "Only"), ERROR_SUCCESS);
    EXPECT_FALSE(RegKeyExists("HKCU\\Software\\" + top));
    EXPECT_TRUE(RegKeyExists("HKCU\\Software"));
    // Matters when an expectation above failed and left the key behind.
    DeleteKeyTree(HKEY_CURRENT_USER, Wide("Software\\" + top));
}

TEST(Registry, KeyPathsThatDoNotFitAreRefused)
{
    TestKey key;
    // 259 units fit, 260 do not; the cut key is never created.
    std::string fits = key.name + "\\" + std::string(259 - Maker.size() - key.name.size() - 1, 'k');
    ASSERT_EQ(Maker.size() + fits.size(), 259u);
    EXPECT_TRUE(RegistrySaveDword(fits.c_str(), "V", 0, 1));
    std::string tooLong = fits + "k";
    SetLastError(0);
    EXPECT_FALSE(RegistrySaveDword(tooLong.c_str(), "W", 0, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    // Cutting the long path to 259 units would give exactly the key that fits, so "W" would turn
    // up there.
    EXPECT_EQ(RegValueLine("HKCU\\" + Maker + fits, "W"), "");
    char text[8];
    SetLastError(0);
    EXPECT_FALSE(RegistryLoadString(tooLong.c_str(), "V", 0, text, sizeof text));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    SetLastError(0);
    EXPECT_FALSE(RegistryDeleteValue(tooLong.c_str(), "V", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    // The refused delete must not have removed "V" from the shorter key either.
    EXPECT_NE(RegValueLine("HKCU\\" + Maker + fits, "V"), "");
}
