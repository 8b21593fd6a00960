// The install's other dialogs, as the main window reaches them: the
// insert-disc prompt, the agreement page, the installation-folder chooser
// and the DirectX check. Stand-ins in
// Win32/DialogsStandIn.cpp until the dialogs are built, each acting as its
// unavailable case.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

class DiscPrompt {
public:
    // Fills result (260 bytes) with the root of the drive that holds the
    // disc ("D:\"), asking the user to insert it (dialog 104, owned by the
    // owner) when no drive does; leaves it empty when the user gave up.
    static void Ask(HINSTANCE instance, HWND owner, const char* volumeLabel, const char* checkFile,
                    const char* discName, char* result);
};
// Dialog 104: 1 the disc was found, 2 Cancel, 0 closed.
INT_PTR CALLBACK DiscDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

class EulaDialog {
public:
    // Runs the agreement page and hands its result to the continuation: 1
    // Agree, 2 Disagree, 0 closed.
    static void Show(HINSTANCE instance, const char* pagePath, const char* title, const char* agreeText,
                     const char* disagreeText, void (*continuation)(int result), bool mustScroll);
};

class FolderChooser {
public:
    // Hands the chosen folder (with its trailing backslash) to the
    // continuation, or null when the user cancelled.
    static void Show(HINSTANCE instance, HWND owner, const char* defaultFolder, const char* productName,
                     const char* appendName, uint64_t requiredBytes, bool mayCreateDesktopShortcut, bool mustExist,
                     void (*continuation)(const char* folder));
};

// Checks the installed DirectX (version and revision as DirectX's setup
// library reports them) against the required one and, when it is older,
// asks with dialog 102 whether to install it, go on without it or cancel;
// installing shows DirectX's licence and runs its setup, both owned by the
// owner. SUCCESS when DirectX is new enough, the user goes on without it or
// the setup succeeds (*restartNeeded, only ever set to true, when it asks
// for a restart); CANCEL "{InstallCanceled}" when the user cancels or
// declines the licence; CheckDiskSpace's result with less than 75 MiB free
// for the Windows folder; ERROR "{ErrorInstallingDirectX}" without a
// DirectX folder, when the question cannot be shown, or when the setup
// fails. A library that cannot be loaded, lacks the version call or whose
// call fails counts as the highest version.
void InstallDirectXIfNeeded(InstallResult* result, HINSTANCE instance, HWND owner, uint32_t version,
                            uint32_t revision, const char* versionName, bool* restartNeeded);
// "<program folder>DirectX\" when it holds "DirectX.cab", else the
// "DirectX\" folder of the first CD-ROM drive that holds it, else "".
std::string GetDirectXFolder();
// Dialog 102: 0 install, 1 go on without DirectX (the close box too), 2
// cancel the installation.
INT_PTR CALLBACK DirectXDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Vardmoor
