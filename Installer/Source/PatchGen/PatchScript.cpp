// The generator's run: its phases in order, then the script's frame and the
// sections that need no per-file bookkeeping.
#include "PatchGen/PatchScript.h"

#include <cstdarg>

#include "App/InstallerEngine.h"
#include "App/InstallerUtilities.h"
#include "App/TemporaryData.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// The script's text in memory, kept beside the file on disk. It outlives a run, so
// GeneratePatchScript clears it before adding lines. Nothing guards the appends, so only one run
// at a time may fill it.
std::string& GeneratedScript()
{
    static std::string script;
    return script;
}

// For text that goes into an attribute value: a quote or ampersand in a path would otherwise break
// the script.
std::string X(const std::string& text)
{
    return EscapeXML(text);
}

// Opens the install element that WriteClosing ends. The PublicKey symbol is defined here, ahead of
// the archive tags that name it in their signature attribute.
void WriteSetup(PatchScriptRun& run)
{
    run.Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    run.Line("<install>");
    run.Line("");
    run.Heading(2, "Setup");
    run.Line("  <pad_install_size megabytes=\"50\" />");
    run.Line(FormatLine("  <log message=\"%s\" />", X(run.command.patchVersion).c_str()));
    run.Line(FormatLine("  <replace symbol=\"PublicKey\" with=\"%s\" />", X(FormatPublicKeyText()).c_str()));
    run.Line("");
}

// Keeps the order of run.locales, so the lines written from it follow the same order.
const std::vector<std::string> LanguageSlots(const PatchScriptRun& run)
{
    std::vector<std::string> slots;
    for (const std::string& locale : run.locales) {
        if (locale != "base")
            slots.push_back(locale);
    }
    return slots;
}

// Writes a delete line only for what exists on disk while the script is generated; a listed path
// that is neither a regular file nor a folder gets none. Returns false, with the cause in
// run.result, when the delete list cannot be used.
bool WriteRemovals(PatchScriptRun& run)
{
    run.Heading(2, "Remove hard disk files");
    run.result.Merge(ReadDeleteList(run.deleteSet, run.buildFolder));
    if (!run.Check())
        return false;
    run.Line("  <!-- handle delete list -->");
    run.Line("  <target location=\"user\">");
    for (const std::string& path : run.deleteSet) {
        // The disk is asked by full path, while the script gets the path with the subfolder in
        // front, because it is written under the user target.
        const std::string onDisk = run.buildFolder + path;
        const std::string written = X(run.command.subfolder + path);
        const uint32_t kind = File::GetFileKind(onDisk.c_str());
        if (kind == FileKind::Regular)
            run.Line(FormatLine("   <delete type=\"file\" path=\"%s\" />", written.c_str()));
        else if (kind == FileKind::Directory && String::EqualNoCase(String::FindExtension(path.c_str()), "app"))
            run.Line(FormatLine("   <delete type=\"recursive_folder\" path=\"%s\" />", written.c_str()));
        else if (kind == FileKind::Directory)
            run.Line(FormatLine("   <delete type=\"folder\" path=\"%s\" optional=\"1\" />", written.c_str()));
    }
    run.Line("  </target>");
    if (File::IsDirectory(run.buildFolder.c_str())) {
        run.Line("  <!-- deleting left-over temporary files -->");
        run.Line("  <target location=\"root\">");
        // The walk's write results are not checked.
        FindLeftoverFiles(LeftoverWalk(IsLeftoverFile, [&run](const std::string& line) {
                                           // Adds the same text and line end as Line, so the copy
                                           // in memory keeps step with the file.
                                           GeneratedScript() += line + "\r\n";
                                           run.writer.WriteLine(line);
                                       }, run.buildFolder, "",
                                       "   <delete path=\"%s\" /><!-- %.0s %u -->", 15));
        run.Line("  </target>");
    }
    if (run.perLocale) {
        run.Line("  <!-- cleaning up cached records -->");
        run.Line("  <target location=\"user\">");
        run.Line("    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />");
        run.Line("    <delete type=\"recursive_folder\" path=\"Cache\\Records\" optional=\"1\" />");
        for (const std::string& locale : LanguageSlots(run)) {
            run.Line(FormatLine("    <create_folder path=\"Cache\\Store\\%s\" uninstall=\"recursive\" />",
                                X(locale).c_str()));
            run.Line(FormatLine("    <delete type=\"recursive_folder\" path=\"Data\\%s\\Store\" optional=\"1\" />",
                                X(locale).c_str()));
        }
        run.Line("  </target>");
    }
    return true;
}

