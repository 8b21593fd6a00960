// The install as the program runs it. On the user-interface thread: Start
// (resets, conditions, the agreement), LoadInstallScript (the script,
// Validate, the costs), ChooseLocation and OnInstallLocationChosen (the
// checks, ConflictCheck, the placeholders, the notes page, the log's old
// text); then on the worker InstallWorker with Install (Preflight, Execute,
// the commit, the change list, Postflight) and the outcome; back on the
// user-interface thread FinishInstallerRun. Every early end goes straight to
// FinishInstallerRun, which rolls back what was not committed.
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>

#include "App/CommandLine.h"
#include "App/InstallLog.h"
#include "App/InstallProgress.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "App/LauncherClient.h"
#include "App/MessageList.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "InstallerStrings.h"
#include "PatchGen/GameLocator.h"
#include "PatchGen/PatchScript.h"
#include "Repack/Extraction.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"
#include "Win32/Registry.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

InstallerEngine g_installerEngine;

namespace {

constexpr uint64_t RoomAfterAFailure = 41943040;

std::atomic<bool> g_complete{false};
// A CANCEL result reached the user: the run counts as cancelled.
std::atomic<bool> g_cancelShown{false};
std::string g_notesPath;
int g_exitCode = ExitCode::completed;
bool (*g_grant)(const wchar_t* folder) = nullptr;
void (*g_phaseObserver)(const char* phase) = nullptr;

void EnterPhase(const char* phase)
{
    if (g_phaseObserver)
        g_phaseObserver(phase);
}

bool HasFailure(const MessageList& messages)
{
    for (const InstallResult& result : messages)
        if (result.IsFailure())
            return true;
    return false;
}

void NoteCancels(const MessageList& messages)
{
    for (const InstallResult& result : messages)
        if (result.severity == InstallResult::CANCEL)
            g_cancelShown = true;
}

// Under the localized title with "{OK}" (and the second button when given).
int Show(const MessageList& messages, const std::string& title, const std::string& secondButton = "",
         int closeResult = 0)
{
    NoteCancels(messages);
    return ShowMessages(messages, title, FormatLocalized("{OK}"), secondButton, 1, closeResult);
}

// "{Install}" and "{Cancel}": only the first button goes on; a dialog that
// failed ends the run too.
bool ConfirmWarnings(const MessageList& messages)
{
    NoteCancels(messages);
    return ShowMessages(messages, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}"),
                        FormatLocalized("{Cancel}"), 1) == 1;
}

std::string ProductName()
{
    return InstallerProductData.Substitute("{ProductName}");
}

bool IsProductSymbolOn(const char* name)
{
    if (!InstallerProductData.HasSymbol(name))
        return false;
    return std::atoi(InstallerProductData.Substitute(std::string("{") + name + "}").c_str()) != 0;
}

bool IsBelowProgramFiles(const std::string& folder)
{
    wchar_t path[MAX_PATH] = {};
    if (!GetShellFolderPath(nullptr, path, CSIDL_PROGRAM_FILES, false) || !path[0])
        return false;
    std::string programFiles = WideStringToUTF8(path) + "\\";
    for (size_t at = 0; at + programFiles.size() <= folder.size(); ++at)
        if (String::CompareNNoCase(folder.c_str() + at, programFiles.size(), programFiles.c_str()) == 0)
            return true;
    return false;
}

void GrantFolderAccess(const std::string& folder)
{
    if (IsCommandLineOptionOn(CommandLineOption::nondestructive) || !IsWindowsVistaOrLater() ||
        !IsBelowProgramFiles(folder))
        return;
    (g_grant ? g_grant : GrantEveryoneFullAccess)(UTF8StringToWide(folder).c_str());
}

