// The installer's side of the link to a launcher process, as the progress
// window and the install engine use it. The link itself (connection,
// messages, requests from the launcher) implements these calls.
#pragma once
#include <string>

namespace Vardmoor {

class LauncherClient {
public:
    virtual ~LauncherClient() = default;
    // Waits for the launcher's reply; false when none came.
    virtual bool SendInstallComplete() = 0;
    // value / scale is the fraction done.
    virtual bool SendProgress(int value, int scale) = 0;
    // kind: 0 status line, 1 message list, 3 message list after a cancel.
    virtual bool SendText(const std::string& text, int kind, bool flag) = 0;
};

}  // namespace Vardmoor
