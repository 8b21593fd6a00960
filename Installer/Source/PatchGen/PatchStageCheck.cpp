// The patch maker's check of a stage: the generator's readers and tables,
// with what each line of the stage will do said aloud.
#include "PatchGen/PatchStageCheck.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "App/GameData.h"
#include "App/Version.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/ZVKFile.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "TextReader.h"

namespace Vardmoor {

namespace {

const char ByteOrderMark[] = "\xEF\xBB\xBF";
const char* const CheckMethod = "CheckPatchStage";

enum class Shape { target, targetLocale, patch };

struct ListFormat {
    const char* name;
    bool required;
    Shape shape;
};
// In the generator's order of reading, the delete list last.
const ListFormat Lists[] = {
    {"patch.lst", true, Shape::patch},         {"expansiononly.lst", false, Shape::target},
    {"duskmireonly.lst", false, Shape::target}, {"revert.lst", true, Shape::targetLocale},
    {"hdfiles.lst", true, Shape::targetLocale}, {"emhtest.lst", false, Shape::targetLocale},
    {"optional.lst", false, Shape::target},     {"delete.lst", true, Shape::target},
};

struct Spelling {
    std::string target;
    std::string where;
};

// A line of patch.lst as the generator files it.
struct PatchLine {
    std::string target;
    std::string patchFile;
    std::string locale;
    std::string where;
    bool deletes = false;
};

bool IsVersionCondition(PatchCmdKeyword kind)
{
    return kind >= PatchCmdKeyword::FileVersionLessThan && kind <= PatchCmdKeyword::ProductVersionNotEqualTo;
}

// The key under which two spellings name one file for Windows.
std::string FileKey(const std::string& path)
{
    return MakeLowerCase(ToBackslashes(path));
}

std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ';')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

std::string JoinedLocaleCodes()
{
    std::string codes;
    for (int i = 1; i < LocaleSlotCount; ++i)
        codes += std::string(i > 1 ? ", " : "") + LocaleCodeTable[i];
    return codes;
}

// The keyword the patch maker likely meant: the same but for case, else the
// one sharing the longest start of four letters or more.
std::string LikelyKeyword(const std::string& keyword)
{
    std::string best;
    size_t bestLength = 3;
    for (const std::string& name : GetPatchCmdKeywords()) {
        if (String::EqualNoCase(name.c_str(), keyword.c_str()))
            return name;
        size_t length = 0;
        while (length < name.size() && length < keyword.size() &&
               std::tolower(static_cast<unsigned char>(name[length])) ==
                   std::tolower(static_cast<unsigned char>(keyword[length])))
            ++length;
        if (length > bestLength) {
            best = name;
            bestLength = length;
        }
    }
    return best;
}

class StageCheck {
public:
    explicit StageCheck(std::string gameFolder) : game_(std::move(gameFolder)) {}

    MessageList Run()
    {
        ReadCommandFile();
        SettleDataLevel();
        for (const ListFormat& format : Lists)
            ReadList(format);
        CheckSpellings();
        // What the lists change is known only once they read whole.
        const bool listsRead = !HasErrors();
        if (listsRead)
            CheckLooseTargets();
        CheckVersionConditions(listsRead);
        return std::move(findings_);
    }

private:
    void Error(const std::string& where, const std::string& text)
    {
        findings_.push_back(InstallResult::MakeError(where + ": " + text));
    }
    void Warning(const std::string& where, const std::string& text)
    {
        findings_.push_back(InstallResult::MakeWarning(where + ": " + text));
    }
    bool HasErrors() const
    {
        return std::any_of(findings_.begin(), findings_.end(), [](const InstallResult& r) { return r.IsFailure(); });
    }

    // A mark at the start is told, then read past, so that the rest is
    // checked as it would be without it.
    void ReadPastByteOrderMark(std::string& line, const char* file, uint32_t number)
    {
        if (number != 1 || !StartsWith(line, ByteOrderMark))
            return;
        line = line.substr(3);
        const std::string first = line.substr(0, line.find_first_of("; \t"));
        Error(FormatText("%s, line 1", file),
              FormatText("the file starts with a byte-order mark (EF BB BF), which the installer takes for the "
                         "start of \"%s\": save it as UTF-8 without one.",
                         first.c_str()));
    }

    bool IsText(const std::string& line, const std::string& where, const char* file)
    {
        if (IsXMLText(line))
            return true;
        Error(where, FormatText("the line holds bytes that are not text (a control character, or bytes that are "
                                "not UTF-8): save %s as plain UTF-8 text.",
                                file));
        return false;
    }