// Opens the partial archives and then the internal one inside them, and leaves them all open for
// the sections that follow. The returned count leaves out the internal archive.
int WritePatchArchives(PatchScriptRun& run, ArchiveHandle internalArchive)
{
    run.Line("");
    run.Heading(2, "Patching");
    run.Line("  <!-- Open patch archives -->");
    const std::string folder = GetPathFolder(GetArchiveName(internalArchive));
    int count = 0;
    // Numbers must run on from 1, as the first missing one ends the search: with 1 and 3 present,
    // only 1 is opened and the count is 1.
    for (int n = 1;; ++n) {
        const std::string name = FormatText("%semh-partial-%d.ZVK", folder.c_str(), n);
        if (!File::IsRegularFile(name.c_str()))
            break;
        run.Line(FormatLine("  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">",
                            X(name).c_str()));
        ++count;
    }
    run.Line("  <archive origin=\"root\" channel=\"1\" path=\"{InternalArchive}\" signature=\"{PublicKey}\">");
    return count;
}

// Fills the build folder with the test files that the patch itself does not supply, from the
// backup archives first and then from the game folder.
void WriteTestBuild(PatchScriptRun& run)
{
    // No uninstall-folder file is patched into a test build, and the flow
    // then reads an empty uninstall folder.
    run.uninstallFolder.clear();
    SetUninstallFolder("");
    run.Line("");
    run.Heading(3, "EmhTest");
    run.Line("   <repack_into type=\"file\">");
    run.Line("    <target location=\"root\">");
    run.Line(FormatLine("     <create_folder path=\"%s\" conflict=\"replace\" />", X(run.buildFolder).c_str()));
    for (size_t slot = 0; slot < run.locales.size(); ++slot) {
        const std::string& locale = run.locales[slot];
        // A locale whose backup archive gave no files gets no archive tag; base has no backup
        // archive of its own.
        if (locale == "base" || !run.hasFiles[slot])
            continue;
        run.Line(FormatLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                            X(run.gameFolder + BackupArchiveName(run, locale)).c_str()));
        for (const auto& [path, entry] : run.testFiles) {
            // Skips entries of another locale, files the patch already writes, and files not found
            // in a backup. A base entry belongs to every locale.
            if ((std::string(entry.locale) != "base" && entry.locale != locale) || run.files.count(path) ||
                !entry.inBackup)
                continue;
            run.Line(FormatLine("      <repack input0=\"%s\" to=\"%s\" size=\"%u\" />", X(path).c_str(),
                                X(run.buildFolder + path).c_str(), entry.size));
        }
        run.Line("     </archive>");
    }
    for (const auto& [path, entry] : run.testFiles) {
        if (run.files.count(path) || entry.inBackup)
            continue;
        // The size is read from the file now, as no archive supplied it. A file missing from the
        // game folder is left out without an error.
        FileInfo info = {};
        if (!File::GetFileInfo((run.gameFolder + path).c_str(), &info))
            continue;
        run.Line(FormatLine("     <repack input0=\"%s\" to=\"%s\" size=\"%u\" />", X(run.gameFolder + path).c_str(),
                            X(run.buildFolder + path).c_str(), static_cast<uint32_t>(info.size)));
    }
    run.Line("    </target>");
    run.Line("   </repack_into>");
}

