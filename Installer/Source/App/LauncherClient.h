// The installer's side of the link to a launcher process: when the
// installer runs hidden under a launcher (the option hiddenProcessing, the
// port from hiddenPort), it reports to it over a request/reply channel on
// the loopback address.
//
// To the launcher (each message prepared with CommChannel::InitMessage):
//   0x8001 {1001, 0}         the hello, from Connect; reply awaited
//   0x8002 {1, 0}            the install completed; reply awaited
//   0x8003 {value, scale}    progress, value / scale done (whole percent x
//                            10000 over 1000000)
//   0x8004 {kind, flag}      a text in the system's ANSI code page with its
//                            NUL: kind 0 the status line (flag 0), 1 a
//                            message list, 3 one after a cancel (flag: the
//                            list's button is the repair button)
// An awaited reply is accepted only as 0x7001 with argument 0 equal to 0.
// From the launcher: 0x8002 closes the installer, 0x8005 shows or hides the
// progress window; both only post to the user-interface thread. Any other
// message is not handled (-1). A request that wants a reply is answered
// 0x7001 with the handler's result in argument 0. A connection that fails
// closes the installer as soon as the channel sees it, a cancel until the
// commit has begun.
//
// The link is unauthenticated: the launcher's protocol is fixed and it
// listens on the loopback address only. Sends come from the user-interface
// thread and the install worker's final message list; the channel writes a
// message's frames under one lock, and every field here is set before the
// channel's receiver starts.
#pragma once
#include <cstdint>
#include <string>

#include "System/Net/CommChannel.h"

namespace Vardmoor {

class InstallerEngine;

namespace LauncherMessage {
constexpr uint16_t Hello = 0x8001;
constexpr uint16_t InstallComplete = 0x8002;  // to the launcher; from it: close
constexpr uint16_t Progress = 0x8003;
constexpr uint16_t Text = 0x8004;
constexpr uint16_t ToggleWindow = 0x8005;
}  // namespace LauncherMessage

// The text kinds of SendText.
namespace LauncherTextKind {
constexpr int Status = 0;
constexpr int MessageList = 1;
constexpr int CanceledMessageList = 3;
}  // namespace LauncherTextKind

class LauncherClient {
public:
    static constexpr uint16_t DefaultPort = 9111;
    static constexpr int HelloValue = 1001;

    // Starts the socket layer.
    explicit LauncherClient(uint16_t port = DefaultPort);
    // Deletes the channel (which stops every socket receive of the process,
    // Socket::RequestStop) and stops the socket layer.
    virtual ~LauncherClient();
    LauncherClient(const LauncherClient&) = delete;
    LauncherClient& operator=(const LauncherClient&) = delete;

    // Connects to the launcher on 127.0.0.1 at the port (a refused port
    // shows only at the channel's 5 s deadline), sends the hello {value, 0}
    // and waits for the reply. The engine becomes the context of the
    // launcher's requests. False when nothing listens, the channel's own
    // handshake fails, or the reply is not 0x7001/0.
    bool Connect(int value, InstallerEngine* engine);
    // Sends 0x8002 {1} and waits for the reply; true when it is 0x7001/0.
    virtual bool SendInstallComplete();
    // Sends 0x8003 {value, scale}. When the send fails and the channel is no
    // longer connected, the installer closes (OnLauncherClose), as it does
    // once the channel sees the connection fail: a lost launcher ends the
    // run. False on a failed send.
    virtual bool SendProgress(int value, int scale);
    // Sends 0x8004 {kind, flag} with the text in the ANSI code page and its
    // NUL ("" gives a body of one NUL byte). True when sent.
    virtual bool SendText(const std::string& text, int kind, bool flag);

    // The launcher's requests, on the channel's receiver thread: 0 handled,
    // -1 not (also without a context).
    static int OnRequest(CommChannel::CommMessage* message, void* context);

private:
    // The channel's handler: OnRequest with the engine, then the answer.
    static int HandleRequest(CommChannel::CommMessage* message, void* client, CommChannel::HandlerReplacement*);
    // The channel lost its connection: as a failed progress report.
    static void Lost(void* client);
    bool SendAwaitingReply(uint16_t id, int argument0, int argument1);

    CommChannel::CClientChannel* channel_ = nullptr;
    uint16_t port_;
    InstallerEngine* engine_ = nullptr;
};

// UTF-8 through UTF-16 to the system's ANSI code page; a character without
// an ANSI form becomes the code page's default character. "" for "".
std::string ConvertUtf8ToAnsi(const std::string& text);

}  // namespace Vardmoor