    void ReadCommandFile()
    {
        std::vector<uint8_t> bytes;
        InstallResult read = ReadPatchInput("patch.cmd", "", bytes);
        if (read.IsFailure()) {
            Error("patch.cmd", "the command file cannot be read: " + read.message);
            return;
        }
        TextReader reader;
        reader.Open(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        for (uint32_t number = 1; !reader.AtEnd(); ++number) {
            std::string line = reader.ReadLine();
            const std::string where = FormatText("patch.cmd, line %u", number);
            ReadPastByteOrderMark(line, "patch.cmd", number);
            if (!IsText(line, where, "patch.cmd"))
                continue;
            const PatchCmdLine split = SplitPatchCmdLine(line);
            if (split.keyword.empty())
                continue;
            const PatchCmdKeyword kind = LookUpPatchCmdKeyword(split.keyword);
            if (kind == PatchCmdKeyword::none) {
                const std::string likely = LikelyKeyword(split.keyword);
                Warning(where, FormatText("\"%s\" is not a keyword of patch.cmd, so the installer ignores the line",
                                          split.keyword.c_str()) +
                                   (likely.empty() ? "; the keywords are " + JoinedKeywords() + "."
                                                   : ": did you mean " + likely + "?"));
            } else if (IsVersionCondition(kind)) {
                conditions_.emplace_back(where, split.value);
            } else if (kind == PatchCmdKeyword::TargetVersion) {
                targetVersion_ = split.value;
            } else if (kind == PatchCmdKeyword::Language) {
                char locale[LocaleCodeSize] = {};
                if (ReadLocaleCode(split.value, locale).IsFailure() || !IsLocaleCode(locale))
                    Error(where, NotALocaleCode(split.value));
            } else if (kind == PatchCmdKeyword::SetLauncher) {
                std::string launcher;
                ReadLauncherPath(split.value, &launcher);
                if (!launcher.empty() &&
                    CheckPatchTarget(launcher, game_, "patch.cmd", number, CheckMethod, true).IsFailure())
                    Error(where, FormatText("\"%s\" is not a program the installer starts: a file below the game "
                                            "folder, by a path the lists' targets could have, its last part the "
                                            "file's name.",
                                            launcher.c_str()));
            } else if (kind == PatchCmdKeyword::PatchVersion && split.value.size() > MaxPatchVersionLength) {
                Error(where, FormatText("the PatchVersion is longer than %u bytes, and the installer refuses to "
                                        "start with it: shorten it.",
                                        unsigned(MaxPatchVersionLength)));
            }
        }
    }

    static std::string JoinedKeywords()
    {
        std::string joined;
        for (const std::string& name : GetPatchCmdKeywords())
            joined += (joined.empty() ? "" : ", ") + name;
        return joined;
    }

    static bool IsLocaleCode(const std::string& code)
    {
        return std::find_if(std::begin(LocaleCodeTable), std::end(LocaleCodeTable),
                            [&](const char* known) { return code == known; }) != std::end(LocaleCodeTable);
    }

    static std::string NotALocaleCode(const std::string& code)
    {
        for (const char* known : LocaleCodeTable) {
            if (String::EqualNoCase(known, code.c_str()))
                return FormatText("\"%s\" is not a locale code: write %s, as the table of locale codes does.",
                                  code.c_str(), known);
        }
        return FormatText("\"%s\" is not a locale code: write base (every locale's) or one of %s.", code.c_str(),
                          JoinedLocaleCodes().c_str());
    }

    void SettleDataLevel()
    {
        if (!game_.empty()) {
            perLocale_ = HasCommonDataArchive(game_);
            why_ = perLocale_ ? "as the game keeps its data per locale (it has a Data\\common.ZVK)"
                              : "as the game has no per-locale data (no Data\\common.ZVK)";
            return;
        }
        const int level = Version::FromString(targetVersion_.c_str()).major;
        perLocale_ = level != 1;
        if (level >= 1 && level <= 3) {
            why_ = FormatText(perLocale_ ? "as a game of data level %d keeps its data per locale (TargetVersion %s)"
                                         : "as a game of data level %d has no per-locale data (TargetVersion %s)",
                              level, targetVersion_.c_str());
            return;
        }
        why_ = "as a game with per-locale data reads them";
        Warning("patch.cmd", FormatText("TargetVersion \"%s\" names no data level (its first number 1, 2 or 3): "
                                        "the lists are checked as a game with per-locale data reads them.",
                                        targetVersion_.c_str()));
    }

    // Of the lists with fields.
    std::string ShapeText(Shape shape) const
    {
        if (shape == Shape::patch)
            return perLocale_ ? "TARGET;PATCH;LOCALE, or D:TARGET;LOCALE to delete an archive's file"
                              : "TARGET;PATCH, or D:TARGET to delete an archive's file";
        return perLocale_ ? "TARGET;LOCALE" : "TARGET or TARGET;LOCALE";
    }

    void ReadList(const ListFormat& format)
    {
        ZVKFile probe;
        if (probe.OpenByName(format.name).IsFailure()) {
            if (format.required)
                Error(format.name, "the list is not in the stage, and the installer needs it: put it at the "
                                   "stage's top (a list with no lines holds one line end).");
            return;
        }
        probe.Close();
        InstallResult read =
            ForEachPatchListLine(format.name, format.required, [&](const std::string& raw, uint32_t number) {
                std::string line = raw;
                const std::string where = FormatText("%s, line %u", format.name, number);
                ReadPastByteOrderMark(line, format.name, number);
                if (line.size() >= 2 && IsText(line, where, format.name))
                    ReadLine(format, line, where);
                return InstallResult();
            });
        if (read.IsFailure())
            Error(format.name, "the list cannot be read: " + read.message);
    }

    // The locale field, when given, is a code of the table.
    void ReadLine(const ListFormat& format, const std::string& line, const std::string& where)
    {
        const std::vector<std::string> fields = SplitFields(line);
        const bool deletes = format.shape == Shape::patch && fields[0].size() >= 2 && fields[0][1] == ':';
        size_t least = 1;
        size_t most = 1;
        if (format.shape == Shape::targetLocale) {
            least = perLocale_ ? 2 : 1;
            most = 2;
        } else if (format.shape == Shape::patch) {
            least = (deletes ? 1 : 2) + (perLocale_ ? 1 : 0);
            most = deletes ? 2 : 3;
        }
        const bool empty = std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); });
        if (format.shape == Shape::target && fields.size() > 1) {
            Error(where, FormatText("\"%s\" does not fit the list: its lines are a TARGET alone, with no ';'.",
                                    line.c_str()));
            return;
        }
        if (fields.size() < least || fields.size() > most || empty || (deletes && fields[0][0] != 'D') ||
            fields[0] == "D:") {
            Error(where, FormatText("\"%s\" does not fit the list: its lines are %s (';' between the fields, none "
                                    "empty), %s.",
                                    line.c_str(), ShapeText(format.shape).c_str(), why_.c_str()));
            return;
        }
        const std::string target = deletes ? fields[0].substr(2) : fields[0];
        const size_t localeField = format.shape == Shape::patch && !deletes ? 2 : 1;
        const std::string locale = fields.size() > localeField ? fields[localeField] : "";
        if (!locale.empty() && !IsLocaleCode(locale)) {
            Error(where, NotALocaleCode(locale));
            return;
        }
        if (CheckPatchTarget(target, game_, format.name, 0, CheckMethod).IsFailure()) {
            Error(where, FormatText("\"%s\" is not a target the installer takes: a path below the game folder, '\\' "
                                    "between its parts, with no ':', '{' or \"..\" part, no device name (CON, "
                                    "NUL, ...), no part ending in a dot or a blank, and under 260 characters "
                                    "with the game folder.",
                                    target.c_str()));
            return;
        }
        spellings_.push_back({target, where});
        if (std::strcmp(format.name, "optional.lst") == 0)
            optional_.push_back({target, where});
        if (format.shape != Shape::patch)
            return;
        PatchLine patch{target, deletes ? "" : fields[1], locale, where, deletes};
        if (!deletes) {
            ZVKFile data;
            if (data.OpenByName(patch.patchFile).IsFailure())
                Error(where, FormatText("the patch file \"%s\" is not in the stage: put it there under that name, "
                                        "at the stage's top beside patch.lst.",
                                        patch.patchFile.c_str()));
        }
        patchLines_.push_back(patch);
    }

    // The generator's maps tell names apart without case but not '/' from '\'.
    void CheckSpellings()
    {
        std::map<std::string, const Spelling*> first;
        for (const Spelling& spelling : spellings_) {
            auto [at, added] = first.emplace(FileKey(spelling.target), &spelling);
            if (added || String::EqualNoCase(at->second->target.c_str(), spelling.target.c_str()))
                continue;
            Error(spelling.where,
                  FormatText("\"%s\" is spelled \"%s\" in %s: the installer takes the two for different files; "
                             "write '\\' between the parts in both.",
                             spelling.target.c_str(), at->second->target.c_str(), at->second->where.c_str()));
        }
    }

    // A target that hdfiles.lst names for no locale of its line is looked
    // for in the game's archives: a loose file is then new, and its patch
    // fails on the user's machine for want of its source.
    void CheckLooseTargets()
    {
        PatchFileMap files;
        HDFileMap hdFiles;
        TestFileMap testFiles;
        UninstallFolderFiles uninstallFolderFiles;
        DeleteSet deleteSet;
        InstallResult read = ReadPatchListFiles(perLocale_, 2, files, hdFiles, testFiles, uninstallFolderFiles, game_);
        if (!read.IsFailure())
            read = ReadDeleteList(deleteSet, game_);
        if (read.IsFailure()) {
            Error("the lists", "the installer refuses them at start-up: " + read.message);
            return;
        }
        std::map<std::string, size_t, PatchPathLess> seen;
        // The line hdfiles.lst lacks for each target not told of yet.
        std::map<std::string, std::string, NoCaseLess> missing;
        for (const PatchLine& line : patchLines_) {
            // Entries under one key keep the lines' order.
            auto [begin, end] = files.equal_range(line.target);
            const size_t nth = seen[line.target]++;
            if (line.deletes || nth >= size_t(std::distance(begin, end)) || std::next(begin, nth)->second.hdFile)
                continue;
            const std::string wanted = perLocale_ ? line.target + ";" + line.locale : line.target;
            auto [hdBegin, hdEnd] = hdFiles.equal_range(line.target);
            if (hdBegin != hdEnd) {
                std::string locales;
                for (auto it = hdBegin; it != hdEnd; ++it)
                    locales += std::string(locales.empty() ? "" : ", ") + it->second.locale;
                Error(line.where, FormatText("hdfiles.lst names \"%s\" as a loose file for %s only: add the line "
                                             "\"%s\" to hdfiles.lst, or give this line a locale it names.",
                                             line.target.c_str(), locales.c_str(), wanted.c_str()));
            } else if (!game_.empty() && File::IsRegularFile((game_ + line.target).c_str())) {
                Error(line.where, FormatText("\"%s\" is a loose file of the game, but hdfiles.lst does not name it, "
                                             "so the installer looks for it in the game's archives: add the line "
                                             "\"%s\" to hdfiles.lst.",
                                             line.target.c_str(), wanted.c_str()));
            } else {
                missing.emplace(line.target, wanted);
            }
        }
        for (const Spelling& optional : optional_) {
            auto [begin, end] = files.equal_range(optional.target);
            auto wanted = missing.find(optional.target);
            if (wanted == missing.end() ||
                std::any_of(begin, end, [](const auto& entry) { return entry.second.hdFile; }))
                continue;
            Error(optional.where, FormatText("\"%s\" is optional, which only a loose file can be, but hdfiles.lst "
                                             "does not name it: add the line \"%s\" to hdfiles.lst.",
                                             optional.target.c_str(), wanted->second.c_str()));
        }
    }

    // Without a condition on a file the patch changes, a second run passes
    // start-up and fails on the checksums of what the first one patched.
    void CheckVersionConditions(bool listsRead)
    {
        if (conditions_.empty()) {
            Warning("patch.cmd", "the patch has no version condition (FileVersionEqualTo PATH VERSION MASK, or "
                                 "another of the six), so nothing refuses a second run of it, which then fails "
                                 "on files it patched already: add one on a file the patch changes, such as "
                                 "$(InstallPath)\\Emh.exe.");
            return;
        }
        std::vector<std::pair<std::string, std::string>> untouched;
        bool guarded = false;
        for (const auto& [where, value] : conditions_) {
            VersionCondition condition;
            if (!ReadVersionCondition(value, &condition)) {
                Error(where, FormatText("the version condition \"%s\" does not read as PATH VERSION MASK (each "
                                        "version four numbers with '.' between), and the installer refuses to "
                                        "start with \"Unrecognized version parameters\".",
                                        value.c_str()));
                continue;
            }
            const bool changed = std::any_of(patchLines_.begin(), patchLines_.end(), [&](const PatchLine& line) {
                return !line.deletes && FileKey(line.target) == FileKey(condition.path);
            });
            if (changed)
                guarded = true;
            else
                untouched.emplace_back(where, condition.path);
        }
        if (guarded || !listsRead)
            return;
        for (const auto& [where, path] : untouched)
            Warning(where, FormatText("the version condition names \"%s\", which the patch leaves alone, so it "
                                      "does not refuse a second run, which then fails on files the first one "
                                      "patched: name a file the patch changes, or patch this one too.",
                                      path.c_str()));
    }

    std::string game_;
    MessageList findings_;
    std::string targetVersion_;
    std::vector<std::pair<std::string, std::string>> conditions_;
    bool perLocale_ = true;
    std::string why_;
    std::vector<Spelling> spellings_;
    std::vector<Spelling> optional_;
    std::vector<PatchLine> patchLines_;
};

}  // namespace

MessageList CheckPatchStage(const std::string& gameFolder)
{
    return StageCheck(gameFolder).Run();
}

}  // namespace Vardmoor
