// Until the dialogs are built: the agreement and the folder chooser count as
// closed.
#include "Win32/Dialogs.h"

namespace Vardmoor {

void EulaDialog::Show(HINSTANCE, const char*, const char*, const char*, const char*, void (*continuation)(int),
                      bool)
{
    continuation(0);
}

void FolderChooser::Show(HINSTANCE, HWND, const char*, const char*, const char*, uint64_t, bool, bool,
                         void (*continuation)(const char*))
{
    continuation(nullptr);
}

}  // namespace Vardmoor
