// The install's other dialogs, as the main window reaches them: the
// insert-disc prompt (DiscPrompt.cpp), the agreement page (EulaDialog.cpp),
// the installation-folder chooser (FolderChooser.cpp) and the DirectX check
// and setup (DirectXSetup.cpp). Each is modal and runs on the thread that
// calls it, the user-interface thread but for DirectX, which runs where its
// operation does. Results: 1 for the first choice, 2 for the second, 0 when
// closed, unless a dialog says otherwise.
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
    // Runs the agreement page (dialog 101, without an owner) and hands its
    // result to the continuation: 1 Agree, 2 Disagree, 0 closed (the close
    // box or Escape), -1 when the dialog could not be made. With mustScroll,
    // Agree is enabled only once the page has been seen scrolled to its end,
    // from a second after the dialog opened; a page that cannot be shown
    // leaves it disabled.
    static void Show(HINSTANCE instance, const char* pagePath, const char* title, const char* agreeText,
                     const char* disagreeText, void (*continuation)(int result), bool mustScroll);
};
INT_PTR CALLBACK EulaDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Once the delay has passed, with mustScroll, until Agree is on: enables
// Agree (with the "{ConfirmAgreement}" hint and the focus) when the view's
// page end is in view.
void CheckScrolledToEnd(HWND dialog);
// Lets the view go, then ends the dialog with the result.
void EndEulaDialog(HWND dialog, int result);

class FolderChooser {
public:
    // Runs dialog 103, owned by the owner, proposing the default folder
    // followed by the append name, and hands the chosen folder (with its
    // trailing backslash) to the continuation, or null when the user
    // cancelled. OK sets or clears the run's desktop-shortcut option as the
    // box is ticked (the box is hidden, and stays ticked, unless
    // mayCreateDesktopShortcut).
    static void Show(HINSTANCE instance, HWND owner, const char* defaultFolder, const char* productName,
                     const char* appendName, uint64_t requiredBytes, bool mayCreateDesktopShortcut, bool mustExist,
                     void (*continuation)(const char* folder));
};
INT_PTR CALLBACK FolderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The verdict on a folder text (with its trailing backslash), every failure
// an ERROR: "{Win32_InvalidDirectory}" for a bare root or no root, 260
// characters or more, a character no file name may hold or a ';' from the
// third character on, a space beside a backslash or two backslashes in a
// row (after the first character), or a nearest existing folder where no
// folder can be made (the test never removes a folder it did not make);
// "{Win32_NotEnoughSpace}" with less free than required there;
// "{Win32_DirectoryDoesNotExist}" when it must exist and does not. Else a
// MESSAGE: "{Win32_DirectoryExists}" for an existing folder that need not
// exist, "{Win32_PleaseChooseDirectory}" otherwise.
InstallResult ValidateInstallFolder(const std::string& folder, uint64_t requiredBytes, bool mustExist);
// The verdict on the text as the dialog shows it: the header, OK, the free
// space, and the chosen folder when the text is usable.
void UpdateFolderChoice(HWND dialog, const std::string& text);

// Checks the installed DirectX (version and revision as DirectX's setup
// library reports them) against the required one and, when it is older,
// asks with dialog 102 whether to install it, go on without it or cancel;
// installing shows DirectX's licence and runs its setup, both owned by the
// owner. SUCCESS when DirectX is new enough, the user goes on without it or
// the setup succeeds (*restartNeeded, only ever set to true, when it asks
// for a restart); CANCEL "{InstallCanceled}" when the user cancels or
// declines the licence; CheckDiskSpace's result with less than 75 MiB free
// for the Windows folder; ERROR "{ErrorInstallingDirectX}" without a
// DirectX folder (GetDirectXFolder, DiscSearch.h), when the question cannot
// be shown, or when the setup fails. A library that cannot be loaded, lacks
// the version call or whose call fails counts as the highest version.
void InstallDirectXIfNeeded(InstallResult* result, HINSTANCE instance, HWND owner, uint32_t version,
                            uint32_t revision, const char* versionName, bool* restartNeeded);
// Dialog 102: 0 install, 1 go on without DirectX (the close box too), 2
// cancel the installation.
INT_PTR CALLBACK DirectXDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Vardmoor
