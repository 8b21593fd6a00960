// Until the install flow exists, the interim run: the script found beside
// the program (or as the patch-script generator wrote it), else in the
// installer-data archive, validated and costed, then installed into the
// preset destination, which is also the uninstall folder. No location
// dialog, no disk-space or system-folder checks, no progress window and no
// HTML log: the results that are worth showing go to ShowMessages, and the
// run's end closes the main window.
#include "App/InstallRun.h"
#include "App/InstallerState.h"
#include "App/MessageList.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "InstallerStrings.h"
#include "Repack/Extraction.h"
#include "System/File/File.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

namespace {

struct InterimRun {
    InstallerEngine engine;
    InstallPhases phases;
    std::string changes;
    int exitCode = ExitCode::completed;
};

InterimRun& Run()
{
    static InterimRun run;
    return run;
}

InstallResult LoadInstallScript(InstallerEngine& engine)
{
    std::string loose = LocateSupportFile("InstallerFileList.xml");
    if (!loose.empty() && File::IsRegularFile(loose.c_str()))
        return ParseInstallScriptFile(loose, engine);
    ZVKArchive data;
    InstallResult opened = OpenInstallerDataArchive(data);
    if (opened.IsFailure())
        return opened;
    return ParseInstallScriptInArchive(data.GetHandle(), "InstallCD\\InstallerFileList\\InstallerFileList.xml",
                                       engine);
}

// Everything from WARNING up, in the order it came.
MessageList WorthShowing(const InstallPhases& phases)
{
    MessageList shown;
    for (const InstallPhase& phase : phases)
        for (const InstallResult& result : phase.messages)
            if (result.severity >= InstallResult::WARNING)
                shown.push_back(result);
    return shown;
}

void Finish(bool complete)
{
    InterimRun& run = Run();
    MessageList shown = WorthShowing(run.phases);
    bool canceled = InstallerEngine::IsCanceled();
    for (const InstallResult& result : shown)
        canceled = canceled || result.severity == InstallResult::CANCEL;
    run.exitCode = complete ? ExitCode::completed : canceled ? ExitCode::canceled : ExitCode::notCompleted;
    if (!shown.empty())
        ShowMessages(shown, FormatLocalized(complete ? "{Installer}" : "{InstallFailed}"), FormatLocalized("{OK}"), "",
                     1);
    PostCloseMainWindow();
}

uint32_t Worker(void*)
{
    InterimRun& run = Run();
    Finish(CompleteInstall(run.engine, run.phases, &run.changes));
    return 0;
}

}  // namespace

void InstallerEngine::Start(const std::string& conditions)
{
    InterimRun& run = Run();
    Conditions.ClearUserConditions();
    for (int n = 0;; ++n) {
        std::string name = GetDelimitedField(conditions.c_str(), ',', n);
        if (name.empty())
            break;
        Conditions.SetUserCondition(name, true);
    }
    run.engine.Clear();
    run.phases.clear();
    ClearCanceled();
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.destination = GetPresetDestination();
    g_installerState.uninstallFolder = g_installerState.destination;

    MessageList messages;
    InstallResult loaded = LoadInstallScript(run.engine);
    messages.push_back(loaded);
    bool ok = !loaded.IsFailure() && run.engine.Validate(messages) && run.engine.ComputeTotals(messages);
    run.phases.push_back({"script", ok, messages});
    if (!ok || !PrepareInstall(run.engine, run.phases) || !StartWorkerThread(Worker, nullptr))
        Finish(false);
}

int InstallerEngine::GetExitCode() { return Run().exitCode; }

}  // namespace Vardmoor
