/*
 * Checks the Windows services against the system they run on. Expected values come from the Win32
 * API itself, from readers of shortcut files and registry keys, or from the file system, so a
 * mistake in a service is not repeated in its expectation. Product data and message texts come
 * from tables that ScopedTable holds in play for one scope, which is why expected messages are the
 * short texts written in the tests. File tests work in scratch folders, and the registry test
 * works under a unique name and deletes its entry at the end.
 */
#include "Win32/SystemServices.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <shlobj.h>

#include <string>

#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/SystemServicesLocal.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::Win32Test;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;
using TestSupport::Wide;

namespace {

// The expected folder as the shell gives it, with the closing backslash that the services' folder
// names carry.
std::string ShellPath(int csidl)
{
    wchar_t path[MAX_PATH] = L"";
    SHGetFolderPathW(nullptr, csidl, nullptr, 0, path);
    return TestSupport::Narrow(path) + "\\";
}

// Gives a service the same path with the other separator: C:\a\b becomes C:/a/b.
std::string ReplaceForward(const std::string& path) { return ReplaceChar(path, '\\', '/'); }

}  // namespace

TEST(SystemServices, LanguageNames)
{
    // The low ten bits of a LANGID are the language, the rest the regional variant. 0x0407 and
    // 0x0807 share language 0x07, so both are German. English and Chinese depend on the variant:
    // 0x0809 is UK while 0x0C09 is English, and 0x0C04 falls back to English though 0x0404 and
    // 0x0804 have names of their own. 0x0419 shows the fallback for a language without a name.
    struct Case {
        LANGID id;
        const char* name;
    } cases[] = {
        {0x0809, "UK"},      {0x0409, "English"},  {0x0C09, "English"},           {0x0C04, "English"},
        {0x0404, "TraditionalChinese"}, {0x0804, "SimplifiedChinese"}, {0x0407, "German"},
        {0x0807, "German"},  {0x040A, "Spanish"},  {0x0C0A, "Spanish"},           {0x040C, "French"},
        {0x0410, "Italian"}, {0x0411, "Japanese"}, {0x0412, "Korean"},            {0x0419, "English"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetLanguageName(c.id), c.name) << std::hex << c.id;
    // The user's name has to come through the same mapping, whatever language the machine is set
    // to.
    EXPECT_EQ(GetUserLanguageName(), GetLanguageName(GetUserDefaultLangID()));
}

TEST(SystemServices, VersionTestsAndTheProductsMinimum)
{
    // Wine presents itself as Windows 7 (NT 6.1) to a program of its own
    // prefix, and the user as an administrator.
    OSVERSIONINFOW version = {};
    // GetVersionExW fails unless the structure states its own size first.
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(GetVersionExW(&version));
    // The cases below are worked out for 6.1, so another version stops the test here instead of
    // failing case by case.
    ASSERT_EQ(version.dwMajorVersion, 6u);
    ASSERT_EQ(version.dwMinorVersion, 1u);
    EXPECT_TRUE(IsWindowsNT());
    EXPECT_TRUE(IsWindows2000OrLater());
    EXPECT_TRUE(IsWindowsVistaOrLater());
    EXPECT_TRUE(IsUserAdministrator());

    // The minimum reads as major,minor and is compared with 6.1: "6,1" is just met and "6,2" just
    // missed. A minimum without its minor part, with a letter for a number, empty or absent counts
    // as unsupported, so broken product data refuses the system rather than letting it through.
    struct Case {
        const char* minimum;  // null: the product does not say
        bool supported;
    } cases[] = {
        {"5,1", true}, {"6,0", true}, {"6,1", true}, {"6,2", false}, {"7,0", false},
        {"6", false},  {"x,1", false}, {"", false},  {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum ? c.minimum : "(none)");
        // The other family's minimum, 4,0, is in play in each case. If it were taken in place of a
        // missing WinNT_SupportedOS, the null case would come out supported.
        std::vector<std::pair<std::string, std::string>> symbols = {{"Win9x_SupportedOS", "4,0"}};
        if (c.minimum)
            symbols.push_back({"WinNT_SupportedOS", c.minimum});
        ScopedTable table(InstallerProductData, symbols);
        EXPECT_EQ(IsSupportedOS(), c.supported);
    }
}

TEST(SystemServices, SpecialFolders)
{
    EXPECT_EQ(GetDesktopFolder(), ShellPath(CSIDL_COMMON_DESKTOPDIRECTORY));
    EXPECT_EQ(GetProgramFilesFolder(), ShellPath(CSIDL_PROGRAM_FILES));
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    // GetWindowsDirectoryW gives the folder without a closing backslash, and the service adds one.
    EXPECT_EQ(GetWindowsFolder(), TestSupport::Narrow(windows) + "\\");
    {
        // With no StartMenuFolderName the product's name serves as the folder, below the common
        // programs for one getter and the user's own for the other.
        ScopedTable table(InstallerProductData, {{"ProductName", "Emberhold"}});
        EXPECT_EQ(GetStartMenuFolder(), ShellPath(CSIDL_COMMON_PROGRAMS) + "Emberhold\\");
        EXPECT_EQ(GetUserStartMenuFolder(), ShellPath(CSIDL_PROGRAMS) + "Emberhold\\");
    }
    // StartMenuFolderName goes before ProductName, and its braces come back as written: the getter
    // does not expand {ProductName}.
    ScopedTable table(InstallerProductData, {{"ProductName", "Emberhold"}, {"StartMenuFolderName", "Vardmoor\\{ProductName}"}});
    EXPECT_EQ(GetStartMenuFolder(), ShellPath(CSIDL_COMMON_PROGRAMS) + "Vardmoor\\{ProductName}\\");
    wchar_t path[MAX_PATH];
    // Unlike the getters above, this call leaves the closing backslash off.
    ASSERT_TRUE(GetShellFolderPath(nullptr, path, CSIDL_PROGRAMS, false));
    EXPECT_EQ(TestSupport::Narrow(path) + "\\", ShellPath(CSIDL_PROGRAMS));
}

TEST(SystemServices, ShortcutFilesAsLnkinfoReadsThem)
{
    ScratchFolder folder("Shortcut");
    std::string target = folder / "Game\\Emberhold.exe";
    TestSupport::MakeFolders(folder / "Game");
    ASSERT_TRUE(TestSupport::WriteBytes(target, "MZ"));
    ScopedTable text(InstallerLocalization, {{"CreatedShortcut%s", "Created %s."},
                                             {"CouldntCreateShortcut%s", "Could not create a shortcut to %s."}});

    EXPECT_EQ(FormatShortcutFileName("Play"), "Play.lnk");
    std::string link = folder / FormatShortcutFileName("Play");
    // The link is asked for with forward slashes, yet the message must name it with backslashes.
    std::string forward = ReplaceForward(link);
    InstallResult result = CreateShortcutResult(target, forward, "Play Emberhold");
    EXPECT_EQ(result.severity, InstallResult::MESSAGE);
    EXPECT_EQ(result.message, "Created " + link + ".");

    std::string info = LnkInfo(link);
    EXPECT_EQ(LnkField(info, "Local path"), target) << info;
    // Nobody passes a working directory: it is derived from the target, as its folder with the
    // closing backslash.
    EXPECT_EQ(LnkField(info, "Working directory"), folder / "Game\\") << info;
    EXPECT_EQ(LnkField(info, "Description"), "Play Emberhold") << info;

    // Saved whole at a working path, then over the old link in one step; a
    // swap that fails (another program holds the old link open without
    // sharing its deletion) leaves the old link and no working file.
    const std::string working = link + ".temp";
    EXPECT_EQ(CreateShortcutResult(target, link, "Again", working).severity, InstallResult::MESSAGE);
    EXPECT_EQ(LnkField(LnkInfo(link), "Description"), "Again");
    EXPECT_FALSE(TestSupport::Exists(working));
    {
        FileHandle* reader = nullptr;
        // Opened with read sharing alone, so the old link cannot be replaced until the reader is
        // closed.
        ASSERT_TRUE(File::Open(link.c_str(), FileOpen::Read | FileOpen::ShareRead, &reader));
        EXPECT_EQ(CreateShortcutResult(target, link, "Lost", working).severity, InstallResult::WARNING);
        File::Close(reader);
    }
    // Still the second write's description: "Lost" never reached the link.
    EXPECT_EQ(LnkField(LnkInfo(link), "Description"), "Again");
    EXPECT_FALSE(TestSupport::Exists(working));

    // No folder for the link: the warning names the target's file.
    result = CreateShortcutResult(target, folder / "Missing\\Play.lnk", "");
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message, "Could not create a shortcut to Emberhold.exe.");
    // A failed shortcut must not make the missing folder on its way.
    EXPECT_FALSE(TestSupport::Exists(folder / "Missing"));
}

