// The script's sections that consume the file map: files on disk (from the
// backup archives, the drive, or the base archives), the rebuilt backup
// archives, and each locale's patch archive.
#include <array>
#include <set>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/ZVKFile.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// Turns the file map into the script's XML for loose files, rebuilt backup archives and patch
// archives, taking entries out of run.files as they are dealt with. WriteDiskFileSections goes
// first: it patches loose files from the backups, then the drive, then the base archives, and each
// pass saves matching lines in the shared DiskSections, from which RebuildBackups writes the new
// backups. WritePatchArchiveSection then sorts what is left by locale into delete markers,
// carried-over files and patches. The order matters, because a later pass relies on the earlier
// ones having removed their entries. X escapes text for use in an XML attribute.
std::string X(const std::string& text)
{
    return EscapeXML(text);
}

// A script line saved for the backup rebuild, tagged with the slot that produced it. The tag
// "base" makes WriteLines put the line into the backup of whichever locale it is writing.
struct LocaleLine {
    std::string locale;
    std::string line;
};

// A copy line for a file the old backup holds. The sets are keyed by path, so a pass that saves a
// patched version of the file can drop the plain copy by erasing its path.
struct CopyRecord {
    std::string locale;
    std::string line;
};
using CopySet = std::map<std::string, CopyRecord, PatchPathLess>;

// A "base" entry fits whichever slot is asked about, while a locale's entry fits its own slot
// alone: "base" with slot enUS is true, deDE with enUS is false, and enUS with slot "base" is
// false. entryLocale must not be null, since a std::string is built from it.
bool MatchesSlot(const char* entryLocale, const std::string& slot)
{
    return std::string(entryLocale) == "base" || slot == entryLocale;
}

// Must be given the same flag as the OptionalClose that ends the line, or the script is no longer
// well formed.
const char* OptionalOpen(bool optional)
{
    return optional ? "<nonfatal>" : "";
}

const char* OptionalClose(bool optional)
{
    return optional ? "</nonfatal>" : "";
}

// The leading space is part of the result, so it can follow an attribute directly and an unset
// flag leaves nothing behind.
const char* RunOnceAttribute(bool runOnce)
{
    return runOnce ? " uninstall=\"skip\"" : "";
}

// Holds what the passes share. They must run in the order backups, drive, base, with
// RebuildBackups last, since it writes out the lines and copies they leave here. The run is held
// by reference and must outlive this object.
struct DiskSections {
    explicit DiskSections(PatchScriptRun& r) : run(r) {}

    PatchScriptRun& run;
    std::vector<LocaleLine> backupLines;
    std::vector<LocaleLine> driveLines;
    std::vector<LocaleLine> baseLines;
    // Indexed by slot: the files of the old backup still to be copied unchanged into the new one.
    // PatchFromBackups fills the sets, and a pass erases a path when it saves a patched line for
    // it, so that a file is not both copied and patched.
    std::array<CopySet, LocaleSlotCount> copies;
    // Filled by PatchFromBase for the slots it visits. Like copies it has LocaleSlotCount
    // elements, so a slot used as an index must stay below that.
    std::vector<std::string> baseNames = std::vector<std::string>(LocaleSlotCount);

    // True for a file that belongs in the uninstall folder when no such folder is known. Folder
    // would return an empty string for it and the output path would lose its folder, so the passes
    // ask this before writing a line.
    bool Unwritable(const PatchFileEntry& entry) const
    {
        return entry.uninstallFolderFile && run.uninstallFolder.empty();
    }
    const std::string& Folder(const PatchFileEntry& entry) const
    {
        return entry.uninstallFolderFile ? run.uninstallFolder : run.buildFolder;
    }
    // Marks the slot after which a "base" entry may leave the map; earlier slots keep it so that
    // the locales after them can still use it. The smaller of the number of locales and
    // LocaleSlotCount decides.
    bool IsLastSlot(size_t slot) const { return slot + 1 >= run.locales.size() || slot + 1 >= LocaleSlotCount; }

