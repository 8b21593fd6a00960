/*
 * Turns a location keyword into a folder and hands it to SetPath, which OpenSourcePath and
 * OpenTargetPath override to store it in the run state. SetLocation must have succeeded first,
 * since Validate refuses a location still at none.
 */
#include "App/InstallerState.h"
#include "ScopeOperation.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

InstallResult OpenSourceOrTargetPath::SetLocation(const char* value)
{
    static const KeywordTable locations{
        {"root", root},       {"user", user},           {"uninstall", uninstall},
        {"desktop", desktop}, {"start_menu", start_menu}, {"start_menu_user", start_menu_user},
    };
    if (locations.Lookup(value, &location))
        return InstallResult();
    return InstallResult::MakeError(
        FormatText("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value));
}

InstallResult OpenSourceOrTargetPath::Validate()
{
    if (location == none)
        return InstallResult::MakeError(FormatLocalized(
            "Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    // Sets the path during validation too, so that operations validated later in the list find it;
    // the run state is closed when the phase ends.
    return InternalExecute();
}

InstallResult OpenSourceOrTargetPath::InternalExecute()
{
    std::string folder;
    switch (location) {
    // An empty folder goes to SetPath here, unlike none, which ends in the default error.
    case root: break;
    case user: folder = g_installerState.destination; break;
    case uninstall: folder = g_installerState.uninstallFolder; break;
    case desktop: folder = GetDesktopFolder(); break;
    case start_menu: folder = GetStartMenuFolder(); break;
    case start_menu_user: folder = GetUserStartMenuFolder(); break;
    default: return InstallResult::MakeError("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    SetPath(folder);
    return InstallResult();
}

}  // namespace Vardmoor
