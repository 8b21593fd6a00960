/*
 * Presents a list of install results by one of three routes and returns the number of the button
 * taken as chosen. ShowMessages picks the route: a path in the errors option leads to the log
 * writer, which asks nobody and returns the default choice; otherwise ShowMessageList hands the
 * list to a linked launcher as one text, or to the dialog when there is no link. The default
 * choice matters only to the log, and closeResult only to the dialog.
 */
#include "App/MessageList.h"

#include <cstdio>

#include "App/CommandLine.h"
#include "App/InstallerEngine.h"
#include "App/LauncherClient.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "System/String/String.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"

namespace Vardmoor {

namespace {

time_t (*g_clock)() = nullptr;

// The C standard's ctime form without its line end, the day padded with a
// space ("Tue Dec  8 07:27:06 2026"); Windows' runtime pads it with a zero.
std::string LocalTimeText()
{
    static const char Days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char Months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = g_clock ? g_clock() : time(nullptr);
    const tm* local = localtime(&now);
    // Both indexes are checked before the tables are read. A time that localtime cannot convert
    // gives an empty text, and the header then goes out without a date.
    if (!local || local->tm_wday < 0 || local->tm_wday > 6 || local->tm_mon < 0 || local->tm_mon > 11)
        return "";
    char text[64];
    // The width in %3d also supplies the gap after the month: day 8 becomes two spaces and 8, day
    // 28 one space and 28.
    snprintf(text, sizeof text, "%s %s%3d %.2d:%.2d:%.2d %d", Days[local->tm_wday], Months[local->tm_mon],
             local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec, local->tm_year + 1900);
    return text;
}

// A button's text as the button reads: '&' marks the letter after it as the
// button's key and is not drawn; "&&" is drawn as one '&'.
std::string ButtonLabel(const std::string& text)
{
    std::string label;
    for (size_t i = 0; i < text.size(); ++i) {
        // Stepping past the '&' lets the next character in unexamined, so the second of "&&" is
        // kept; an '&' at the very end is dropped.
        if (text[i] == '&' && ++i == text.size())
            break;
        label += text[i];
    }
    return label;
}

int WriteMessageLog(const std::string& path, const MessageList& messages, const std::string& firstButton,
                    const std::string& secondButton, int defaultChoice)
{
    LineWriter writer;
    // Appending is tried first so that earlier blocks stay; Create runs only when that open fails.
    if (writer.OpenForAppend(path).IsFailure() && writer.Create(path).IsFailure())
        return defaultChoice;
    writer.WriteLine("");
    writer.WriteLine("====  Message Log " + LocalTimeText() + "  ====");
    for (const InstallResult& result : messages)
        writer.WriteLine(std::string(GetMessageLogLevelName(result.severity)) + ": " +
                         MakeMessageLogLine(result.message));
    writer.WriteLine("CLICKED: " + MakeMessageLogLine(ButtonLabel(defaultChoice == 1 ? firstButton : secondButton)));
    writer.Close();
    return defaultChoice;
}

}  // namespace

const char* GetMessageLogLevelName(int32_t severity)
{
    switch (severity) {
    case InstallResult::SUCCESS: return "SUCCESS";
    case InstallResult::MESSAGE: return "MESSAGE";
    case InstallResult::WARNING: return "WARNING";
    case InstallResult::ERROR: return "  ERROR";
    case InstallResult::CANCEL: return " CANCEL";
    // Seven wide like the others, so the message text starts at the tenth character whatever the
    // severity.
    default: return "UNKNOWN";
    }
}

std::string MakeMessageLogLine(const std::string& text)
{
    size_t end = text.find_last_not_of("\r\n");
    // From here end is a length; a text of nothing but line ends gives 0.
    end = end == std::string::npos ? 0 : end + 1;
    std::string line;
    line.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        char c = text[i];
        // c still holds the CR, so skipping the LF leaves one space for the pair.
        if (c == '\r' && i + 1 < end && text[i + 1] == '\n')
            ++i;
        line += c == '\r' || c == '\n' ? ' ' : c;
    }
    return line;
}

void SetMessageLogClock(time_t (*clock)()) { g_clock = clock; }

int ShowMessageList(const MessageList& messages, const std::string& title, const std::string& firstButton,
                    const std::string& secondButton, int closeResult)
{
    LauncherClient* launcher = InstallerEngine::GetLauncherClient();
    if (!InstallerEngine::IsLinked() || !launcher)
        return MessageListDialog::Show(GetProgramInstance(), title.c_str(), messages, firstButton.c_str(),
                                       secondButton.empty() ? nullptr : secondButton.c_str(), closeResult);
    // Title T with messages A and B travels as "T||A\nB\n"; results without a message are left
    // out.
    std::string text = title + "||";
    for (const InstallResult& result : messages)
        if (!result.message.empty())
            text += result.message + "\n";
    bool repair = !secondButton.empty() &&
                  String::Compare(secondButton.c_str(), FormatLocalized("{RepairButton}").c_str()) == 0;
    // No choice comes back from the launcher, so the result is 1 whichever buttons were passed.
    launcher->SendText(text, InstallerEngine::IsCanceled() ? 3 : 1, repair);
    return 1;
}

int ShowMessages(const MessageList& messages, const std::string& title, const std::string& firstButton,
                 const std::string& secondButton, int defaultChoice, int closeResult)
{
    std::string logPath = GetCommandLineOption(CommandLineOption::errors);
    if (logPath.empty()) {
        // The errors option was tested first, so with a log even an empty cancel gets its block.
        if (messages.size() == 1 && messages[0].severity == InstallResult::CANCEL && messages[0].message.empty() &&
            secondButton.empty())
            return 1;
        return ShowMessageList(messages, title, firstButton, secondButton, closeResult);
    }
    return WriteMessageLog(logPath, messages, firstButton, secondButton, defaultChoice);
}

int ShowMessage(const InstallResult& result, const std::string& title, const std::string& firstButton,
                const std::string& secondButton, int defaultChoice, int closeResult)
{
    return ShowMessages(MessageList{result}, title, firstButton, secondButton, defaultChoice, closeResult);
}

}  // namespace Vardmoor
