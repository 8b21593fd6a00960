// The installer's start-up and shutdown, as the program entry runs them, and
// the process-wide facts start-up leaves behind. Stand-ins in
// App/StartupStandIn.cpp until the start-up is built.
#pragma once
#include <string>

namespace Vardmoor {

// True when the program may go on to its main window.
bool StartUpInstaller();
void ShutDownInstaller();

// The install folder fixed before the run (with its trailing '\'); empty when
// none.
std::string GetPresetDestination();
void SetPresetDestination(const std::string& folder);
// The program that started the install (the path option, else this program).
std::string GetBootstrapEXE();

// Whether the skin archive opened at start-up: the progress window and the
// message list then take their skinned look.
bool IsSkinnedLook();
void SetSkinnedLook(bool skinned);

}  // namespace Vardmoor
