// The install flow's message list with a choice, until the install flow
// builds it: the stand-in answers as the message log does, with the default
// choice. The install flow replaces Win32/UIStandIn.cpp with the real call,
// under this name and signature.
#pragma once
#include <string>

#include "InstallResult.h"
#include "OperationList.h"

namespace Vardmoor {

// The default choice.
int ShowMessages(const MessageList& messages, const std::string& title, const std::string& firstButton,
                 const std::string& secondButton, int defaultChoice);

}  // namespace Vardmoor