// The link's working file lies in a folder users may change: a stranger's
// hard link at the working name goes (its file outside keeps its bytes and
// is never written), and one planted as the working file is made fails
// the shortcut with its warning, leaving the old link.
TEST(SystemServices, AShortcutsWorkingFileIsNeverWrittenThroughALink)
{
    ScratchFolder folder("ShortcutLinks");
    // The victim lies in a second folder, outside the one passed to CreateShortcutResult as its
    // last argument.
    ScratchFolder outside("ShortcutLinksOutside");
    const std::string target = folder / "Game\\Emberhold.exe";
    TestSupport::MakeFolders(folder / "Game");
    ASSERT_TRUE(TestSupport::WriteBytes(target, "MZ"));
    const std::string victim = outside / "victim.lnk";
    const std::string link = folder / "Play.lnk";
    const std::string working = link + ".temp";
    ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
    // Gives the victim a second name at the working path. Both names then stand for one file, so a
    // write through the working path would change the victim's bytes. With -f the link replaces
    // whatever has that name.
    auto plant = [&] { TestSupport::RunLinux("ln -f " + TestSupport::Quoted(victim) + " " + TestSupport::Quoted(working)); };
    ScopedTable text(InstallerLocalization, {{"CreatedShortcut%s", "Created %s."}});

    // Planted before the call: the name has to be cleared and made anew for the shortcut to
    // succeed.
    plant();
    EXPECT_EQ(CreateShortcutResult(target, link, "Planted before", working, folder.Path()).severity,
              InstallResult::MESSAGE);
    EXPECT_EQ(LnkField(LnkInfo(link), "Description"), "Planted before");
    {
        TestSupport::FileHook asMade([&](FileLayer*, FileRequest* request, bool*) {
            // Matches the one open that makes the working file new. Planting at that moment comes
            // after any clearing of the name, so the create-new open meets a name already taken.
            if (request->operation == FileOp::Open && request->path == working && (request->flags & FileOpen::CreateNew))
                plant();
            return false;
        });
        EXPECT_EQ(CreateShortcutResult(target, link, "Planted as made", working, folder.Path()).severity,
                  InstallResult::WARNING);
    }
    EXPECT_EQ(LnkField(LnkInfo(link), "Description"), "Planted before");
    // Takes the planted name away if it is still there, so that the link count below is the
    // victim's own; -f keeps a missing name from being an error.
    TestSupport::RunLinux("rm -f " + TestSupport::Quoted(working));
    // The file's text has no line end, so cat's "victim" runs straight into stat's " 1": bytes
    // unchanged and one name left.
    EXPECT_EQ(TestSupport::RunLinux("cat " + TestSupport::Quoted(victim) + " && stat -c ' %h' " + TestSupport::Quoted(victim)),
              "victim 1\n");
}

