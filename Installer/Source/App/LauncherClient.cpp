/*
 * Connects the installer to a launcher on the same machine over a socket and carries messages both
 * ways. ConnectLauncher creates the client, whose Connect installs the callbacks, starts the
 * channel and sends a greeting that the launcher must accept. After that, progress and texts go
 * out without waiting for an answer, while the completion message waits for one. Incoming requests
 * pass through HandleRequest to OnRequest, which turns them into closing the run or toggling the
 * window. A lost connection also closes the run.
 */
#include "App/LauncherClient.h"

#include <windows.h>

#include <vector>

#include "App/InstallerEngine.h"
#include "InstallerStrings.h"
#include "System/Net/Socket.h"

namespace Vardmoor {

using CommChannel::CommMessage;

namespace {

constexpr int Accepted = 0;
// Sent back for an unknown request or when no engine is set; SendAwaitingReply would read it as a
// refusal.
constexpr int NotHandled = -1;

bool g_toolsPatching = false;

}  // namespace

void LauncherClient::Lost(void* client)
{
    // Without an engine there is no run to end.
    if (static_cast<LauncherClient*>(client)->engine_)
        OnLauncherClose();
}

int LauncherClient::HandleRequest(CommMessage* message, void* client, CommChannel::HandlerReplacement*)
{
    auto* self = static_cast<LauncherClient*>(client);
    int result = OnRequest(message, self->engine_);
    // The result travels in the first argument, the place where SendAwaitingReply looks for it on
    // its side. A request without the flag is still carried out, but gets no answer.
    if (message->flags & CommChannel::MessageFlag::WantsReply) {
        CommMessage answer;
        CommChannel::InitMessage(&answer, message);
        answer.messageId = CommChannel::MessageId::Reply;
        answer.arguments[0] = result;
        self->channel_->Send(&answer, nullptr, nullptr);
    }
    return result;
}

LauncherClient::LauncherClient(uint16_t port) : port_(port)
{
    Socket::Initialize();
}

LauncherClient::~LauncherClient()
{
    // The channel goes before Socket::Cleanup, which balances the Initialize of the constructor,
    // so it is torn down while sockets still work.
    delete channel_;
    Socket::Cleanup();
}

bool LauncherClient::Connect(int value, InstallerEngine* engine)
{
    // A repeated Connect drops the former channel and starts afresh.
    delete channel_;
    channel_ = new CommChannel::CClientChannel;
    // Set before the receiver thread starts, which reads them.
    engine_ = engine;
    channel_->SetHandler(HandleRequest, this);
    // A launcher that goes away ends the run at once, not only at the next
    // progress report, which may come after the commit.
    channel_->SetLostCallback(Lost);
    if (channel_->Start(port_, "127.0.0.1") != 0)
        return false;
    // An open connection is not enough: the result is true when the launcher also answers the
    // greeting with Accepted.
    return SendAwaitingReply(LauncherMessage::Hello, value, 0);
}

bool LauncherClient::SendAwaitingReply(uint16_t id, int argument0, int argument1)
{
    if (!channel_)
        return false;
    CommMessage message, reply;
    CommChannel::InitMessage(&message, nullptr);
    message.messageId = id;
    message.arguments[0] = argument0;
    message.arguments[1] = argument1;
    CommChannel::InitMessage(&reply, nullptr);
    int sent = channel_->Send(&message, nullptr, &reply);
    // A failed send, an answer of another kind and a refusal all come out as false, so callers
    // cannot tell them apart.
    bool accepted = sent == 0 && reply.messageId == CommChannel::MessageId::Reply && reply.arguments[0] == Accepted;
    // Done whatever the outcome, because the reply's body is not used here.
    CommChannel::ReleaseBody(&reply);
    return accepted;
}

bool LauncherClient::SendInstallComplete()
{
    return SendAwaitingReply(LauncherMessage::InstallComplete, 1, 0);
}

bool LauncherClient::SendProgress(int value, int scale)
{
    if (!channel_)
        return false;
    CommMessage message;
    CommChannel::InitMessage(&message, nullptr);
    message.messageId = LauncherMessage::Progress;
    message.arguments[0] = value;
    message.arguments[1] = scale;
    if (channel_->Send(&message, nullptr, nullptr) == 0)
        return true;
    // A failed send ends the run just when the connection is gone; with the connection still up,
    // the caller simply gets false.
    if (!channel_->IsConnected(INVALID_SOCKET) && engine_)
        OnLauncherClose();
    return false;
}

bool LauncherClient::SendText(const std::string& text, int kind, bool flag)
{
    if (!channel_)
        return false;
    std::string ansi = ConvertUtf8ToAnsi(text);
    std::vector<char> body(ansi.begin(), ansi.end());
    // The terminating null is part of the body and counted in its length, so "Hi" is sent as 3
    // bytes.
    body.push_back('\0');
    CommMessage message;
    CommChannel::InitMessage(&message, nullptr);
    message.messageId = LauncherMessage::Text;
    message.arguments[0] = kind;
    message.arguments[1] = flag ? 1 : 0;
    message.bodyLength = uint32_t(body.size());
    message.body = body.data();
    return channel_->Send(&message, nullptr, nullptr) == 0;
}

int LauncherClient::OnRequest(CommMessage* message, void* context)
{
    int result = NotHandled;
    if (context) {
        // The same id has two directions: sent by the installer it reports completion, while
        // received from the launcher it closes the run.
        if (message->messageId == LauncherMessage::InstallComplete) {
            OnLauncherClose();
            result = Accepted;
        } else if (message->messageId == LauncherMessage::ToggleWindow) {
            OnLauncherToggleWindow();
            result = Accepted;
        }
    }
    return result;
}

std::string ConvertUtf8ToAnsi(const std::string& text)
{
    if (text.empty())
        return "";
    std::wstring wide = UTF8StringToWide(text);
    // The first call measures. As the length is passed explicitly, the size counts no terminating
    // null and the string is filled exactly by the second call.
    int size = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return "";
    std::string ansi(size_t(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), ansi.data(), size, nullptr, nullptr);
    return ansi;
}

bool InstallerEngine::ConnectLauncher(bool asked, uint16_t port, bool toolsPatching)
{
    // Stored before the early return, so IsToolsPatching is right for a run without a launcher
    // too.
    g_toolsPatching = toolsPatching;
    if (!asked)
        return true;
    auto* client = new LauncherClient(port);
    bool connected = client->Connect(LauncherClient::HelloValue, &g_installerEngine);
    // The client is handed over even when the connection failed, with the outcome beside it.
    SetLauncherClient(client, connected);
    return connected;
}

bool InstallerEngine::IsToolsPatching() { return g_toolsPatching; }

}  // namespace Vardmoor
