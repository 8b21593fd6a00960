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
std::unique_ptr<LauncherClient> g_launcher;
bool g_linked = false;
}  // namespace

bool InstallerEngine::IsCanceled()
{
    return g_canceled.load();
}

void InstallerEngine::Cancel()
{
    PostDisableCancelButton();
    g_canceled.store(true);
}

void InstallerEngine::ClearCanceled()
{
    g_canceled.store(false);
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
    PostCloseMainWindow();
}

void OnLauncherToggleWindow()
{
    ToggleProgressWindow();
}

}  // namespace Vardmoor
