// What the tests of the Windows services share: Wine's own tools as the
// readers of what the services wrote (reg, lnkinfo), the plain Win32 reads
// they are compared with, and the clean-up of what a test wrote.
#pragma once
#include <windows.h>

#include <string>

namespace Vardmoor {
namespace Win32Test {

// "reg query <key> [/v <value>]" (or any other reg command line) under Wine's
// own reg.exe; what it printed.
std::string Reg(const std::string& arguments);
// Wine's reg.exe found the value: its line "    <name>    <type>    <data>"
// with the runs of blanks made single, e.g. "V REG_DWORD 0x7"; "" when absent.
std::string RegValueLine(const std::string& key, const std::string& value);
// True when reg.exe finds the key.
bool RegKeyExists(const std::string& key);

// The value as stored, read with the plain wide calls (not the code under test).
struct RawValue {
    bool found = false;
    DWORD type = 0;
    std::string bytes;
};
RawValue ReadRawValue(HKEY hive, const std::wstring& key, const std::wstring& name);
// Removes the key and everything below it; no report.
void DeleteKeyTree(HKEY hive, const std::wstring& key);

// The discs of TestDiscs.sh are mapped, with their labels: M: reads as
// "Emberhold_Disc1".
bool HaveTestDiscs();

// A game GUID of the test's own (upper case; bare and in braces) and its
// task folders below the all-users tasks root, removed at the end. Wine knows
// that root but does not make it in a new prefix (Windows does): made here.
struct TestGame {
    TestGame();
    ~TestGame();
    TestGame(const TestGame&) = delete;
    TestGame& operator=(const TestGame&) = delete;
    // root\{GUID}
    std::string Folder() const { return root + "\\" + braced; }
    GUID guid;
    std::string bare, braced, root;
};

// Debian's lnkinfo over the .lnk file (run on the Linux side); what it printed.
std::string LnkInfo(const std::string& windowsPath);
// The text after "<label>:" on the first line of lnkinfo's output that
// starts with the label (leading blanks and tabs ignored), trimmed; "" when none.
std::string LnkField(const std::string& info, const std::string& label);

}  // namespace Win32Test
}  // namespace Vardmoor