TEST(SystemServices, TheWindowsFolderIsNoDestination)
{
    ScopedTable text(InstallerLocalization, {{"CannotInstallInSystemDirectory", "Not in the Windows folder."}});
    std::string windows = GetWindowsFolder();
    // The same folder without its closing backslash.
    std::string bare = windows.substr(0, windows.size() - 1);
    struct Case {
        std::string destination;
        bool refused;
    } cases[] = {
        {windows, true},
        {bare, true},
        {windows + "system32\\Game\\", true},
        {ReplaceForward(windows) + "Game/", true},
        {"c" + windows.substr(1), true},
        {windows.substr(0, 3) + "Games\\..\\" + bare.substr(3) + "\\x\\", true},
        {bare + "Apps\\Game\\", false},
        {windows.substr(0, 3) + "Games\\Emberhold\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        InstallResult result = CheckNotSystemDirectory(c.destination);
        EXPECT_EQ(result.severity, c.refused ? InstallResult::ERROR : InstallResult::SUCCESS);
        EXPECT_EQ(result.message, c.refused ? "Not in the Windows folder." : "");
    }
}

TEST(SystemServices, DeleteFileOrFolder)
{
    ScratchFolder folder("DeleteFileOrFolder");
    ScopedTable text(InstallerLocalization, {{"ErrorDeletingFile%s", "Cannot delete %s."}});
    TestSupport::MakeFolders(folder / "Empty");
    TestSupport::MakeFolders(folder / "Full");
    // One file inside is what makes this folder undeletable.
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "Full\\f", "x"));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "file", "x"));

    EXPECT_EQ(DeleteFileOrFolder(folder / "file").severity, InstallResult::SUCCESS);
    EXPECT_FALSE(TestSupport::Exists(folder / "file"));
    EXPECT_EQ(DeleteFileOrFolder(ReplaceForward(folder / "Empty")).severity, InstallResult::SUCCESS);
    EXPECT_FALSE(TestSupport::Exists(folder / "Empty"));
    // A folder with content and a missing path both fail with the same message, which names the
    // path with backslashes though it was given with forward ones.
    for (const std::string& path : {folder / "Full", folder / "missing"}) {
        InstallResult result = DeleteFileOrFolder(ReplaceForward(path));
        EXPECT_EQ(result.severity, InstallResult::ERROR);
        EXPECT_EQ(result.message, "Cannot delete " + path + ".");
    }
    // The refused folder keeps its content: deletion does not reach down into it.
    EXPECT_TRUE(TestSupport::Exists(folder / "Full\\f"));
}

