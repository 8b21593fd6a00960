#include "App/InstallLog.h"

#include <algorithm>

#include "App/InstallerState.h"
#include "App/SupportFiles.h"
#include "CommitJournal.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchLogTitle.h"
#include "Repack/InstallerFile.h"
#include "SymbolTable.h"
#include "System/File/File.h"

namespace Vardmoor {

namespace {

constexpr uint32_t LargestKeptLog = 0x40000;
// A template piece is a few hundred bytes of markup; past this it is no
// template, and the built-in pieces serve.
constexpr uint32_t LargestPiece = 1u << 20;
constexpr const char* Replacement = "\xEF\xBF\xBD";

const char* const TemplateNames[5] = {
    "InstallLogTemplate/BaseHeader.html",        "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

const char* const BuiltInPieces[5] = {
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n",
    "<h2>",
    "</h2>\r\n<pre>\r\n",
    "</pre>\r\n",
    "</body>\r\n</html>\r\n",
};

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t ValidSequenceLength(const std::string& text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                   : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                                    : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    uint8_t second = byte(i + 1);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

bool IsControl(const std::string& text, size_t i, size_t length)
{
    uint8_t lead = static_cast<uint8_t>(text[i]);
    if (length == 1)
        return (lead < 0x20 && lead != '\t') || lead == 0x7F;
    // U+0080 to U+009F.
    return length == 2 && lead == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
}

// The first "%s" of the header replaced by the text as it stands.
std::string FillHeader(std::string header, const std::string& title)
{
    size_t at = header.find("%s");
    if (at != std::string::npos)
        header.replace(at, 2, title);
    return header;
}

std::string LogTitle()
{
    std::string name = InstallerProductData.Substitute("{LogFileName}");
    size_t slash = name.find_last_of("/\\");
    return EscapeXML(slash == std::string::npos ? name : name.substr(slash + 1));
}

// The log and the names beside it lie in the destination, which users may
// change between runs: a link on the way, or in place of any of them, is
// never followed, for reading or for writing.
bool IsOwnLogPath(const std::string& path)
{
    const std::string& destination = g_installerState.destination;
    return destination.empty() || File::IsReachedWithoutLinks(destination.c_str(), path.c_str());
}

// Where the log's files are opened without links from: the destination,
// or without one the log's own folder.
std::string LogBase(const std::string& path)
{
    const std::string& destination = g_installerState.destination;
    return destination.empty() ? path.substr(0, path.find_last_of("\\/") + 1) : destination;
}

}  // namespace

std::string MakeValidLogText(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = ValidSequenceLength(text, i);
        if (length == 0 || IsControl(text, i, length)) {
            valid += Replacement;
            i += length ? length : 1;
        } else {
            valid.append(text, i, length);
            i += length;
        }
    }
    return valid;
}

void InstallLog::Append(Pieces& pieces, const std::string& line)
{
    constexpr size_t Piece = 0x10000;
    if (pieces.empty() || pieces.back().size() + line.size() > Piece) {
        pieces.emplace_back();
        pieces.back().reserve(std::max(Piece, line.size()));
    }
    pieces.back() += line;
}

void InstallLog::AddLine(const std::string& line)
{
    Append(carrying_ ? carried_ : entry_, EscapeXML(MakeValidLogText(line)) + "\r\n");
}

size_t InstallLog::GetEntrySize() const
{
    size_t size = 0;
    for (const std::string& piece : entry_)
        size += piece.size();
    return size;
}

std::string InstallLog::GetEntryText() const
{
    std::string text;
    text.reserve(GetEntrySize());
    for (const std::string& piece : entry_)
        text += piece;
    return text;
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
    entry_.swap(carried_);
    carried_.clear();
    kept_.clear();
    kept_.shrink_to_fit();
}

void InstallLog::LoadPieces()
{
    std::string* pieces[5] = {&header_, &entryStart_, &titleToContent_, &contentToEnd_, &footer_};
    InstallResult worst;
    for (int n = 0; n < 5; ++n) {
        std::vector<uint8_t> bytes;
        std::string path = LocateSupportFile(TemplateNames[n]);
        worst.Merge(path.empty() ? InstallResult::MakeError(TemplateNames[n])
                                 : ReadFileIntoBuffer(path, bytes, LargestPiece));
        pieces[n]->assign(bytes.begin(), bytes.end());
    }
    if (worst.severity > InstallResult::WARNING)
        for (int n = 0; n < 5; ++n)
            *pieces[n] = BuiltInPieces[n];
    header_ = FillHeader(header_, LogTitle());
    piecesLoaded_ = true;
}

bool InstallLog::IsWhole(const std::string& text) const
{
    return text.size() >= header_.size() + footer_.size() && text.compare(0, header_.size(), header_) == 0 &&
           text.compare(text.size() - footer_.size(), footer_.size(), footer_) == 0;
}

void InstallLog::TakeLeftNew(const std::string& path)
{
    // A run ended between writing its ".new" and the swap: whole, it is the
    // newest log; cut, its first entry is the ended run's, never in the log.
    const std::string fresh = path + ".new";
    if (!IsOwnLogPath(path) || !IsOwnLogPath(fresh) || File::GetFileKind(fresh.c_str()) != FileKind::Regular)
        return;
    const std::string base = LogBase(path);
    std::string text;
    {
        // Only a file of its own, with no second name, takes the log's place.
        InstallerFile file;
        uint32_t size = 0;
        if (!file.Open(fresh, base).IsFailure() && !file.GetFileSize(&size).IsFailure() && size < LargestKeptLog) {
            text.assign(size, '\0');
            if (file.Read(0, size, text.data()).IsFailure())
                text.clear();
        }
    }
    if (IsWhole(text) && File::ReplaceWithoutLinks(base.c_str(), fresh.c_str(), path.c_str())) {
        AddLine(FormatText("Took %s, left by an earlier run.", ToBackslashes(fresh).c_str()));
        return;
    }
    // Killed while it wrote the log: the old log is still the one before
    // that run, and only the ended run's entry would be lost with the rest.
    bool whole = false;
    std::string entry = CutEntry(text, &whole);
    if (!File::DeleteWithoutLinks(base.c_str(), fresh.c_str()))
        return;
    if (entry.empty()) {
        AddLine(FormatText("Deleted %s, left by an earlier run.", ToBackslashes(fresh).c_str()));
        return;
    }
    taken_ = std::move(entry);
    AddLine(FormatText(whole ? "Took the entry of an earlier run from %s, which it left cut, and deleted the rest."
                             : "Took the entry of an earlier run from %s, which it left cut, as far as its lines are "
                               "whole, and deleted the rest.",
                       ToBackslashes(fresh).c_str()));
}

std::string InstallLog::CutEntry(const std::string& text, bool* whole) const
{
    *whole = false;
    const size_t start = header_.size();
    if (titleToContent_.empty() || contentToEnd_.empty() || text.size() < start ||
        text.compare(0, start, header_) != 0 || text.compare(start, entryStart_.size(), entryStart_) != 0)
        return std::string();
    const size_t title = text.find(titleToContent_, start + entryStart_.size());
    if (title == std::string::npos)
        return std::string();
    // The lines are escaped: markup past the title is the entry's end.
    const size_t lines = title + titleToContent_.size();
    const size_t end = text.find(contentToEnd_, lines);
    if (end != std::string::npos) {
        *whole = true;
        return text.substr(start, end + contentToEnd_.size() - start);
    }
    const size_t last = text.rfind("\r\n");
    if (last == std::string::npos || last + 2 <= lines)
        return std::string();
    return text.substr(start, last + 2 - start) + EscapeXML("(cut here: its run ended as it wrote the log)") +
           "\r\n" + contentToEnd_;
}

InstallResult InstallLog::Read(const std::string& path)
{
    if (!piecesLoaded_)
        LoadPieces();
    TakeLeftNew(path);
    const std::string fresh = header_ + footer_;
    const size_t pieces =
        header_.size() + entryStart_.size() + titleToContent_.size() + contentToEnd_.size() + footer_.size();
    if (!IsOwnLogPath(path)) {
        kept_ = fresh;
        return InstallResult::MakeError(FormatLocalized("{CouldntOpenFile%s}", path.c_str()) + " (InstallLog::Open/link)");
    }
    // Read even when it has a second name, which reading does not write
    // through: the new log is made anew and takes this name alone.
    InstallerFile file;
    InstallResult result = file.OpenToRead(path, LogBase(path));
    uint32_t size = 0;
    if (!result.IsFailure())
        result = file.GetFileSize(&size);
    if (result.IsFailure() || size <= pieces || size >= LargestKeptLog) {
        kept_ = fresh;
        return result;
    }
    kept_.assign(size, '\0');
    result = file.Read(0, size, kept_.data());
    if (result.IsFailure() || !IsWhole(kept_))
        kept_ = fresh;
    return result;
}

InstallResult InstallLog::Open(const std::string& path)
{
    InstallResult result = Read(path);
    if (!taken_.empty() && kept_.size() >= header_.size())
        kept_.insert(header_.size(), taken_);
    taken_.clear();
    return result;
}

InstallResult InstallLog::Write(const std::string& path)
{
    const std::string title = FormatPatchLogTitle();
    const std::string older = kept_.size() >= header_.size() ? kept_.substr(header_.size()) : footer_;
    const std::string fresh = path + ".new";
    if (!IsOwnLogPath(path) || !IsOwnLogPath(fresh))
        return InstallResult::MakeError(FormatLocalized("{CouldntCreateFile%s}", path.c_str()) +
                                        " (InstallLog::Write/link)");
    // Written whole, then in one step over the old log: a kill or a full
    // disk leaves the old log or the new one, never a cut one.
    std::vector<std::string_view> pieces = {header_, entryStart_, title, titleToContent_};
    pieces.insert(pieces.end(), entry_.begin(), entry_.end());
    pieces.insert(pieces.end(), {contentToEnd_, older});
    // Its ".new" is the log's own to take or drop when next opened.
    return ReplaceWithWholeFile(LogBase(path), fresh, path, pieces, false);
}

std::string GetInstallLogPath()
{
    if (!InstallerProductData.HasSymbol("LogFileName"))
        return "";
    return g_installerState.destination + InstallerProductData.Substitute("{LogFileName}.html");
}

InstallResult FlushInstallLog()
{
    std::string path = GetInstallLogPath();
    // A finished ended run's record stays until the entry that tells of it
    // is written (or there is no log to write it to).
    if (g_installLog.IsEmpty() || path.empty()) {
        if (path.empty())
            DropLoggedCommitRecords();
        return InstallResult();
    }
    InstallResult written = g_installLog.Write(path);
    g_installLog.Clear();
    if (written.IsFailure())
        written.severity = InstallResult::WARNING;
    else
        DropLoggedCommitRecords();
    return written;
}

}  // namespace Vardmoor
