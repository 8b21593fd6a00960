// "patch.cmd": which game the patch fits, and how it is applied.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "App/CommandLine.h"
#include "App/Startup.h"
#include "AttributeParser.h"
#include "InstallerStrings.h"
#include "Packages/Repair/Repair.h"
#include "PatchGen/PatchGenLocal.h"
#include "PatchGen/PatchLogTitle.h"
#include "SymbolTable.h"
#include "System/String/String.h"
#include "TextReader.h"

namespace Vardmoor {

// Reads patch.cmd line by line, splitting each line into a keyword and a value. ReadPatchCmd then
// tests the installed game, fills the caller's PatchCommand or sets a switch in the run settings,
// which are one object for the whole process. What depends on several lines together, such as the
// launcher's folder, the game's data level and the locale, is checked after the last line. The
// first failure ends the reading, and refusedLine tells which line caused it. CompareVersion
// leaves the version it read in the settings, where FormatPatchLogTitle picks it up.
PatchRunSettings& GetPatchRunSettings()
{
    static PatchRunSettings settings;
    return settings;
}

namespace {

using K = PatchCmdKeyword;

// Both the lookup table and GetPatchCmdKeywords are filled from here. A new keyword needs its pair
// here and its case in ReadPatchCmd's switch, otherwise its lines are skipped as unknown.
const KeywordTable::Pair KeywordPairs[] = {
    {"EmhPatchIndex", int32_t(K::EmhPatchIndex)},
    {"FileVersionLessThan", int32_t(K::FileVersionLessThan)},
    {"FileVersionEqualTo", int32_t(K::FileVersionEqualTo)},
    {"FileVersionNotEqualTo", int32_t(K::FileVersionNotEqualTo)},
    {"ProductVersionLessThan", int32_t(K::ProductVersionLessThan)},
    {"ProductVersionEqualTo", int32_t(K::ProductVersionEqualTo)},
    {"ProductVersionNotEqualTo", int32_t(K::ProductVersionNotEqualTo)},
    {"SetLauncher", int32_t(K::SetLauncher)},
    {"Language", int32_t(K::Language)},
    {"EmhTest", int32_t(K::EmhTest)},
    {"Universal", int32_t(K::Universal)},
    {"TargetVersion", int32_t(K::TargetVersion)},
    {"PatchVersion", int32_t(K::PatchVersion)},
    {"ClosedBetaHack", int32_t(K::ClosedBetaHack)},
    {"IgnoreBackupZvk", int32_t(K::IgnoreBackupZvk)},
    {"FixFonts", int32_t(K::FixFonts)},
    {"ToolsPatch", int32_t(K::ToolsPatch)},
    {"Repairlist", int32_t(K::Repairlist)},
};

const KeywordTable& Keywords()
{
    static KeywordTable table;
    // The initializer of a local static runs once, so the table is filled on the first call and
    // the later ones only return it.
    static const bool filled = [] {
        for (const KeywordTable::Pair& pair : KeywordPairs)
            table.Add(pair.name, pair.value);
        return true;
    }();
    (void)filled;
    return table;
}

// The terminator is not blank, so the loops that skip blanks in a C string stop at its end by
// themselves.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading, except that a value beyond 32 bits is 0 rather than a
// wrapped number that could pass as a valid one.
int ReadDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Tested before each further digit, so the 64-bit value cannot overflow however long the
        // text is. The sign comes later: "2147483648" and "-2147483648" both give 0, while "12abc"
        // gives 12.
        if (value > INT32_MAX)
            return 0;
    }
    return static_cast<int>(negative ? -value : value);
}

// A '"'-quoted text up to the next '"', else the first word; at most 255
// characters. False when nothing (or too much) is there.
bool ReadPathPart(const char*& text, std::string* path)
{
    while (IsBlank(*text))
        ++text;
    const char* start = text;
    if (*text == '"') {
        start = ++text;
        while (*text && *text != '"')
            ++text;
        // An unclosed quote fails and leaves the path as the caller had it.
        if (*text != '"')
            return false;
        // Takes the text before the closing quote and steps over that quote, so the next reader
        // starts behind it.
        path->assign(start, text++);
    } else {
        while (*text && !IsBlank(*text))
            ++text;
        path->assign(start, text);
    }
    // A path that is too long is refused but stays in the string, which ReadQuotedOrWord uses to
    // cut it to 255 characters.
    return !path->empty() && path->size() <= 255;
}

