/*
 * Runs start-up in a child process and carries what the script generator produced back to the
 * test. Generate hands the child its arguments and the script's path in environment variables and
 * starts it as "patchgen"; there g_children diverts the process into GenerateChild before main is
 * reached. The child writes the script to that path and prints its facts to the error stream; the
 * parent then collects script, message log and facts and deletes the files. The variables belong
 * to the whole process, so two calls must not overlap.
 */
#include "PatchGen/PatchGenTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "App/CommandLine.h"
#include "App/Startup.h"
#include "InstallerStrings.h"
#include "Packages/Repair/Repair.h"
#include "PatchGen/GameLocator.h"
#include "PatchGen/PatchLogTitle.h"
#include "PatchGen/PatchScript.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace PatchGenTest {

namespace {

constexpr const char* ArgumentsVariable = "VARDMOOR_PATCHGEN_ARGUMENTS";
constexpr const char* ScriptVariable = "VARDMOOR_PATCHGEN_SCRIPT";
constexpr const char* RewriteVariable = "VARDMOOR_PATCHGEN_REWRITE";

void GenerateChild()
{
    // The command file rewritten just before its second open.
    std::unique_ptr<TestSupport::FileHook> rewrite;
    if (const char* with = std::getenv(RewriteVariable)) {
        // The path is compared without regard to case or slash direction, and the counter moves
        // only when the earlier tests hold, so opens of other files do not count. The exact match
        // on 2 makes the rewrite happen once, even if writing opens the file again.
        rewrite = std::make_unique<TestSupport::FileHook>(
            [bytes = TestSupport::ReadBytes(with), opens = 0](FileLayer*, FileRequest* request, bool*) mutable {
                const std::string command = GetCommandLineOption(CommandLineOption::externalpatchcmd);
                if (request->operation == FileOp::Open && request->path && !command.empty() &&
                    String::EqualNoCase(ToBackslashes(request->path).c_str(), ToBackslashes(command).c_str()) &&
                    ++opens == 2)
                    TestSupport::WriteBytes(command, bytes);
                return false;
            });
    }
    const std::vector<std::string> arguments = InstallerTest::ChildArguments(ArgumentsVariable);
    // These point into the strings of arguments, which must stay alive and unchanged until
    // start-up returns.
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    const bool ready = StartUpInstaller(int(pointers.size()), pointers.data());
    std::string facts = FormatText("outcome: %d\n", int(ready));
    facts += "destination: " + GetPresetDestination() + "\n";
    facts += "uninstall: " + GetUninstallFolder() + "\n";
    facts += std::string("repair: ") + Repair::GetServerName() + "\n";
    facts += "title: " + FormatPatchLogTitle() + "\n";
    // Written whether or not start-up succeeded, and before the shutdown, so a child that exits
    // with 2 writes its script file too.
    TestSupport::WriteBytes(std::getenv(ScriptVariable), GetGeneratedPatchScript());
    ShutDownInstaller();
    std::fputs(facts.c_str(), stderr);
    std::exit(ready ? 0 : 2);
}

// The constructor runs during static initialisation and GenerateChild ends in std::exit, so a
// child never reaches the test runner; elsewhere the check fails and nothing happens.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("patchgen"))
            GenerateChild();
    }
} g_children;

}  // namespace

InstallerTest::Files PatchArchive(const InstallerTest::Files& patch,
                                  const std::vector<std::pair<std::string, std::string>>& texts,
                                  const std::string& productLines)
{
    // Each pair becomes one line: key, blank, text. productLines goes in as it stands, so it must
    // bring its own line ends.
    std::string localization = "<localization>\nOK OK\n";
    for (const auto& [key, text] : texts)
        localization += key + " " + text + "\n";
    localization += "</localization>\n";
    InstallerTest::Files files = {
        {"InstallCD\\Unpack\\ProductData.xml",
         "<product_data>\nProductName Generator Tests\nBaseInstallRegistryKey Emberhold/InstallPath\n"
         "BaseUninstallRegistryKey Emberhold/Uninstaller\n" + productLines + "</product_data>\n"},
        {"InstallCD\\Unpack\\Localization.xml", localization},
    };
    files.insert(files.end(), patch.begin(), patch.end());
    return files;
}

// Names must match exactly, case included; a file not found goes to the end, so the others keep
// their order.
InstallerTest::Files PatchWith(InstallerTest::Files patch, const InstallerTest::Files& changes)
{
    for (const auto& [name, bytes] : changes) {
        auto same = std::find_if(patch.begin(), patch.end(), [&](const auto& file) { return file.first == name; });
        if (same == patch.end())
            patch.push_back({name, bytes});
        else
            same->second = bytes;
    }
    return patch;
}

Generated Generate(const std::string& program, const std::vector<std::string>& options, const std::string& child)
{
    const std::string stem = TestSupport::TempPath() + TestSupport::UniqueName("patchgen");
    std::string all = "--path=" + program + "\n--errors=" + stem + ".log\n";
    // One option a line, so an option must not hold a line break.
    for (const std::string& option : options)
        all += option + "\n";
    SetEnvironmentVariableA(ArgumentsVariable, all.c_str());
    SetEnvironmentVariableA(ScriptVariable, (stem + ".xml").c_str());
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("patchgen", child);
    // Cleared so that children started later do not inherit them.
    SetEnvironmentVariableA(ArgumentsVariable, nullptr);
    SetEnvironmentVariableA(ScriptVariable, nullptr);
    Generated generated;
    generated.exitCode = outcome.exitCode;
    generated.script = TestSupport::ReadBytes(stem + ".xml");
    generated.shown = InstallerTest::ReadMessageLog(stem + ".log");
    std::istringstream facts(outcome.errorText);
    for (std::string line; std::getline(facts, line);) {
        line = StripTrailingChar(line, '\r');
        if (line.rfind("Notice: ", 0) != 0)
            generated.facts += line + "\n";
    }
    DeleteFileA((stem + ".xml").c_str());
    DeleteFileA((stem + ".log").c_str());
    return generated;
}

Generated GenerateRewritingCommandFile(const std::string& program, const std::vector<std::string>& options,
                                       const std::string& bytes)
{
    const std::string with = TestSupport::TempPath() + TestSupport::UniqueName("patchgen") + ".cmd";
    TestSupport::WriteBytes(with, bytes);
    SetEnvironmentVariableA(RewriteVariable, with.c_str());
    // The child reads the replacement bytes when it starts, so their file must exist until then.
    Generated generated = Generate(program, options);
    SetEnvironmentVariableA(RewriteVariable, nullptr);
    DeleteFileA(with.c_str());
    return generated;
}

}  // namespace PatchGenTest
}  // namespace Vardmoor
