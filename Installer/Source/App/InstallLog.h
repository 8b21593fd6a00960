// The install log's current entry: the lines one run collects (operation
// results, the commit's change list, retries, the start of the install),
// each XML-escaped and ended by "\r\n". At the end of the run the entry goes
// into the HTML log file in the destination, in front of earlier runs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "InstallResult.h"

namespace Vardmoor {

class InstallLog {
public:
    // Appends EscapeXML of the line and "\r\n".
    void AddLine(const std::string& line);
    // Nothing for an empty text; WARNING as the localized "{Warning}: %s",
    // ERROR as "{Error}: %s", other severities the text alone.
    void AddResult(const InstallResult& result);
    bool IsEmpty() const { return entry_.empty(); }
    // Empties the entry (the run's start).
    void Clear();
    const std::vector<uint8_t>& GetEntry() const { return entry_; }
    std::string GetEntryText() const { return std::string(entry_.begin(), entry_.end()); }

private:
    std::vector<uint8_t> entry_;
};

extern InstallLog g_installLog;

// The destination followed by the product table's "{LogFileName}.html" when
// the product defines LogFileName; else "" (no log).
std::string GetInstallLogPath();

}  // namespace Vardmoor
