// Until the application's start-up exists: the program's own folder, the
// options a driver sets, and of the start-up steps only the single-instance
// check; no preset destination, the plain look.
#include <map>
#include <string>

#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/Time/Time.h"
#include "Win32/MainWindow.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {
// Built on the first call, so an option can be set even while other files' statics are still being
// initialized; the setter and getter below share this one map.
std::map<std::string, std::string>& Options()
{
    static std::map<std::string, std::string> options;
    return options;
}
std::string& PresetDestination()
{
    static std::string folder;
    return folder;
}

bool g_skinned = false;
}  // namespace

bool StartUpInstaller()
{
    // A true result from ActivateRunningInstaller makes start-up return false, so the caller must
    // not go on to its window.
    return !ActivateRunningInstaller();
}

void ShutDownInstaller() {}

std::string GetPresetDestination()
{
    return PresetDestination();
}

void SetPresetDestination(const std::string& folder)
{
    PresetDestination() = folder;
}

std::string GetBootstrapEXE()
{
    // Starts as an empty string, so a call that writes nothing gives an empty path.
    char path[260] = "";
    System::GetProgramPath(path, sizeof path);
    return path;
}

bool IsSkinnedLook()
{
    return g_skinned;
}

void SetSkinnedLook(bool skinned)
{
    g_skinned = skinned;
}

std::string GetBootstrapPath()
{
    char folder[260] = "";
    System::GetProgramDirectory(folder, sizeof folder);
    return folder;
}

std::string LocateSupportFile(const std::string& name)
{
    // Names are appended with no separator between, so this folder has to end in one.
    std::string program = GetBootstrapPath();
    // The language folder comes first: for "a.txt", its copy there wins over the one beside the
    // program.
    for (const std::string& candidate : {program + GetUserLanguageName() + "/" + name, program + name}) {
        std::string path = ToBackslashes(candidate);
        if (File::IsRegularFile(path.c_str()))
            return path;
    }
    // Neither candidate is a regular file: the bare name comes back, not an empty string.
    return name;
}

std::string GetCommandLineOption(const char* name)
{
    auto found = Options().find(name);
    // An option never set and one set to empty look the same to the caller.
    return found != Options().end() ? found->second : "";
}

void SetCommandLineOption(const char* name, const std::string& value)
{
    Options()[name] = value;
}

}  // namespace Vardmoor
