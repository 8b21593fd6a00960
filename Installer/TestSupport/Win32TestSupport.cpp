/*
 * Reads back registry values, shortcuts and disc labels for tests, and sets up a throwaway game
 * GUID. The registry text helpers run reg.exe as a child and pick its output out of errorText,
 * while ReadRawValue asks the API directly for comparison. Lookups that fail give an empty string,
 * false or a RawValue with found false.
 */
#include "TestSupport/Win32TestSupport.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <sstream>

#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace Win32Test {

namespace {

std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    // Text of blanks alone ends here, so the search for the last character below cannot fail.
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string SqueezeBlanks(const std::string& text)
{
    std::string out;
    for (char c : Trim(text)) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() == ' ')
                continue;
            // A tab is turned into a space before it is stored, so the check above also catches
            // mixed runs: "V \t REG_SZ" becomes "V REG_SZ".
            c = ' ';
        }
        out += c;
    }
    return out;
}

std::string RegProgram()
{
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return TestSupport::Narrow(folder).substr(0, n) + "\\reg.exe";
}

}  // namespace

std::string Reg(const std::string& arguments) { return TestSupport::RunProgram(RegProgram(), arguments).errorText; }

std::string RegValueLine(const std::string& key, const std::string& value)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(RegProgram(), "query \"" + key + "\" /v \"" + value + "\"");
    if (!outcome.started || outcome.exitCode != 0)
        return "";
    std::istringstream lines(outcome.errorText);
    std::string line;
    while (std::getline(lines, line)) {
        std::string squeezed = SqueezeBlanks(line);
        // The added space makes the whole name match: "V" does not take the line of "V2". The line
        // is squeezed but the name is not, so a name with two blanks in a row finds nothing.
        if (squeezed.compare(0, value.size() + 1, value + " ") == 0)
            return squeezed;
    }
    return "";
}

bool RegKeyExists(const std::string& key)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(RegProgram(), "query \"" + key + "\"");
    return outcome.started && outcome.exitCode == 0;
}

RawValue ReadRawValue(HKEY hive, const std::wstring& key, const std::wstring& name)
{
    RawValue raw;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return raw;
    DWORD size = 0;
    // The first call, without a buffer, only asks for the size, 4 for a REG_DWORD; the second
    // fills the bytes.
    if (RegQueryValueExW(opened, name.c_str(), nullptr, &raw.type, nullptr, &size) == ERROR_SUCCESS) {
        raw.bytes.resize(size);
        raw.found = RegQueryValueExW(opened, name.c_str(), nullptr, &raw.type,
                                     reinterpret_cast<BYTE*>(raw.bytes.data()), &size) == ERROR_SUCCESS;
        // The second call writes the count it really read into size, so the bytes are cut to that.
        raw.bytes.resize(size);
    }
    RegCloseKey(opened);
    return raw;
}

// RegDeleteKeyW refuses a key that has subkeys, so the tree goes first. Both results are dropped,
// so an absent key is no error.
void DeleteKeyTree(HKEY hive, const std::wstring& key) { RegDeleteTreeW(hive, key.c_str()); RegDeleteKeyW(hive, key.c_str()); }

bool HaveTestDiscs()
{
    wchar_t name[MAX_PATH] = L"";
    return GetVolumeInformationW(L"M:\\", name, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0) &&
           TestSupport::Narrow(name) == "Emberhold_Disc1";
}

TestGame::TestGame()
{
    CoCreateGuid(&guid);
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    braced = TestSupport::Narrow(text);
    // Drops the first and last character, the braces: 38 characters become 36.
    bare = braced.substr(1, braced.size() - 2);
    PWSTR path = nullptr;
    // DONT_VERIFY yields the path even when the folder does not exist yet. On failure root stays
    // empty, which the destructor tests.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_PublicGameTasks, KF_FLAG_DONT_VERIFY, nullptr, &path))) {
        root = TestSupport::Narrow(path);
        CoTaskMemFree(path);
        TestSupport::MakeFolders(root);
    }
}

TestGame::~TestGame()
{
    // Only this GUID's folder goes; the shared root stays for other games.
    if (!root.empty())
        TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(Folder()));
}

std::string LnkInfo(const std::string& windowsPath) { return TestSupport::RunLinux("lnkinfo " + TestSupport::Quoted(windowsPath)); }

std::string LnkField(const std::string& info, const std::string& label)
{
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        std::string trimmed = Trim(line);
        if (trimmed.compare(0, label.size(), label) == 0 && trimmed.size() > label.size()) {
            size_t colon = trimmed.find(':', label.size());
            // Only blanks may stand between label and colon, so "Target" passes over "Target path
            // : x" and the search goes on. The first colon ends the label, so the one in
            // "C:\Games" stays in the value.
            if (colon != std::string::npos && Trim(trimmed.substr(label.size(), colon - label.size())).empty())
                return Trim(trimmed.substr(colon + 1));
        }
    }
    return "";
}

}  // namespace Win32Test
}  // namespace Vardmoor