// The notes page: the extracted "Notes.html", else the installer-data
// archive's "patch.html" written into the temporary data folder.
std::string FindNotesPage()
{
    if (IsCommandLineOptionOn(CommandLineOption::nopatchnotes))
        return "";
    std::string notes;
    if (!ExtractInstallerData("InstallCD\\Notes\\", true).IsFailure()) {
        notes = LocateSupportFile("Notes.html");
        if (!notes.empty() && !File::IsRegularFile(notes.c_str()))
            notes.clear();
    }
    if (!notes.empty())
        return notes;
    ZVKArchive data;
    const std::string& folder = GetTemporaryDataFolder().path;
    const std::string path = folder + "patch.html";
    if (folder.empty() || OpenInstallerDataArchive(data).IsFailure() ||
        ExtractZVKFile(data.GetHandle(), "patch.html", path).IsFailure())
        return "";
    return path;
}

struct Balloon {
    std::string title;
    std::string text;
};

// The tray's windows belong to the user-interface thread.
void PostTrayBalloon(const std::string& title, const std::string& text)
{
    Balloon* balloon = new Balloon{title, text};
    auto show = [](void* argument) {
        Balloon* posted = static_cast<Balloon*>(argument);
        ShowTrayBalloon(posted->title, posted->text);
        delete posted;
        return 0;
    };
    if (!PostToMainWindow(show, balloon, false))
        delete balloon;
}

int FinishCall(void*)
{
    FinishInstallerRun();
    return 0;
}

}  // namespace

void InstallerEngine::Start(const std::string& conditions)
{
    if (IsInstalling())
        return;
    Conditions.ClearUserConditions();
    g_installProgress.Reset();
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installLog.Clear();
    g_installerEngine.Clear();
    ClearCanceled();
    g_complete = false;
    g_cancelShown = false;
    g_notesPath.clear();
    for (const std::string& name : GetListFields(conditions.c_str()))
        Conditions.SetUserCondition(name, true);

    EnterPhase("agreement");
    InstallResult agreement = ExtractInstallerData("InstallCD\\EULA\\", true);
    if (agreement.IsFailure()) {
        Show(MessageList{agreement}, FormatLocalized("{InstallFailed}"));
        FinishInstallerRun();
        return;
    }
    if (!GetPresetDestination().empty()) {
        LoadInstallScript(1);
        return;
    }
    std::string page = LocateSupportFile("EULA.html");
    if (!page.empty() && File::IsRegularFile(page.c_str()))
        ShowEulaDialog(page, FormatLocalized("{EndUserLicenseAgreement}"), FormatLocalized("{Agree}"),
                       FormatLocalized("{Disagree}"), LoadInstallScript, true);
    else
        LoadInstallScript(1);
}

void LoadInstallScript(int choice)
{
    if (choice != 1) {
        FinishInstallerRun();
        return;
    }
    EnterPhase("script");
    InstallResult parsed;
    // A loose script beside the program wins; the generated one is parsed
    // from the bytes written, never read back from the temporary folder.
    std::string loose = LocateProgramSupportFile("InstallerFileList.xml");
    if (!loose.empty() && File::IsRegularFile(loose.c_str())) {
        parsed = ParseInstallScriptFile(loose, g_installerEngine);
    } else if (!GetGeneratedPatchScript().empty()) {
        parsed = ParseInstallScriptInMemory(GetGeneratedPatchScript(), g_installerEngine);
    } else {
        ZVKArchive data;
        InstallResult opened = OpenInstallerDataArchive(data);
        if (opened.IsFailure()) {
            Show(MessageList{opened}, FormatLocalized("{InstallerCouldntInitialize}"));
            FinishInstallerRun();
            return;
        }
        parsed = ParseInstallScriptInArchive(data.GetHandle(), "InstallCD\\InstallerFileList\\InstallerFileList.xml",
                                             g_installerEngine);
    }
    if (parsed.IsFailure()) {
        Show(MessageList{parsed}, FormatLocalized("{InstallerCouldntInitialize}"));
        FinishInstallerRun();
        return;
    }
    MessageList messages;
    if (!g_installerEngine.Validate(messages) || !g_installerEngine.ComputeTotals(messages)) {
        Show(messages, FormatLocalized("{InstallerCouldntInitialize}"));
        FinishInstallerRun();
        return;
    }
    if (parsed.severity > InstallResult::MESSAGE)
        messages.push_back(parsed);
    if (!messages.empty() && !ConfirmWarnings(messages)) {
        FinishInstallerRun();
        return;
    }
    InstallerEngine::ChooseLocation();
}

