#include "App/InstallerEngine.h"

#include <atomic>

#include "Win32/Bridge.h"

namespace Vardmoor {

namespace {
std::atomic<bool> g_canceled{false};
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

}  // namespace Vardmoor
