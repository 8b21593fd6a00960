// The HTML install log in the destination: one entry per run, the newest
// first. During a run the lines (operation results, the commit's change
// list, retries, the start of the install) collect in the current entry,
// each XML-escaped and ended by "\r\n"; at the end of the run the entry goes
// into the file in front of the earlier runs' entries. The page is built
// from five pieces: template files among the support files, or built-in HTML
// when any of them is missing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "InstallResult.h"

namespace Vardmoor {

class InstallLog {
public:
    // Appends the line, then "\r\n". Each invalid UTF-8 sequence and each
    // control character but tab becomes U+FFFD, then EscapeXML applies, so
    // no outside text can break the page.
    void AddLine(const std::string& line);
    // Nothing for an empty text; WARNING as the localized "{Warning}: %s",
    // ERROR as "{Error}: %s", other severities the text alone.
    void AddResult(const InstallResult& result);
    bool IsEmpty() const { return entry_.empty(); }
    // Empties the entry and releases the kept text (the run's start); the
    // lines carried to the run begin the new entry.
    void Clear();
    // Start-up finishes what an ended run left before the run's entry
    // begins: while on, lines are carried to the run's first Clear.
    void CarryToRun(bool carry) { carrying_ = carry; }
    size_t GetEntrySize() const;
    std::string GetEntryText() const;

    // Loads the pieces (once per process) and keeps the existing log's text
    // when it is framed by the header and the footer and under 256 KiB;
    // otherwise the next write starts over with header and footer. A whole
    // "<path>.new" under 256 KiB that an ended run left takes the log's
    // place first; of a cut one, the ended run's own entry goes before the
    // kept ones, as far as its lines are whole, and the rest is deleted;
    // either way with a line in the entry. A log
    // reached through a link below the run state's destination (or that is
    // one) is never read: ERROR "{CouldntOpenFile%s} (InstallLog::Open/link)";
    // nor is one with a second name (a hard link), which starts over.
    InstallResult Open(const std::string& path);
    // The header, this entry, the kept entries and the footer. The text goes
    // to "<path>.new" whole first, then replaces the log in one step, so a
    // kill or a failed write never loses the earlier runs (ReplaceWithWholeFile:
    // whatever lay at "<path>.new" goes first, and the new file is made and
    // written without links below the destination). When the log or
    // "<path>.new" is reached through a link below the destination, nothing
    // is written: ERROR "{CouldntCreateFile%s} (InstallLog::Write/link)".
    InstallResult Write(const std::string& path);

    // The pieces in use: the built-in ones unless all five template files
    // were read. Their header's "%s" was filled with the log's escaped title.
    const std::string& GetHeader() const { return header_; }
    const std::string& GetFooter() const { return footer_; }
    // Test seam: the pieces are loaded again at the next Open.
    void ForgetPieces() { piecesLoaded_ = false; }

private:
    void LoadPieces();
    // Framed by the header and the footer.
    bool IsWhole(const std::string& text) const;
    void TakeLeftNew(const std::string& path);
    // Open but for the entry taken from a cut "<path>.new".
    InstallResult Read(const std::string& path);
    // The first entry of a cut log text, closed where its lines end; empty
    // when the cut came before its lines. *whole: none of it was cut.
    std::string CutEntry(const std::string& text, bool* whole) const;

    // The lines in pieces of at most 64 KiB (longer lines alone), so that
    // a run's entry grows by a piece at a time, never copied whole: the
    // change list of a large install is one line a file.
    using Pieces = std::vector<std::string>;
    static void Append(Pieces& pieces, const std::string& line);
    Pieces entry_;
    Pieces carried_;
    bool carrying_ = false;
    std::string kept_;
    // An ended run's entry taken from its cut "<path>.new", for Open to
    // put before the kept entries.
    std::string taken_;
    bool piecesLoaded_ = false;
    std::string header_;
    std::string entryStart_;
    std::string titleToContent_;
    std::string contentToEnd_;
    std::string footer_;
};

extern InstallLog g_installLog;

// The destination followed by the product table's "{LogFileName}.html" when
// the product defines LogFileName; else "" (no log).
std::string GetInstallLogPath();
// With an entry and a log path: Write, then Clear; a failed write comes
// back as a WARNING with its text (the run's outcome stands, and the old log
// stays whole). Without a path nothing is written or cleared (SUCCESS).
InstallResult FlushInstallLog();

// The text with each invalid UTF-8 sequence and each control character but
// tab as U+FFFD.
std::string MakeValidLogText(const std::string& text);

}  // namespace Vardmoor
