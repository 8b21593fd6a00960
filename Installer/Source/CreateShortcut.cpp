// create_shortcut: a shell link to an installed file in the current target
// folder (the desktop or the start menu a target scope selected). The link
// file is registered with the conflict manager like any created file, so it
// is staged, committed, listed for uninstalling and rolled back with the
// rest; its content is written after the commit. A desktop shortcut is made
// only when the user kept the desktop-shortcut choice.
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

class CreateShortcut : public FileOperation {
public:
    enum Origin : int32_t { source = 0, user = 1, uninstall_folder = 2 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<CreateShortcut> table{
            {"origin", &CreateShortcut::SetOrigin},
            {"path", TextAttribute(&CreateShortcut::path)},
            {"shortcut_name", TextAttribute(&CreateShortcut::shortcutName)},
            {"tooltip", TextAttribute(&CreateShortcut::tooltip)},
            {"is_desktop_shortcut", BoolAttribute(&CreateShortcut::desktopShortcut)},
            {"conflict", ParsedAttribute(&CreateShortcut::conflict, &ConflictResolution::Parse)},
            {"uninstall", ParsedAttribute(&CreateShortcut::uninstall, &UninstallInfo::SetUninstallType)},
            {"optional", BoolAttribute(&CreateShortcut::optional)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The keyword as written, never substituted.
    InstallResult SetOrigin(const char* value)
    {
        static const KeywordTable origins{{"source", source}, {"user", user}, {"uninstall", uninstall_folder}};
        if (origins.Lookup(value, &origin))
            return InstallResult();
        return InstallResult::MakeError(FormatLocalized(
            "Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)", value));
    }

    InstallResult Validate() override
    {
        if (path.empty())
            return InstallResult::MakeError(
                FormatLocalized("Shortcut source path for \"%s\" not specified. {ContactTechSupport} "
                                "(CreateShortcut::Validate)",
                                ToBackslashes(shortcutName).c_str()));
        if (shortcutName.empty())
            return InstallResult::MakeError(FormatLocalized(
                "Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                ToBackslashes(path).c_str()));
        return uninstall.ValidateForFile();
    }
    InstallResult ComputeCost() override
    {
        weight = 32768;
        bytes = 2048;
        return InstallResult();
    }
    InstallResult ConflictCheck() override
    {
        if (!IsWanted())
            return InstallResult();
        uint32_t pass = uint32_t(g_installerState.pass);
        std::string target, link;
        InstallResult result = Paths(&target, &link);
        if (result.IsFailure())
            return result;
        if (g_conflictManager.GetObjectKindAfter(pass, target) != ObjectKind::none) {
            result.Merge(g_conflictManager.AddFileOrWarn(pass, link, &uninstall, conflict, optional));
            // Its bytes come in Postflight, after the commit.
            if (!result.IsFailure())
                g_conflictManager.WriteAfterCommit(pass, link);
            return result;
        }
        std::string missing = String::GetFilePart(StripTrailingSeparators(target).c_str());
        result.Merge(InstallResult::MakeError(
            FormatLocalized("{CouldntCreateShortcut%s}", ToBackslashes(link).c_str()) +
            FormatLocalized(" {File%sNotFound}", missing.c_str())));
        if (optional && result.severity > InstallResult::WARNING)
            result.severity = InstallResult::WARNING;
        return result;
    }
    InstallResult Execute() override { return InstallResult(); }
    InstallResult Postflight() override
    {
        if (!IsWanted())
            return InstallResult();
        uint32_t pass = uint32_t(g_installerState.pass);
        std::string target, link;
        InstallResult refused = Paths(&target, &link);
        if (refused.IsFailure()) {
            refused.severity = InstallResult::WARNING;
            return refused;
        }
        // A registration that failed and was downgraded made no link file; a
        // later pass that changes the link file owns it.
        if ((optional && !g_conflictManager.FileWasCreatedInPass(pass, link)) ||
            g_conflictManager.IsChangedInLaterPass(pass, link))
            return InstallResult();
        if (File::GetFileKind(target.c_str()) == FileKind::Missing)
            return InstallResult::MakeWarning(
                FormatLocalized("{CouldntCreateShortcut%s} ", shortcutName.c_str()) +
                FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                ToBackslashes(target).c_str()));
        InstallResult result;
        result.Merge(CreateShortcutResult(target, link, tooltip, g_conflictManager.GetWorkingPath(pass, link),
                                          g_conflictManager.GetLinkBase(pass, link)));
        if (result.severity > InstallResult::WARNING)
            result.severity = InstallResult::WARNING;
        return result;
    }

    std::string path;
    std::string shortcutName;
    std::string tooltip;
    bool desktopShortcut = false;
    bool optional = false;
    int32_t origin = source;
    UninstallInfo uninstall;
    ConflictResolution conflict;

private:
    bool IsWanted() const
    {
        return !desktopShortcut || (g_installerState.optionBits & InstallerState::DesktopShortcuts);
    }
    // The file linked to, below its origin's folder, and the link file in
    // the target folder.
    InstallResult Paths(std::string* target, std::string* link) const
    {
        const InstallerState& state = g_installerState;
        const std::string& folder = origin == user               ? state.destination
                                    : origin == uninstall_folder ? state.uninstallFolder
                                                                 : state.sourcePath;
        InstallResult r = JoinPath(folder, path, target);
        // An origin whose folder this run has not set leaves the path to
        // stand alone, and a path below a folder then reads as one that is
        // not full: the cause is the origin.
        if (r.IsFailure() && folder.empty() && !File::IsAbsolutePath(path.c_str()) &&
            RefusedScriptPathPart(path) == nullptr) {
            const char* origins[] = {"the source folder (origin \"source\", the default), which a source or disc "
                                     "scope around it sets",
                                     "the destination (origin \"user\")",
                                     "the uninstall folder (origin \"uninstall\"), which the product names"};
            return InstallResult::MakeError(FormatLocalized(
                "The shortcut \"%s\" links to \"%s\" below %s, and this run has none: give <create_shortcut> the "
                "origin of the folder the item lies in, or a full path. {ContactTechSupport} (CreateShortcut::Paths)",
                ToBackslashes(shortcutName).c_str(), ToBackslashes(path).c_str(), origins[origin]));
        }
        if (!r.IsFailure())
            r = JoinPath(state.targetPath, FormatShortcutFileName(shortcutName), link);
        return r;
    }
};
VARDMOOR_REGISTER_OPERATION(CreateShortcut);

}  // namespace Vardmoor
