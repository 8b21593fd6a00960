// flunk, warn and log: a text for the user or the log, reported from
// Validate so that a flunk stops the install before the location is chosen.
// The three differ only in the severity SetMessage gives the text.
#pragma once
#include "FileOperation.h"

namespace Vardmoor {

class Message : public FileOperation {
public:
    InstallResult Validate() override { return report; }
    InstallResult Execute() override { return InstallResult(); }
    // Stores the attribute's text, substituted through Symbols, with the
    // class's severity.
    virtual InstallResult SetMessage(const char* text) = 0;

    InstallResult report;

protected:
    // The one attribute table of the three classes.
    template <class T>
    static void CreateMessage(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<Message> table{{"message", &Message::SetMessage}};
        T* created = new T();
        *operation = created;
        *result = table.ParseAll(*created, attributes);
    }
    InstallResult Store(InstallResult::Severity severity, const char* text)
    {
        report = InstallResult(severity, SubstituteAttribute(text));
        return InstallResult();
    }
};

}  // namespace Vardmoor
