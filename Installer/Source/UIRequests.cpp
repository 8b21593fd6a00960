#include "UIRequests.h"

#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"
#include "Win32/UIStandIn.h"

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
