// The repair service. For now: its log, the one log of this system whose
// lines reach a file.
#pragma once

namespace Vardmoor {
namespace Repair {

// Appends a printf-style line (no line end added) to "Logs/Repair.log" in
// the program folder, through log style 0. A line that cannot be written is
// lost.
void Log(const char* format, ...);

}  // namespace Repair
}  // namespace Vardmoor
