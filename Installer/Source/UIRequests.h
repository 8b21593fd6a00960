// What the script operations ask of the user interface and of the install
// flow's dialogs: a disc, the DirectX setup, a choice over a message list,
// a status text. One table of calls, so that the tests of the operations
// answer in the user's place; the installer leaves the defaults.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"
#include "OperationList.h"

namespace Vardmoor {

struct UIRequests {
    // The drive root of the disc the user inserted ("D:\"), or "" when the
    // user gave up. Waits for the user-interface thread.
    std::string (*requestDisc)(const std::string& title, const std::string& checkFile, const std::string& name);
    // The DirectX check and setup; sets *restart when Windows must restart.
    InstallResult (*showDirectXSetup)(uint32_t major, uint32_t minor, const std::string& versionText, bool* restart);
    // The message list with two buttons: 1 for the first, 2 for the second.
    int (*showMessages)(const MessageList& messages, const std::string& title, const std::string& first,
                        const std::string& second, int defaultChoice);
    // The progress window's status line; does not wait.
    void (*postStatusText)(const std::string& text);
    // The status line naming the file being written, held to a few changes
    // a second; does not wait.
    void (*postFileStatusText)(const std::string& text);
};

// The table in use; its defaults are the user interface's own calls.
UIRequests& GetUIRequests();
// The user interface's own calls.
UIRequests DefaultUIRequests();

}  // namespace Vardmoor
