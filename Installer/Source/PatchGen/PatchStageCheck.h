// The patch maker's check of a game patch before it ships: its command file
// and lists read from the open archives as the generator will read them at
// start-up, and what would fail a user's run, or quietly patch less, told
// by file and line with what to fix. The program never runs it: it stays
// lenient where the patch maker errs, and the packer refuses instead.
#pragma once
#include <string>

#include "OperationList.h"

namespace Vardmoor {

// Every finding, in the order of the files and their lines, each text
// starting with the file and line ("patch.lst, line 3: ..."). An ERROR for
// what the patch must not ship with: a required list missing; a byte-order
// mark or a line that is not text; a line whose fields do not fit its
// list's (per-locale data or not); a locale code outside the locale table;
// a target the generator refuses; a patch file the archives do not hold; a
// target spelled with '/' in one place and '\' in another; a loose target
// that hdfiles.lst does not name (for its locale, optional, or, with the
// game, a file lying in its folder); a version condition that does not read.
// A WARNING for what the program ignores or cannot guard: a command file
// keyword outside its table, no version condition, or none that names a
// file the patch changes. The game folder (ending with '\') is the game
// the patch is made for, or empty: its common data archive then tells the
// per-locale data, else TargetVersion's first number does.
MessageList CheckPatchStage(const std::string& gameFolder);

}  // namespace Vardmoor
