// register_games_explorer: the game registered in the Games Explorer after
// the commit, under the GUID its attribute stored in the run state when the
// script was read; the uninstall record's line that unregisters it.
#include "FileOperation.h"
#include "App/InstallerState.h"
#include "GamesExplorerTask.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/GamesExplorer.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

class RegisterInGamesExplorer : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<RegisterInGamesExplorer> table{
            {"guid", [](RegisterInGamesExplorer&, const char* value) {
                 g_installerState.gamesExplorerGuid = SubstituteAttribute(value);
                 return InstallResult();
             }},
            {"executable", TextAttribute(&RegisterInGamesExplorer::executable)},
        };
        CreateOperation(result, operation, attributes, table);
    }

    InstallResult Validate() override
    {
        // The text is outside input: escaped like every other record value.
        if (IsWindowsVistaOrLater())
            g_installerState.uninstallLines.push_back("<unregister_game_explorer guid=\"" +
                                                      EscapeXML(g_installerState.gamesExplorerGuid) + "\" />");
        return InstallResult();
    }
    // The program is checked before anything changes.
    InstallResult ConflictCheck() override
    {
        std::string program;
        return JoinPath(EnsureTrailingChar(g_installerState.destination, '\\'), executable, &program);
    }
    InstallResult Execute() override { return InstallResult(); }
    InstallResult Postflight() override
    {
        if (!IsWindowsVistaOrLater())
            return InstallResult();
        const std::string& destination = g_installerState.destination;
        const std::string& text = g_installerState.gamesExplorerGuid;
        GUID guid;
        // A text the runtime refuses names no game, and no folder is
        // removed in its name.
        if (!ParseGameGuid(text, &guid))
            return Unable();
        // A program path that does not fit is never registered cut or empty.
        char program[File::PathBufferSize] = "";
        if (!String::JoinPath(program, sizeof program, destination.c_str(), executable.c_str()))
            return Unable();
        GameRegistration& calls = GetGameRegistration();
        if (calls.add(destination, program, &guid) < 0 && calls.update(guid) < 0)
            return Unable();
        // A reinstall rebuilds the tasks from index 0.
        for (bool allUsers : {false, true}) {
            std::string root;
            if (GetGameTasksFolder(&root, allUsers)) {
                std::string folder = GameTaskRootFolder(root, text);
                if (!folder.empty())
                    File::DeleteTree(folder.c_str(), false);
            }
        }
        return InstallResult();
    }

    std::string executable;

private:
    static InstallResult Unable()
    {
        return InstallResult::MakeWarning(FormatLocalized(
            "{UnableToAdd%sToGamesExplorer}", InstallerProductData.Substitute("{DisplayProductName}").c_str()));
    }
};
VARDMOOR_REGISTER_OPERATION(RegisterInGamesExplorer);

}  // namespace Vardmoor
