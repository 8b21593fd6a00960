// The calls by which the install worker reaches the user interface. Each
// posts its request to the user-interface thread and returns at once.
#pragma once
#include <string>

namespace Vardmoor {

// The progress window's status line.
void PostStatusText(const std::string& text);
// The progress bar: a fraction of the whole run, 0 to 1.
void PostProgressFraction(float fraction);
// Disables the progress window's Cancel button.
void PostDisableCancelButton();

}  // namespace Vardmoor
