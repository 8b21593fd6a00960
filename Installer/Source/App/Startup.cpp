#include "App/Startup.h"

#include "App/CommandLine.h"
#include "App/InstallerUtilities.h"
#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "System/Process/Process.h"
#include "System/Time/Time.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

namespace {

// What start-up leaves for the rest of the process. Written on the
// user-interface thread during start-up (the launch path later, by the
// worker, before shutdown), read without locks afterwards.
struct StartUpFacts {
    std::string programFolder;
    std::string bootstrapEXE;
    std::string bootstrapFolder;
    std::string presetDestination;
    std::string launchOnShutdownPath;
    bool streaming = false;
    bool skinned = false;
    ArchiveHandle internalArchive = nullptr;
    StartUpOutcome outcome = StartUpOutcome::failed;
};

StartUpFacts& Facts()
{
    static StartUpFacts facts;
    return facts;
}

std::string ProgramFolder()
{
    char folder[260] = "";
    System::GetProgramDirectory(folder, sizeof folder);
    return folder;
}

std::string ProgramPath()
{
    char path[260] = "";
    System::GetProgramPath(path, sizeof path);
    return path;
}

}  // namespace

// Of the steps only the command line and the single-instance check, until
// the rest of start-up is built.
bool StartUpInstaller()
{
    Utf8CommandLine line;
    return StartUpInstaller(line.Count(), line.Arguments());
}

bool StartUpInstaller(int count, const char* const* arguments)
{
    Facts().outcome = StartUpOutcome::failed;
    if (ParseCommandLine(count, arguments).IsFailure())
        return false;
    if (ActivateRunningInstaller()) {
        Facts().outcome = StartUpOutcome::handedOver;
        return false;
    }
    Facts().outcome = StartUpOutcome::ready;
    return true;
}

void ShutDownInstaller() {}

StartUpOutcome GetStartUpOutcome() { return Facts().outcome; }

int GetStartUpExitCode()
{
    return Facts().outcome == StartUpOutcome::failed ? ExitCode::startUpFailed : ExitCode::completed;
}

// Before start-up has set them, the paths are the running program's.
std::string GetProgramFolder()
{
    return Facts().programFolder.empty() ? ProgramFolder() : Facts().programFolder;
}

std::string GetBootstrapEXE()
{
    return Facts().bootstrapEXE.empty() ? ProgramPath() : Facts().bootstrapEXE;
}

std::string GetBootstrapPath()
{
    if (!Facts().bootstrapFolder.empty())
        return Facts().bootstrapFolder;
    // The option path names the starting program's folder for a program that
    // runs in another's place.
    std::string given = GetCommandLineOption("path");
    if (!given.empty())
        return EnsureTrailingChar(ToBackslashes(given), '\\');
    return GetPathFolder(ProgramPath());
}

std::string GetPresetDestination() { return Facts().presetDestination; }
void SetPresetDestination(const std::string& folder) { Facts().presetDestination = folder; }
bool IsStreamingMode() { return Facts().streaming; }
ArchiveHandle GetInternalArchive() { return Facts().internalArchive; }
bool IsSkinnedLook() { return Facts().skinned; }
void SetSkinnedLook(bool skinned) { Facts().skinned = skinned; }

void SetLaunchOnShutdownPath(const std::string& path) { Facts().launchOnShutdownPath = ToBackslashes(path); }
std::string GetLaunchOnShutdownPath() { return Facts().launchOnShutdownPath; }

}  // namespace Vardmoor
