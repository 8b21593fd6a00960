// The patch maker's check of a game patch before it ships: its command file
// and lists, read from the open archives by the generator's own readers
// (ReadPatchCmd, the list readers, the locale table) against the game the
// patch is made for, or against a game standing for the one the stage
// names, and what would fail a user's run, or quietly patch less, told by
// file and line with what to fix. The program never runs it: it stays
// lenient where the patch maker errs, and the packer refuses instead.
#pragma once
#include <string>
#include <vector>

#include "OperationList.h"

namespace Vardmoor {

// What the stage tells of the game it is made for, read before any game is
// known: the data level of TargetVersion's first number (2, as a game with
// per-locale data, when it names none of 1 to 3), and the locales a game of
// that level would need for the stage to read: the codes of the locale
// table, "base" aside, that patch.lst's lines name (enUS when they name
// none); at level 1 the game's locale, patch.cmd's Language when it is a
// code of the table, else enUS.
struct StageGame {
    int level = 2;
    std::vector<std::string> locales;
};
StageGame ReadStageGame();

struct StageCheck {
    // Every finding, by file and line in the order the generator reads
    // them, each text starting with the file and line ("patch.lst, line 3:
    // ..."). An ERROR for what the installer refuses at start-up (the
    // generator's refusal, in its words, and what to fix), what fails its run
    // or what it reads otherwise than the line means; a WARNING for what the
    // installer reads as meant but is worth fixing, or ignores.
    MessageList findings;
    // One line of what was checked against what.
    std::string checked;
};

// The stage of the open archives, read against the game folder (ending with
// '\'). With standIn null it is the game the patch is made for: its data
// level and locales, its version resources, its loose files and archives,
// and each patch checked against the file it patches there, as the run
// will. Otherwise the folder holds the game the caller made from standIn
// (ReadStageGame): its data archives, at the level and with the locales
// standIn names, and no program or file of its own; each version condition
// is then met by the version it asks for, where a version can meet it.
StageCheck CheckPatchStage(const std::string& gameFolder, const StageGame* standIn);

}  // namespace Vardmoor
