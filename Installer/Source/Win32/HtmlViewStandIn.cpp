// Until the HTML view exists: nothing can be embedded.
#include "Win32/HtmlView.h"

namespace Vardmoor {

int EmbedBrowser(HWND)
{
    return -2;
}

int BrowserNavigate(HWND, const wchar_t*)
{
    return 0;
}

void BrowserResize(HWND, int, int) {}

void UnembedBrowser(HWND) {}

}  // namespace Vardmoor
