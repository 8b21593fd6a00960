// The title of a run's entry in the HTML install log, as HTML.
#pragma once
#include <string>

namespace Vardmoor {

// The escaped product name, then the installed and the target version texts
// of the patch command file (escaped, in their "ver" spans), those of them
// read; the name is never read as a format.
std::string FormatPatchLogTitle();

}  // namespace Vardmoor
