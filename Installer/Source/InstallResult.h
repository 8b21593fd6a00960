// What every installer step returns: a severity and a message ready to show,
// and the two builders of nearly every message text. Results are values;
// nothing in the installer throws.
#pragma once
// windows.h defines ERROR (0) for the region calls of GDI; the severity of
// that name is ours. Taking windows.h first makes every later include of it a
// no-op, so the name stays free; GDI callers compare with RGN_ERROR.
#include <windows.h>
#undef ERROR

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Vardmoor {

class InstallResult {
public:
    // Ordered: a higher value is more severe. The message log prints the names.
    enum Severity : int32_t {
        SUCCESS = 0,  // the step did what it had to
        MESSAGE = 1,  // done, with something to tell the user
        WARNING = 2,  // done, but worth the user's attention
        ERROR = 3,    // the step failed
        CANCEL = 4,   // the step stopped because the user cancelled
    };

    // SUCCESS with an empty message.
    InstallResult() = default;
    InstallResult(Severity severity, std::string message) : severity(severity), message(std::move(message)) {}

    static InstallResult MakeSuccess() { return InstallResult(); }
    static InstallResult MakeMessage(std::string text) { return InstallResult(MESSAGE, std::move(text)); }
    static InstallResult MakeWarning(std::string text) { return InstallResult(WARNING, std::move(text)); }
    static InstallResult MakeError(std::string text) { return InstallResult(ERROR, std::move(text)); }
    static InstallResult MakeCancel(std::string text) { return InstallResult(CANCEL, std::move(text)); }

    // ERROR or CANCEL.
    bool IsFailure() const { return severity >= ERROR; }
    // Takes the other's severity and message when it is at least as severe:
    // of equal severities the later one (the argument) wins. Callers that keep
    // the worst of several sub-steps start from SUCCESS and merge in the order
    // the sub-steps ran.
    void Merge(const InstallResult& other);
    std::string GetMessageText() const { return message; }
    // SUCCESS, MESSAGE, WARNING, ERROR or CANCEL; "UNKNOWN" for another value.
    static const char* GetSeverityName(int32_t severity);

    int32_t severity = SUCCESS;
    std::string message;
};

// Buffer size of both text builders: the text holds at most 1023 bytes and
// longer output is cut.
constexpr size_t FormatResultSize = 1024;

// Replaces each {Name} of the template once through InstallerLocalization,
// then formats the result printf-style with the arguments. The translation is
// outside input and is the format: when it asks for an argument position the
// untranslated template does not pass, reads one as another class, or is one
// the formatter refuses (a stray '%'), the template is formatted with every
// reference in its missing form "<Name>" instead, so the arguments passed are
// the ones read.
std::string FormatLocalized(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string FormatLocalizedV(const char* format, va_list arguments);
// The same formatting without translation, for texts not meant to be
// translated (attribute-parser errors, symbol-table warnings, options).
std::string FormatText(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string FormatTextV(const char* format, va_list arguments);

}  // namespace Vardmoor
