// The conflict policy of an operation that creates a file or a folder: what
// the install does when the item meets one that is already there. Written in
// the script as the attribute "conflict": a keyword, optionally followed by
// '/' and a message of the script's own.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

class ConflictResolution {
public:
    enum Kind : int32_t {
        warn = 0,
        already_installed = 1,
        replace = 2,
        overlay_folders = 3,
    };

    constexpr ConflictResolution() = default;
    constexpr ConflictResolution(int32_t kind, std::string message) : kind(kind), message(std::move(message)) {}

    // Field 0 of the text at '/' is the keyword (exact), field 1 the message
    // (what follows a second '/' is dropped). An unknown keyword sets kind
    // warn and gives ERROR "Unrecognized conflict resolution "<text>".
    // {ContactTechSupport} (ConflictResolution::Parse)"; the message is set
    // either way.
    InstallResult Parse(const std::string& text);
    // The outcome when a file replaces an existing one (read-only as the
    // conflict manager found it): already_installed ERROR (the message or
    // "{%sAlreadyInstalled}" of the product name); overlay_folders ERROR;
    // warn and replace over a read-only file ERROR "{File%sIsReadOnly}";
    // else replace SUCCESS and warn WARNING (the message or
    // "{File%sWillBeOverwritten}"). A script message is used as it stands.
    InstallResult ReplaceFile(const std::string& path, bool readOnly) const;

    int32_t kind = warn;
    std::string message;  // empty: the built-in text of the situation
};

// {replace, ""}: the policy where the installer registers a file itself (the
// install log, the uninstall record) and for the contents of a deleted folder.
extern const ConflictResolution ReplaceConflictResolution;

}  // namespace Vardmoor
