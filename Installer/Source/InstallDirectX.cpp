// install_directx: makes sure the machine has at least a DirectX version
// before anything is installed. Works in Validate, on the user-interface
// thread before the destination is chosen: finds the setup beside the
// starting program or on a CD-ROM (asking for the script's disc), asks the
// user when it is nowhere, runs the check and setup. Going on without it is
// reported in Execute.
#include <cstdio>

#include "FileOperation.h"
#include "Conditions.h"
#include "UIRequests.h"
#include "Win32/DiscSearch.h"

namespace Vardmoor {

class InstallDirectX : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<InstallDirectX> table{
            {"minimum_version", &InstallDirectX::SetMinimumVersion},
            {"version_string", TextAttribute(&InstallDirectX::versionText)},
            {"using_cd_title", TextAttribute(&InstallDirectX::discTitle)},
            {"cd_file", TextAttribute(&InstallDirectX::checkFile)},
            {"cd_name", TextAttribute(&InstallDirectX::discName)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // Two hexadecimal numbers, major and minor; a number that does not read
    // keeps its value.
    InstallResult SetMinimumVersion(const char* value)
    {
        std::sscanf(SubstituteAttribute(value).c_str(), "%x,%x", &major, &minor);
        return InstallResult();
    }

    InstallResult Validate() override
    {
        if (major == 0)
            return InstallResult::MakeError(
                FormatLocalized("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"));
        // The setup looks for its library itself: the setup counts as there
        // only where that same search finds it, or a run would stop at the
        // setup's error where the question below lets the user go on.
        UIRequests& ui = GetUIRequests();
        bool found = !GetDirectXFolder().empty();
        if (!found && !checkFile.empty() && !discName.empty()) {
            // The script's disc is asked for unless a CD-ROM drive holds it;
            // what counts is still where the setup's search finds the setup.
            if (FindDiscPath(discTitle, checkFile, CDROMDriveType).empty())
                ui.requestDisc(discTitle, checkFile, discName);
            found = !GetDirectXFolder().empty();
        }
        if (!found) {
            MessageList question{InstallResult::MakeWarning(FormatLocalized("{Folder%sNotFound}", "DirectX"))};
            int choice = ui.showMessages(question, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}"),
                                         FormatLocalized("{Cancel}"), 1);
            if (choice != 1)
                return InstallResult::MakeCancel("");
            deferred = InstallResult::MakeMessage(FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
            return InstallResult();
        }
        bool restart = false;
        InstallResult result = ui.showDirectXSetup(major, minor, versionText, &restart);
        if (restart) {
            Conditions.SetSystemCondition("PromptForRestart", true);
            Conditions.SetSystemCondition("RestartRequired", true);
        }
        return result;
    }
    InstallResult Execute() override { return deferred; }

    InstallResult deferred;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string versionText;
    std::string discTitle;
    std::string checkFile;
    std::string discName;
};
VARDMOOR_REGISTER_OPERATION(InstallDirectX);

}  // namespace Vardmoor
