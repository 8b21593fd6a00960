// The HTML view that the progress window hosts in a control to show the
// patch notes. A stand-in in Win32/HtmlViewStandIn.cpp until the view is
// built: embedding fails, so the window runs without notes.
#pragma once
#include <windows.h>

namespace Vardmoor {

// 0 when the view was embedded in the host control; negative on failure.
int EmbedBrowser(HWND host);
// Only on a host where EmbedBrowser succeeded and UnembedBrowser has not run.
int BrowserNavigate(HWND host, const wchar_t* address);
void BrowserResize(HWND host, int width, int height);
void UnembedBrowser(HWND host);

}  // namespace Vardmoor