// Four parts of at most 31 characters, separated by '.', the last ending at
// white space.
bool ReadVersionParts(const char*& text, std::string parts[4])
{
    while (IsBlank(*text))
        ++text;
    for (int i = 0; i < 4; ++i) {
        const char* start = text;
        // Only the first three parts end at a dot. In "1.2.3.4.5" the last part is "4.5", of which
        // strtoul later reads the 4.
        while (*text && !IsBlank(*text) && (i == 3 || *text != '.'))
            ++text;
        parts[i].assign(start, text);
        if (parts[i].empty() || parts[i].size() > 31)
            return false;
        // Too few parts end here: after "2.0.1 " the third part stops at the blank where a dot is
        // due.
        if (i < 3 && *text++ != '.')
            return false;
    }
    return true;
}

const char* const CommandMethod = "ReadPatchCmd";

std::string StripInstallPath(const std::string& path)
{
    static const char prefix[] = "$(InstallPath)\\";
    // The array's size counts the terminator, hence one less for the characters to cut.
    return StartsWith(path, prefix) ? path.substr(sizeof(prefix) - 1) : path;
}

// The value's first word, or the text between its first pair of quotes.
std::string ReadQuotedOrWord(const std::string& value)
{
    const char* text = value.c_str();
    std::string path;
    // The outcome is ignored on purpose of the callers' needs: an empty value or an unclosed quote
    // gives an empty path, an overlong one is cut below.
    ReadPathPart(text, &path);
    return path.size() > 255 ? path.substr(0, 255) : path;
}

}  // namespace

bool ReadVersionCondition(const std::string& value, VersionCondition* condition)
{
    const char* text = value.c_str();
    if (!ReadPathPart(text, &condition->path) || !ReadVersionParts(text, condition->expected) ||
        !ReadVersionParts(text, condition->mask))
        return false;
    condition->path = StripInstallPath(condition->path);
    return true;
}

// The keyword must start in the first column: a line that begins with a blank gets an empty
// keyword and is skipped by ReadPatchCmd. Blanks at the end stay in the value.
PatchCmdLine SplitPatchCmdLine(const std::string& line)
{
    size_t end = 0;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '\0')
        ++end;
    PatchCmdLine split;
    split.keyword = line.substr(0, end);
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t'))
        ++end;
    split.value = line.substr(end);
    return split;
}

// An empty or unknown word gives none, which ReadPatchCmd passes over without an error, so
// comments and blank lines need no syntax of their own.
PatchCmdKeyword LookUpPatchCmdKeyword(const std::string& keyword)
{
    int32_t kind = 0;
    if (keyword.empty() || !Keywords().Lookup(keyword.c_str(), &kind))
        return PatchCmdKeyword::none;
    return PatchCmdKeyword(kind);
}

std::vector<std::string> GetPatchCmdKeywords()
{
    std::vector<std::string> names;
    for (const KeywordTable::Pair& pair : KeywordPairs)
        names.push_back(pair.name);
    return names;
}