void WriteClosing(PatchScriptRun& run, int partialArchives)
{
    run.Line("");
    run.Heading(3, "Post-patch actions");
    if (!run.command.launcherPath.empty())
        run.Line(FormatLine("    <launch_on_shutdown path=\"%s\" />",
                            X(run.command.subfolder + run.command.launcherPath).c_str()));
    run.Line("   </target>");
    // Runs one time more than the count, for the internal archive: with 2 partial archives, 3
    // closing tags are written.
    for (int i = 0; i <= partialArchives; ++i)
        run.Line("  </archive>");
    run.Line("");
    run.Line("</install>");
}

// Gathers what the script is written from, without writing any of it. The order matters: the
// command file gives the subfolder, the lists fill the maps, the locales come from those maps, and
// the backup search needs the locales.
InstallResult RunPhases(PatchScriptRun& run)
{
    InstallResult located = LocateInstall(&run.gameFolder, &run.uninstallFolder);
    if (located.IsFailure())
        return located;
    run.result.Merge(ReadPatchCmd(run.gameFolder, &run.command));
    if (run.result.IsFailure()) {
        // A test build's command file may only read once the first attempt
        // set its switches.
        InstallResult second = LocateInstall(&run.gameFolder, &run.uninstallFolder);
        if (second.IsFailure())
            return run.result;
        second.Merge(ReadPatchCmd(run.gameFolder, &run.command));
        // The second reading counts only if it succeeds and the run is a test build; otherwise the
        // first failure is reported. When it counts, it replaces that failure instead of being
        // merged with it.
        if (second.IsFailure() || !GetPatchRunSettings().testBuild)
            return run.result;
        run.result = second;
    }
    // Joined without a separator, so the game folder and a subfolder that is not empty must each
    // end in one. With an empty subfolder, the build folder is the game folder.
    run.buildFolder = run.gameFolder + run.command.subfolder;
    run.perLocale = HasCommonDataArchive(run.gameFolder);

    run.result.Merge(ReadPatchListFiles(run.perLocale, GetInstalledExpansionCount(run.gameFolder), run.files,
                                        run.hdFiles, run.testFiles, run.uninstallFolderFiles, run.buildFolder));
    if (!run.Check())
        return run.result;
    run.result.Merge(WriteDebugList(run.result, "%s%d-ReadPatchListFiles.txt", run.files));
    if (!run.Check())
        return run.result;
    run.result.Merge(GetLocaleList(&run.locales, run.gameFolder, run.files));
    if (!run.Check())
        return run.result;
    bool ownDataFolder = true;
    run.result.Merge(
        FindSourceFiles(run.gameFolder, run.files, run.command.patchIndex, run.command.universal, &ownDataFolder));
    if (!run.Check())
        return run.result;
    run.result.Merge(WriteDebugList(run.result, "%s%d-FindSourceFiles.txt", run.files));
    if (!run.Check())
        return run.result;
    if (!GetPatchRunSettings().ignoreBackupArchives) {
        for (size_t slot = 0; slot < run.locales.size(); ++slot) {
            const std::string& locale = run.locales[slot];
            if (locale == "base")
                continue;
            bool hasFiles = false;
            run.result.Merge(FindHDFilesInBackupZVK(run.gameFolder, run.gameFolder + BackupArchiveName(run, locale),
                                                    locale, run.perLocale, &hasFiles, run.hdFiles, run.testFiles));
            // The slot is the locale's index in run.locales; WriteTestBuild reads it back by the
            // same index, so the list must not be reordered in between.
            run.hasFiles[slot] = hasFiles;
            if (!run.Check())
                return run.result;
        }
    }
    run.result.Merge(WriteDebugList(run.result, "%s%d-FindHDFilesInBackupZVK.txt", run.hdFiles));
    return run.result;
}

}  // namespace

// Formats into a buffer that grows fourfold until the result fits, so a long path is not cut.
std::string FormatLine(const char* format, ...)
{
    for (size_t size = FormatResultSize;; size *= 4) {
        std::string line(size, '\0');
        // The argument list is used up by each attempt, so it is started afresh every time.
        va_list arguments;
        va_start(arguments, format);
        const int written = String::FormatV(line.data(), size, format, arguments);
        va_end(arguments);
        // Accepts only a result that leaves a byte spare beyond its terminator: with a buffer of
        // 16, 14 characters are taken and 15 cause another attempt.
        if (size_t(written) + 1 < size) {
            line.resize(size_t(written));
            return line;
        }
    }
}

