// Until the message list exists: what would be shown is written to the
// standard error stream, and nobody chooses.
#include <cstdio>

#include "App/MessageList.h"

namespace Vardmoor {

int ShowMessages(const MessageList& messages, const std::string& title, const std::string& firstButton,
                 const std::string& secondButton, int defaultChoice)
{
    std::string text = "[" + title + "]\n";
    for (const InstallResult& result : messages)
        text += std::string(InstallResult::GetSeverityName(result.severity)) + ": " + result.message + "\n";
    text += "[" + (defaultChoice == 2 && !secondButton.empty() ? secondButton : firstButton) + "]\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return defaultChoice;
}

int ShowMessage(const InstallResult& result, const std::string& title, const std::string& firstButton,
                const std::string& secondButton, int defaultChoice)
{
    return ShowMessages(MessageList{result}, title, firstButton, secondButton, defaultChoice);
}

}  // namespace Vardmoor
