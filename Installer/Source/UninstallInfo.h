// How an item that an operation creates is undone: the uninstall behaviour
// each creating operation carries and hands to the conflict manager with the
// item, and the attribute text of its line in the uninstall record.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

class UninstallInfo {
public:
    enum Type : int32_t {
        normal = 0,     // no attribute
        skip = 1,       // the item is not listed
        defer = 2,      // type="defer"
        recursive = 3,  // type="recursive", with option_message when it has one
    };

    constexpr UninstallInfo() = default;
    constexpr UninstallInfo(int32_t type, std::string optionMessage) : type(type), optionMessage(std::move(optionMessage)) {}

    // The keyword, exact; another text sets normal and gives ERROR
    // "Unrecognized uninstall type \"<text>\". {ContactTechSupport}
    // (UninstallInfo::SetUninstallType)".
    InstallResult SetUninstallType(const std::string& text);
    // Operations that create files: recursive, or an option message, is an ERROR.
    InstallResult ValidateForFile() const;
    // Folders: an option message without recursive is an ERROR.
    InstallResult ValidateForFolder() const;
    // "type=\"defer\"", "type=\"recursive\"" or "type=\"recursive\"
    // option_message=\"<escaped message>\"", never cut; "" for normal, skip
    // and any other value.
    std::string GetAttributeText() const;

    int32_t type = normal;
    std::string optionMessage;  // used only with recursive
};

// {normal, ""}: what the conflict manager gives items nobody registered.
extern const UninstallInfo DefaultUninstallInfo;
// {defer, ""}: the uninstall record's own file.
extern const UninstallInfo DeferUninstallInfo;

}  // namespace Vardmoor