TEST(SystemServices, TheUsersGroupMayModifyWhatLiesBelowTheFolder)
{
    ScratchFolder folder("GrantAccess");
    std::wstring path = Wide(folder.Path());
    EXPECT_TRUE(GrantEveryoneFullAccess(path.c_str()));
    // A folder that does not exist makes the grant fail rather than pass unnoticed.
    EXPECT_FALSE(GrantEveryoneFullAccess(Wide(folder / "missing").c_str()));

    // Wine takes a file's access list and keeps only what its mode bits
    // say, so the entry is read from the list the grant sets.
    PACL current = nullptr, merged = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list in current points into descriptor, so it is not freed by itself and descriptor must
    // stay until the list is no longer read.
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &current, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(MergeUsersModifyAccess(current, &merged), DWORD(ERROR_SUCCESS));
    // One entry more than before: the grant is added to the list and does not replace it.
    ASSERT_EQ(merged->AceCount, current->AceCount + 1u);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    // Builds the Users group's identifier from its two parts instead of looking it up by name,
    // since the name differs between language versions. FreeSid releases it.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                         0, &users));
    int usersEntries = 0;
    for (DWORD i = 0; i < merged->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(merged, i, reinterpret_cast<void**>(&ace)));
        // The type is tested first: SidStart is where the identifier begins in an entry of this
        // type, and other types may lay it out differently.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !EqualSid(&ace->SidStart, users))
            continue;
        ++usersEntries;
        EXPECT_EQ(ace->Mask, 0x1301BFu);
        // Modifying files must not bring the right to change their access list or their owner.
        EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER), 0u);
        // Both flags are needed for files and subfolders made later to inherit the entry.
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    }
    EXPECT_EQ(usersEntries, 1);
    FreeSid(users);
    LocalFree(merged);
    LocalFree(descriptor);
}

TEST(SystemServices, AddRemoveProgramsEntryAndItsCacheAsRegReadsThem)
{
    std::string product = TestSupport::UniqueName("Emberhold & Co");
    std::wstring wideProduct = Wide(product);
    const std::wstring cache = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";
    // Plants a cache key in both hives beforehand, so that their absence later shows that
    // registering removed them.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(hive, (cache + wideProduct).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The unique name keeps the test off real entries, and its ampersand and spaces must come
    // through unchanged.
    std::string entry = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;

    InstallResult result = RegisterUninstallEntry(product, "C:\\Games\\X\\Game.exe", "C:\\Games\\X\\Uninstall.exe");
    EXPECT_EQ(result.severity, InstallResult::SUCCESS);
    EXPECT_EQ(RegValueLine(entry, "DisplayIcon"), "DisplayIcon REG_SZ C:\\Games\\X\\Game.exe");
    EXPECT_EQ(RegValueLine(entry, "DisplayName"), "DisplayName REG_SZ " + product);
    EXPECT_EQ(RegValueLine(entry, "UninstallString"), "UninstallString REG_SZ C:\\Games\\X\\Uninstall.exe");
    EXPECT_EQ(RegValueLine(entry, "Publisher"), "Publisher REG_SZ Vardmoor Entertainment");
    EXPECT_FALSE(RegKeyExists("HKLM\\" + TestSupport::Narrow(cache.c_str()) + product));
    EXPECT_FALSE(RegKeyExists("HKCU\\" + TestSupport::Narrow(cache.c_str()) + product));

    // A second write updates the entry in place.
    ASSERT_TRUE(WriteUninstallRegistryEntry(product, "C:\\Y\\Game.exe", "C:\\Y\\Uninstall.exe"));
    EXPECT_EQ(RegValueLine(entry, "DisplayIcon"), "DisplayIcon REG_SZ C:\\Y\\Game.exe");
    // Drops the five characters of "HKLM\", as the hive is passed as a handle. Without this the
    // entry would stay behind after the test.
    DeleteKeyTree(HKEY_LOCAL_MACHINE, Wide(entry.substr(5)));
}
