// add_remove_programs: the product's entry in the Windows list of installed
// programs, written after the commit, and from Validate the uninstall
// record's line that removes it again.
#include "FileOperation.h"
#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

class CreateAddRemoveProgramsEntry : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<CreateAddRemoveProgramsEntry> table{
            {"product", TextAttribute(&CreateAddRemoveProgramsEntry::product)},
            {"icon_path", TextAttribute(&CreateAddRemoveProgramsEntry::iconPath)},
            {"uninstaller_path", TextAttribute(&CreateAddRemoveProgramsEntry::uninstallerPath)},
        };
        CreateOperation(result, operation, attributes, table);
    }

    InstallResult Validate() override
    {
        const char* missing = product.empty()          ? "Product name left unspecified."
                              : iconPath.empty()       ? "Path to icon file left unspecified."
                              : uninstallerPath.empty() ? "Path to uninstaller left unspecified."
                                                        : nullptr;
        if (missing)
            return InstallResult::MakeError(
                FormatLocalized("%s {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)", missing));
        // Record lines are never cut, whatever the name's length.
        g_installerState.uninstallLines.push_back("<uninstall_add_remove_programs product=\"" + EscapeXML(product) +
                                                  "\" />");
        return InstallResult();
    }
    InstallResult ComputeCost() override
    {
        weight = 32768;
        bytes = 1024;
        return InstallResult();
    }
    // The paths are checked before anything changes.
    InstallResult ConflictCheck() override
    {
        std::string icon, uninstaller;
        return Paths(&icon, &uninstaller);
    }
    InstallResult Execute() override { return InstallResult(); }
    // The folders as the surrounding scope and the run state hold them now,
    // joined without a separator.
    InstallResult Postflight() override
    {
        std::string icon, uninstaller;
        InstallResult refused = Paths(&icon, &uninstaller);
        if (refused.IsFailure()) {
            refused.severity = InstallResult::WARNING;
            return refused;
        }
        return RegisterUninstallEntry(product, icon, uninstaller);
    }
    InstallResult Paths(std::string* icon, std::string* uninstaller) const
    {
        InstallResult r = JoinPath(g_installerState.targetPath, iconPath, icon);
        // A product that names no uninstall folder gets its uninstaller's
        // bare name in the entry: nothing is read or written at it.
        if (!r.IsFailure() && g_installerState.uninstallFolder.empty())
            *uninstaller = ToBackslashes(uninstallerPath);
        else if (!r.IsFailure())
            r = JoinPath(g_installerState.uninstallFolder, uninstallerPath, uninstaller);
        return r;
    }

    std::string product;
    std::string iconPath;
    std::string uninstallerPath;
};
VARDMOOR_REGISTER_OPERATION(CreateAddRemoveProgramsEntry);

}  // namespace Vardmoor
