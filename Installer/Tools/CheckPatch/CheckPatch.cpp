// check-patch: a game patch's stage, packed into its archive, read as the
// installer's generator will read it at start-up, before the patch is
// signed and shipped. Every finding is a line "ERROR: ..." or
// "WARNING: ...", naming the file and line and what to fix; a stage it
// passes gets a line of what was checked.
//
//   check-patch ARCHIVE [GAME]
//
// GAME is the folder of the game the patch is made for: the stage is read
// against its data level, locales and versions, and each patch tried on the
// file it patches there. Without it the stage is read against a game made
// for the check in the temporary folder, standing for the level and the
// locales the stage names (its folder's path as long as a game's in
// "C:\Program Files\Vardmoor Entertainment\Emberhold\", or longer), and
// removed again. Exit code 0 when nothing is refused (warnings may be
// printed), 1 when something is, 2 for a wrong command line, an archive
// that does not open, a game folder that is not there or a stand-in game
// that cannot be made.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "PatchGen/PatchStageCheck.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

using namespace Vardmoor;

namespace {

const size_t StandInFolderLength = sizeof "C:\\Program Files\\Vardmoor Entertainment\\Emberhold\\" - 1;

// An archive of the one file.
bool WriteArchive(const std::string& path, const char* name, const std::string& bytes)
{
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), 0x0103);  // read, write, create always
    ArchiveHandle archive = nullptr;
    bool ok = unit && TFileCreateArchive(unit, path.c_str(), 0, 0, &archive, Zorvak::DefaultSectorSize);
    if (unit)
        IOUnit::Release(unit);
    if (!ok)
        return false;
    IOUnit* file = nullptr;
    ok = TFileCreateFile(archive, name, uint32_t(bytes.size()), TFileCreateFlags::Compressed, &file);
    if (file) {
        ok = TFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && ok;
        ok = IOUnit::Release(file) && ok;
    }
    return TFileCloseArchive(archive) && ok;
}

// The game a stage names, as the generator reads a game: the data archives
// its level needs (their presence is what is read of them; at level 1 the
// game's locale is read from Emh.ini in Data\interface.ZVK).
class StandInGame {
public:
    ~StandInGame()
    {
        if (!folder_.empty())
            File::DeleteTree(folder_.c_str(), true);
    }

    bool Make(const StageGame& game)
    {
        wchar_t temporary[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
        if (length == 0 || length > MAX_PATH)
            return false;
        std::string folder = WideStringToUTF8(std::wstring(temporary, length));
        folder = EnsureTrailingChar(folder, '\\') +
                 FormatText("vardmoor-check-patch-%u", unsigned(GetCurrentProcessId()));
        if (folder.size() + 1 < StandInFolderLength)
            folder += std::string(StandInFolderLength - 1 - folder.size(), '-');
        folder += '\\';
        if (!File::MakeDirectory((folder + "Data").c_str(), true))
            return false;
        folder_ = folder;
        if (game.level == 1) {
            const std::string& locale = game.locales.front();
            return WriteArchive(folder + "Data\\interface.ZVK", "Emh.ini",
                                "Language=" + locale.substr(0, 2) + "\r\nCountry=" + locale.substr(2, 2) + "\r\n");
        }
        bool ok = Touch("Data\\common.ZVK") && (game.level < 3 || Touch("Data\\common-2.ZVK"));
        for (const std::string& locale : game.locales) {
            ok = ok && File::MakeDirectory((folder + "Data\\" + locale).c_str(), false) &&
                 Touch("Data\\" + locale + "\\locale-" + locale + ".ZVK") &&
                 Touch("Data\\" + locale + "\\speech-" + locale + ".ZVK");
        }
        return ok;
    }
    const std::string& Folder() const { return folder_; }

private:
    bool Touch(const std::string& name)
    {
        FileHandle* file = nullptr;
        const std::string path = folder_ + name;
        if (!File::CreateWithoutLinks(folder_.c_str(), path.c_str(), FileOpen::Write | FileOpen::CreateNew, &file))
            return false;
        return File::Close(file);
    }

    std::string folder_;
};

}  // namespace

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
    std::string game = line.Count() == 3 ? EnsureTrailingChar(ToBackslashes(line[2]), '\\') : "";
    // A mistyped game would tell a wrong data level, and no loose file.
    if (!game.empty() && !File::IsDirectory(game.c_str())) {
        std::fprintf(stderr, "check-patch: no game folder %s\n", game.c_str());
        return 2;
    }
    StageGame named;
    StandInGame standIn;
    if (game.empty()) {
        named = ReadStageGame();
        if (!standIn.Make(named)) {
            std::fprintf(stderr, "check-patch: no game standing for the stage's could be made in %s\n",
                         standIn.Folder().empty() ? "the temporary folder" : standIn.Folder().c_str());
            return 2;
        }
        game = standIn.Folder();
    }
    const StageCheck check = CheckPatchStage(game, line.Count() == 3 ? nullptr : &named);
    int errors = 0;
    for (const InstallResult& finding : check.findings) {
        errors += finding.IsFailure() ? 1 : 0;
        std::printf("%s: %s\n", InstallResult::GetSeverityName(finding.severity), finding.message.c_str());
    }
    if (errors > 0)
        std::printf("The stage is refused: %d error%s to fix.\n", errors, errors == 1 ? "" : "s");
    else
        std::printf("%s\n", check.checked.c_str());
    return errors > 0 ? 1 : 0;
}
