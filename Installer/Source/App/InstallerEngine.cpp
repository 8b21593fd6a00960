#include "App/InstallerEngine.h"

#include <atomic>
#include <memory>

#include "App/LauncherClient.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

namespace {
std::atomic<bool> g_canceled{false};
std::atomic<bool> g_installing{false};
// One word, so that a cancel and the commit's start can never both win.
enum RunState : int { running, canceled, committing };
std::atomic<int> g_runState{running};
std::unique_ptr<LauncherClient> g_launcher;
bool g_linked = false;
}  // namespace

bool InstallerEngine::IsCanceled()
{
    return g_canceled.load();
}

void InstallerEngine::Cancel()
{
    int state = running;
    if (!g_runState.compare_exchange_strong(state, canceled) && state != canceled)
        return;
    PostDisableCancelButton();
    g_canceled.store(true);
}

void InstallerEngine::ClearCanceled()
{
    g_canceled.store(false);
    g_runState.store(running);
}

bool InstallerEngine::BeginCommit()
{
    int state = running;
    return g_runState.compare_exchange_strong(state, committing);
}

bool InstallerEngine::IsCommitting()
{
    return g_runState.load() == committing;
}

bool InstallerEngine::IsInstalling()
{
    return g_installing.load();
}

void InstallerEngine::SetInstalling(bool installing)
{
    g_installing.store(installing);
}

bool InstallerEngine::IsLinked()
{
    return g_linked;
}

LauncherClient* InstallerEngine::GetLauncherClient()
{
    return g_launcher.get();
}

void InstallerEngine::SetLauncherClient(LauncherClient* client, bool linked)
{
    g_launcher.reset(client);
    g_linked = linked && client;
}

void InstallerEngine::ReportProgress(int value, int scale)
{
    if (g_linked)
        g_launcher->SendProgress(value, scale);
}

void InstallerEngine::ReportStatus(const std::string& text)
{
    if (g_linked)
        g_launcher->SendText(text, 0, false);
}

void OnLauncherClose()
{
    // The cancel that the main window makes of the close while installing,
    // made at once: the close itself is only posted, and a run that goes on
    // meanwhile could reach its commit first.
    if (InstallerEngine::IsInstalling())
        InstallerEngine::Cancel();
    PostCloseMainWindow();
}

void OnLauncherToggleWindow()
{
    ToggleProgressWindow();
}

}  // namespace Vardmoor