void InstallerEngine::ChooseLocation()
{
    const std::string append = InstallerProductData.HasSymbol("AppendToInstallLocation")
                                   ? InstallerProductData.Substitute("{AppendToInstallLocation}")
                                   : std::string();
    std::string folder = GetPresetDestination();
    if (folder.empty() && Symbols.HasSymbol("ForceInstallPath"))
        folder = Symbols.Substitute("{ForceInstallPath}");
    if (folder.empty() && InstallerProductData.HasSymbol("BaseInstallRegistryKey")) {
        folder = LookupRegistryFolder(InstallerProductData.Substitute("{BaseInstallRegistryKey}"),
                                      RegistryScope::Machine);
        if (!folder.empty())
            folder = EnsureTrailingChar(folder + append, '\\');
    }
    if (!folder.empty()) {
        OnInstallLocationChosen(folder.c_str());
        return;
    }
    ShowFolderDialog(GetDefaultInstallFolder(), ProductName(), append, g_installerEngine.GetTotalSize(),
                     IsProductSymbolOn("CanCreateDesktopShortcut"), IsProductSymbolOn("MustInstallInExistingFolder"),
                     OnInstallLocationChosen);
}

void OnInstallLocationChosen(const char* chosen)
{
    if (!chosen) {
        FinishInstallerRun();
        return;
    }
    const std::string folder = chosen;
    g_installerState.destination = folder;
    g_installerState.uninstallFolder = GetUninstallFolder();

    MessageList messages = TakeRecoveryWarnings();
    InstallResult space = CheckDiskSpace(folder, ProductName(), "{DiskHas%sButNeeds%sToInstall%s}",
                                         g_installerEngine.GetTotalSize());
    if (space.severity > InstallResult::MESSAGE)
        messages.push_back(space);
    InstallResult system = CheckNotSystemDirectory(folder);
    if (system.severity > InstallResult::MESSAGE)
        messages.push_back(system);
    bool failed = HasFailure(messages);
    // Once the run holds the destination's lock its entry is that folder's
    // log's, also when it is refused before it installs anything.
    bool held = false;
    if (!failed) {
        // A run ended from outside is finished first, as its rollback would
        // have (or its removal, past its commit), beside what this run plans;
        // a dry run leaves the destination as it found it.
        EnterPhase("recovery");
        if (!IsCommandLineOptionOn(CommandLineOption::nondestructive)) {
            InstallResult recovered = g_conflictManager.BeginRecovery(folder, &held);
            if (recovered.severity >= InstallResult::WARNING)
                messages.push_back(recovered);
        }
        failed = HasFailure(messages);
        if (!failed) {
            EnterPhase("ConflictCheck");
            failed = !g_installerEngine.ConflictCheck(messages) || HasFailure(messages);
        }
        g_conflictManager.EndRecovery();
        if (!failed) {
            EnterPhase("placeholders");
            // The outputs of Execute take them open.
            g_conflictManager.SetKeptPlaceholderLimit(KeptPlaceholderLimit());
            g_conflictManager.CreateAllObjects(messages);
            failed = HasFailure(messages);
        }
    }
    if (failed) {
        MessageList failures;
        for (const InstallResult& result : messages)
            if (result.IsFailure())
                failures.push_back(result);
        // What it planned and found is in the entry already: the checks'
        // results, the recovery's and the placeholders'; what it made is
        // taken back first, as after a failed install, so the entry tells
        // of that too.
        if (held) {
            EnterPhase("rollback");
            g_conflictManager.UncreateAllObjects(failures);
            EnterPhase("log write");
            std::string logPath = GetInstallLogPath();
            if (!logPath.empty())
                g_installLog.Open(logPath);
            InstallResult logged = FlushInstallLog();
            if (logged.severity >= InstallResult::WARNING)
                failures.push_back(logged);
        }
        Show(failures, FormatLocalized("{InstallFailed}"));
        FinishInstallerRun();
        return;
    }
    if (!messages.empty() && !ConfirmWarnings(messages)) {
        FinishInstallerRun();
        return;
    }
    // Only once the user has agreed to go on, and never for a dry run.
    GrantFolderAccess(folder);

    EnterPhase("notes");
    g_notesPath = FindNotesPage();
    EnterPhase("InstallLog::Open");
    std::string logPath = GetInstallLogPath();
    if (!logPath.empty())
        g_installLog.Open(logPath);
    // Before the worker exists: a close from now until FinishInstallerRun is
    // a cancel, never the end of the program under a running worker.
    InstallerEngine::SetInstalling(true);
    if (!StartWorkerThread(InstallWorker, nullptr))
        FinishInstallerRun();
}