// The text is added as it stands, so callers escape and format it first. A failed write stays in
// run.result until the next Check, which lets a section write many lines without testing each.
void PatchScriptRun::Line(const std::string& text)
{
    GeneratedScript() += text + "\r\n";
    result.Merge(writer.WriteLine(text));
}

void PatchScriptRun::Heading(int indent, const std::string& title)
{
    const std::string rule = std::string(indent, ' ') + "<!-- " + std::string(72, '=') + " -->";
    Line(rule);
    Line(std::string(indent, ' ') + "<!-- " + title + " -->");
    Line(rule);
}

// Relative to the game folder. With per-locale data, enUS gives Data\enUS\backup-enUS.ZVK; without
// it, the locale makes no difference.
std::string BackupArchiveName(const PatchScriptRun& run, const std::string& locale)
{
    return run.perLocale ? FormatText("Data\\%s\\backup-%s.ZVK", locale.c_str(), locale.c_str())
                         : std::string("Data\\backup.ZVK");
}

std::string GameArchiveTag(const PatchScriptRun& run, bool underTarget, const std::string& name)
{
    if (underTarget && !StartsWith(name, "..\\"))
        return FormatLine("<archive origin=\"target\" channel=\"0\" path=\"%s\">", X(name).c_str());
    return FormatLine("<archive origin=\"root\" channel=\"0\" path=\"%s\">",
                      X(JoinScriptPath(run.gameFolder, name)).c_str());
}

// Gives the built-in key as modulus, exponent and the word ARCHIVE, parted by slashes, with both
// numbers in upper-case hex.
std::string FormatPublicKeyText()
{
    const uint8_t* modulus = nullptr;
    const uint8_t* exponent = nullptr;
    uint32_t modulusSize = 0;
    uint32_t exponentSize = 0;
    TFileGetBuiltInStrongKey(&modulus, &modulusSize, &exponent, &exponentSize);
    auto hex = [](const uint8_t* bytes, uint32_t size) {
        return MakeUpperCase(HexEncode(std::string(reinterpret_cast<const char*>(bytes), size)));
    };
    return hex(modulus, modulusSize) + "/" + hex(exponent, exponentSize) + "/ARCHIVE";
}

// Refers to the shared text itself, so the next run changes what the caller sees. After a run that
// failed midway it holds the lines written so far.
const std::string& GetGeneratedPatchScript()
{
    return GeneratedScript();
}

// Gathers first and writes afterwards: a failure in RunPhases returns before the file is created
// and leaves the text in memory empty.
InstallResult GeneratePatchScript(ArchiveHandle internalArchive, int)
{
    EnterInstallPhase("generate");
    GeneratedScript().clear();
    PatchScriptRun run;
    InstallResult phases = RunPhases(run);
    if (phases.IsFailure())
        return phases;
    run.result = phases;

    // The name is appended directly, so the folder's path must already end in a separator.
    const std::string path = GetTemporaryDataFolder().path + "InstallerFileList.xml";
    // Created new: what another process of the user put there is never
    // written through.
    run.result.Merge(run.writer.Create(path, 0x800));
    if (!run.Check())
        return run.result;
    WriteSetup(run);
    if (!WriteRemovals(run))
        return run.result;
    // The count has to reach WriteClosing unchanged, or the archive tags would not balance.
    const int partialArchives = WritePatchArchives(run, internalArchive);
    // Without a subfolder the patch works in the game folder itself, so there is nothing to copy.
    if (!run.command.subfolder.empty())
        WriteTestBuild(run);
    WriteDiskFileSections(run);
    if (!run.Check())
        return run.result;
    WritePatchArchiveSection(run);
    if (!run.Check())
        return run.result;
    WriteClosing(run, partialArchives);
    // The result of closing is merged too, so a failure that shows only there still fails the run.
    run.result.Merge(run.writer.Close());
    return run.result;
}

}  // namespace Vardmoor