    // "<folder><path>" patched into place from what the open archive or the
    // disk holds at the input.
    std::string DiskLine(const char* indent, const PatchFileEntry& entry, const std::string& input,
                         const std::string& patchFile, const std::string& output, uint32_t size) const
    {
        // The strings X returns are temporaries that live until the full expression ends, so the
        // c_str pointers stay valid during the call. Of the entry just the two flags are read;
        // PatchFromBackups relies on this and passes an entry with nothing else set.
        return FormatLine("%s%s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" input0=\"%s\" "
                          "input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>%s",
                          indent, OptionalOpen(entry.optional), RunOnceAttribute(entry.runOnce), X(input).c_str(),
                          X(patchFile).c_str(), X(output).c_str(), size, OptionalClose(entry.optional));
    }
    std::string ArchiveLine(const char* indent, bool optional, const std::string& input, const std::string& patchFile,
                            const std::string& path, uint32_t size) const
    {
        // Has no repack_into of its own, unlike DiskLine: the target is a path inside the
        // container that RebuildBackups opens around it.
        return FormatLine("%s%s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />%s", indent,
                          OptionalOpen(optional), X(input).c_str(), X(patchFile).c_str(), X(path).c_str(), size,
                          OptionalClose(optional));
    }

    // The slot's base archive; without per-locale data "..\Data\base.ZVK"
    // when the game has no "Data\base.ZVK". Both sections use this name.
    std::string BaseArchiveName(const std::string& locale) const
    {
        if (run.perLocale)
            return FormatText("Data\\%s\\base-%s.ZVK", locale.c_str(), locale.c_str());
        // The name beside the game folder is returned without checking that the archive is there;
        // PatchFromBase checks it and names it in its error.
        return File::IsRegularFile((run.gameFolder + "Data\\base.ZVK").c_str()) ? "Data\\base.ZVK"
                                                                               : "..\\Data\\base.ZVK";
    }

    // Opens each notes file to learn its size and leaves out one that cannot be opened or
    // measured. The surrounding block is written even when neither is found.
    void WritePatchNotes()
    {
        std::vector<DiskPatchItem> notes;
        for (const char* name : {"Patch.html", "Patch.txt"}) {
            ZVKFile file;
            uint32_t size = 0;
            if (file.OpenByName(name).IsFailure() || file.GetFileSize(&size).IsFailure())
                continue;
            notes.emplace_back(name, "", run.buildFolder + name, size, false, false);
        }
        run.Line("    <!-- patch notes -->");
        run.Line("    <repack_into type=\"file\" conflict=\"replace\">");
        for (const DiskPatchItem& note : notes)
            run.Line(FormatLine("     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>",
                                X(note.target).c_str(), X(note.fullPath).c_str(), note.size));
        run.Line("    </repack_into>");
    }

