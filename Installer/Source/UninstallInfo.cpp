/*
 * Turns an uninstall keyword into a type, checks type and message against the kind of item, and
 * renders both as attribute text. SetUninstallType looks at the keyword alone. How it pairs with
 * optionMessage is tested by the two validators, so they must run after both fields are set.
 */
#include "UninstallInfo.h"

#include "AttributeParser.h"
#include "InstallerStrings.h"

namespace Vardmoor {

InstallResult UninstallInfo::SetUninstallType(const std::string& text)
{
    static const KeywordTable types{
        {"normal", normal},
        {"skip", skip},
        {"defer", defer},
        {"recursive", recursive},
    };
    // Clears an earlier value first, so a text that matches no keyword ends as normal along with
    // the ERROR.
    type = normal;
    if (types.Lookup(text.c_str(), &type))
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized(
        "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", text.c_str()));
}

InstallResult UninstallInfo::ValidateForFile() const
{
    // Tested before the message, so a recursive file that also has a message gets this error and
    // not the next.
    if (type == recursive)
        return InstallResult::MakeError(FormatLocalized("You can only use recursive uninstallation on folders. "
                                                        "{ContactTechSupport} (UninstallInfo::ValidateForFile)"));
    if (!optionMessage.empty())
        return InstallResult::MakeError(FormatLocalized(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. "
            "{ContactTechSupport} (UninstallInfo::ValidateForFile)",
            optionMessage.c_str()));
    return InstallResult();
}

InstallResult UninstallInfo::ValidateForFolder() const
{
    if (!optionMessage.empty() && type != recursive)
        return InstallResult::MakeError(FormatLocalized(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. "
            "{ContactTechSupport} (UninstallInfo::ValidateForFolder)",
            optionMessage.c_str()));
    return InstallResult();
}

std::string UninstallInfo::GetAttributeText() const
{
    switch (type) {
    case defer: return "type=\"defer\"";
    case recursive:
        // Built without the formatter's bound: a cut message would leave the
        // record's line malformed.
        if (optionMessage.empty())
            return "type=\"recursive\"";
        return "type=\"recursive\" option_message=\"" + EscapeXML(optionMessage) + "\"";
    // The field is a plain int32_t, so a number outside the enum can also land here.
    default: return "";
    }
}

}  // namespace Vardmoor
