#include "UIRequests.h"

#include "App/MessageList.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

UIRequests DefaultUIRequests()
{
    return UIRequests{&RequestDisc, &ShowDirectXSetup, &ShowMessages, &PostStatusText};
}

UIRequests& GetUIRequests()
{
    static UIRequests requests = DefaultUIRequests();
    return requests;
}

}  // namespace Vardmoor
