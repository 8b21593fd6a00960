// Until the dialogs are built: no disc can be asked for, the agreement and the folder chooser count as closed, and DirectX setup is
// not available.
#include "Win32/Dialogs.h"

namespace Vardmoor {

void DiscPrompt::Ask(HINSTANCE, HWND, const char*, const char*, const char*, char* result)
{
    result[0] = '\0';
}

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

void InstallDirectXIfNeeded(InstallResult* result, HINSTANCE, HWND, uint32_t, uint32_t, const char*, bool*)
{
    *result = InstallResult::MakeError(
        FormatLocalized("{ErrorInstallingDirectX} (InstallDirectXIfNeeded/DirectX setup is not available)"));
}

}  // namespace Vardmoor