    // Patches loose files from each locale's backup archive and saves the same patches for the
    // rebuild. Entries marked for revert, or with no folder to go to, stay in the map for the
    // later passes.
    void PatchFromBackups()
    {
        // The "base" files a slot before has written to the disk: a slot's
        // backup archive may lack one that a later slot's holds.
        std::set<std::string, NoCaseLess> baseWritten;
        const auto& index = GetBackupArchiveIndex();
        for (size_t slot = 0; slot < run.locales.size(); ++slot) {
            const std::string& locale = run.locales[slot];
            if (locale == "base" || !run.hasFiles[slot])
                continue;
            const bool last = IsLastSlot(slot);
            // Only what this slot's own backup archive holds is read from it;
            // a "base" entry's in-backup flag may come from another locale's.
            auto names = index.find(locale);
            auto inThisBackup = [&](const std::string& path) {
                return names != index.end() && names->second.count(path) != 0;
            };
            // Plans a plain copy of each matching file this backup holds. It has to come before
            // the patch loop, which erases the copies it replaces.
            for (const auto& [path, hd] : run.hdFiles) {
                if (!MatchesSlot(hd.locale, locale) || !hd.inBackup || !inThisBackup(path))
                    continue;
                copies[slot].emplace(path, CopyRecord{locale, FormatLine("      <repack type=\"zvkcopy\" input0=\"%s\" size=\"%u\" />",
                                                                         X(path).c_str(), hd.size)});
            }
            // The disk lines are gathered first because the archive element around them is written
            // only when there is at least one, and because the map entry may be erased before its
            // line is written.
            std::vector<DiskPatchItem> work;
            std::vector<std::string> writtenBase;
            for (auto it = run.files.begin(); it != run.files.end();) {
                const PatchFileEntry& entry = it->second;
                auto hd = run.hdFiles.end();
                if (MatchesSlot(entry.locale, locale) && entry.hdFile && !entry.revert && !Unwritable(entry)) {
                    hd = FindHDFileEntry(run.hdFiles, it->first, locale.c_str(), run.perLocale);
                    // A "base" file's copy is recorded under "base", as the
                    // backup survey found it.
                    if (hd == run.hdFiles.end())
                        hd = FindHDFileEntry(run.hdFiles, it->first, entry.locale, run.perLocale);
                }
                if (hd == run.hdFiles.end() || !hd->second.inBackup || !inThisBackup(it->first)) {
                    ++it;
                    continue;
                }
                // The larger of the size in run.hdFiles and the entry's own: a 6-byte Readme.txt
                // whose entry says 1 gives 6. The drive and base passes use the entry's size
                // alone.
                const uint32_t size = std::max(hd->second.size, entry.size);
                const bool isBase = std::string(entry.locale) == "base";
                // A "base" file is a single file on disk shared by the locales, so one backup is
                // enough to write it from. Its archive line below is still saved for each locale
                // whose backup holds it.
                if (!(isBase && baseWritten.count(it->first))) {
                    work.emplace_back(it->first, entry.name, Folder(entry) + it->first, size, entry.optional,
                                      entry.runOnce);
                    if (isBase)
                        writtenBase.push_back(it->first);
                }
                backupLines.push_back(
                    {locale, ArchiveLine("      ", entry.optional, it->first, entry.name, it->first, size)});
                copies[slot].erase(it->first);
                // erase returns the next element, so the loop header must not advance as well. A
                // locale's own entry is finished here, while a "base" entry waits for the last
                // slot.
                it = last || !isBase ? run.files.erase(it) : std::next(it);
            }
            if (!work.empty()) {
                run.Line(FormatLine("    <!-- patching HD files with backup-%s.ZVK -->", X(locale).c_str()));
                run.Line(FormatLine("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                    X(run.gameFolder + Vardmoor::BackupArchiveName(run, locale)).c_str()));
                for (const DiskPatchItem& item : work) {
                    PatchFileEntry flags;
                    flags.optional = item.optional;
                    flags.runOnce = item.runOnce;
                    run.Line(DiskLine("     ", flags, item.target, item.patchFile, item.fullPath, item.size));
                }
                run.Line("    </archive>");
            }
            // Merged after the loop, so that the test above sees the files of the slots before
            // this one and not the current slot's own.
            baseWritten.insert(writtenBase.begin(), writtenBase.end());
        }
    }

    // Patches the copy on disk for loose files still in the map, leaving those marked for revert
    // to PatchFromBase. There is no last-slot rule here: a "base" entry goes with the first slot
    // that meets it.
    void PatchFromDrive()
    {
        const bool ignoreBackups = GetPatchRunSettings().ignoreBackupArchives;
        for (size_t slot = 0; slot < run.locales.size(); ++slot) {
            const std::string& locale = run.locales[slot];
            run.Line(FormatLine("    <!-- patching HD files for %s from the hard drive -->", X(locale).c_str()));
            for (auto it = run.files.begin(); it != run.files.end();) {
                const PatchFileEntry& entry = it->second;
                if (!MatchesSlot(entry.locale, locale) || !entry.hdFile || entry.revert) {
                    ++it;
                    continue;
                }
                // An entry with no folder to go to gets no line but is erased below all the same,
                // so it does not go on to the patch archives.
                if (!Unwritable(entry)) {
                    const std::string source =
                        (entry.uninstallFolderFile ? run.uninstallFolder : run.gameFolder) + it->first;
                    run.Line(DiskLine("    ", entry, source, entry.name, Folder(entry) + it->first, entry.size));
                    if (!ignoreBackups) {
                        driveLines.push_back(
                            {locale, ArchiveLine("     ", entry.optional, source, entry.name, it->first, entry.size)});
                        // A line saved under "base" goes into each rebuilt backup, so the old copy
                        // must leave all the sets. A locale's line concerns its own set alone.
                        if (locale == "base") {
                            for (CopySet& set : copies)
                                set.erase(it->first);
                        } else {
                            copies[slot].erase(it->first);
                        }
                    }
                }
                it = run.files.erase(it);
            }
        }
    }

    // Returns false, with the error merged into the run's result, when a base archive it needs is
    // not there. With no file to revert it returns true before looking, so a game without base
    // archives is not refused for nothing.
    bool PatchFromBase()
    {
        bool anyRevert = false;
        for (const auto& [path, entry] : run.files)
            anyRevert = anyRevert || (entry.hdFile && entry.revert);
        if (!anyRevert)
            return true;
        const bool ignoreBackups = GetPatchRunSettings().ignoreBackupArchives;
        // Set once the first locale's block is written. The "base" entries are on disk by then,
        // and later locales just save their own archive lines for them.
        bool baseWritten = false;
        for (size_t slot = 0; slot < run.locales.size(); ++slot) {
            const std::string& locale = run.locales[slot];
            if (locale == "base")
                continue;
            const bool last = IsLastSlot(slot);
            baseNames[slot] = BaseArchiveName(locale);
            if (!File::IsRegularFile((run.gameFolder + baseNames[slot]).c_str())) {
                run.result.Merge(InstallResult::MakeError(
                    FormatLocalized("{File%sNotFound} {ContactTechSupport}", baseNames[slot].c_str())));
                return false;
            }
            run.Line("    <!-- patching HD files from base.ZVK -->");
            run.Line("    " + GameArchiveTag(run, false, baseNames[slot]));
            for (auto it = run.files.begin(); it != run.files.end();) {
                const PatchFileEntry& entry = it->second;
                // revert need not be tested again, because PatchFromDrive has already removed the
                // matching loose files that are not marked for it.
                if (!MatchesSlot(entry.locale, locale) || !entry.hdFile) {
                    ++it;
                    continue;
                }
                const bool isBase = std::string(entry.locale) == "base";
                if (!Unwritable(entry)) {
                    if (!isBase || !baseWritten)
                        run.Line(DiskLine("     ", entry, it->first, entry.name, Folder(entry) + it->first, entry.size));
                    if (!ignoreBackups) {
                        baseLines.push_back(
                            {locale, ArchiveLine("     ", entry.optional, it->first, entry.name, it->first, entry.size)});
                        copies[slot].erase(it->first);
                    }
                }
                it = last || !isBase ? run.files.erase(it) : std::next(it);
            }
            run.Line("    </archive>");
            baseWritten = true;
        }
        return true;
    }

    void WriteLines(const std::vector<LocaleLine>& lines, const std::string& locale)
    {
        for (const LocaleLine& line : lines) {
            if (line.locale == "base" || line.locale == locale)
                run.Line(line.line);
        }
    }

    // Writes a new backup for each locale from up to three sources: the old backup, the base
    // archive and the drive. When the passes saved no line, nothing in the backups changes and the
    // step is left out.
    void RebuildBackups()
    {
        if (GetPatchRunSettings().ignoreBackupArchives ||
            (backupLines.empty() && driveLines.empty() && baseLines.empty()))
            return;
        for (size_t slot = 0; slot < run.locales.size(); ++slot) {
            const std::string& locale = run.locales[slot];
            if (locale == "base")
                continue;
            const std::string backup = Vardmoor::BackupArchiveName(run, locale);
            const std::string base = baseNames[slot].empty() ? BaseArchiveName(locale) : baseNames[slot];
            run.Line("    <!-- updating backup.ZVK -->");
            run.Line(FormatLine("    <repack_into type=\"zvk\" options=\"type_and_creator/Q!dxEmh!\" "
                                "conflict=\"replace\" container=\"%s%s\">",
                                X(run.command.subfolder).c_str(), X(backup).c_str()));
            // Tells whether the old backup must be opened for a patch. A slot with neither a copy
            // nor such a line gets no archive element for it.
            bool backupLine = false;
            for (const LocaleLine& line : backupLines)
                backupLine = backupLine || line.locale == "base" || line.locale == locale;
            if ((!copies[slot].empty() || backupLine) && run.hasFiles[slot]) {
                run.Line(FormatLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                    X(run.gameFolder + backup).c_str()));
                for (const auto& [name, record] : copies[slot])
                    run.Line(record.line);
                WriteLines(backupLines, locale);
                run.Line("     </archive>");
            }
            if (!baseLines.empty()) {
                run.Line("     " + GameArchiveTag(run, false, base));
                WriteLines(baseLines, locale);
                run.Line("     </archive>");
            }
            if (!driveLines.empty())
                WriteLines(driveLines, locale);
            run.Line("    </repack_into>");
        }
    }
};

}  // namespace

