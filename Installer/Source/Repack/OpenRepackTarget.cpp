// repack_into: where the outputs of the repack elements inside it go. Every
// phase but Validate builds a fresh target and makes it current; the end
// tag (CloseRepackTarget) releases it.
#include "App/InstallerState.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "Repack/RepackTargets.h"

namespace Vardmoor {

class OpenRepackTarget : public FileOperation {
public:
    enum RepackType : int32_t { unset = 0, archive = 1, file = 2, fork = 3 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<OpenRepackTarget> table{
            {"type", &OpenRepackTarget::SetRepackType},
            {"container", TextAttribute(&OpenRepackTarget::container)},
            {"conflict", ParsedAttribute(&OpenRepackTarget::conflict, &ConflictResolution::Parse)},
            {"uninstall", ParsedAttribute(&OpenRepackTarget::uninstall, &UninstallInfo::SetUninstallType)},
            {"options", TextAttribute(&OpenRepackTarget::options)},
        };
        CreateOperation(result, operation, attributes, table);
    }

    // Keywords match exactly.
    InstallResult SetRepackType(const char* text)
    {
        static const KeywordTable types{{"zvk", archive}, {"file", file}, {"fork", fork}};
        if (types.Lookup(text, &repackType))
            return InstallResult();
        return InstallResult::MakeError(FormatLocalized(
            "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", text));
    }

    InstallResult Validate() override
    {
        if (repackType == unset)
            return InstallResult::MakeError(
                FormatLocalized("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
        return uninstall.ValidateForFile();
    }

    // The container is not joined here: no scope opens its folder.
    InstallResult ComputeCost() override
    {
        weight = 0;
        bytes = 0;
        return InternalExecute(false);
    }

    InstallResult ConflictCheck() override
    {
        InstallResult r = InternalExecute();
        if (r.IsFailure())
            return r;
        return g_installerState.GetRepackTarget()->RegisterContainer();
    }

    InstallResult Preflight() override { return InternalExecute(); }
    InstallResult Execute() override { return InternalExecute(true, true); }
    InstallResult Postflight() override { return InternalExecute(); }

    // The target of the type, made current. A target still current means
    // this element lies inside another: its end tag would release the outer
    // target and leave the outer element's outputs without one. A CANCEL,
    // which nonfatal does not pass over: inside it, the inner outputs would
    // go to the outer target. In Execute the archive is made even when
    // nothing goes in.
    InstallResult InternalExecute(bool joined = true, bool execute = false)
    {
        InstallerState& state = g_installerState;
        if (state.GetRepackTarget())
            return InstallResult::MakeCancel(FormatLocalized(
                "Nested repack_into is not supported. {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
        RepackTarget* target = nullptr;
        std::string path = state.targetPath + container;
        if (repackType == archive && joined) {
            InstallResult refused = JoinPath(state.targetPath, container, &path);
            if (refused.IsFailure())
                return refused;
        }
        if (repackType == archive) {
            ZVKTarget* zvk = ZVKTarget::Create(path, conflict, &uninstall, options);
            if (execute)
                zvk->MakeWhenReleased();
            target = zvk;
        }
        else if (repackType == file)
            target = FileTarget::Create(conflict, &uninstall, options);
        else if (repackType == fork)
            target = ForkTarget::Create(conflict, &uninstall, options);
        if (!target)
            return InstallResult::MakeError(FormatLocalized(
                "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
        state.SetRepackTarget(target);
        return InstallResult();
    }

    int32_t repackType = unset;
    ConflictResolution conflict;
    UninstallInfo uninstall;
    std::string container;
    std::string options;
};
VARDMOOR_REGISTER_OPERATION(OpenRepackTarget);

}  // namespace Vardmoor
