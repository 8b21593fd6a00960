// The one way results reach the user: the message dialog, the launcher's
// text, or the message log the errors option names.
#pragma once
#include <string>

#include "InstallResult.h"
#include "OperationList.h"

namespace Vardmoor {

// Shows the results under the title with one button (or two, when the
// second text is not empty); 1 for the first, 2 for the second. Stand-in in
// App/MessageListStandIn.cpp until the message list is built: the title, the
// results and the chosen button go to the standard error stream, and the
// default choice is taken.
int ShowMessages(const MessageList& messages, const std::string& title, const std::string& firstButton,
                 const std::string& secondButton, int defaultChoice);
// ShowMessages of a list holding the one result.
int ShowMessage(const InstallResult& result, const std::string& title, const std::string& firstButton,
                const std::string& secondButton, int defaultChoice);

}  // namespace Vardmoor
