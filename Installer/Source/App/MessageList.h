// The one way results reach the user: the message-list dialog, the
// launcher's text, or the message log that the errors option names.
#pragma once
#include <ctime>
#include <string>

#include "InstallResult.h"
#include "OperationList.h"

namespace Vardmoor {

// Shows the results under the title with one button, or two when the second
// text is not empty; 1 for the first, 2 for the second. With the errors
// option nothing is shown: the block goes to the message log and the default
// choice is taken. A dismissed dialog (Escape, the close box) gives
// closeResult; 0 is the dialog's own rule (2 with two buttons, else 1).
int ShowMessages(const MessageList& messages, const std::string& title, const std::string& firstButton,
                 const std::string& secondButton, int defaultChoice, int closeResult = 0);
// ShowMessages of a list holding the one result.
int ShowMessage(const InstallResult& result, const std::string& title, const std::string& firstButton,
                const std::string& secondButton, int defaultChoice, int closeResult = 0);
// The dialog, or the launcher's text when linked (then always 1).
int ShowMessageList(const MessageList& messages, const std::string& title, const std::string& firstButton,
                    const std::string& secondButton, int closeResult = 0);

// The seven-wide level name of the message log ("  ERROR", " CANCEL").
const char* GetMessageLogLevelName(int32_t severity);
// The text as one message-log line: each CR, LF or CR LF inside becomes one
// space; trailing ones go.
std::string MakeMessageLogLine(const std::string& text);
// Test seam: the clock of the header line (null: time()).
void SetMessageLogClock(time_t (*clock)());

}  // namespace Vardmoor
