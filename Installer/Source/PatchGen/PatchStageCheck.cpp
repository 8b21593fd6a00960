// The patch maker's check of a stage: the generator's readers run on it as
// at start-up, their refusals told with the line and what to fix, and what
// each line of the stage will do said aloud where the readers take it
// otherwise than it means.
#include "PatchGen/PatchStageCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "App/GameData.h"
#include "App/Version.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/InstallerFile.h"
#include "Repack/PTCPatch.h"
#include "Repack/RepackBuffer.h"
#include "Repack/ZVKFile.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "TextReader.h"

namespace Vardmoor {

namespace {

// ReadPastByteOrderMark cuts a fixed three bytes off the line, the length of this mark, so the two
// have to change together.
const char ByteOrderMark[] = "\xEF\xBB\xBF";
// Handed as the method's name to the shared target check and file reader. Their results are tested
// here for failure alone, so the name does not reach a finding.
const char* const CheckMethod = "CheckPatchStage";
// A part of an installed version: the version resource holds 16 bits a part.
constexpr unsigned long MaxVersionPart = 65535;

// How many ';' fields a list's line has: a target alone, a target with a locale, or patch.lst's
// lines, which also have a D: form. ReadLine turns the shape into field counts and ShapeText into
// words, so a new shape needs both.
enum class Shape { target, targetLocale, patch };

// One row per list of the stage. A missing list is an error if it is required and is passed over
// without a word if not.
struct ListFormat {
    const char* name;
    bool required;
    Shape shape;
    // The generator refuses the list's bad targets; the others' lines only
    // look up what patch.lst names, and a bad one finds nothing.
    bool checksTargets;
};
// In the generator's order of reading, the delete list last.
const ListFormat Lists[] = {
    {"patch.lst", true, Shape::patch, true},          {"expansiononly.lst", false, Shape::target, false},
    {"duskmireonly.lst", false, Shape::target, false}, {"revert.lst", true, Shape::targetLocale, false},
    {"hdfiles.lst", true, Shape::targetLocale, true},  {"emhtest.lst", false, Shape::targetLocale, true},
    {"optional.lst", false, Shape::target, false},     {"delete.lst", true, Shape::target, true},
};
// Findings are told in the files' order: the command file, the lists, then
// what the lists and the game give together.
constexpr int CommandFile = 0;
// A file is told by its number: 0 is patch.cmd, n from 1 to 8 is Lists[n - 1], 9 the lists
// together and 10 the game. Run sorts by these numbers, so a new list gets its place in the report
// from its place in the table.
constexpr int ListCount = int(std::size(Lists));
constexpr int TheLists = ListCount + 1;
constexpr int TheGame = ListCount + 2;
// The row of patch.lst in Lists, counted from 1. Findings about patches are told under this
// number, so patch.lst has to stay the first row.
constexpr int PatchList = 1;

// Any number above TheLists gives "the game", so a new kind of file needs a case of its own here.
const char* FileName(int file)
{
    return file == CommandFile ? "patch.cmd" : file <= ListCount ? Lists[file - 1].name
                                           : file == TheLists    ? "the lists"
                                                                 : "the game";
}

struct Spelling {
    std::string target;
    std::string where;
};

// A line of patch.lst as the generator files it.
struct PatchLine {
    // EntryOf compares these fields with the generator's entry, so they have to be filled as the
    // generator fills them: the patch file is empty on a deletion, and the locale is empty where
    // the game's data is not per locale.
    std::string target;
    std::string patchFile;
    std::string locale;
    uint32_t line = 0;
    bool deletes = false;
};

// The value is kept as the text of the line. Whoever needs its path, version or mask parses it
// again with ReadVersionCondition.
struct Condition {
    uint32_t line;
    PatchCmdKeyword kind;
    std::string value;
};

// Holds as long as the enum keeps the version conditions side by side, from the first named here
// to the last.
bool IsVersionCondition(PatchCmdKeyword kind)
{
    return kind >= PatchCmdKeyword::FileVersionLessThan && kind <= PatchCmdKeyword::ProductVersionNotEqualTo;
}

// Tests the upper end alone, so a keyword that is no version condition can pass too: ask
// IsVersionCondition first, as CommandFix does.
bool IsFileVersionCondition(PatchCmdKeyword kind)
{
    return kind <= PatchCmdKeyword::FileVersionNotEqualTo;
}

// What is neither a less-than nor an equal-to keyword comes out as notEqualTo, so this is to be
// asked of version conditions alone.
VersionCheck CheckOf(PatchCmdKeyword kind)
{
    switch (kind) {
    case PatchCmdKeyword::FileVersionLessThan:
    case PatchCmdKeyword::ProductVersionLessThan:
        return VersionCheck::lessThan;
    case PatchCmdKeyword::FileVersionEqualTo:
    case PatchCmdKeyword::ProductVersionEqualTo:
        return VersionCheck::equalTo;
    default:
        return VersionCheck::notEqualTo;
    }
}

// The version readers of a stand-in game: CompareVersion is asked whether a
// candidate meets a condition, and ReadPatchCmd is answered, condition by
// condition in the command file's order, with the version found so.
Version candidateVersion;
// A version reader is handed a path and a place for the answer, nothing more, so
// FindMeetingVersion leaves the candidate in the variable above. The path is ignored: each file
// asked about has that version.
bool CandidateVersion(const char*, Version* out)
{
    *out = candidateVersion;
    return true;
}
// ReadCondition adds the answers and RunCommandReader has them read back from the start, the nth
// call getting the nth answer. They live outside the Checker, so two checks must not run at the
// same time.
std::vector<Version> standInVersions;
size_t nextStandInVersion = 0;
// Once the answers are used up it returns false, as for a file without a version, and does not
// read past the end.
bool StandInVersion(const char*, Version* out)
{
    if (nextStandInVersion >= standInVersions.size())
        return false;
    *out = standInVersions[nextStandInVersion++];
    return true;
}

// Base 0 lets the text pick its base: "0x10" is 16 and "010" is 8. Text with no number gives 0,
// and a number too big for the type gives its largest value, which the callers see as above 65535.
unsigned long VersionPart(const std::string& text)
{
    return std::strtoul(text.c_str(), nullptr, 0);
}

// A version an installed file can have that meets the condition (which
// reads), if there is one; else the version it names.
bool FindMeetingVersion(const Condition& condition, Version* found)
{
    VersionCondition parts;
    // The result is not looked at, since the caller has parsed the same text already and comes
    // here only if that worked.
    ReadVersionCondition(condition.value, &parts);
    auto version = [](const std::string* text) {
        // A part above the limit is cut down to it, 70000 to 65535, so that each candidate is a
        // version a file could really have.
        int part[4];
        for (int i = 0; i < 4; ++i)
            part[i] = int(std::min(VersionPart(text[i]), MaxVersionPart));
        return Version(part[0], part[1], part[2], part[3]);
    };
    const Version expected = version(parts.expected);
    const int top = int(MaxVersionPart);
    for (const Version& candidate : {expected, Version(0, 0, 0, 0), version(parts.mask), Version(top, top, top, top)}) {
        // Has to be set before CompareVersion runs, which gets its installed version from
        // CandidateVersion.
        candidateVersion = candidate;
        if (!CompareVersion(condition.value, "", CandidateVersion, CheckOf(condition.kind)).IsFailure()) {
            *found = candidate;
            return true;
        }
    }
    *found = expected;
    // False means no candidate met the condition. The version named is still handed back, so that
    // the caller has an answer to put in the condition's place.
    return false;
}

// The key under which two spellings name one file for Windows.
std::string FileKey(const std::string& path)
{
    // "Data/A.txt" and "data\a.txt" both become "data\a.txt".
    return MakeLowerCase(ToBackslashes(path));
}

std::vector<std::string> SplitFields(const std::string& line)
{
    // Starts with one empty field, so the result is never empty and callers may read fields[0]
    // unasked. "a;b;" gives three fields, the last one empty, which is how ReadLine sees a ';' at
    // the end of a line.
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ';')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Compared with case, so a code in other letters is not known here; NotALocaleCode then names the
// right spelling. The whole table is searched, including slot 0, which JoinedLocaleCodes leaves
// out.
bool IsLocaleCode(const std::string& code)
{
    return std::find_if(std::begin(LocaleCodeTable), std::end(LocaleCodeTable),
                        [&](const char* known) { return code == known; }) != std::end(LocaleCodeTable);
}

// Starts at slot 1, because the message it goes into names base by itself.
std::string JoinedLocaleCodes()
{
    std::string codes;
    for (int i = 1; i < LocaleSlotCount; ++i)
        codes += std::string(i > 1 ? ", " : "") + LocaleCodeTable[i];
    return codes;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// The keyword the patch maker likely meant: the same but for case, else the
// one sharing the longest start of four letters or more.
std::string LikelyKeyword(const std::string& keyword)
{
    std::string best;
    // Starting at 3 with a strict comparison is what asks for four letters, and it keeps the
    // earlier of two equal matches. "FileVersionEqualsTo" shares 16 letters with
    // FileVersionEqualTo but 11 with FileVersionLessThan, so the first is offered.
    size_t bestLength = 3;
    for (const std::string& name : GetPatchCmdKeywords()) {
        // A match but for case ends the search at once, whatever longer or shorter start was found
        // before it.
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

// TargetVersion's first number, as the generator reads it; -1 without one.
int TargetLevel(const std::string& targetVersion)
{
    return Version::FromString(targetVersion.c_str()).major;
}

// The value of the command file's last line of the keyword, as ReadPatchCmd
// reads it.
std::string LastValueOf(PatchCmdKeyword kind)
{
    // An unreadable file, a file without the keyword and a line with no value all come back as an
    // empty string. Lines are looked up as they stand, so a first line behind a byte-order mark is
    // looked up with the mark still on it.
    std::vector<uint8_t> bytes;
    std::string value;
    if (ReadPatchInput("patch.cmd", "", bytes).IsFailure())
        return value;
    TextReader reader;
    reader.Open(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    while (!reader.AtEnd()) {
        const PatchCmdLine split = SplitPatchCmdLine(reader.ReadLine());
        // No break here: a later line of the same keyword replaces the value of an earlier one.
        if (LookUpPatchCmdKeyword(split.keyword) == kind)
            value = split.value;
    }
    return value;
}

// One check of one stage. The steps of Run pass their results on through the members, and mistakes
// are gathered as findings and not returned at the first, so that one run tells as many as it can.
// standIn_ parts the two kinds of check: null means a real game, whose files are then also traced
// and patched in memory.
class Checker {
public:
    Checker(std::string gameFolder, const StageGame* standIn) : game_(std::move(gameFolder)), standIn_(standIn) {}

    // Meant for one call on an object, as the counts and lists are not reset. The order matters:
    // each step reads members that an earlier one filled.
    StageCheck Run()
    {
        // The answers outlive a Checker, so those of an earlier check have to go before this one
        // adds its own.
        standInVersions.clear();
        // Comes before the command file is checked, since ReadLanguage already needs perLocale_
        // and why_.
        SettleDataLevel();
        ReadCommandFile();
        RunCommandReader();
        // The subfolder is known once the command reader has filled command_. The target checks in
        // ReadList and the loose files' paths build on this folder.
        buildFolder_ = game_ + command_.subfolder;
        for (int i = 0; i < ListCount; ++i)
            ReadList(i + 1);
        CheckSpellings();
        const bool listsRead = RunListReaders();
        if (listsRead)
            CheckLooseTargets();
        CheckPatchFiles();
        // The tests run from left to right: the survey starts only with the lists read and a real
        // game, and the sources are tried only after the survey has traced them.
        if (listsRead && !standIn_ && RunSurvey())
            CheckSources();
        // Comes after the lists, as it looks in patchLines_ for the files the conditions name.
        CheckVersionConditions(listsRead);
        // The sort is stable, so several findings on one line keep the order in which they were
        // told.
        std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
            // A file's own findings after those of its lines.
            auto line = [](uint32_t n) { return n == 0 ? UINT32_MAX : n; };
            return a.file != b.file ? a.file < b.file : line(a.line) < line(b.line);
        });
        StageCheck check;
        // Moves the results out of findings_. Summary, called next, does not read them.
        for (Finding& finding : findings_)
            check.findings.push_back(std::move(finding.result));
        check.checked = Summary(listsRead);
        return check;
    }

private:
    struct Finding {
        int file;
        uint32_t line;
        InstallResult result;
    };

    // The form "NAME, line N" is read back by FileOf and LineOf, so a change of wording here has
    // to be made there too.
    static std::string Where(int file, uint32_t line)
    {
        return line ? FormatText("%s, line %u", FileName(file), line) : FileName(file);
    }
    void Error(int file, uint32_t line, const std::string& text)
    {
        findings_.push_back({file, line, InstallResult::MakeError(Where(file, line) + ": " + text)});
    }
    void Warning(int file, uint32_t line, const std::string& text)
    {
        findings_.push_back({file, line, InstallResult::MakeWarning(Where(file, line) + ": " + text)});
    }
    // A line that has a warning but no error still answers no, so a refusal by the generator is
    // told there as well.
    bool HasErrorAt(int file, uint32_t line) const
    {
        return std::any_of(findings_.begin(), findings_.end(), [&](const Finding& f) {
            return f.file == file && f.line == line && f.result.IsFailure();
        });
    }
    // Both ends count: 1 to ListCount asks about all the lists and leaves out patch.cmd.
    bool HasErrorIn(int first, int last) const
    {
        return std::any_of(findings_.begin(), findings_.end(), [&](const Finding& f) {
            return f.file >= first && f.file <= last && f.result.IsFailure();
        });
    }
    // The generator's refusal, in its words, unless the check told the line's
    // mistake already.
    void Refused(int file, uint32_t line, const InstallResult& refusal, const std::string& fix)
    {
        if (HasErrorAt(file, line))
            return;
        Error(file, line, "the installer refuses to start with this stage: \"" + refusal.message + "\"" +
                              (fix.empty() ? "." : ": " + fix));
    }

    // A mark at the start is told, then read past, so that the rest is
    // checked as it would be without it.
    void ReadPastByteOrderMark(std::string& line, int file, uint32_t number)
    {
        // Only the first line can have the mark. The caller's line is changed in place, so what it
        // checks next is the text without it.
        if (number != 1 || !StartsWith(line, ByteOrderMark))
            return;
        line = line.substr(3);
        // The word the installer would see the mark glued to: up to the first ';', blank or tab,
        // or the whole line if it has none of them.
        const std::string first = line.substr(0, line.find_first_of("; \t"));
        Error(file, 1,
              FormatText("the file starts with a byte-order mark (EF BB BF), which the installer takes for the "
                         "start of \"%s\": save it as UTF-8 without one.",
                         first.c_str()));
    }

    // False means the mistake has been told, and the caller must leave the line alone: its bytes
    // would otherwise go on into other messages.
    bool IsText(const std::string& line, int file, uint32_t number)
    {
        if (IsXMLText(line))
            return true;
        Error(file, number,
              FormatText("the line holds bytes that are not text (a control character, or bytes that are not "
                         "UTF-8): save %s as plain UTF-8 text.",
                         FileName(file)));
        return false;
    }

    void SettleDataLevel()
    {
        perLocale_ = HasCommonDataArchive(game_);
        if (!standIn_) {
            why_ = perLocale_ ? "as the game keeps its data per locale (it has a Data\\common.ZVK)"
                              : "as the game has no per-locale data (no Data\\common.ZVK)";
            return;
        }
        // Read ahead of the real pass over patch.cmd, because that pass needs what is settled
        // here.
        const std::string target = LastValueOf(PatchCmdKeyword::TargetVersion);
        const int level = TargetLevel(target);
        if (level >= 1 && level <= 3) {
            why_ = FormatText(perLocale_ ? "as a game of data level %d keeps its data per locale (TargetVersion %s)"
                                         : "as a game of data level %d has no per-locale data (TargetVersion %s)",
                              level, target.c_str());
            return;
        }
        why_ = "as a game with per-locale data reads them";
        // Any other number is refused at start-up, and told so.
        if (level == 0)
            Warning(CommandFile, 0,
                    FormatText("TargetVersion \"%s\" names no data level (its first number 1, 2 or 3): the lists "
                               "are checked as a game with per-locale data reads them.",
                               target.c_str()));
    }

    // Goes through the whole file and tells each line's mistakes, whereas the generator's own
    // reader, run afterwards, reports a single refusal.
    void ReadCommandFile()
    {
        std::vector<uint8_t> bytes;
        InstallResult read = ReadPatchInput("patch.cmd", "", bytes);
        if (read.IsFailure()) {
            Error(CommandFile, 0, "the command file cannot be read: " + read.message);
            return;
        }
        TextReader reader;
        reader.Open(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        // Blank lines and unreadable ones are counted too, so the number is the line an editor
        // shows.
        for (uint32_t number = 1; !reader.AtEnd(); ++number) {
            std::string line = reader.ReadLine();
            ++linesRead_;
            // What the generator itself reads the line as.
            const PatchCmdKeyword read = LookUpPatchCmdKeyword(SplitPatchCmdLine(line).keyword);
            // The keyword was looked up above with the mark still in place. On a marked first line
            // it can therefore differ from the kind found below, and that tells ReadCondition
            // whether the generator sees the condition.
            ReadPastByteOrderMark(line, CommandFile, number);
            if (!IsText(line, CommandFile, number))
                continue;
            const PatchCmdLine split = SplitPatchCmdLine(line);
            if (split.keyword.empty())
                continue;
            const PatchCmdKeyword kind = LookUpPatchCmdKeyword(split.keyword);
            // Remembered for CommandFix, which is given a line number by the generator and needs
            // the keyword that stood there. A line skipped above has no entry and counts as none.
            commandLines_[number] = kind;
            if (kind == PatchCmdKeyword::none) {
                const std::string likely = LikelyKeyword(split.keyword);
                Warning(CommandFile, number,
                        FormatText("\"%s\" is not a keyword of patch.cmd, so the installer ignores the line",
                                   split.keyword.c_str()) +
                            (likely.empty() ? "; the keywords are " + Joined(GetPatchCmdKeywords()) + "."
                                            : ": did you mean " + likely + "?"));
            } else if (IsVersionCondition(kind)) {
                ReadCondition({number, kind, split.value}, read == kind);
            } else if (kind == PatchCmdKeyword::TargetVersion) {
                // Overwritten by each further TargetVersion line, so the last one is the one
                // Summary names.
                targetVersion_ = split.value;
            } else if (kind == PatchCmdKeyword::Language) {
                ReadLanguage(split.value, number);
            } else if (kind == PatchCmdKeyword::SetLauncher) {
                std::string launcher;
                // The result is not looked at: a launcher left empty is passed over here, and the
                // command reader has its own say on the line later.
                ReadLauncherPath(split.value, &launcher);
                if (!launcher.empty() &&
                    CheckPatchTarget(launcher, game_, "patch.cmd", number, CheckMethod, true).IsFailure())
                    Error(CommandFile, number,
                          FormatText("\"%s\" is not a program the installer starts: a file below the game folder, "
                                     "by a path the lists' targets could have, its last part the file's name.",
                                     launcher.c_str()));
            } else if (kind == PatchCmdKeyword::PatchVersion && split.value.size() > MaxPatchVersionLength) {
                Error(CommandFile, number,
                      FormatText("the PatchVersion is longer than %u bytes, and the installer refuses to start "
                                 "with it: shorten it.",
                                 unsigned(MaxPatchVersionLength)));
            }
        }
    }

    // What only a game without per-locale data compares with its own locale.
    void ReadLanguage(const std::string& value, uint32_t number)
    {
        char locale[LocaleCodeSize] = {};
        // A value that cannot be read is an error in any game. One that reads but is not in the
        // table is an error where the game has no per-locale data and a warning where it has. A
        // known code passes here, and whether it is the game's own is left to RunCommandReader.
        if (ReadLocaleCode(value, locale).IsFailure())
            Error(CommandFile, number, NotALocaleCode(value));
        else if (!IsLocaleCode(locale) && !perLocale_)
            Error(CommandFile, number, NotALocaleCode(value));
        else if (!IsLocaleCode(locale))
            Warning(CommandFile, number,
                    NotALocaleCode(value) + FormatText(" The installer reads it as \"%s\" and, %s, passes over it.",
                                                       locale, why_.c_str()));
    }

    // A condition that reads and that an installed version can meet; the
    // version a stand-in game answers with.
    void ReadCondition(const Condition& condition, bool generatorReadsIt)
    {
        // Kept before it is parsed, so that a stage whose one condition is misspelt is not also
        // told that it has none.
        conditions_.push_back(condition);
        VersionCondition parts;
        if (!ReadVersionCondition(condition.value, &parts)) {
            Error(CommandFile, condition.line,
                  FormatText("the version condition \"%s\" does not read as PATH VERSION MASK (each version four "
                             "numbers with '.' between), and the installer refuses to start with \"Unrecognized "
                             "version parameters\".",
                             condition.value.c_str()));
            return;
        }
        Version meeting;
        const bool met = FindMeetingVersion(condition, &meeting);
        // The answers are handed out by position. A marked first line, which the generator does
        // not read as this condition, must add none, or each later condition would get its
        // neighbour's version. A condition nothing can meet still adds the version it names, to
        // hold its place.
        if (generatorReadsIt)
            standInVersions.push_back(meeting);
        if (met)
            return;
        std::string why;
        for (int i = 0; i < 4 && why.empty(); ++i) {
            // Looks for the first part that explains the failure. With expected 5 and mask 4, an
            // installed 5 reads as 5 & 4 = 4, so an equal-to condition on it cannot hold.
            const unsigned long expected = VersionPart(parts.expected[i]);
            const unsigned long mask = VersionPart(parts.mask[i]);
            if (expected > MaxVersionPart)
                why = FormatText("its part %s is above 65535, which no installed version's part is",
                                 parts.expected[i].c_str());
            else if (CheckOf(condition.kind) == VersionCheck::equalTo && (expected & mask) != expected)
                why = FormatText("its part %u has bits outside the mask's %u, so an installed %u reads as %u and "
                                 "never equals it: a mask part is up to 65535 (65535 compares the whole part, 0 "
                                 "leaves it out)",
                                 unsigned(expected), unsigned(mask), unsigned(expected), unsigned(expected & mask));
        }
        Error(CommandFile, condition.line,
              FormatText("no installed version can meet the condition \"%s\" (%s), so the installer refuses to "
                         "start on every game.",
                         condition.value.c_str(),
                         why.empty() ? "a version part is 0 to 65535, ANDed with the mask's part" : why.c_str()));
    }

    static std::string NotALocaleCode(const std::string& code)
    {
        // Looks for the code without regard to case first, so that a mere slip of case gets the
        // one right spelling and not the whole table. Callers come here with codes they have
        // already found wanting.
        for (const char* known : LocaleCodeTable) {
            if (String::EqualNoCase(known, code.c_str()))
                return FormatText("\"%s\" is not a locale code: write %s, as the table of locale codes does.",
                                  code.c_str(), known);
        }
        return FormatText("\"%s\" is not a locale code: write base (every locale's) or one of %s.", code.c_str(),
                          JoinedLocaleCodes().c_str());
    }

    void RunCommandReader()
    {
        PatchCmdReading reading;
        // For a real game the readers that a PatchCmdReading starts with stay in place.
        if (standIn_) {
            reading.fileVersion = StandInVersion;
            reading.productVersion = StandInVersion;
        }
        // The reader has to begin with the answer to the first condition.
        nextStandInVersion = 0;
        // Fills command_, whose subfolder, patch index and universal flag later steps use. After a
        // refusal the check goes on with what command_ then holds, so that the lists are still
        // looked at.
        const InstallResult read = ReadPatchCmd(game_, &command_, &reading);
        if (read.IsFailure())
            Refused(CommandFile, reading.refusedLine, read, CommandFix(reading.refusedLine));
    }

    // What to fix where the generator refused a line the check had passed.
    std::string CommandFix(uint32_t line)
    {
        if (line == 0)
            return "the command file needs a TargetVersion whose first number is the game's data level.";
        // Asks count first, because operator[] alone would add an entry for a line that has none.
        const PatchCmdKeyword kind = commandLines_.count(line) ? commandLines_[line] : PatchCmdKeyword::none;
        const int level = GetGameDataLevel(game_);
        switch (kind) {
        case PatchCmdKeyword::EmhPatchIndex:
            return "EmhPatchIndex N is 2 to 9, the patch then writing Data\\patch-N.ZVK; without the line it "
                   "writes Data\\patch.ZVK.";
        case PatchCmdKeyword::TargetVersion:
            return standIn_ ? "a data level is 1, 2 or 3, and 0 fits a game of any level: write the level of the "
                              "game the patch is made for as TargetVersion's first number."
                            : FormatText("the game is of data level %d (the archives under its Data tell), so "
                                         "TargetVersion's first number must be %d, or 0 for a game of any level.",
                                         level, level);
        case PatchCmdKeyword::Language: {
            char locale[LocaleCodeSize] = {};
            // Called with an empty locale to learn the game's own, which the advice then names.
            if (SetLanguage(game_, locale).IsFailure())
                return "the game's own locale cannot be read (Emh.ini of its Data\\interface.ZVK).";
            return FormatText("the game's locale is %s (Emh.ini of its Data\\interface.ZVK): name it, or leave "
                              "Language out.",
                              locale);
        }
        default:
            break;
        }
        if (!IsVersionCondition(kind) || standIn_)
            return "";
        // Finds the condition again by its line, as the refusal brings no more than the number.
        const auto condition = std::find_if(conditions_.begin(), conditions_.end(),
                                            [&](const Condition& c) { return c.line == line; });
        VersionCondition parts;
        if (condition == conditions_.end() || !ReadVersionCondition(condition->value, &parts))
            return "";
        const std::string file = ToBackslashes(game_ + parts.path);
        Version installed;
        // Three causes are tried in order: no such file, no version in it, the wrong version. Each
        // message relies on the ones before it having been ruled out.
        if (!File::IsRegularFile(file.c_str()))
            return FormatText("the game has no file \"%s\": name a file of the game with a version resource, such "
                              "as $(InstallPath)\\Emh.exe.",
                              parts.path.c_str());
        if (!(IsFileVersionCondition(kind) ? ReadFileVersion : ReadProductVersion)(file.c_str(), &installed))
            return FormatText("\"%s\" has no version resource, which the condition reads: name a file of the game "
                              "that has one, such as $(InstallPath)\\Emh.exe.",
                              parts.path.c_str());
        return FormatText("the game's \"%s\" is of %s version %s, and the game the patch is made for must meet its "
                          "condition.",
                          parts.path.c_str(), IsFileVersionCondition(kind) ? "file" : "product",
                          installed.ToString().c_str());
    }

    // Of the lists with fields.
    std::string ShapeText(Shape shape) const
    {
        // Has to say the same as the field counts in ReadLine, which quotes it when a line does
        // not fit.
        if (shape == Shape::patch)
            return perLocale_ ? "TARGET;PATCH;LOCALE, or D:TARGET;LOCALE to delete an archive's file"
                              : "TARGET;PATCH, or D:TARGET to delete an archive's file";
        return perLocale_ ? "TARGET;LOCALE" : "TARGET or TARGET;LOCALE";
    }

    void ReadList(int file)
    {
        const ListFormat& format = Lists[file - 1];
        ZVKFile probe;
        // Opened once merely to tell a list that is missing from one that fails while it is read;
        // the two get different findings.
        if (probe.OpenByName(format.name).IsFailure()) {
            if (format.required)
                Error(file, 0, "the list is not in the stage, and the installer needs it: put it at the stage's top "
                               "(a list with no lines holds one line end).");
            return;
        }
        // Closed again before ForEachPatchListLine opens the same list by name.
        probe.Close();
        ++listsFound_;
        InstallResult read =
            ForEachPatchListLine(format.name, format.required, [&](const std::string& raw, uint32_t number) {
                std::string line = raw;
                ++linesRead_;
                ReadPastByteOrderMark(line, file, number);
                // A line of fewer than two bytes is counted but not checked. The length is taken
                // after the mark is cut off, so a line holding nothing but the mark is passed over
                // once the mark is told.
                if (line.size() >= 2 && IsText(line, file, number))
                    ReadLine(file, line, number);
                // Always a success, whatever was found, so that the walk goes on to the last line.
                return InstallResult();
            });
        if (read.IsFailure())
            Error(file, 0, "the list cannot be read: " + read.message);
    }

    // The fields the generator reads of a line; a field after them it never
    // sees, and the line then means what it says without it.
    void ReadLine(int file, const std::string& line, uint32_t number)
    {
        const ListFormat& format = Lists[file - 1];
        std::vector<std::string> fields = SplitFields(line);
        // Any first letter before the ':' makes it a deletion for now. "X:file" is then refused
        // below, since only 'D' is taken, and is not looked at as a target with a patch.
        const bool deletes = format.shape == Shape::patch && fields[0].size() >= 2 && fields[0][1] == ':';
        if (format.shape == Shape::target && fields.size() > 1) {
            Error(file, number,
                  FormatText("\"%s\" does not fit the list: its lines are a TARGET alone, with no ';'.", line.c_str()));
            return;
        }
        // "read" is how many fields the game's data needs, "most" how many the list may have. A
        // patch line needs 3 with per-locale data and 2 without, a deletion 2 and 1, but both may
        // have the locale either way, so one patch.lst can serve both kinds of game.
        size_t read = 1;
        size_t most = 1;
        if (format.shape == Shape::targetLocale) {
            read = perLocale_ ? 2 : 1;
            most = 2;
        } else if (format.shape == Shape::patch) {
            read = (deletes ? 1 : 2) + (perLocale_ ? 1 : 0);
            most = deletes ? 2 : 3;
        }
        // Looks at the needed fields only, and at no more than the line has. An empty field after
        // them is dealt with further down.
        const bool empty = std::any_of(fields.begin(), fields.begin() + std::min(read, fields.size()),
                                       [](const std::string& f) { return f.empty(); });
        if (fields.size() < read || empty || (deletes && fields[0][0] != 'D') || fields[0] == "D:") {
            Error(file, number,
                  FormatText("\"%s\" does not fit the list: its lines are %s (';' between the fields, none empty), "
                             "%s.",
                             line.c_str(), ShapeText(format.shape).c_str(), why_.c_str()));
            return;
        }
        // "a;b;enUS;" splits into four fields where three are allowed. The fourth is empty, so the
        // advice is about the ';' alone. The surplus is cut off, and the line goes on as if it had
        // been written without it.
        if (fields.size() > most) {
            const bool blank = std::all_of(fields.begin() + most, fields.end(), [](const std::string& f) {
                return f.empty();
            });
            Warning(file, number,
                    blank ? FormatText("\"%s\" ends with ';', which the installer reads past: leave it out.",
                                       line.c_str())
                          : FormatText("\"%s\" has a field too many for the list (%s), which the installer ignores: "
                                       "leave it out.",
                                       line.c_str(), ShapeText(format.shape).c_str()));
            fields.resize(most);
        }
        const std::string target = deletes ? fields[0].substr(2) : fields[0];
        // The locale is the third field of a patch line and the second of a deletion or of a
        // target with a locale. A list of bare targets has no such field, and the locale is then
        // empty.
        const size_t localeField = format.shape == Shape::patch && !deletes ? 2 : 1;
        const std::string locale = fields.size() > localeField ? fields[localeField] : "";
        // An unknown code matters if it is among the fields the game's data needs. Without
        // per-locale data a patch line needs 2 fields, so its locale, at index 2, is passed over
        // with a warning.
        if (!locale.empty() && !IsLocaleCode(locale)) {
            if (read > localeField) {
                Error(file, number, NotALocaleCode(locale));
                return;
            }
            Warning(file, number, NotALocaleCode(locale) + " (The installer passes over it, " + why_ + ".)");
        }
        if (CheckPatchTarget(target, buildFolder_, format.name, 0, CheckMethod).IsFailure()) {
            // The same target is tried again without the folder. If it passes now, its length
            // together with the folder's was the one thing wrong, and the message can say just
            // that.
            const bool length = !CheckPatchTarget(target, "", format.name, 0, CheckMethod).IsFailure();
            const std::string text =
                length ? FormatText("\"%s\" is %u characters long, and with the game folder (%u characters) it "
                                    "reaches 260, which the installer refuses: shorten it.",
                                    target.c_str(), unsigned(target.size()), unsigned(buildFolder_.size()))
                       : FormatText("\"%s\" is not a target the installer takes: a path below the game folder, "
                                    "'\\' between its parts, with no ':', '{' or \"..\" part, no device name (CON, "
                                    "NUL, ...), no part ending in a dot or a blank, and under 260 characters with "
                                    "the game folder.",
                                    target.c_str());
            if (format.checksTargets)
                Error(file, number, text);
            else
                Warning(file, number, text + " The installer passes over the line, which names no file it patches.");
            return;
        }
        // Reached by lines whose target passed, so the later comparisons do not stumble over bad
        // ones.
        spellings_.push_back({target, Where(file, number)});
        if (std::strcmp(format.name, "optional.lst") == 0)
            optional_.push_back({target, Where(file, number)});
        if (format.shape != Shape::patch)
            return;
        // The locale is dropped where the data is not per locale, even if the line names one, or
        // EntryOf would not find the generator's entry.
        PatchLine patch{target, deletes ? "" : fields[1], perLocale_ ? locale : "", number, deletes};
        if (!deletes) {
            // Asks only whether the patch file is there; CheckPatchFiles looks into it. A line
            // whose patch is missing is still recorded below, but its error makes RunListReaders
            // return false.
            ZVKFile data;
            if (data.OpenByName(patch.patchFile).IsFailure())
                Error(file, number,
                      FormatText("the patch file \"%s\" is not in the stage: put it there under that name, at the "
                                 "stage's top beside patch.lst.",
                                 patch.patchFile.c_str()));
        }
        patchLines_.push_back(patch);
    }

    // The generator's maps tell names apart without case but not '/' from '\'.
    void CheckSpellings()
    {
        // Holds pointers into spellings_, which must not grow while this map is in use. Each
        // target is compared with the first spelling of the same file.
        std::map<std::string, const Spelling*> first;
        for (const Spelling& spelling : spellings_) {
            auto [at, added] = first.emplace(FileKey(spelling.target), &spelling);
            // Spellings that differ in case alone are one name to the generator and are passed
            // over. "Data/a.txt" against "Data\a.txt" goes on to be told.
            if (added || String::EqualNoCase(at->second->target.c_str(), spelling.target.c_str()))
                continue;
            Error(FileOf(spelling.where), LineOf(spelling.where),
                  FormatText("\"%s\" is spelled \"%s\" in %s: the installer takes the two for different files; "
                             "write '\\' between the parts in both.",
                             spelling.target.c_str(), at->second->target.c_str(), at->second->where.c_str()));
        }
    }
    static int FileOf(const std::string& where)
    {
        for (int file = 1; file <= ListCount; ++file) {
            // The comma is part of what is looked for, so a name has to match whole and not as the
            // start of a longer one.
            if (StartsWith(where, std::string(FileName(file)) + ","))
                return file;
        }
        return CommandFile;
    }
    static uint32_t LineOf(const std::string& where)
    {
        const size_t at = where.rfind(' ');
        return at == std::string::npos ? 0 : uint32_t(std::strtoul(where.c_str() + at + 1, nullptr, 10));
    }

    // The generator's readers of the lists and of the locale table, as start-
    // up runs them after the command file.
    bool RunListReaders()
    {
        // True means that files_ holds the generator's entries and that each list line passed the
        // check. The steps that compare patchLines_ with files_ rest on that, and Run leaves them
        // out on false.
        const int expansions = standIn_ ? 2 : GetInstalledExpansionCount(game_);
        InstallResult read = ReadPatchListFiles(perLocale_, expansions, files_, hdFiles_, testFiles_,
                                                uninstallFolderFiles_, buildFolder_);
        // The delete list is read only if the others were, so the refusal told is the first one
        // start-up would meet.
        if (!read.IsFailure())
            read = ReadDeleteList(deleteSet_, buildFolder_);
        if (read.IsFailure()) {
            // Where a line's mistake has been told, the refusal most often follows from it and is
            // not told again.
            if (!HasErrorIn(1, ListCount))
                Refused(TheLists, 0, read, "");
            return false;
        }
        // Its lines would not be the generator's entries one for one.
        if (HasErrorIn(1, ListCount))
            return false;
        // Works from files_, so it has to come after the lists are read. The locales it finds also
        // go into Summary.
        read = GetLocaleList(&locales_, game_, files_);
        if (read.IsFailure()) {
            Refused(PatchList, 0, read, LocaleFix());
            return false;
        }
        return true;
    }

    std::string LocaleFix() const
    {
        LocaleList installed;
        GetInstalledLocaleList(game_, &installed);
        if (!perLocale_)
            return "";
        if (installed.size() <= 1)
            return "the game has no locale archive Data\\L\\locale-L.ZVK, L a code of the locale table.";
        // The locales that some entry of patch.lst gives; what is installed but not among them is
        // named as missing, in the order of the installed list.
        std::set<std::string> provided;
        for (const auto& [path, entry] : files_)
            provided.insert(entry.locale);
        std::vector<std::string> missing;
        for (const std::string& locale : installed) {
            if (!provided.count(locale))
                missing.push_back(locale);
        }
        return FormatText("the game%s has the locales %s, and patch.lst needs a line for each of them, or base "
                          "lines only: it has none for %s.",
                          standIn_ ? " the lists name" : "", Joined(installed).c_str(), Joined(missing).c_str());
    }

    // A target that hdfiles.lst names for no locale of its line is looked
    // for in the game's archives: a loose file is then new, and its patch
    // fails on the user's machine for want of its source.
    void CheckLooseTargets()
    {
        std::map<std::string, size_t, PatchPathLess> seen;
        // The line hdfiles.lst lacks for each target not told of yet.
        std::map<std::string, std::string, NoCaseLess> missing;
        // Deletions, lines without an entry and targets already known as loose files need nothing.
        // The rest are told here or kept in "missing" for the look at optional.lst.
        for (const PatchLine& line : patchLines_) {
            const PatchFileMap::iterator entry = EntryOf(line);
            if (line.deletes || entry == files_.end() || entry->second.hdFile)
                continue;
            // The very line to add to hdfiles.lst, with a locale only where the game's data is per
            // locale.
            const std::string wanted = perLocale_ ? line.target + ";" + line.locale : line.target;
            // Names in hdfiles.lst under other locales show that the target is meant as a loose
            // file. With "a.txt;enUS" there and a patch line for deDE, the line to add is
            // "a.txt;deDE".
            auto [hdBegin, hdEnd] = hdFiles_.equal_range(line.target);
            if (hdBegin != hdEnd) {
                std::string locales;
                for (auto it = hdBegin; it != hdEnd; ++it)
                    locales += std::string(locales.empty() ? "" : ", ") + it->second.locale;
                Error(PatchList, line.line,
                      FormatText("hdfiles.lst names \"%s\" as a loose file for %s only: add the line \"%s\" to "
                                 "hdfiles.lst, or give this line a locale it names.",
                                 line.target.c_str(), locales.c_str(), wanted.c_str()));
                // Keeps CheckSources from trying the line's patch and telling the same mistake
                // again in other words.
                told_.insert(line.line);
            } else if (!standIn_ && File::IsRegularFile((buildFolder_ + line.target).c_str())) {
                Error(PatchList, line.line,
                      FormatText("\"%s\" is a loose file of the game, but hdfiles.lst does not name it, so the "
                                 "installer looks for it in the game's archives: add the line \"%s\" to hdfiles.lst.",
                                 line.target.c_str(), wanted.c_str()));
                told_.insert(line.line);
            } else {
                // A target already there keeps its first entry, so the advice for optional.lst
                // comes from the first patch.lst line of the target.
                missing.emplace(line.target, wanted);
            }
        }
        for (const Spelling& optional : optional_) {
            // One entry that is a loose file is enough to let the optional target pass, whichever
            // locale it is for.
            auto [begin, end] = files_.equal_range(optional.target);
            auto wanted = missing.find(optional.target);
            if (wanted == missing.end() ||
                std::any_of(begin, end, [](const auto& entry) { return entry.second.hdFile; }))
                continue;
            Error(FileOf(optional.where), LineOf(optional.where),
                  FormatText("\"%s\" is optional, which only a loose file can be, but hdfiles.lst does not name it: "
                             "add the line \"%s\" to hdfiles.lst.",
                             optional.target.c_str(), wanted->second.c_str()));
            // The mistake concerns the target and not one line, so all its lines are marked as
            // told, whatever their locale.
            for (const PatchLine& line : patchLines_) {
                if (String::EqualNoCase(line.target.c_str(), optional.target.c_str()))
                    told_.insert(line.line);
            }
        }
    }

    // The generator's entry of a patch.lst line: the one under its target
    // with its patch file and locale (a line the expansion-only lists took
    // out has none).
    PatchFileMap::iterator EntryOf(const PatchLine& line)
    {
        // One target can have several entries, for instance one per locale, so the first hit by
        // name is not enough. With no match the result is files_.end(), which callers have to test
        // before they use it.
        auto [begin, end] = files_.equal_range(line.target);
        for (auto it = begin; it != end; ++it) {
            if (it->second.deleteFile == line.deletes && it->second.name == line.patchFile &&
                line.locale == it->second.locale)
                return it;
        }
        return files_.end();
    }

    // A patch file the applier cannot read fails the run wherever it is used.
    void CheckPatchFiles()
    {
        std::set<std::string, NoCaseLess> checked;
        for (const PatchLine& line : patchLines_) {
            // The insert doubles as the test: a patch file that many lines name is read once, and
            // its mistake is told at the first of them.
            if (line.deletes || !checked.insert(line.patchFile).second)
                continue;
            std::vector<uint8_t> patch;
            // Passed over, not told: a patch file that is not in the stage already has its error
            // from ReadLine.
            if (ReadZVKFileIntoBufferByName(line.patchFile, patch, Memory::MaxClaimedBytes).IsFailure())
                continue;
            const InstallResult header =
                CheckPTCHeader(line.patchFile, patch.data(), static_cast<uint32_t>(patch.size()));
            if (!header.IsFailure())
                continue;
            // CheckSources leaves out each line that names this file, not just the one told here.
            unreadablePatches_.insert(line.patchFile);
            // The size is tested first, so that a file shorter than eight bytes is not compared
            // past its end.
            const bool bsdiff = patch.size() >= 8 && std::memcmp(patch.data(), "BSDIFF40", 8) == 0;
            Error(PatchList, line.line,
                  bsdiff ? FormatText("the patch file \"%s\" is bsdiff's own patch (it starts with BSDIFF40), which "
                                      "the installer cannot apply (\"%s\"): wrap it with make-ptc.py bsdiff OLD "
                                      "BSDIFF_PATCH %s.",
                                      line.patchFile.c_str(), header.message.c_str(), line.patchFile.c_str())
                         : FormatText("the patch file \"%s\" is not a PTC patch, and the installer cannot apply it "
                                      "(\"%s\"): make it with make-ptc.py.",
                                      line.patchFile.c_str(), header.message.c_str()));
        }
    }

    // Every file traced to the game's archive that holds it, as start-up
    // does. A font fix would write into the game's archive: the check only
    // reads.
    bool RunSurvey()
    {
        // Has to be off before FindSourceFiles is called. The setting lives outside this object
        // and is not put back afterwards.
        GetPatchRunSettings().fixFonts = false;
        bool ownDataFolder = true;
        // Needs files_ and the patch index and universal flag in command_, so it can only follow
        // both the command reader and the list readers.
        const InstallResult surveyed =
            FindSourceFiles(game_, files_, command_.patchIndex, command_.universal, &ownDataFolder);
        if (surveyed.IsFailure())
            Refused(TheGame, 0, surveyed, "an archive the game's data level needs is missing.");
        return !surveyed.IsFailure();
    }

    // Each patch applied to what it patches in the game, as the run will
    // apply it; a patch that fails there fails the run.
    void CheckSources()
    {
        for (const PatchLine& line : patchLines_) {
            // Lines whose mistake was told before, by CheckLooseTargets or CheckPatchFiles, are
            // left out, as a failure here would be a second telling of it.
            const PatchFileMap::iterator found = EntryOf(line);
            if (line.deletes || found == files_.end() || told_.count(line.line) ||
                unreadablePatches_.count(line.patchFile))
                continue;
            const PatchFileEntry& entry = found->second;
            if (entry.revert || entry.uninstallFolderFile)
                continue;
            std::vector<uint8_t> patch;
            if (ReadZVKFileIntoBufferByName(line.patchFile, patch, Memory::MaxClaimedBytes).IsFailure())
                continue;
            const uint32_t patchSize = static_cast<uint32_t>(patch.size());
            // A patch that needs no source cannot disagree with the game's file. It is passed over
            // and does not count as tried.
            if (!PatchNeedsSource(patch.data(), patchSize))
                continue;
            std::vector<uint8_t> source;
            if (entry.hdFile) {
                // A loose file is looked for below the build folder, whereas an archive is opened
                // below the game folder.
                const std::string path = buildFolder_ + line.target;
                if (!File::IsRegularFile(path.c_str())) {
                    Error(PatchList, line.line,
                          FormatText("\"%s\" is a loose file hdfiles.lst names, which the game does not hold, and "
                                     "its patch needs it as the source: the patch is made for another game, or the "
                                     "target is an archive's entry.",
                                     line.target.c_str()));
                    continue;
                }
                // The game is outside input here too: read without links.
                InstallerFile file;
                // A source that cannot be read is passed over without a finding, and its patch is
                // missing from the count of those tried.
                if (file.OpenToRead(path, buildFolder_).IsFailure() ||
                    ReadWholeFile(file, path, MaxWholeFileBytes, CheckMethod, source).IsFailure())
                    continue;
            } else if (entry.sourceArchive) {
                ZVKArchive archive;
                if (archive.Open(game_ + entry.sourceArchive, 0).IsFailure() ||
                    ReadZVKFileIntoBuffer(line.target, archive.GetHandle(), source, Memory::MaxClaimedBytes)
                        .IsFailure())
                    continue;
            } else {
                // Neither loose nor in an archive, while the patch asks for a source: there is
                // nothing it could be applied to.
                Error(PatchList, line.line,
                      FormatText("\"%s\" is neither a loose file hdfiles.lst names nor a file of the game's "
                                 "archives, so the installer takes it for a new file, which a patch made with "
                                 "bsdiff cannot make: store the file whole (make-ptc.py stored NEW PTC).",
                                 line.target.c_str()));
                continue;
            }
            // One buffer shared by all the lines. What is written to it is thrown away, as only
            // the result of applying counts, and it is released after each patch so that a large
            // output is not held while the next source is read.
            static RepackBuffer output;
            const InstallResult applied = PTCApply(line.patchFile, patch.data(), patchSize, output, source.data(),
                                                   static_cast<uint32_t>(source.size()), 0);
            output.Release();
            // What optional.lst names a user may have changed: the run leaves
            // it as it is.
            if (applied.IsFailure() && entry.optional) {
                Warning(PatchList, line.line,
                        FormatText("the patch \"%s\" does not fit the game's \"%s\" (\"%s\"), which optional.lst "
                                   "names, so the installer leaves the file as it is: if the game's is the file as "
                                   "shipped, make the patch again from it.",
                                   line.patchFile.c_str(), line.target.c_str(), applied.message.c_str()));
                continue;
            }
            if (applied.IsFailure()) {
                Error(PatchList, line.line,
                      FormatText("the patch \"%s\" does not fit the game's \"%s\", and the run fails on it: \"%s\" "
                                 "It was made from another file than the game holds (another version, or another "
                                 "locale's): make it again from the game's file.",
                                 line.patchFile.c_str(), line.target.c_str(), applied.message.c_str()));
                continue;
            }
            // Reached only when the patch applied, so the number in Summary leaves out those that
            // failed or were passed over.
            ++patchesApplied_;
        }
    }

    // Without a condition on a file the patch changes, a second run passes
    // start-up and fails on the checksums of what the first one patched.
    void CheckVersionConditions(bool listsRead)
    {
        // Conditions that do not parse are in the list too, so this speaks only for a patch.cmd
        // with no condition line at all.
        if (conditions_.empty()) {
            Warning(CommandFile, 0,
                    "the patch has no version condition (FileVersionEqualTo PATH VERSION MASK, or another of the "
                    "six), so nothing refuses a second run of it, which then fails on files it patched already: add "
                    "one on a file the patch changes, such as $(InstallPath)\\Emh.exe.");
            return;
        }
        std::vector<std::pair<uint32_t, std::string>> untouched;
        bool guarded = false;
        for (const Condition& condition : conditions_) {
            VersionCondition parts;
            if (!ReadVersionCondition(condition.value, &parts))
                continue;
            // Compared through FileKey, since the condition and patch.lst may differ in case or
            // slashes for the same file. A deletion does not count as a change to the file.
            const bool changed = std::any_of(patchLines_.begin(), patchLines_.end(), [&](const PatchLine& line) {
                return !line.deletes && FileKey(line.target) == FileKey(parts.path);
            });
            if (changed)
                guarded = true;
            else
                untouched.emplace_back(condition.line, parts.path);
        }
        // One condition on a changed file is enough to refuse the second run, so the others need
        // no warning then. If the lists were not read, patchLines_ may lack the very line that
        // changes the file, and nothing is said.
        if (guarded || !listsRead)
            return;
        for (const auto& [line, path] : untouched)
            Warning(CommandFile, line,
                    FormatText("the version condition names \"%s\", which the patch leaves alone, so it does not "
                               "refuse a second run, which then fails on files the first one patched: name a file "
                               "the patch changes, or patch this one too.",
                               path.c_str()));
    }

    std::string Summary(bool listsRead) const
    {
        const std::string locales = perLocale_ && !locales_.empty() ? " with the locales " + Joined(locales_) : "";
        const std::string against =
            standIn_ ? FormatText("a game standing for data level %d (TargetVersion \"%s\")%s", GetGameDataLevel(game_),
                                  targetVersion_.c_str(), locales.c_str())
                     : FormatText("the game %s, of data level %d%s", game_.c_str(), GetGameDataLevel(game_),
                                  locales.c_str());
        std::string text = FormatText("Checked as the installer reads them: patch.cmd and %u lists, %u lines, "
                                      "against %s",
                                      listsFound_, linesRead_, against.c_str());
        // The counts below come from files_ and patchLines_, which agree only when the lists were
        // read.
        if (!listsRead)
            return text + ".";
        unsigned loose = 0, deletions = 0;
        for (const PatchLine& line : patchLines_) {
            deletions += line.deletes ? 1 : 0;
            // Takes whichever entry find gives for the target, without asking for the line's
            // locale as EntryOf does.
            auto it = files_.find(line.target);
            loose += !line.deletes && it != files_.end() && it->second.hdFile ? 1 : 0;
        }
        // The files patched are patch.lst's lines less the deletions: 10 lines with 2 deletions
        // are told as 8. A target patched for two locales counts twice.
        text += FormatText(": %u files patched (%u of them loose files), %u archive deletions, %u loose deletions",
                           unsigned(patchLines_.size()) - deletions, loose, deletions, unsigned(deleteSet_.size()));
        return text + (standIn_ ? "; with the game folder the patches are also tried on its files."
                                : FormatText("; %u patches tried on the game's files, and each fits.",
                                             patchesApplied_));
    }

    std::string game_;
    // Not owned, and null for a real game.
    const StageGame* standIn_;
    // The game folder with the command file's subfolder; empty until the command reader has run.
    std::string buildFolder_;
    std::vector<Finding> findings_;
    std::string targetVersion_;
    // The keyword found on each line of patch.cmd, unknown ones as none.
    std::map<uint32_t, PatchCmdKeyword> commandLines_;
    std::vector<Condition> conditions_;
    PatchCommand command_;
    // Whether the lists' locale fields are read. Settled at the start of Run, before anything
    // asks.
    bool perLocale_ = true;
    // The reason for perLocale_ in words, written to follow a comma within a sentence.
    std::string why_;
    std::vector<Spelling> spellings_;
    std::vector<Spelling> optional_;
    // The lines of patch.lst that passed ReadLine's checks, in the order of the list.
    std::vector<PatchLine> patchLines_;
    // Lines of patch.lst whose source was already found wrong by CheckLooseTargets.
    std::set<uint32_t> told_;
    std::set<std::string, NoCaseLess> unreadablePatches_;
    // Filled by RunListReaders from the stage. RunSurvey then passes it to FindSourceFiles, and
    // CheckSources reads the outcome.
    PatchFileMap files_;
    HDFileMap hdFiles_;
    TestFileMap testFiles_;
    UninstallFolderFiles uninstallFolderFiles_;
    DeleteSet deleteSet_;
    LocaleList locales_;
    unsigned listsFound_ = 0;
    unsigned linesRead_ = 0;
    unsigned patchesApplied_ = 0;
};

}  // namespace

StageGame ReadStageGame()
{
    StageGame game;
    const int level = TargetLevel(LastValueOf(PatchCmdKeyword::TargetVersion));
    // Any other number leaves the level a StageGame starts with. The Checker is the one to tell
    // the patch maker about it.
    if (level >= 1 && level <= 3)
        game.level = level;
    std::set<std::string> named;
    // At level 1 the locale comes from the Language line, at the other levels from the locale
    // fields of patch.lst.
    if (game.level == 1) {
        char locale[LocaleCodeSize] = {};
        const std::string language = LastValueOf(PatchCmdKeyword::Language);
        if (!language.empty() && !ReadLocaleCode(language, locale).IsFailure() && IsLocaleCode(locale))
            named.insert(locale);
    } else {
        // The result is not looked at: a patch.lst that cannot be read names no locale, and the
        // fallback below steps in.
        ForEachPatchListLine("patch.lst", true, [&](const std::string& line, uint32_t) {
            const std::vector<std::string> fields = SplitFields(line);
            const bool deletes = fields[0].size() >= 2 && fields[0][1] == ':';
            // The same places as in ReadLine: "D:TARGET;LOCALE" has the locale at index 1,
            // "TARGET;PATCH;LOCALE" at index 2. Lines that are too short or name an unknown code
            // are passed over, and base is left out because it is every locale's.
            const size_t at = deletes ? 1 : 2;
            if (fields.size() > at && IsLocaleCode(fields[at]) && fields[at] != "base")
                named.insert(fields[at]);
            return InstallResult();
        });
    }
    // Walks the table and not the set, so the locales come out in the table's order, each one
    // once, whatever the order of the lines.
    for (int i = 1; i < LocaleSlotCount; ++i) {
        if (named.count(LocaleCodeTable[i]))
            game.locales.push_back(LocaleCodeTable[i]);
    }
    if (game.locales.empty())
        game.locales.push_back("enUS");
    return game;
}

StageCheck CheckPatchStage(const std::string& gameFolder, const StageGame* standIn)
{
    return Checker(gameFolder, standIn).Run();
}

}  // namespace Vardmoor