// Reads the file's version, masks it and compares it part by part with the expected one. Success
// means that the condition in check holds; otherwise the message names the file and the versions.
InstallResult CompareVersion(const std::string& value, const std::string& gameFolder, VersionReader reader,
                             VersionCheck check)
{
    VersionCondition condition;
    if (!ReadVersionCondition(value, &condition))
        return InstallResult::MakeError(
            FormatLocalized("Unrecognized version parameters: \"%s\". {ContactTechSupport}", value.c_str()));
    const std::string& path = condition.path;
    const std::string file = ToBackslashes(EnsureTrailingChar(gameFolder, '\\') + path);
    Version installed;
    // A file whose version cannot be read fails for every kind of check, notEqualTo included, and
    // leaves installedVersion as it was.
    if (!reader(file.c_str(), &installed))
        return InstallResult::MakeError(
            FormatLocalized("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", file.c_str()));

    const int read[4] = {installed.major, installed.minor, installed.third, installed.fourth};
    uint32_t have[4];
    uint32_t want[4];
    for (int i = 0; i < 4; ++i) {
        // The mask applies to the installed version only, so a part masked to 0 must also be 0 in
        // the expected version to be equal. Base 0 lets a part be written as 255, 0xFF or, with a
        // leading 0, in octal; "-1" keeps all bits.
        have[i] = static_cast<uint32_t>(read[i]) &
                  static_cast<uint32_t>(std::strtoul(condition.mask[i].c_str(), nullptr, 0));
        want[i] = static_cast<uint32_t>(std::strtoul(condition.expected[i].c_str(), nullptr, 0));
    }
    auto d = [](uint32_t part) { return static_cast<int>(part); };
    // Stored before the verdict, so the log title can show the version even when the check fails.
    // Each further version line overwrites it with its own masked reading.
    GetPatchRunSettings().installedVersion = FormatText("%d.%d.%d.%d", d(have[0]), d(have[1]), d(have[2]), d(have[3]));
    int order = 0;
    for (int i = 0; i < 4 && order == 0; ++i) {
        if (have[i] != want[i])
            order = have[i] < want[i] ? -1 : 1;
    }
    const char* key = nullptr;
    switch (check) {
    case VersionCheck::lessThan:
        if (order < 0)
            return InstallResult();
        key = "{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}";
        break;
    case VersionCheck::equalTo:
        if (order == 0)
            return InstallResult();
        key = order < 0 ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                        : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}";
        break;
    case VersionCheck::notEqualTo:
        if (order != 0)
            return InstallResult();
        // The installed version equals the expected one here, so naming it once is enough. Both
        // ways through this case return, so the shared message below is built with a key that is
        // set.
        return InstallResult::MakeError(FormatLocalized("{%sNotExpectingVersion%d.%d.%d.%d}", path.c_str(),
                                                        d(want[0]), d(want[1]), d(want[2]), d(want[3])));
    }
    return InstallResult::MakeError(FormatLocalized(key, path.c_str(), d(want[0]), d(want[1]), d(want[2]),
                                                    d(want[3]), d(have[0]), d(have[1]), d(have[2]), d(have[3])));
}

// Never fails by itself. Arguments behind the path are dropped, and an empty value gives an empty
// path, which ReadPatchCmd takes as no launcher.
InstallResult ReadLauncherPath(const std::string& value, std::string* launcherPath)
{
    *launcherPath = StripInstallPath(ReadQuotedOrWord(value));
    return InstallResult();
}

// Takes up to four characters after the leading blanks. A longer word is cut, so "enUSx" reads as
// "enUS", while a shorter one fails with what it had left in the buffer. The buffer must hold
// LocaleCodeSize bytes.
InstallResult ReadLocaleCode(const std::string& value, char* locale)
{
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i]))
        ++i;
    size_t n = 0;
    while (i + n < value.size() && n < 4 && !IsBlank(value[i + n]) && value[i + n] != '\0')
        ++n;
    std::memset(locale, 0, LocaleCodeSize);
    std::memcpy(locale, value.data() + i, n);
    if (n != 4)
        return InstallResult::MakeError(FormatLocalized(
            "Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", value.c_str()));
    return InstallResult();
}

