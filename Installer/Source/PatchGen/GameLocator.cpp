// Finds the installed game: beside the patch, from the registry, or from the
// user's VirtualStore copy of the machine key.
#include <windows.h>

#include "App/InstallerUtilities.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "PatchGen/GameLocator.h"
#include "PatchGen/PatchGenLocal.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "Win32/Registry.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

std::string& UninstallFolder()
{
    static std::string folder;
    return folder;
}

// The value as text only when it is one: another type is absent, and so is
// a value longer than the buffer's 4,096 bytes. A value that fills the
// buffer is read to its count, 2,048 characters, terminated or not, and
// never past it.
std::string ReadVirtualStorePath()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Vardmoor Entertainment\\Emberhold", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    wchar_t buffer[2048];
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    LONG read = RegQueryValueExW(key, L"InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    std::wstring value(buffer, size / sizeof(wchar_t));
    return WideStringToUTF8(value.substr(0, value.find(L'\0')));
}

}  // namespace

std::string GetUninstallFolder()
{
    return UninstallFolder();
}

void SetUninstallFolder(const std::string& folder)
{
    UninstallFolder() = folder;
}

InstallResult LocateInstall(std::string* gameFolder, std::string* uninstallFolder)
{
    std::string path;
    const std::string bootstrap = GetBootstrapPath();
    if (File::GetFileKind((bootstrap + "Emh.exe").c_str()) != FileKind::Missing)
        path = bootstrap;
    if (path.empty()) {
        if (IsStreamingMode()) {
            path = ReadRegistryFolder("Emberhold Trial", "InstallPath", RegistryScope::User);
        } else {
            const std::string flags = InstallerProductData.Substitute("{BaseInstallRegistryFlags}");
            const uint32_t scope =
                flags.empty() ? RegistryScope::Machine : static_cast<uint32_t>(std::strtoul(flags.c_str(), nullptr, 10));
            path = LookupRegistryFolder(InstallerProductData.Substitute("{BaseInstallRegistryKey}"), scope);
        }
    }
    if (path.empty() && IsWindowsVistaOrLater())
        path = ReadVirtualStorePath();
    if (path.empty())
        return InstallResult::MakeError(FormatLocalized("{File%sNotFound} {ContactTechSupport}", "Emh.exe"));

    *gameFolder = EnsureTrailingChar(ToBackslashes(path), '\\');
    // Everything after this reads the game (the uninstaller's path here, the
    // command file's conditions next), which an ended commit may have left
    // half moved: that is finished first.
    InstallResult finished = FinishEndedRunIn(*gameFolder);
    if (finished.IsFailure())
        return finished;
    SetPresetDestination(*gameFolder);
    const std::string uninstall =
        LookupRegistryFolder(InstallerProductData.Substitute("{BaseUninstallRegistryKey}"), RegistryScope::Machine);
    UninstallFolder() = uninstall.empty() ? std::string() : GetPathFolder(uninstall);
    *uninstallFolder = UninstallFolder();
    return InstallResult();
}

}  // namespace Vardmoor
