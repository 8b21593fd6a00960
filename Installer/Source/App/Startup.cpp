#include "App/Startup.h"

#include <cstdio>

#include "App/CommandLine.h"
#include "App/DownloadFetchers.h"
#include "App/GameData.h"
#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "App/MessageList.h"
#include "App/ReplacementInstaller.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchScript.h"
#include "Repack/Extraction.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/File/File.h"
#include "System/File/Streaming/Streaming.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Time/Time.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Registry.h"
#include "Win32/SkinArchive.h"
#include "Win32/SystemServices.h"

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
    // Another copy holds a folder's lock and has its window up.
    bool handedOver = false;
    // Where an ended run was finished (or stopped the run), and what says
    // so, until shown.
    std::string recovered;
    MessageList recoveryNotes;
    ZVKArchive internalArchive;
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

// The table of start-up's own symbols: a name it does not hold becomes "?",
// so a candidate that names one is skipped.
class InstallerTomeSymbolTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string&) override { return "?"; }
};

// Where the internal archive may be, in the order tried.
const char* const InternalArchiveCandidates[] = {
    "{BootstrapEXE}",
    "{Bundle}standalone.ZVK",
    "{BootstrapPath}emh-patch.ZVK",
    "{BootstrapPath}emh-final.ZVK",
};

// The fixed texts of the steps that come before the localization table.
constexpr const char* StartUpTitle = "Vardmoor Updater was unable to start up.";
constexpr const char* StartUpButton = "&OK";

// What a finished ended run says comes first, once.
void Show(const MessageList& messages, const std::string& title, const std::string& button)
{
    MessageList shown;
    shown.swap(Facts().recoveryNotes);
    shown.insert(shown.end(), messages.begin(), messages.end());
    ShowMessages(shown, title, button, "", 1);
}

// Shown under "{UnableToStartUp}" with "{OK}".
void ShowUnableToStartUp(const MessageList& messages)
{
    Show(messages, FormatLocalized("{UnableToStartUp}"), FormatLocalized("{OK}"));
}

// The step's rule: shown above MESSAGE, failing above WARNING.
bool ShownAndPassed(const InstallResult& result, const MessageList& shown)
{
    if (result.severity > InstallResult::MESSAGE)
        ShowUnableToStartUp(shown);
    return result.severity <= InstallResult::WARNING;
}

InstallResult LoadTable(SymbolTable& table, const char* element, CommandLineOption option, const char* name,
                        bool missingIsSuccess)
{
    SymbolTableParser parser(table, element, true);
    std::string external = GetCommandLineOption(option);
    if (option != CommandLineOption::count && !external.empty())
        return parser.LoadFromFile(external);
    return parser.LoadSupportFile(GetInternalArchive(), name, missingIsSuccess);
}

// Opens the first candidate that is an archive. A candidate that is there
// but holds none gets a MESSAGE saying why, so a damaged archive is told
// from a missing one; the candidates that are not there are named only when
// none is, since the user made none of them.
bool OpenInternalArchive(InstallerTomeSymbolTable& tome, int* index, std::string* path, MessageList* tried)
{
    MessageList missing;
    for (int i = 0; i < 4; ++i) {
        std::string candidate = tome.Substitute(InternalArchiveCandidates[i]);
        if (candidate.find('?') != std::string::npos)
            continue;
        InstallResult opened = Facts().internalArchive.Open(candidate, 1000);
        // A cut or damaged archive opens with tables that cannot be read:
        // it holds nothing, and says so here rather than as a missing table.
        bool readable = false;
        if (!opened.IsFailure() && TFileAreArchiveTablesReadable(GetInternalArchive(), &readable) && readable) {
            *index = i;
            *path = candidate;
            return true;
        }
        std::string why = opened.IsFailure() ? FormatText("error %u", unsigned(TFileGetLastError()))
                                             : "its tables cannot be read";
        Facts().internalArchive.Close();
        bool there = File::GetFileKind(candidate.c_str()) != FileKind::Missing;
        (there ? *tried : missing)
            .push_back(InstallResult::MakeMessage(
                FormatText("No internal archive in \"%s\" (%s).", ToBackslashes(candidate).c_str(), why.c_str())));
    }
    if (tried->empty())
        *tried = missing;
    return false;
}

void OpenSkin()
{
    SkinArchive* skin = GetSkinArchive();
    SetSkinArchiveName(skin, "SkinUpdater.zvk");
    bool opened = OpenSkinArchive(skin, GetInternalArchive(), "InstallCD\\Unpack\\");
    SetSkinnedLook(opened);
    if (!opened)
        std::fputs("Notice: no skin archive opened; the plain dialogs are used.\n", stderr);
    else if (!String::EqualNoCase(skin->path, "InstallCD\\Unpack\\SkinUpdater.zvk"))
        std::fputs("Notice: no \"SkinUpdater.zvk\" in the internal archive; the program's own archive is the skin.\n",
                   stderr);
}

