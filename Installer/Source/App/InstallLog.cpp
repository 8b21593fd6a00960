#include "App/InstallLog.h"

#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"

namespace Vardmoor {

void InstallLog::AddLine(const std::string& line)
{
    std::string escaped = EscapeXML(line);
    entry_.insert(entry_.end(), escaped.begin(), escaped.end());
    entry_.push_back('\r');
    entry_.push_back('\n');
}

void InstallLog::AddResult(const InstallResult& result)
{
    if (result.message.empty())
        return;
    switch (result.severity) {
    case InstallResult::WARNING: AddLine(FormatLocalized("{Warning}: %s", result.message.c_str())); break;
    case InstallResult::ERROR: AddLine(FormatLocalized("{Error}: %s", result.message.c_str())); break;
    default: AddLine(result.message); break;
    }
}

void InstallLog::Clear()
{
    entry_.clear();
}

std::string GetInstallLogPath()
{
    if (!InstallerProductData.HasSymbol("LogFileName"))
        return "";
    return g_installerState.destination + InstallerProductData.Substitute("{LogFileName}.html");
}

}  // namespace Vardmoor