bool InstallerEngine::Install(MessageList& messages)
{
    EnterPhase("Preflight");
    {
        ProgressRangeScope range(0, 0.01f);
        if (!g_installerEngine.Preflight(messages))
            return false;
    }
    EnterPhase("Execute");
    {
        ProgressRangeScope range(0.01f, 0.97f);
        if (!g_installerEngine.Execute(messages))
            return false;
    }

    if (IsCommandLineOptionOn(CommandLineOption::nondestructive)) {
        Cancel();
        messages.push_back(InstallResult::MakeCancel(
            "Installation completed successfully in non-destructive mode. All changes have been undone."));
        return false;
    }
    // The commit cannot be cancelled: the button goes first, then a cancel
    // that came before this point still stops the run.
    PostDisableCancelButton();
    if (!BeginCommit()) {
        InstallResult canceled = InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}"));
        g_installLog.AddResult(canceled);
        messages.push_back(canceled);
        return false;
    }
    EnterPhase("commit");
    {
        ProgressRangeScope range(0.98f, 0.01f);
        if (!g_conflictManager.ResolveConflicts(messages))
            return false;
        g_installProgress.SetFraction(0.5f);
        EnterPhase("LogChanges");
        g_conflictManager.LogChanges();
        g_installProgress.SetFraction(1.0f);
    }

    bool done;
    {
        ProgressRangeScope range(0.99f, 0.01f);
        PostDisableCancelButton();
        EnterPhase("Postflight");
        done = g_installerEngine.Postflight(messages);
        if (!done) {
            InstallResult behind =
                InstallResult::MakeWarning(FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
            g_installLog.AddResult(behind);
            messages.push_back(behind);
        }
    }
    if (done)
        g_installProgress.SetFraction(1.0f);
    return done;
}

// The run's entry into the install log; a failed write is told with the
// run's other messages.
static void FlushInstallLogInto(MessageList& messages)
{
    InstallResult logged = FlushInstallLog();
    if (logged.severity >= InstallResult::WARNING)
        messages.push_back(logged);
}

