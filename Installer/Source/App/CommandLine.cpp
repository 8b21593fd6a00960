/*
 * Reads the program's arguments with popt into one process-wide array of strings, indexed by the
 * option's enum value, and answers lookups by enum or by name. ParseCommandLine clears that array,
 * collects into a local one, checks it and copies it over last, so a refused line leaves every
 * option empty. Numbers and on/off states are worked out from the stored text at each request. The
 * array has no lock, so parsing has to be over before other threads read it.
 */
#include "App/CommandLine.h"

#include <popt.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "System/Process/Process.h"

namespace Vardmoor {

namespace {

constexpr int OptionCount = int(CommandLineOption::count);

// Entry i names CommandLineOption(i), so the order must follow the enum. A forgotten entry at the
// end would still compile and leave a null pointer for strcmp.
constexpr std::array<const char*, OptionCount> OptionNames = {
    "path",           "conditions",    "errors",       "nondestructive",
    "forceincremental", "externalpatchcmd", "externallocalizationxml", "externalproductdataxml",
    "weaksignaturecheck", "destination", "skippostlaunch", "nopatchnotes",
    "hiddenProcessing", "hiddenPort", "toolsPatching",
};

// Options that name a file or a folder: they must be full paths that fit.
bool IsPathOption(CommandLineOption option)
{
    // A new option that takes a path has to be listed here, or ParseCommandLine stores it without
    // the length and full-path checks.
    switch (option) {
    case CommandLineOption::path:
    case CommandLineOption::errors:
    case CommandLineOption::destination:
    case CommandLineOption::externalpatchcmd:
    case CommandLineOption::externallocalizationxml:
    case CommandLineOption::externalproductdataxml:
        return true;
    default:
        return false;
    }
}

std::array<std::string, OptionCount>& Values()
{
    // Built on first use, so it is ready even for a caller that runs during static initialization.
    static std::array<std::string, OptionCount> values;
    return values;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\..." or "\\server\...": a path that names the same place whatever the
// working directory and drive.
bool IsFullPath(const std::string& path)
{
    // The 0x20 bit folds capitals to lower case: 'C' (0x43) becomes 'c' (0x63). "C:log.txt" fails
    // at its third character, since it depends on the drive's current folder.
    if (path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
        IsSeparator(path[2]))
        return true;
    return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

constexpr size_t ArgumentCut = 1023;  // Utf8CommandLine keeps no more of one argument
constexpr size_t PathLimit = 260;

InstallResult Refuse(const std::string& argument, const char* reason)
{
    std::string shown = argument.size() > 200 ? argument.substr(0, 200) + "..." : argument;
    return InstallResult::MakeError(FormatText(CommandLineRefusedText, (shown + " (" + reason + ")").c_str()));
}

}  // namespace

const char* GetCommandLineOptionName(CommandLineOption option)
{
    int index = int(option);
    return index >= 0 && index < OptionCount ? OptionNames[size_t(index)] : nullptr;
}

bool FindCommandLineOption(const char* name, CommandLineOption* option)
{
    for (int i = 0; name && i < OptionCount; ++i)
        if (std::strcmp(OptionNames[size_t(i)], name) == 0) {
            *option = CommandLineOption(i);
            return true;
        }
    return false;
}

std::string GetCommandLineOption(CommandLineOption option)
{
    int index = int(option);
    return index >= 0 && index < OptionCount ? Values()[size_t(index)] : std::string();
}

std::string GetCommandLineOption(const char* name)
{
    CommandLineOption option;
    return FindCommandLineOption(name, &option) ? GetCommandLineOption(option) : std::string();
}

bool SetCommandLineOption(const char* name, const std::string& value)
{
    CommandLineOption option;
    if (!FindCommandLineOption(name, &option))
        return false;
    // Stored as given, without the path checks of ParseCommandLine.
    Values()[size_t(option)] = value;
    return true;
}

void ClearCommandLineOptions()
{
    for (std::string& value : Values())
        value.clear();
}

bool IsCommandLineOptionOn(CommandLineOption option) { return !GetCommandLineOption(option).empty(); }

uint32_t GetCommandLineInteger(CommandLineOption option)
{
    std::string text = GetCommandLineOption(option);
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Wraps at 2^32, so "4294967297" gives 1.
        value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

uint16_t GetLauncherPort()
{
    if (!IsCommandLineOptionOn(CommandLineOption::hiddenPort))
        return 9111;
    // 2^16 divides 2^32, so the wrapped number gives the true remainder.
    return uint16_t(GetCommandLineInteger(CommandLineOption::hiddenPort) & 0xFFFF);
}

InstallResult ParseCommandLine(int count, const char* const* arguments)
{
    ClearCommandLineOptions();
    for (int i = 1; i < count; ++i)
        if (std::strlen(arguments[i]) >= ArgumentCut)
            return Refuse(arguments[i], "too long");

    // Each option reports itself (val = index + 1) and hands over its value,
    // which is ours to free.
    poptOption table[OptionCount + 1] = {};
    // The value is i + 1 because popt does not return from poptGetNextOpt for a value of 0.
    // destination, at index 9, reports 10 and is stored at code - 1.
    for (int i = 0; i < OptionCount; ++i)
        table[i] = {OptionNames[size_t(i)], '\0', POPT_ARG_STRING, nullptr, i + 1, nullptr, nullptr};
    table[OptionCount] = POPT_TABLEEND;

    std::array<std::string, OptionCount> values;
    poptContext context = poptGetContext(nullptr, count, const_cast<const char**>(arguments), table, 0);
    int code;
    // popt returns -1 at the end of the arguments and a lower number for an error. An option given
    // twice overwrites its earlier value.
    while ((code = poptGetNextOpt(context)) > 0) {
        char* value = poptGetOptArg(context);
        values[size_t(code - 1)] = value ? value : "";
        std::free(value);
    }
    InstallResult result;
    if (code < -1) {
        const char* bad = poptBadOption(context, 0);
        result = Refuse(bad ? bad : "", poptStrerror(code));
    } else if (const char* leftover = poptGetArg(context)) {
        result = Refuse(leftover, "not an option");
    }
    // Freed only after the refusal text is built, because the bad option and the leftover argument
    // point into memory the context owns.
    poptFreeContext(context);
    if (result.IsFailure())
        return result;

    for (int i = 0; i < OptionCount; ++i) {
        const std::string& value = values[size_t(i)];
        if (!IsPathOption(CommandLineOption(i)) || value.empty())
            continue;
        std::string argument = std::string("--") + OptionNames[size_t(i)] + "=" + value;
        // The longest value accepted is 259 characters, which leaves room for the terminating null
        // in a 260-character buffer.
        if (value.size() >= PathLimit)
            return Refuse(argument, "the path is too long");
        if (!IsFullPath(value))
            return Refuse(argument, "not a full path");
    }
    // Reached only when every check has passed.
    Values() = values;
    return result;
}

InstallResult ParseProcessCommandLine()
{
    Utf8CommandLine line;
    return ParseCommandLine(line.Count(), line.Arguments());
}

}  // namespace Vardmoor