InstallResult ReadPatchCmd(const std::string& gameFolder, PatchCommand* command, PatchCmdReading* reading)
{
    *command = PatchCommand();
    PatchCmdReading standard;
    // A caller that does not care about the line or the version readers may pass null; the local
    // object then stands in and uses the standard readers.
    if (!reading)
        reading = &standard;
    reading->refusedLine = 0;
    const VersionReader fileVersion = reading->fileVersion ? reading->fileVersion : ReadFileVersion;
    const VersionReader productVersion = reading->productVersion ? reading->productVersion : ReadProductVersion;
    PatchRunSettings& settings = GetPatchRunSettings();
    std::vector<uint8_t> bytes;
    InstallResult running =
        ReadPatchInput("patch.cmd", GetCommandLineOption(CommandLineOption::externalpatchcmd), bytes);
    if (running.IsFailure())
        return running;

    char patchLocale[LocaleCodeSize] = {};
    // The lines of the values that are checked only after the loop, kept so that a late refusal
    // can still name its line.
    uint32_t launcherLine = 0;
    uint32_t targetLine = 0;
    uint32_t localeLine = 0;
    TextReader reader;
    reader.Open(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    // Skipped lines count too, so the numbers match those an editor shows.
    for (uint32_t number = 1; !reader.AtEnd() && !running.IsFailure(); ++number) {
        const PatchCmdLine split = SplitPatchCmdLine(reader.ReadLine());
        const std::string& value = split.value;
        const PatchCmdKeyword kind = LookUpPatchCmdKeyword(split.keyword);
        if (kind == PatchCmdKeyword::none)
            continue;
        InstallResult step;
        switch (kind) {
        case K::none:
            break;
        case K::EmhPatchIndex: {
            if (IsStreamingMode())
                break;
            const int n = ReadDecimal(value);
            // The file counts from 2 to 9, the command from 1 to 8. Text without digits reads as 0
            // and is refused.
            if (n >= 2 && n <= 9)
                command->patchIndex = n - 1;
            else
                step = InstallResult::MakeError(
                    FormatLocalized("Invalid EmhPatchIndex \"%d\". {ContactTechSupport}", n));
            break;
        }
        case K::FileVersionLessThan:
            step = CompareVersion(value, gameFolder, fileVersion, VersionCheck::lessThan);
            break;
        case K::FileVersionEqualTo:
            step = CompareVersion(value, gameFolder, fileVersion, VersionCheck::equalTo);
            break;
        case K::FileVersionNotEqualTo:
            step = CompareVersion(value, gameFolder, fileVersion, VersionCheck::notEqualTo);
            break;
        case K::ProductVersionLessThan:
            step = CompareVersion(value, gameFolder, productVersion, VersionCheck::lessThan);
            break;
        case K::ProductVersionEqualTo:
            step = CompareVersion(value, gameFolder, productVersion, VersionCheck::equalTo);
            break;
        case K::ProductVersionNotEqualTo:
            step = CompareVersion(value, gameFolder, productVersion, VersionCheck::notEqualTo);
            break;
        // This value and PatchVersion's go into the script: both must be text.
        case K::SetLauncher:
            step = CheckPatchText(value, "patch.cmd", number, CommandMethod);
            if (!step.IsFailure())
                step = ReadLauncherPath(value, &command->launcherPath);
            launcherLine = number;
            break;
        case K::Language:
            step = ReadLocaleCode(value, patchLocale);
            localeLine = number;
            break;
        case K::EmhTest: {
            // 1 marks a test build and 3 changes nothing. Any other value, unreadable text
            // included, adds the subfolder, and a second such line adds it again.
            const int n = ReadDecimal(value);
            if (n == 1)
                settings.testBuild = true;
            else if (n != 3)
                command->subfolder += "EmhTest\\";
            break;
        }
        case K::Universal:
            // The index and the flag are separate: a later EmhPatchIndex line sets the index again
            // but leaves the patch universal.
            command->patchIndex = 0;
            command->universal = true;
            break;
        case K::TargetVersion:
            // Kept as text for the log title; its first number is read after the loop.
            settings.targetVersion = value;
            targetLine = number;
            break;
        case K::PatchVersion:
            step = CheckPatchText(value, "patch.cmd", number, CommandMethod);
            if (!step.IsFailure() && value.size() > MaxPatchVersionLength)
                step = InstallResult::MakeError(
                    FormatLocalized("Line %u of patch.cmd holds a PatchVersion longer than %u bytes. "
                                    "{ContactTechSupport} (%s)",
                                    number, unsigned(MaxPatchVersionLength), CommandMethod));
            if (!step.IsFailure())
                command->patchVersion = value;
            break;
        case K::ClosedBetaHack:
        case K::ToolsPatch:
            // Looked at only after the loop, so the line's place in the file does not matter.
            // Besides the level check below it softens the language check, which then drops
            // languages the patch lacks.
            settings.relaxedChecks = true;
            break;
        case K::IgnoreBackupZvk:
            settings.ignoreBackupArchives = true;
            break;
        case K::FixFonts:
            settings.fixFonts = true;
            break;
        case K::Repairlist:
            String::Copy(settings.repairServer, value.c_str(), sizeof(settings.repairServer));
            // The settings' copy is passed on, as the value itself is gone at the end of this
            // pass.
            Repair::SetServerName(settings.repairServer);
            break;
        }
        // A failed step makes the whole reading fail, which ends the loop through its condition.
        running.Merge(step);
        if (running.IsFailure())
            reading->refusedLine = number;
    }
    if (running.IsFailure())
        return running;
    // Checked as the lists' targets are, once the subfolder it is joined to
    // is known: the program is started from inside the build folder only,
    // and is a file there, never the folder itself.
    if (!command->launcherPath.empty()) {
        InstallResult checked = CheckPatchTarget(command->launcherPath, EnsureTrailingChar(gameFolder, '\\') +
                                                 command->subfolder, "patch.cmd", launcherLine, CommandMethod, true);
        if (checked.IsFailure()) {
            reading->refusedLine = launcherLine;
            return checked;
        }
    }

    if (command->universal)
        settings.installedVersion += "Universal";
    // Raises an index of 0 or 1 to 2, even for a universal patch, and leaves a higher one alone.
    if (!GetCommandLineOption(CommandLineOption::forceincremental).empty() && command->patchIndex < 2)
        command->patchIndex = 2;
    if (!IsStreamingMode() && !settings.relaxedChecks) {
        const int level = GetGameDataLevel(gameFolder);
        const int first = Version::FromString(settings.targetVersion.c_str()).major;
        if (first != 0 && first != level) {
            // Used for the message only; the comparison above has already failed.
            const int build = level == 1 ? 0 : level == 2 ? 6150 : 8930;
            reading->refusedLine = targetLine;
            return InstallResult::MakeError(
                FormatLocalized("{%sExpectedVersion%d.%d.%d.%d}", "Emberhold", level, 0, 0, build));
        }
    }
    // A game with the common archive can hold several languages, and GetLocaleList checks those
    // against the patch's files. Here the game has a single one to compare with the Language line.
    if (patchLocale[0] && !HasCommonDataArchive(gameFolder)) {
        char gameLocale[LocaleCodeSize];
        // SetLanguage works on a copy that starts out as the patch's code, so the original is
        // still there to compare with.
        std::memcpy(gameLocale, patchLocale, LocaleCodeSize);
        InstallResult found = SetLanguage(gameFolder, gameLocale);
        // Set ahead of both refusals below and cleared again once the locales agree.
        reading->refusedLine = localeLine;
        if (found.IsFailure())
            return found;
        if (std::strcmp(gameLocale, patchLocale) != 0)
            return InstallResult::MakeError(
                FormatText("The software to patch uses locale \"%s\", but this patch is for the \"%s\" locale.",
                           gameLocale, patchLocale));
        reading->refusedLine = 0;
    }
    return running;
}

std::string FormatPatchLogTitle()
{
    const PatchRunSettings& settings = GetPatchRunSettings();
    // A run stopped before the command file named its target (or before
    // the game's version was read) shows what it knows.
    std::string versions;
    for (const std::string* version : {&settings.installedVersion, &settings.targetVersion})
        if (!version->empty())
            versions += (versions.empty() ? "<span class=\"ver\">" : " - <span class=\"ver\">") + EscapeXML(*version) +
                        "</span>";
    std::string title = EscapeXML(InstallerProductData.Substitute("{ProductName}"));
    if (!versions.empty())
        title += " (" + versions + ")";
    // Cut to one less than FormatResultSize, which leaves room for a terminator in a buffer of
    // that size.
    return title.size() < FormatResultSize ? title : title.substr(0, FormatResultSize - 1);
}

}  // namespace Vardmoor
