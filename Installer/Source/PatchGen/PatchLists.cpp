// The patch's lists: what it patches, deletes, reverts, keeps loose on disk,
// leaves optional, and what a test build copies.
#include <cstring>
#include <functional>
#include <vector>

#include "App/Startup.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/InstallerFile.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "TextReader.h"

namespace Vardmoor {

// The outputs are reset first, so a failed open leaves bytes empty and tooLarge false. A non-empty
// diskPath decides alone: when that file cannot be opened, the archives are not tried.
InstallResult ReadPatchInput(const std::string& name, const std::string& diskPath, std::vector<uint8_t>& bytes,
                             bool* tooLarge)
{
    bytes.clear();
    if (tooLarge)
        *tooLarge = false;
    if (!diskPath.empty()) {
        InstallerFile file;
        InstallResult opened = file.Open(diskPath);
        return opened.IsFailure() ? opened
                                  : ReadWholeFile(file, diskPath, MaxPatchInputSize, "ReadPatchInput", bytes, tooLarge);
    }
    ZVKFile file;
    InstallResult opened = file.OpenByName(name);
    return opened.IsFailure() ? opened : ReadWholeFile(file, name, MaxPatchInputSize, "ReadPatchInput", bytes, tooLarge);
}

// The length limit counts folder and target together: with a folder of 30 characters a target of
// 229 can pass, while one of 230 makes 260 and is refused.
InstallResult CheckPatchTarget(const std::string& target, const std::string& folder, const char* list, uint32_t line,
                               const char* method, bool namesFile)
{
    // The engine's own part rules too: a device name or a part Windows would
    // cut would only fail once the install has begun.
    bool bad = target.empty() || target[0] == '\\' || target[0] == '/' ||
               target.find_first_of(":{") != std::string::npos ||
               folder.size() + target.size() >= MaxPatchPathLength || RefusedScriptPathPart(target) != nullptr;
    // The loop runs only while bad is false, so the assignment inside cannot lose an earlier
    // refusal. Because start may equal the size, a trailing separator gives one more, empty part:
    // "Data\" yields "Data" and then "", which only namesFile refuses.
    for (size_t start = 0; !bad && start <= target.size();) {
        size_t end = target.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = target.size();
        bad = target.compare(start, end - start, "..") == 0;
        // The last part is the file's name: "." or nothing leaves the folder.
        if (end == target.size() && namesFile)
            bad = bad || end == start || target.compare(start, end - start, ".") == 0;
        start = end + 1;
    }
    if (!bad)
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized("Invalid path \"%s\" in %s, line %u. {ContactTechSupport} (%s)",
                                                    target.c_str(), list, line, method));
}

InstallResult CheckPatchText(const std::string& text, const char* list, uint32_t line, const char* method)
{
    if (IsXMLText(text))
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized(
        "Line %u of %s holds bytes that are not text. {ContactTechSupport} (%s)", line, list, method));
}

