// check-patch: a game patch's stage, packed into its archive, read as the
// installer's generator will read it at start-up, before the patch is
// signed and shipped. Every finding is a line "ERROR: ..." or
// "WARNING: ...", naming the file and line and what to fix.
//
//   check-patch ARCHIVE [GAME]
//
// GAME, the folder of the game the patch is made for, tells whether its
// data is per locale (else the command file's TargetVersion tells) and
// which targets are its loose files. Exit code 0 when nothing is refused
// (warnings may be printed), 1 when something is, 2 for a wrong command
// line, an archive that does not open or a game folder that is not there.
#include <cstdio>
#include <string>

#include "InstallerStrings.h"
#include "PatchGen/PatchStageCheck.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/File/File.h"
#include "System/Process/Process.h"

using namespace Vardmoor;

int main()
{
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    Utf8CommandLine line;
    if (line.Count() < 2 || line.Count() > 3) {
        std::fputs("usage: check-patch ARCHIVE [GAME]\n", stderr);
        return 2;
    }
    ZVKArchive archive;
    InstallResult opened = archive.Open(line[1], 0);
    if (opened.IsFailure()) {
        std::fprintf(stderr, "check-patch: %s\n", opened.message.c_str());
        return 2;
    }
    // The generator's own refusals come in the texts the patch carries.
    SymbolTableParser localization(InstallerLocalization, "localization", true);
    localization.LoadSupportFile(archive.GetHandle(), "Localization.xml", true);
    const std::string game = line.Count() == 3 ? EnsureTrailingChar(ToBackslashes(line[2]), '\\') : "";
    // A mistyped game would tell a wrong data level, and no loose file.
    if (!game.empty() && !File::IsDirectory(game.c_str())) {
        std::fprintf(stderr, "check-patch: no game folder %s\n", game.c_str());
        return 2;
    }
    int errors = 0;
    for (const InstallResult& finding : CheckPatchStage(game)) {
        errors += finding.IsFailure() ? 1 : 0;
        std::printf("%s: %s\n", InstallResult::GetSeverityName(finding.severity), finding.message.c_str());
    }
    if (errors > 0)
        std::printf("The stage is refused: %d error%s to fix.\n", errors, errors == 1 ? "" : "s");
    return errors > 0 ? 1 : 0;
}