uint32_t InstallWorker(void*)
{
    const bool toLog = IsCommandLineOptionOn(CommandLineOption::errors);
    SendCreateProgressWindow(g_notesPath);
    PostStatusText(FormatLocalized("{PreparingToInstall}"));
    MessageList messages;
    const bool complete = InstallerEngine::Install(messages);
    g_complete = complete;
    const std::string destination = g_installerState.destination;
    // The destination ends with '\': joined as "%s\Repair.exe" the name would
    // hold an empty part, which the file layer refuses.
    const std::string repair = EnsureTrailingChar(destination, '\\') + "Repair.exe";

    std::string title;
    bool offerRepair = false;
    if (complete) {
        title = FormatLocalized("{InstalledWithWarnings}");
        PostTrayBalloon(GetProductTitle(), FormatLocalized("{InstallSuccessful}"));
        EnterPhase("log write");
        FlushInstallLogInto(messages);
        g_conflictManager.EndRun();
        if (!g_notesPath.empty() && !toLog) {
            PostStatusText(FormatLocalized("{InstallSuccessful}"));
            ShowFinishedAndWait();
        }
    } else {
        if (GetFreeDiskSpace(destination) < RoomAfterAFailure) {
            InstallResult space = InstallResult::MakeError(
                FormatLocalized("{DiskIsTooFullFor%s}", ProductName().c_str()));
            messages.push_back(space);
            g_installLog.AddResult(space);
        }
        // A committed install is reported, never undone.
        if (!g_conflictManager.IsCommitted()) {
            EnterPhase("rollback");
            PostStatusText(FormatLocalized("{CleaningUp}"));
            g_conflictManager.UncreateAllObjects(messages);
        }
        title = FormatLocalized("{InstallFailed}");
        if (!InstallerEngine::IsCanceled() && !toLog && File::IsRegularFile(repair.c_str())) {
            messages.push_back(InstallResult::MakeMessage(FormatLocalized("{ClickRepairButton}")));
            offerRepair = true;
        }
        // A dry run leaves the destination as it found it: no log either.
        if (IsCommandLineOptionOn(CommandLineOption::nondestructive))
            g_installLog.Clear();
        EnterPhase("log write");
        FlushInstallLogInto(messages);
        g_conflictManager.EndRun();
    }
    EnterPhase("outcome");
    SendDestroyProgressWindow();

    if (!messages.empty()) {
        // Dismissing the list never starts a repair.
        if (Show(messages, title, offerRepair ? FormatLocalized("{RepairButton}") : "", 1) == 2 && offerRepair)
            LaunchUnelevated(repair);
    } else if (toLog) {
        ShowMessage(InstallResult::MakeMessage(FormatLocalized("{InstallSuccessful}")), FormatLocalized("{Installer}"),
                    FormatLocalized("{OK}"), "", 1);
    }
    PostToMainWindow(FinishCall, nullptr, false);
    return 0;
}

void FinishInstallerRun()
{
    EnterPhase("finish");
    const bool complete = g_complete;
    if (!complete && !g_conflictManager.IsCommitted()) {
        MessageList messages;
        g_conflictManager.UncreateAllObjects(messages);
        if (!messages.empty())
            Show(messages, FormatLocalized("{InstallFailed}"));
    }
    Conditions.SetUserCondition("InstallComplete", complete);
    if (Conditions.Contains("PromptForRestart")) {
        Conditions.SetSystemCondition("PromptForRestart", false);
        AskToRestart(complete ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}", ProductName().c_str())
                              : FormatLocalized("{Win32_GenericRestartMessage}"));
    }
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    g_exitCode = complete                                          ? ExitCode::completed
                 : InstallerEngine::IsCanceled() || g_cancelShown ? ExitCode::canceled
                                                                   : ExitCode::notCompleted;
    // Only now may a close end the program: the exit code is the run's.
    InstallerEngine::SetInstalling(false);
    if (!GetPresetDestination().empty())
        PostCloseMainWindow();
    if (complete && InstallerEngine::IsLinked() && InstallerEngine::GetLauncherClient())
        InstallerEngine::GetLauncherClient()->SendInstallComplete();
    EnterPhase("shutdown");
}

bool InstallerEngine::IsComplete() { return g_complete; }

int InstallerEngine::GetExitCode() { return g_exitCode; }

const std::string& InstallerEngine::GetNotesPath() { return g_notesPath; }

void SetFolderGrant(bool (*grant)(const wchar_t* folder)) { g_grant = grant; }

void SetInstallPhaseObserver(void (*observer)(const char* phase)) { g_phaseObserver = observer; }

void EnterInstallPhase(const char* phase)
{
    EnterPhase(phase);
}

}  // namespace Vardmoor
