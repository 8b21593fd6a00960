// The install's other dialogs, as the main window reaches them: the
// insert-disc prompt, the agreement page, the installation-folder chooser
// and the DirectX check. Stand-ins in
// Win32/DialogsStandIn.cpp until the dialogs are built, each acting as its
// unavailable case.
#pragma once
#include <windows.h>

#include <cstdint>

#include "InstallResult.h"

namespace Vardmoor {

class DiscPrompt {
public:
    // Fills result (260 bytes) with the root of the drive that holds the
    // disc ("D:\"), asking the user to insert it when no drive does; leaves
    // it empty when the user gave up.
    static void Ask(HINSTANCE instance, HWND owner, const char* volumeLabel, const char* checkFile,
                    const char* discName, char* result);
};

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

// Checks the installed DirectX against the version and, when it is older,
// offers to install it. Sets *restartNeeded (only ever to true) when the
// setup asks for a restart.
void InstallDirectXIfNeeded(InstallResult* result, HINSTANCE instance, HWND owner, uint32_t version,
                            uint32_t revision, const char* versionName, bool* restartNeeded);

}  // namespace Vardmoor
