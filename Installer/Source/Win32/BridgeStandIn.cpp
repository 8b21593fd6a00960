// Until the user interface exists, the bridge calls have nowhere to go: the
// console driver and the tests run the install layer without windows.
#include "Win32/Bridge.h"

namespace Vardmoor {

void PostStatusText(const std::string&) {}
void PostProgressFraction(float) {}
void PostDisableCancelButton() {}

}  // namespace Vardmoor
