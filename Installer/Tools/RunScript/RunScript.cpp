// run-script: a console driver of the install layer, for its own test, the
// conflict manager's end-to-end test and the script-reading bench. It loads
// the localization and product tables, detects the conditions (adding those
// the command line names), reads an install script
// into the operation list and runs the phases the script needs before a
// destination is chosen (Validate, then the costs), printing the conditions,
// every result of every element and phase, and the operation list. With a
// destination it then installs there as the engine does: ConflictCheck and
// the conflict manager's placeholders, then on a worker thread Preflight,
// Execute, the commit, the change list and Postflight, taking the
// placeholders back when the run does not complete, and writes the install
// log.
//
//   run-script --externallocalizationxml=<Localization.xml>
//              --externalproductdataxml=<ProductData.xml>
//              --script=<InstallerFileList.xml> [--conditions=A,B] [--destination=<folder>]
//   run-script ... --bench=<n>   reads the script n times and prints the best time
//
// Every other --name=value is an installer option (path: the program whose
// appended archive a script opens as "{InternalArchive}", as the
// installer's own, and in whose folder origin "installer" finds archives;
// a folder ending in '\' serves the latter alone). The uninstall record goes
// into the destination.
//
// A script that does not read (an ERROR of any element, after the reader
// has read to its end and printed each) ends the run there, as it ends the
// installer's: nothing is validated, planned or changed.
//
// Exit code 0 when the tables loaded, the script read, Validate and the
// costs completed and, with a destination, the install completed; 1
// otherwise; 2 for a wrong command line. The bench build has doubles of the
// operations this build does not have yet.
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/Thread/Thread.h"
#ifdef VARDMOOR_RUNSCRIPT_BENCH
#include "TestSupport/TestFactories.h"
#endif

using namespace Vardmoor;

namespace {

void Print(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

std::string Describe(const InstallResult& result)
{
    return std::string(InstallResult::GetSeverityName(result.severity)) +
           (result.message.empty() ? "" : ": " + result.message);
}

// The reader, telling every element's result as it comes, not only the worst.
class ReportingParser : public FileListParser {
public:
    using FileListParser::FileListParser;
    InstallResult StartElement(const char* name, const char** attributes) override
    {
        return Report("<", name, FileListParser::StartElement(name, attributes));
    }
    InstallResult EndElement(const char* name) override
    {
        return Report("</", name, FileListParser::EndElement(name));
    }

private:
    InstallResult Report(const char* tag, const char* name, InstallResult result)
    {
        if (result.severity != InstallResult::SUCCESS)
            Print(FormatText("  line %u %s%s>: ", GetCurrentLine(), tag, name) + Describe(result) + "\n");
        return result;
    }
};

// The --name=value arguments after the program's name; false for anything else.
bool ReadOptions(std::vector<std::pair<std::string, std::string>>* options)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    bool ok = true;
    for (int i = 1; i < count; ++i) {
        std::string argument = WideCStringToUTF8(wide[i]);
        size_t equals = argument.find('=');
        if (argument.compare(0, 2, "--") != 0 || equals == std::string::npos) {
            ok = false;
            continue;
        }
        options->emplace_back(argument.substr(2, equals - 2), argument.substr(equals + 1));
    }
    LocalFree(wide);
    return ok;
}

InstallResult LoadTable(SymbolTable& table, const char* element, const std::string& path)
{
    SymbolTableParser parser(table, element, true);
    return parser.LoadFromFile(path);
}

void PrintMessages(const char* phase, bool ok, const MessageList& messages)
{
    Print(std::string("== ") + phase + (ok ? ": completed" : ": stopped") + "\n");
    for (const InstallResult& message : messages)
        Print("  " + Describe(message) + "\n");
}

// The worker's part of an install: every phase's results, kept for the main
// thread to print once the worker has ended.
struct InstallRun {
    InstallerEngine* engine = nullptr;
    struct Phase {
        const char* name;
        bool ok;
        MessageList messages;
    };
    std::vector<Phase> phases;
    std::string changes;  // the change list's lines of the install log
    bool complete = false;