// What stayed of an expansion folder deleted below the start folder, and why.
InstallResult ExpansionDataLeft(const std::string& folder, ItemOutcome outcome, const std::string& stayed)
{
    const std::string shown = ToBackslashes(folder), item = ToBackslashes(stayed.empty() ? folder : stayed);
    switch (outcome) {
    case ItemOutcome::done:
    case ItemOutcome::missing:
        return {};
    case ItemOutcome::elsewhere:
        return InstallResult::MakeWarning(FormatText(
            "\"%s\" was not deleted whole: the way to \"%s\" leads through a link, which is never followed. The "
            "deletion stopped there, and nothing the link leads to was touched.",
            shown.c_str(), item.c_str()));
    case ItemOutcome::other:
        return InstallResult::MakeWarning(FormatText(
            "\"%s\" was not deleted whole: \"%s\" is a link, or changed while it was deleted, and stays. Nothing a "
            "link leads to was touched.",
            shown.c_str(), item.c_str()));
    default:
        return InstallResult::MakeWarning(FormatText(
            "\"%s\" was not deleted whole: \"%s\" could not be deleted, and stays.", shown.c_str(), item.c_str()));
    }
}

// Deletes the expansion data of a locale whose expansion archive is missing,
// and warns. The folder lies where the program was started from, which any
// user may write and change meanwhile: it goes item by item, anchored there,
// and nothing a link leads to is touched. A dry run deletes nothing.
void CheckExpansionData(InstallResult& running)
{
    const std::string start = GetBootstrapPath();
    for (const char* locale : {"ruRU", "esMX"}) {
        if (!IsExpansionLocaleMissing(start, locale))
            continue;
        const std::string folder = FormatText("%sData\\%s", start.c_str(), locale);
        InstallResult left;
        if (IsCommandLineOptionOn(CommandLineOption::nondestructive)) {
            // The usual warning says the data was removed, which a dry run
            // never does.
            running.Merge(InstallResult::MakeWarning(
                FormatText("The expansion data in \"%s\" is incomplete. It was not deleted: this run changes nothing.",
                           ToBackslashes(folder).c_str())));
        } else {
            std::string stayed;
            ItemOutcome outcome = File::DeleteTreeBelow(start.c_str(), nullptr, folder.c_str(), nullptr, &stayed);
            left = ExpansionDataLeft(folder, outcome, stayed);
            running.Merge(InstallResult::MakeWarning(FormatLocalized("{%sExpansionCorrupted}", locale)));
        }
        MessageList shown = {running};
        if (left.severity != InstallResult::SUCCESS)
            shown.push_back(left);
        ShowMessages(shown, "Expansion Data Corrupted", FormatLocalized("{OK}"), "", 1);
    }
}

// Temporary data folders of runs that no longer run, before anything can
// refuse: a refused run would leave them for good. A dry run leaves them.
void RemoveEndedRuns()
{
    if (IsCommandLineOptionOn(CommandLineOption::nondestructive))
        return;
    g_installLog.CarryToRun(true);
    for (const std::string& ended : RemoveEndedRunsTemporaryData())
        g_installLog.AddLine(FormatText("Removed %s, left by a run that was ended.", ended.c_str()));
    g_installLog.CarryToRun(false);
}

// A start-up that stops after it finished an ended run, or on the ERROR of
// one it could not finish, still tells of it: the carried lines are this
// run's entry in that folder's install log.
void WriteRecoveryEntry()
{
    StartUpFacts& facts = Facts();
    if (facts.recovered.empty() || !InstallerProductData.HasSymbol("LogFileName"))
        return;
    const std::string saved = g_installerState.destination;
    g_installerState.destination = facts.recovered;
    g_installLog.Clear();
    std::string path = GetInstallLogPath();
    g_installLog.Open(path);
    FlushInstallLog();
    g_installerState.destination = saved;
    facts.recovered.clear();
}

bool Fail()
{
    Facts().outcome = StartUpOutcome::failed;
    WriteRecoveryEntry();
    return false;
}

bool HandOver()
{
    Facts().outcome = StartUpOutcome::handedOver;
    return false;
}

}  // namespace

bool StartUpInstaller()
{
    Utf8CommandLine line;
    return StartUpInstaller(line.Count(), line.Arguments());
}

