/*
 * Builds the table of user-interface calls and hands out one shared, changeable copy, so a
 * replaced entry holds for later callers.
 */
#include "UIRequests.h"

#include "App/MessageList.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

UIRequests DefaultUIRequests()
{
    // Captures nothing, so it converts to the table's plain function pointer.
    auto showMessages = [](const MessageList& messages, const std::string& title, const std::string& first,
                           const std::string& second, int defaultChoice) {
        return ShowMessages(messages, title, first, second, defaultChoice);
    };
    return UIRequests{&RequestDisc, &ShowDirectXSetup, showMessages, &PostStatusText, &PostFileStatusText};
}

UIRequests& GetUIRequests()
{
    static UIRequests requests = DefaultUIRequests();
    return requests;
}

}  // namespace Vardmoor