InstallResult ForEachPatchListLine(const char* list, bool required,
                                   const std::function<InstallResult(const std::string&, uint32_t)>& handler)
{
    std::vector<uint8_t> bytes;
    bool tooLarge = false;
    InstallResult read = ReadPatchInput(list, "", bytes, &tooLarge);
    // An optional list may fail to open or be read without stopping the run, but one that is too
    // large is an error even then.
    if (read.IsFailure())
        return required || tooLarge ? read : InstallResult();
    TextReader reader;
    reader.Open(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    // Skipped lines are counted too, so the number in an error is the line's place in the file: an
    // entry after one blank line gets 2.
    for (uint32_t number = 1; !reader.AtEnd(); ++number) {
        const std::string line = reader.ReadLine();
        if (line.size() < 2)
            continue;
        InstallResult step = handler(line, number);
        if (step.IsFailure())
            return step;
    }
    return InstallResult();
}

namespace {

// Callers insert first and compare afterwards, so 262144 entries are accepted and the next one
// ends the reading.
InstallResult TooManyEntries(const char* list, const char* method)
{
    return InstallResult::MakeError(
        FormatLocalized("The list %s holds more than %u entries. {ContactTechSupport} (%s)", list,
                        static_cast<unsigned>(MaxPatchRecords), method));
}

// The generator's walk of a list, with the refusal of a line that is not
// text, as the script it would go into could not be read.
template <class Handler>
InstallResult ForEachListLine(const char* list, const char* method, bool required, Handler handler)
{
    // The text check comes before the handler, so no field of a broken line reaches the records.
    return ForEachPatchListLine(list, required, [&](const std::string& line, uint32_t number) {
        InstallResult step = CheckPatchText(line, list, number, method);
        return step.IsFailure() ? step : handler(line, number);
    });
}

// Fields count from 0: in "target;name;locale" the locale is field 2.
std::string Field(const std::string& line, int n)
{
    return GetDelimitedField(line.c_str(), ';', n);
}

const char* ReadListsMethod = "ReadPatchListFiles";

// Two forms of line fill the map. "D:Data\old.txt;deDE" gives a delete entry under "Data\old.txt";
// "Data\new.txt;new.dat;deDE" gives an entry whose data file is new.dat. Equal targets are kept
// side by side, so one path can have an entry for each locale.
InstallResult ReadPatchList(bool perLocale, PatchFileMap& files, const std::string& buildFolder)
{
    return ForEachListLine("patch.lst", ReadListsMethod, true, [&](const std::string& line, uint32_t number) {
        const std::string target = Field(line, 0);
        if (target.size() >= 2 && target[1] == ':') {
            // Any other character before the colon, a small 'd' included, makes the line pass
            // without an entry or an error.
            if (target[0] != 'D')
                return InstallResult();
            const std::string path = target.substr(2);
            InstallResult checked = CheckPatchTarget(path, buildFolder, "patch.lst", number, ReadListsMethod);
            if (checked.IsFailure())
                return checked;
            files.emplace(path, MakeDeleteEntry(perLocale ? Field(line, 1).c_str() : ""));
        } else {
            InstallResult checked = CheckPatchTarget(target, buildFolder, "patch.lst", number, ReadListsMethod);
            if (checked.IsFailure())
                return checked;
            const std::string name = Field(line, 1);
            // A data file that cannot be opened or measured is no error here: the entry is kept
            // with size 0.
            uint32_t size = 0;
            ZVKFile data;
            if (data.OpenByName(name).IsFailure() || data.GetFileSize(&size).IsFailure())
                size = 0;
            // In streaming mode the locale is kept even without per-locale data; the delete
            // entries above go by perLocale alone.
            const std::string locale = perLocale || IsStreamingMode() ? Field(line, 2) : "";
            files.emplace(target, MakePatchListEntry(name, size, String::EqualNoCase(target.c_str(), "Prefs\\RunOnce.prf"),
                                                     locale.c_str()));
        }
        return files.size() > MaxPatchRecords ? TooManyEntries("patch.lst", ReadListsMethod) : InstallResult();
    });
}

// The count is the index of the first list to apply: 0 applies both, 1 only duskmireonly.lst, 2 or
// more none; it must not be negative. A result above MESSAGE ends the loop.
InstallResult ReadExpansionOnlyLists(int expansionCount, PatchFileMap& files)
{
    InstallResult running;
    const char* lists[] = {"expansiononly.lst", "duskmireonly.lst"};
    for (int i = expansionCount; i < 2 && running.severity <= InstallResult::MESSAGE; ++i) {
        running.Merge(ForEachListLine(lists[i], ReadListsMethod, false, [&](const std::string& line, uint32_t) {
            // The whole line is the key, and erase removes every entry equal to it without case,
            // whatever its locale.
            files.erase(line);
            return InstallResult();
        }));
    }
    return running;
}

InstallResult ReadRevertList(bool perLocale, PatchFileMap& files)
{
    return ForEachListLine("revert.lst", ReadListsMethod, true, [&](const std::string& line, uint32_t) {
        // Marks at most one entry a line; a line for a file the map does not hold is passed over.
        auto found = FindPatchFileEntry(files, Field(line, 0), Field(line, 1).c_str(), perLocale);
        if (found != files.end())
            found->second.revert = true;
        return InstallResult();
    });
}

// A target is recorded in hdFiles even when the file map lacks it. The hdFile mark set on matching
// entries is what the uninstall folder step and optional.lst later depend on.
InstallResult ReadHDFileList(bool perLocale, PatchFileMap& files, HDFileMap& hdFiles,
                             UninstallFolderFiles& uninstallFolderFiles, const std::string& buildFolder)
{
    InstallResult read = ForEachListLine("hdfiles.lst", ReadListsMethod, true, [&](const std::string& line, uint32_t number) {
        const std::string target = Field(line, 0);
        InstallResult checked = CheckPatchTarget(target, buildFolder, "hdfiles.lst", number, ReadListsMethod);
        if (checked.IsFailure())
            return checked;
        const std::string locale = perLocale ? Field(line, 1) : "";
        hdFiles.emplace(target, MakeHDFileEntry(locale.c_str()));
        if (!perLocale) {
            auto found = files.find(target);
            if (found != files.end())
                found->second.hdFile = true;
        } else {
            auto [first, last] = files.equal_range(target);
            for (auto it = first; it != last; ++it) {
                // The codes must be equal here, case included, and only the first such entry is
                // marked.
                if (locale == it->second.locale) {
                    it->second.hdFile = true;
                    break;
                }
            }
        }
        return hdFiles.size() > MaxPatchRecords ? TooManyEntries("hdfiles.lst", ReadListsMethod) : InstallResult();
    });
    if (read.IsFailure())
        return read;
    // These follow the walk because they flag only entries that hdfiles.lst has already marked.
    // The set is the caller's and keeps both names; entries of every locale are looked at.
    uninstallFolderFiles.insert("Uninstall.exe");
    uninstallFolderFiles.insert("UninstallLocalization.xml");
    for (const std::string& name : uninstallFolderFiles) {
        auto [first, last] = files.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (it->second.hdFile)
                it->second.uninstallFolderFile = true;
        }
    }
    return read;
}

InstallResult ReadTestList(bool perLocale, TestFileMap& testFiles, const std::string& buildFolder)
{
    return ForEachListLine("emhtest.lst", ReadListsMethod, false, [&](const std::string& line, uint32_t number) {
        const std::string target = Field(line, 0);
        InstallResult checked = CheckPatchTarget(target, buildFolder, "emhtest.lst", number, ReadListsMethod);
        if (checked.IsFailure())
            return checked;
        testFiles.emplace(target, MakeHDFileEntry(perLocale ? Field(line, 1).c_str() : ""));
        return testFiles.size() > MaxPatchRecords ? TooManyEntries("emhtest.lst", ReadListsMethod)
                                                  : InstallResult();
    });
}

InstallResult ReadOptionalList(PatchFileMap& files)
{
    return ForEachListLine("optional.lst", ReadListsMethod, false, [&](const std::string& line, uint32_t) {
        auto [first, last] = files.equal_range(line);
        for (auto it = first; it != last; ++it) {
            // Only entries that ReadHDFileList marked can become optional, in every locale, since
            // the whole line is taken as the path.
            if (it->second.hdFile)
                it->second.optional = true;
        }
        return InstallResult();
    });
}

}  // namespace