bool StartUpInstaller(int count, const char* const* arguments)
{
    StartUpFacts& facts = Facts();
    facts.outcome = StartUpOutcome::failed;
    InstallResult running;

    File::SetWorkingDirectory("C:\\");
    TFileSetBasePath("C:\\");
    Symbols.SetPermanentSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    Symbols.SetPermanentSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    InstallResult parsed = ParseCommandLine(count, arguments);
    if (parsed.IsFailure()) {
        Show({parsed}, StartUpTitle, StartUpButton);
        return Fail();
    }
    RemoveEndedRuns();
    // A wait for a folder's lock that another process holds is shown, and
    // can be given up, in the progress window.
    SetDestinationLockWaiter(ShowLockWait);

    facts.programFolder = ProgramFolder();
    std::string given = GetCommandLineOption(CommandLineOption::path);
    facts.bootstrapEXE = given.empty() ? ProgramPath() : given;
    facts.bootstrapFolder = GetPathFolder(facts.bootstrapEXE);

    InstallerTomeSymbolTable tome;
    tome.SetSymbol("BootstrapPath", facts.bootstrapFolder);
    tome.SetSymbol("BootstrapEXE", facts.bootstrapEXE);
    int candidate = -1;
    std::string internalPath;
    MessageList tried;
    if (!OpenInternalArchive(tome, &candidate, &internalPath, &tried)) {
        // The cause first: the first line read names the archive and why.
        tried.push_back(InstallResult::MakeError("There is no patch file to apply."));
        Show(tried, StartUpTitle, StartUpButton);
        return Fail();
    }

    OpenSkin();

    running = LoadTable(InstallerLocalization, "localization", CommandLineOption::externallocalizationxml,
                        "Localization.xml", false);
    if (running.severity > InstallResult::MESSAGE)
        Show({InstallResult::MakeError("The file \"Localization.xml\" could not be loaded.")}, StartUpTitle,
             StartUpButton);
    if (running.severity > InstallResult::WARNING)
        return Fail();

    running = LoadTable(InstallerProductData, "product_data", CommandLineOption::externalproductdataxml,
                        "ProductData.xml", false);
    if (running.severity > InstallResult::MESSAGE)
        ShowUnableToStartUp({InstallResult::MakeMessage(FormatLocalized("{ErrorReading%s}", "ProductData.xml")),
                             running});
    if (running.severity > InstallResult::WARNING)
        return Fail();

    if (GetCommandLineInteger(CommandLineOption::hiddenProcessing) != 0 &&
        !InstallerEngine::ConnectLauncher(true, GetLauncherPort(),
                                          GetCommandLineInteger(CommandLineOption::toolsPatching) != 0))
        return Fail();

    if (ActivateRunningInstaller())
        return HandOver();
    if (LaunchNewerReplacementInstaller())
        return HandOver();
    StartReplacementDownload();

    // The expansion check reads (and may delete) the data of a game the
    // patch runs from, which an ended commit may have left half moved.
    InstallResult finished = FinishEndedRunIn(facts.bootstrapFolder);
    if (facts.handedOver)
        return HandOver();
    // A WARNING of what stays is shown with the next messages.
    if (finished.IsFailure() && !ShownAndPassed(finished, {finished}))
        return Fail();
    CheckExpansionData(running);

    std::string manifest = facts.bootstrapFolder + "Emh.strm";
    if (File::IsRegularFile(manifest.c_str())) {
        facts.streaming = true;
        InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr, 0);
    }

    Symbols.SetPermanentSymbol("InternalArchive", internalPath);
    if (InstallerProductData.HasSymbol("ProductLocaleCode"))
        Symbols.SetPermanentSymbol("ProductLocaleCode", InstallerProductData.Substitute("{ProductLocaleCode}"));
    if (InstallerProductData.HasSymbol("OriginalInstallPathRegistryKey")) {
        std::string original = LookupRegistryFolder(
            InstallerProductData.Substitute("{OriginalInstallPathRegistryKey}"), RegistryScope::Machine);
        if (!original.empty())
            Symbols.SetPermanentSymbol("OriginalInstallPath", original);
    }

    running = ExtractInstallerData("InstallCD\\Unpack\\", false);
    if (!ShownAndPassed(running, {InstallResult::MakeMessage(
                                      FormatLocalized("{CouldntCreateFolder%s}", "<temporary data>")),
                                  running}))
        return Fail();

    Conditions.DetectSystemConditions();

    running = LoadTable(PageLocalization, "localization", CommandLineOption::count, "PageLocalization.xml", true);
    if (!ShownAndPassed(running, {running}))
        return Fail();

    running = GeneratePatchScript(GetInternalArchive(), candidate);
    if (facts.handedOver)
        return HandOver();
    if (!ShownAndPassed(running, {running}))
        return Fail();

    if (IsCommandLineOptionOn(CommandLineOption::destination))
        SetPresetDestination(EnsureTrailingChar(GetCommandLineOption(CommandLineOption::destination), '\\'));

    if (InstallerProductData.HasSymbol("DecryptionKeyURL")) {
        std::string key;
        if (FetchURLText(InstallerProductData.Substitute("{DecryptionKeyURL}"), 5000, &key) && !key.empty())
            InstallerProductData.SetSymbol("DecryptionKey", key);
    }

    facts.outcome = StartUpOutcome::ready;
    return true;
}

