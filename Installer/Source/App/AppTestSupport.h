// What the installer application's tests share: the peers App/TestData.sh
// started on 127.0.0.1 (lighttpd over www/, the misbehaving HTTP server,
// the fake launchers) and the prefix's folder of replacement installers.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace Vardmoor {
namespace AppTest {

// The Windows path of a file of lighttpd's www/, and the URL it serves it at.
std::string WwwPath(const std::string& name);
std::string ServedURL(const std::string& name);
// A path of TestPeers.py's HTTP server ("/stall/0.6", "/drip").
std::string PeerURL(const std::string& path);

// The body of a control request to the fake launchers ("/log/accepting").
std::string LauncherControl(const std::string& request);
// The lines of the launcher's latest connection (LauncherPeers.py).
std::vector<std::string> LauncherLog(const char* launcher);
// Waits until the launcher's latest connection has carried the line; false
// when it never did within the bound.
bool WaitForLauncherLine(const char* launcher, const std::string& line, DWORD bound = 30000);
// The launcher's connections so far.
int CountLauncherConnections(const char* launcher);

// Removes "<all-users data>\Vardmoor" with everything in it: filed
// replacements persist in the prefix.
void RemoveReplacements();

}  // namespace AppTest
}  // namespace Vardmoor
