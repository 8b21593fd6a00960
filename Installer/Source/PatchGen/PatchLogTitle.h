// The title of a run's entry in the HTML install log, as HTML.
#pragma once
#include <string>

namespace Vardmoor {

// Stand-in in PatchGen/PatchLogTitleStandIn.cpp until the patch generator
// formats the product name with the installed and the target version: the
// escaped product title.
std::string FormatPatchLogTitle();

}  // namespace Vardmoor
