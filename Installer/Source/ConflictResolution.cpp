/*
 * Turns a script's conflict attribute into a kind and a message, then weighs both with the
 * existing file's read-only state to report success, a warning or an error.
 */
#include "ConflictResolution.h"

#include "AttributeParser.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"

namespace Vardmoor {

namespace {
const KeywordTable& Kinds()
{
    // Built on the first call and shared by later ones.
    static const KeywordTable kinds{
        {"warn", ConflictResolution::warn},
        {"already_installed", ConflictResolution::already_installed},
        {"replace", ConflictResolution::replace},
        {"overlay_folders", ConflictResolution::overlay_folders},
    };
    return kinds;
}
}  // namespace

InstallResult ConflictResolution::Parse(const std::string& text)
{
    std::string kindText = GetDelimitedField(text.c_str(), '/', 0);
    message = GetDelimitedField(text.c_str(), '/', 1);
    // Set ahead of the lookup, so an object that held replace doesn't keep it after an unknown
    // keyword.
    kind = warn;
    if (Kinds().Lookup(kindText.c_str(), &kind))
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized(
        "Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)", text.c_str()));
}

InstallResult ConflictResolution::ReplaceFile(const std::string& path, bool readOnly) const
{
    switch (kind) {
    case already_installed:
        if (!message.empty())
            return InstallResult::MakeError(message);
        return InstallResult::MakeError(
            FormatLocalized("{%sAlreadyInstalled}", InstallerProductData.Substitute("{ProductName}").c_str()));
    case overlay_folders:
        return InstallResult::MakeError(FormatLocalized("Folder-overlay isn't a valid file conflict resolution "
                                                        "strategy. {ContactTechSupport} "
                                                        "(ConflictResolution::ReplaceFile)"));
    // Takes warn, replace and, since kind is a plain int32_t, numbers outside the enum: 7 over a
    // writable file ends as a warning.
    default:
        // Tested before replace, so that policy fails too on a read-only file; the script's
        // message isn't used here.
        if (readOnly)
            return InstallResult::MakeError(FormatLocalized("{File%sIsReadOnly}", ToBackslashes(path).c_str()));
        // Drops the message: "replace/Old save" gives plain success.
        if (kind == replace)
            return InstallResult();
        if (!message.empty())
            return InstallResult::MakeWarning(message);
        return InstallResult::MakeWarning(
            FormatLocalized("{File%sWillBeOverwritten}", ToBackslashes(path).c_str()));
    }
}

}  // namespace Vardmoor