// Writes a debug list of the remaining entries after the main steps and stops once the run has
// failed, leaving the target element open. What is still in run.files at the end is the input of
// WritePatchArchiveSection.
void WriteDiskFileSections(PatchScriptRun& run)
{
    DiskSections sections(run);
    run.Line("");
    run.Heading(3, "Patching to files on disk");
    run.Line("   <target location=\"root\">");
    sections.WritePatchNotes();
    if (!GetPatchRunSettings().ignoreBackupArchives)
        sections.PatchFromBackups();
    run.result.Merge(WriteDebugList(run.result, "%s%d-processHdFiles.txt", run.files));
    if (!run.Check())
        return;
    sections.PatchFromDrive();
    run.result.Merge(WriteDebugList(run.result, "%s%d-processHdRevert.txt", run.files));
    if (!run.Check() || !sections.PatchFromBase())
        return;
    run.Line("   </target>");

    run.Line("");
    run.Heading(3, "Patching to files in archives");
    run.Line("   <target location=\"user\">");
    run.Line("");
    run.Heading(4, "Update (rebuild) backup.ZVK archives");
    sections.RebuildBackups();
    run.result.Merge(WriteDebugList(run.result, "%s%d-processzorvaks.txt", run.files));
}

// Works slot by slot, the first being the common patch archive and the others one per locale. The
// loop ends as soon as the map is empty, so slots after that get no container.
void WritePatchArchiveSection(PatchScriptRun& run)
{
    run.Line("");
    run.Heading(4, "Update patch.ZVK archives");
    const std::string shortRule = "    <!-- " + std::string(38, '=') + " -->";
    for (size_t slot = 0; slot < run.locales.size() && slot < LocaleSlotCount && !run.files.empty(); ++slot) {
        const std::string& locale = run.locales[slot];
        const std::string archive = PatchArchiveName(slot == 0, run.command.patchIndex, locale);
        // Compares exactly, unlike MatchesSlot: a "base" entry belongs in the common archive and
        // must not be repeated in each locale's.
        auto ofSlot = [&](const PatchFileEntry& entry) { return locale == entry.locale; };
        run.Line("");
        run.Line(shortRule);
        run.Line(FormatLine("    <!-- Write patches to %s -->", X(archive).c_str()));
        run.Line(shortRule);
        run.Line(FormatLine("    <repack_into type=\"zvk\" options=\"type_and_creator/Q!dxEmh!\" conflict=\"replace\" "
                            "container=\"%s%s\">",
                            X(run.command.subfolder).c_str(), X(archive).c_str()));

        run.Line("     <!-- write delete markers -->");
        // Markers go first because the later steps do not test deleteFile; one left in the map
        // would be written as a patch.
        for (auto it = run.files.begin(); it != run.files.end();) {
            if (!it->second.deleteFile || !ofSlot(it->second)) {
                ++it;
                continue;
            }
            run.Line(FormatLine("     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />", X(it->first).c_str()));
            it = run.files.erase(it);
        }

        run.Line("     <!-- migrate previous files -->");
        bool migrated = false;
        // One pass per source archive: the first entry found picks the archive and the rest of the
        // pass collects its other files. With a.txt and c.txt from patch.ZVK and b.txt from
        // patch-2.ZVK, the first pass takes a and c, the second takes b, and the third finds
        // nothing and ends the loop.
        for (;;) {
            const char* current = nullptr;
            for (auto it = run.files.begin(); it != run.files.end();) {
                const PatchFileEntry& entry = it->second;
                // Compares pointers, not text: entries from one archive have to share the same
                // name pointer, or the archive is opened more than once. current also tells
                // whether the pass found anything, so a migrated entry needs a non-null source.
                if (!entry.migrated || !ofSlot(entry) || (current && entry.sourceArchive != current)) {
                    ++it;
                    continue;
                }
                if (!current) {
                    current = entry.sourceArchive;
                    run.Line("     " + GameArchiveTag(run, true, current));
                }
                run.Line(FormatLine("      <repack type=\"zvkcopy\" input0=\"%s\" size=\"%u?\" />", X(it->first).c_str(),
                                    entry.size));
                it = run.files.erase(it);
            }
            if (!current)
                break;
            run.Line("     </archive>");
            migrated = true;
        }
        if (migrated) {
            run.result.Merge(WriteDebugList(run.result, "%s%d-processmigrates.txt", run.files));
            if (!run.Check())
                return;
        }

        run.Line("     <!-- ========== apply patches ========== -->");
        // Groups what is left by source archive in the same way. A null source means there is no
        // old version to patch, so the file is made from the patch alone; otherwise the source is
        // opened when its first file is reached.
        while (!run.files.empty()) {
            auto first = run.files.begin();
            while (first != run.files.end() && !ofSlot(first->second))
                ++first;
            if (first == run.files.end())
                break;
            // Copied out because the entry it comes from is erased in the loop below, which goes
            // on comparing against it.
            const char* source = first->second.sourceArchive;
            std::string previousExtension = "<none>";
            std::string progress;
            bool opened = false;
            for (auto it = first; it != run.files.end();) {
                const PatchFileEntry& entry = it->second;
                if (!ofSlot(entry) || entry.sourceArchive != source) {
                    ++it;
                    continue;
                }
                const bool changed =
                    MeaningOfExtension(previousExtension, String::FindExtension(it->first.c_str()), archive, &progress);
                if (!source) {
                    if (changed)
                        run.Line(FormatLine("     <progress message=\"%s\" />", progress.c_str()));
                    run.Line(FormatLine("     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                        X(entry.name).c_str(), X(it->first).c_str(), entry.size));
                } else {
                    if (!opened) {
                        run.Line(FormatLine("     <!-- apply patches to data from %s -->", X(source).c_str()));
                        run.Line("     " + GameArchiveTag(run, true, source));
                        opened = true;
                    }
                    if (changed)
                        run.Line(FormatLine("      <progress message=\"%s\" />", progress.c_str()));
                    run.Line(FormatLine("      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" size=\"%u?\" />",
                                        X(it->first).c_str(), X(entry.name).c_str(), entry.size));
                }
                it = run.files.erase(it);
            }
            const char* point = source ? "%s%d-processpatches.txt" : "%s%d-processcopies.txt";
            run.result.Merge(WriteDebugList(run.result, point, run.files));
            if (!run.Check())
                return;
            if (opened)
                run.Line("     </archive>");
        }
        run.Line("    </repack_into>");
    }
    // Entries whose locale equals no slot's name are still in the map here. They are listed but
    // written to no archive.
    run.result.Merge(WriteDebugList(run.result, "%s%d-remainingfiles.txt", run.files));
}

}  // namespace Vardmoor
