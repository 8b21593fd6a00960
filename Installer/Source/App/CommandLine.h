// The installer's command line: fifteen long options, each written
// --name=value or --name value, read once at start-up and by name anywhere
// after. A command line that cannot be read whole is refused, so that a
// mistyped option never makes a later one (the destination, say) go unread.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

// The options in the order of their table.
enum class CommandLineOption : int {
    path,                     // the bootstrap executable instead of this program
    conditions,               // user conditions, ',' between names
    errors,                   // the message log file
    nondestructive,           // stop after Execute and roll back
    forceincremental,
    externalpatchcmd,         // the patch command file from disk
    externallocalizationxml,  // the localization table from disk
    externalproductdataxml,   // the product table from disk
    weaksignaturecheck,
    destination,              // the preset destination
    skippostlaunch,
    nopatchnotes,
    hiddenProcessing,         // integer: non-zero links to a launcher
    hiddenPort,               // integer: the launcher's loopback port
    toolsPatching,            // integer: the launcher link's tools-patching mode
    count
};

// "path", "conditions", ...; null past the table.
const char* GetCommandLineOptionName(CommandLineOption option);
// The option of that name (case-sensitive); false for a name not in the table.
bool FindCommandLineOption(const char* name, CommandLineOption* option);

// The text given for the option; "" when it was not given (or for a name
// not in the table).
std::string GetCommandLineOption(CommandLineOption option);
std::string GetCommandLineOption(const char* name);
// Replaces one option's value, as if it had been given so (drivers and
// tests); false for a name not in the table.
bool SetCommandLineOption(const char* name, const std::string& value);
// Every option back to not given.
void ClearCommandLineOptions();

// An option whose argument is any text: given with a non-empty value.
bool IsCommandLineOptionOn(CommandLineOption option);
// The option's leading decimal digits as a number (0 when there are none),
// in 32-bit unsigned arithmetic.
uint32_t GetCommandLineInteger(CommandLineOption option);
// hiddenPort: 9111 when absent or empty, else its number modulo 65536.
uint16_t GetLauncherPort();

// The text of the refusal, before its argument and reason.
constexpr const char* CommandLineRefusedText = "The command line could not be read: %s";

// Parses the arguments (argument 0, the program, is skipped) into the
// options, replacing what they held. Refused, with ERROR "The command line
// could not be read: <argument> (<reason>)": an option popt cannot read
// (unknown, or missing its value), an argument that is no option (an
// unquoted blank inside a value), an argument of 1023 bytes or more (the
// UTF-8 command line cuts there, so it may have been cut), and a value of
// the path options (path, errors, destination and the three external...)
// that is not a full path or has 260 characters or more. The options are
// cleared when the parse is refused.
InstallResult ParseCommandLine(int count, const char* const* arguments);
// The same over this process's own command line (Utf8CommandLine).
InstallResult ParseProcessCommandLine();

}  // namespace Vardmoor
