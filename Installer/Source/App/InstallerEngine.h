// The object that runs an install: it owns the run's operation list and
// carries the flags the user interface and the operations consult.
#pragma once
#include <cstdint>
#include <string>

#include "OperationList.h"

namespace Vardmoor {

class LauncherClient;

class InstallerEngine : public OperationList {
public:
    // Starts a run on the user-interface thread (the program entry calls it
    // when a preset destination exists). The interim run in
    // App/InstallFlowStandIn.cpp until the install flow is built: the script
    // found beside the program or in the installer-data archive, installed
    // into the preset destination on a worker, which closes the main window
    // when it ends.
    static void Start(const std::string& conditions);
    // The program's exit code for the run (ExitCode of App/Startup.h):
    // completed, notCompleted or canceled; completed before any run.
    static int GetExitCode();

    // The cancel request: written by the user-interface thread, read between
    // operations and inside long loops by the install worker.
    static bool IsCanceled();
    // Asks the user interface to disable the Cancel button (posted), then
    // sets the flag.
    static void Cancel();
    // A run's start clears the flag.
    static void ClearCanceled();

    // True while the install worker runs.
    static bool IsInstalling();
    static void SetInstalling(bool installing);

    // Asked (hiddenProcessing), links to the launcher on the loopback port;
    // true without a link when not asked. Keeps the tools-patching flag.
    // Stand-in in App/LauncherLinkStandIn.cpp until the launcher link is
    // built: a link asked for is never made.
    static bool ConnectLauncher(bool asked, uint16_t port, bool toolsPatching);
    static bool IsToolsPatching();
    // The launcher link: linked once a client has connected. The engine
    // owns the client.
    static bool IsLinked();
    static LauncherClient* GetLauncherClient();
    static void SetLauncherClient(LauncherClient* client, bool linked);
    // Forwarded to the launcher only when linked.
    static void ReportProgress(int value, int scale);
    static void ReportStatus(const std::string& text);
};

// The launcher's requests.
void OnLauncherClose();
void OnLauncherToggleWindow();

}  // namespace Vardmoor
