#include "Win32/DiscSearch.h"

#include <windows.h>

#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

constexpr size_t RootSize = 260;
static_assert(CDROMDriveType == DRIVE_CDROM);

// A drive without its medium must not make the system ask for one.
class QuietDriveErrors {
public:
    QuietDriveErrors() : old_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}
    ~QuietDriveErrors() { SetErrorMode(old_); }

private:
    UINT old_;
};

bool SearchDrives(const char* volumeLabel, const char* checkFile, char* root, unsigned driveType)
{
    std::string candidate = FormatText("C:\\%s", checkFile ? checkFile : "");
    bool anyLabel = !volumeLabel || !volumeLabel[0];
    bool labelOnly = !checkFile || !checkFile[0];
    // Nothing names a disc: not the first mounted drive either.
    if (anyLabel && labelOnly)
        return false;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        wchar_t driveRoot[] = {wchar_t(letter), L':', L'\\', L'\0'};
        if (driveType && GetDriveTypeW(driveRoot) != driveType)
            continue;
        wchar_t name[RootSize] = L"";
        // An empty drive or one without volume facts leaves the name empty.
        bool mounted = GetVolumeInformationW(driveRoot, name, RootSize, nullptr, nullptr, nullptr, nullptr, 0);
        if (!mounted)
            name[0] = L'\0';
        if (!anyLabel && !String::EqualNoCase(WideCStringToUTF8(name).c_str(), volumeLabel))
            continue;
        candidate[0] = letter;
        // A disc named by its label alone: the root opens as no file, so the
        // mounted volume of that label is the disc.
        bool found = false;
        if (labelOnly) {
            found = mounted;
        } else {
            InstallerFile file;
            found = file.Open(candidate).severity <= InstallResult::MESSAGE;
        }
        if (found) {
            String::Copy(root, candidate.c_str(), File::GetRootLength(candidate.c_str()) + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

bool FindDiscOnDrives(const char* volumeLabel, const char* checkFile, char* root, unsigned driveType)
{
    root[0] = '\0';
    QuietDriveErrors quiet;
    return SearchDrives(volumeLabel, checkFile, root, driveType);
}

std::string FindDiscPath(const std::string& volumeLabel, const std::string& checkFile, unsigned driveType)
{
    char root[RootSize] = "";
    FindDiscOnDrives(volumeLabel.c_str(), checkFile.c_str(), root, driveType);
    return root;
}

std::string GetDirectXFolder()
{
    const std::string bootstrap = GetBootstrapPath();
    if (File::IsRegularFile(FormatText("%sDirectX\\DirectX.cab", bootstrap.c_str()).c_str()))
        return FormatText("%sDirectX\\", bootstrap.c_str());
    std::string disc = FindDiscPath("", "DirectX\\DirectX.cab", CDROMDriveType);
    if (!disc.empty())
        return disc + "DirectX\\";
    return "";
}

}  // namespace Vardmoor
