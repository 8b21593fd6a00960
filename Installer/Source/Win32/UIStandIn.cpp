// Until the install flow's message list exists: nobody to ask.
#include "Win32/UIStandIn.h"

namespace Vardmoor {

int ShowMessages(const MessageList&, const std::string&, const std::string&, const std::string&, int defaultChoice)
{
    return defaultChoice;
}

}  // namespace Vardmoor
