// install_directx: makes sure the machine has at least a DirectX version
// before anything is installed. Works in Validate, on the user-interface
// thread before the destination is chosen: finds the setup beside the
// starting program or on a disc, asks the user when it is nowhere, runs the
// check and setup. Going on without it is reported in Execute.
#include <cstdio>

#include "FileOperation.h"
#include "App/SupportFiles.h"
#include "Conditions.h"
#include "System/File/File.h"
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
        std::string folder = FormatText("%sDirectX\\", GetBootstrapPath().c_str());
        UIRequests& ui = GetUIRequests();
        bool found = File::IsDirectory(folder.c_str());
        if (!found && !checkFile.empty() && !discName.empty()) {
            // The disc only tells that the setup can be reached; the setup
            // looks for its library itself.
            std::string disc = FindDiscPath(discTitle, checkFile);
            if (disc.empty())
                disc = ui.requestDisc(discTitle, checkFile, discName);
            found = !disc.empty();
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
