/*
 * Keeps the worst of several step results and turns message templates into bounded text. A
 * localized template goes through InstallerLocalization, then through a check of its format
 * positions, and ends in the fixed-size formatter that FormatTextV uses directly. The variadic
 * builders only wrap the va_list ones.
 */
#include "InstallResult.h"

#include "SymbolTable.h"
#include "System/String/String.h"

namespace Vardmoor {

void InstallResult::Merge(const InstallResult& other)
{
    // Severity and message change together, so the message kept belongs to the severity kept.
    if (other.severity >= severity) {
        severity = other.severity;
        message = other.message;
    }
}

const char* InstallResult::GetSeverityName(int32_t severity)
{
    switch (severity) {
    case SUCCESS: return "SUCCESS";
    case MESSAGE: return "MESSAGE";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CANCEL: return "CANCEL";
    default: return "UNKNOWN";
    }
}

namespace {

std::string FormatInto(const char* format, va_list arguments)
{
    char buffer[FormatResultSize];
    String::FormatV(buffer, sizeof buffer, format, arguments);
    return buffer;
}

// Whether the translated format reads only what the template's callers pass:
// every position it uses is used by the template, as the same class.
bool ReadsOnlyPassedArguments(const char* original, const char* translated)
{
    String::FormatClass passed[String::FormatMaxPositions + 1];
    String::FormatClass read[String::FormatMaxPositions + 1];
    int passedHighest, readHighest;
    if (!String::GetFormatClasses(original, passed, &passedHighest)
        || !String::GetFormatClasses(translated, read, &readHighest))
        return false;
    // The loop stops at the translation's highest position: for "%s%d" a translation with only
    // "%s" passes, as position 2 is never compared.
    for (int position = 1; position <= readHighest; ++position) {
        if (read[position] != String::FormatClass::None && read[position] != passed[position])
            return false;
    }
    return true;
}

// Every reference in its missing form: what a table without the names gives.
std::string Untranslated(const std::string& format)
{
    LocalizationTable empty;
    return empty.Substitute(format);
}

}  // namespace

std::string FormatLocalizedV(const char* format, va_list arguments)
{
    if (!format)
        return "";
    std::string translated = InstallerLocalization.Substitute(format);
    // This must come before the va_list is read, since reading an argument as another type is
    // undefined. The template is checked with its references still in it, so the holes inside a
    // key such as {Copied%s%d} count as passed.
    if (!ReadsOnlyPassedArguments(format, translated.c_str()))
        translated = Untranslated(format);
    return FormatInto(translated.c_str(), arguments);
}

std::string FormatLocalized(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatLocalizedV(format, arguments);
    va_end(arguments);
    return text;
}

std::string FormatTextV(const char* format, va_list arguments)
{
    return FormatInto(format, arguments);
}

std::string FormatText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatTextV(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace Vardmoor