    bool Record(const char* name, bool ok, MessageList& messages)
    {
        phases.push_back({name, ok, messages});
        messages.clear();
        return ok;
    }
};

uint32_t InstallWorker(void* argument)
{
    InstallRun& run = *static_cast<InstallRun*>(argument);
    MessageList messages;
    bool ok = run.Record("Preflight", run.engine->Preflight(messages), messages) &&
              run.Record("Execute", run.engine->Execute(messages), messages) &&
              run.Record("commit", g_conflictManager.ResolveConflicts(messages), messages);
    if (ok) {
        size_t before = g_installLog.GetEntrySize();
        g_conflictManager.LogChanges();
        run.changes = g_installLog.GetEntryText().substr(before);
        ok = run.Record("Postflight", run.engine->Postflight(messages), messages);
    }
    if (!ok) {
        g_conflictManager.UncreateAllObjects(messages);
        run.Record("rollback", true, messages);
    }
    run.complete = ok;
    return 0;
}

// ConflictCheck and the placeholders on this thread, the rest on a worker.
bool Install(InstallerEngine& engine)
{
    MessageList messages;
    bool checked = engine.ConflictCheck(messages);
    PrintMessages("ConflictCheck", checked, messages);
    if (!checked)
        return false;
    messages.clear();
    g_conflictManager.CreateAllObjects(messages);
    bool placed = true;
    for (const InstallResult& message : messages)
        placed = placed && !message.IsFailure();
    PrintMessages("placeholders", placed, messages);
    if (!placed) {
        messages.clear();
        g_conflictManager.UncreateAllObjects(messages);
        PrintMessages("rollback", true, messages);
        return false;
    }
    // The install log, as the engine keeps it: read before the worker
    // starts, written whole at the end.
    const std::string logPath = GetInstallLogPath();
    if (!logPath.empty())
        g_installLog.Open(logPath);
    InstallRun run;
    run.engine = &engine;
    ThreadRecord* worker = nullptr;
    if (!Thread::Create(InstallWorker, &run, &worker, "InstallWorker", 0, 0)) {
        Print("== the install worker could not start\n");
        return false;
    }
    Thread::Wait(worker);
    Thread::Release(worker);
    for (InstallRun::Phase& phase : run.phases)
        PrintMessages(phase.name, phase.ok, phase.messages);
    Print("== change list\n" + run.changes);
    if (!logPath.empty())
        Print("== install log written: " + Describe(g_installLog.Write(logPath)) + "\n");
    return run.complete;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

int Bench(const std::string& script, int times)
{
    double best = 1e300;
    size_t operations = 0;
    for (int i = 0; i < times; ++i) {
        OperationList list;
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        InstallResult result = ParseInstallScriptFile(script, list);
        QueryPerformanceCounter(&end);
        if (result.IsFailure()) {
            Print("parse failed: " + Describe(result) + "\n");
            return 1;
        }
        best = std::min(best, Seconds(start, end));
        operations = list.GetOperations().size();
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    Print(FormatText("operations %u\nbest %.6f s\npeak %u KiB\n", unsigned(operations), best,
                     unsigned(memory.PeakWorkingSetSize / 1024)));
    return 0;
}

}  // namespace

int main()
{
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
#ifdef VARDMOOR_RUNSCRIPT_BENCH
    InstallerTest::TestFactories doubles(InstallerTest::TestFactories::OnlyMissing);
#endif
    std::vector<std::pair<std::string, std::string>> options;
    bool ok = ReadOptions(&options);
    // The installer's own options, and the driver's.
    std::string script, bench;
    for (const auto& [name, value] : options) {
        if (name == "script")
            script = value;
        else if (name == "bench")
            bench = value;
        else
            ok = SetCommandLineOption(name.c_str(), value) && ok;
    }
    if (!ok || script.empty()) {
        Print("usage: run-script --externallocalizationxml=<file> --externalproductdataxml=<file> "
              "--script=<file> [--conditions=A,B] [--destination=<folder>] [--bench=<n>]\n");
        fflush(stdout);
        return 2;
    }
    if (!bench.empty()) {
        Conditions.DetectSystemConditions();
        int status = Bench(script, atoi(bench.c_str()));
        fflush(stdout);
        return status;
    }

    // Start-up: the tables, then the conditions.
    bool tablesLoaded = true;
    struct Table {
        const char* option;
        SymbolTable& table;
        const char* element;
    };
    const Table tables[] = {
        {"externallocalizationxml", InstallerLocalization, "localization"},
        {"externalproductdataxml", InstallerProductData, "product_data"},
    };
    for (const Table& t : tables) {
        std::string path = GetCommandLineOption(t.option);
        InstallResult loaded = LoadTable(t.table, t.element, path);
        Print(FormatText("== %s: %u symbols, ", path.c_str(), unsigned(t.table.GetSymbolCount())) +
              Describe(loaded) + "\n");
        tablesLoaded = tablesLoaded && !loaded.IsFailure();
    }
    Conditions.DetectSystemConditions();
    Conditions.OnChanged();
    InstallerEngine::ClearCanceled();
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.destination = EnsureTrailingChar(ToBackslashes(GetCommandLineOption("destination")), '\\');
    // The installer takes the game folder (where the uninstall record goes)
    // from the installed game it locates; this driver installs the product
    // itself, so its record goes into the destination.
    g_installerState.uninstallFolder = g_installerState.destination;
    const std::vector<std::string> given = GetListFields(GetCommandLineOption("conditions").c_str());
    for (const std::string& name : given)
        Conditions.SetUserCondition(name, true);
    Print("== conditions:");
    for (const char* name : {"Win32", "IsAdmin", "SupportedOS", "EnoughRAM", "EnoughCPU"})
        Print(std::string(" ") + name + "=" + (Conditions.Contains(name) ? "yes" : "no"));
    for (const std::string& name : given)
        Print(" " + name + "=" + (Conditions.Contains(name) ? "yes" : "no"));
    Print("\n");

    // What start-up takes as the internal archive: the bootstrap program's.
    Symbols.SetPermanentSymbol("InternalArchive", GetBootstrapEXE());

    // The script.
    Print("== " + script + "\n");
    InstallerEngine engine;
    Symbols.ResetToPermanent();
    ReportingParser parser(engine);
    InstallResult parsed = parser.LoadFromFile(script);
    Print("  read: " + Describe(parsed) + "\n");
    if (parsed.IsFailure()) {
        Print("== the script does not read: nothing is validated, planned or installed\n");
        fflush(stdout);
        RemoveTemporaryDataFolder();
        return 1;
    }

    MessageList messages;
    bool validated = engine.Validate(messages);
    PrintMessages("Validate", validated, messages);
    messages.clear();
    bool costed = validated && engine.ComputeTotals(messages);
    if (validated)
        PrintMessages("ComputeTotals", costed, messages);
    Print(FormatText("== operations: %u, disk bytes %llu\n", unsigned(engine.GetOperations().size()),
                     (unsigned long long)engine.GetTotalSize()));
    for (FileOperation* operation : engine.GetOperations())
        Print(FormatText("  %-28s %.4f\n", operation->className, double(operation->weight)));
    bool installed = true;
    if (validated && costed && !GetCommandLineOption("destination").empty()) {
        Print("== install into " + g_installerState.destination + "\n");
        installed = Install(engine);
    }
    Print("== install log\n" + g_installLog.GetEntryText());
    fflush(stdout);
    // As the installer's shutdown does: support files may have made it.
    RemoveTemporaryDataFolder();
    return tablesLoaded && validated && costed && installed ? 0 : 1;
}