// The order matters: patch.lst fills the map, the expansion lists thin it out before marks are
// set, and hdfiles.lst must precede optional.lst, which looks at hdFile. A failure stops the later
// steps and leaves the records partly filled.
InstallResult ReadPatchListFiles(bool perLocale, int expansionCount, PatchFileMap& files, HDFileMap& hdFiles,
                                 TestFileMap& testFiles, UninstallFolderFiles& uninstallFolderFiles,
                                 const std::string& buildFolder)
{
    InstallResult running;
    running.Merge(ReadPatchList(perLocale, files, buildFolder));
    if (!running.IsFailure())
        running.Merge(ReadExpansionOnlyLists(expansionCount, files));
    if (!running.IsFailure())
        running.Merge(ReadRevertList(perLocale, files));
    if (!running.IsFailure())
        running.Merge(ReadHDFileList(perLocale, files, hdFiles, uninstallFolderFiles, buildFolder));
    if (!running.IsFailure())
        running.Merge(ReadTestList(perLocale, testFiles, buildFolder));
    if (!running.IsFailure())
        running.Merge(ReadOptionalList(files));
    return running;
}

// The whole line is the path, without fields. The set ignores case, so a path listed twice counts
// once towards the limit.
InstallResult ReadDeleteList(DeleteSet& deleteSet, const std::string& buildFolder)
{
    return ForEachListLine("delete.lst", "ReadDeleteList", true, [&](const std::string& line, uint32_t number) {
        InstallResult checked = CheckPatchTarget(line, buildFolder, "delete.lst", number, "ReadDeleteList");
        if (checked.IsFailure())
            return checked;
        deleteSet.insert(line);
        return deleteSet.size() > MaxPatchRecords ? TooManyEntries("delete.lst", "ReadDeleteList") : InstallResult();
    });
}

// previousExtension is the caller's state between calls. Files sorted by PatchPathLess have equal
// extensions side by side, so a walk over them gets one message for each extension. message is
// written only when the result is true.
bool MeaningOfExtension(std::string& previousExtension, const std::string& extension,
                        const std::string& destinationName, std::string* message)
{
    if (String::EqualNoCase(previousExtension.c_str(), extension.c_str()))
        return false;
    previousExtension = extension;
    // The extension "dll" looks up MeaningOfExtensionDLL; upper case lets one table entry serve
    // every spelling, and an extension without an entry falls back to UnknownExtension.
    std::string symbol = "MeaningOfExtension" + MakeUpperCase(extension);
    if (!InstallerLocalization.HasSymbol(symbol))
        symbol = "UnknownExtension";
    // The phrase is translated text, never a format.
    const std::string meaning = InstallerLocalization.Substitute("{" + symbol + "}");
    *message = EscapeXML(FormatLocalized("{Installing%sInto%s}", meaning.c_str(),
                                         String::GetFilePart(destinationName.c_str())));
    return true;
}

}  // namespace Vardmoor
