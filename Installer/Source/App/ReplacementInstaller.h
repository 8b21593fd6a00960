// Handing over to a newer copy of the installer, and fetching the next one.
#pragma once

namespace Vardmoor {

// True when a newer replacement installer was found and launched: this one
// then ends. Stand-in in App/ReplacementInstallerStandIn.cpp: none is found.
bool LaunchNewerReplacementInstaller();
// Starts the background download of the next replacement. Stand-in: nothing.
void StartReplacementDownload();

}  // namespace Vardmoor