void ShutDownInstaller()
{
    if (IsStreamingMode())
        Streaming::StopBackgroundDownload();

    std::string launch = GetLaunchOnShutdownPath();
    if ((!InstallerEngine::IsLinked() || InstallerEngine::IsToolsPatching()) && !launch.empty() &&
        !LaunchUnelevated(launch))
        ShowMessage(InstallResult::MakeError(FormatLocalized("{CouldntOpenFile%s}", launch.c_str())),
                    FormatLocalized("{UnableToLoadData}"), FormatLocalized("{OK}"), "", 1);

    RemoveTemporaryDataFolder();
    Facts().internalArchive.Close();
}

InstallResult FinishEndedRunIn(const std::string& folder)
{
    if (IsCommandLineOptionOn(CommandLineOption::nondestructive))
        return {};
    StartUpFacts& facts = Facts();
    g_installLog.CarryToRun(true);
    // Two copies started together both get here before either has its
    // window: the second waits for the folder's lock, and once the first
    // shows its window it is the one that runs.
    const LockWaiter handOver = [](const std::string& lock, const std::string& shown, bool ended) {
        if (!ended && ActivateRunningInstaller())
            return LockWait::handedOver;
        const LockWaiter& waiter = GetDestinationLockWaiter();
        return waiter ? waiter(lock, shown, ended) : LockWait::bounded;
    };
    bool held = false;
    InstallResult finished = FinishEndedCommit(folder, handOver, &facts.handedOver, std::string(), &held);
    g_installLog.CarryToRun(false);
    if (facts.handedOver)
        return InstallResult::MakeCancel("");
    // An ERROR that stops the run goes into the folder's log as well, which
    // only the lock's holder writes.
    const bool told = finished.severity == InstallResult::MESSAGE || finished.severity == InstallResult::WARNING;
    if (told || (held && finished.IsFailure()))
        facts.recovered = EnsureTrailingChar(ToBackslashes(folder), '\\');
    if (told)
        facts.recoveryNotes.push_back(finished);
    return finished;
}

MessageList TakeRecoveryWarnings()
{
    MessageList& notes = Facts().recoveryNotes;
    MessageList warnings;
    for (auto it = notes.begin(); it != notes.end();) {
        if (it->severity != InstallResult::WARNING) {
            ++it;
            continue;
        }
        warnings.push_back(*it);
        it = notes.erase(it);
    }
    return warnings;
}

StartUpOutcome GetStartUpOutcome() { return Facts().outcome; }

int GetStartUpExitCode()
{
    return Facts().outcome == StartUpOutcome::failed ? ExitCode::startUpFailed : ExitCode::completed;
}

// Before start-up has set them, the paths are the running program's, or for
// the bootstrap program the path option's when given: it names the program
// that started the install, for one that runs in another's place.
std::string GetProgramFolder()
{
    return Facts().programFolder.empty() ? ProgramFolder() : Facts().programFolder;
}

std::string GetBootstrapEXE()
{
    if (!Facts().bootstrapEXE.empty())
        return Facts().bootstrapEXE;
    std::string given = GetCommandLineOption(CommandLineOption::path);
    return given.empty() ? ProgramPath() : given;
}

std::string GetBootstrapPath()
{
    return Facts().bootstrapFolder.empty() ? GetPathFolder(GetBootstrapEXE()) : Facts().bootstrapFolder;
}

std::string GetPresetDestination() { return Facts().presetDestination; }
void SetPresetDestination(const std::string& folder) { Facts().presetDestination = folder; }
bool IsStreamingMode() { return Facts().streaming; }
ArchiveHandle GetInternalArchive() { return Facts().internalArchive.GetHandle(); }
bool IsSkinnedLook() { return Facts().skinned; }
void SetSkinnedLook(bool skinned) { Facts().skinned = skinned; }

void SetLaunchOnShutdownPath(const std::string& path) { Facts().launchOnShutdownPath = ToBackslashes(path); }
std::string GetLaunchOnShutdownPath() { return Facts().launchOnShutdownPath; }

}  // namespace Vardmoor
