// The generator's records, its pool of archive names and the walk that finds
// left-over files.
#include <cstring>
#include <unordered_set>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

bool PatchPathLess::operator()(const std::string& a, const std::string& b) const
{
    const int byExtension = String::CompareNoCase(String::GetExtension(a.c_str()), String::GetExtension(b.c_str()));
    if (byExtension != 0)
        return byExtension < 0;
    return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

const char* InternString(const std::string& text)
{
    // Node-based: an element's text never moves, and nothing is cut.
    static std::unordered_set<std::string>* pool = new std::unordered_set<std::string>;
    return pool->insert(text).first->c_str();
}

namespace {

void CopyLocale(char* target, const char* locale)
{
    String::Copy(target, locale ? locale : "", LocaleCodeSize);
}

}  // namespace

PatchFileEntry::PatchFileEntry(std::string entryName, const char* source, bool isMigrated, bool isDelete,
                               uint32_t entrySize, bool isRunOnce, const char* entryLocale)
    : name(std::move(entryName)), sourceArchive(source), resolved(isMigrated || isDelete), migrated(isMigrated),
      deleteFile(isDelete), runOnce(isRunOnce), size(entrySize)
{
    CopyLocale(locale, entryLocale);
}

PatchFileEntry MakePatchListEntry(const std::string& name, uint32_t size, bool runOnce, const char* locale)
{
    return PatchFileEntry(name, nullptr, false, false, size, runOnce, locale);
}

PatchFileEntry MakeDeleteEntry(const char* locale)
{
    return PatchFileEntry("", nullptr, false, true, 0, false, locale);
}

PatchFileEntry MakeMigratedEntry(const char* sourceArchive, uint32_t size, const char* locale)
{
    return PatchFileEntry("", sourceArchive, true, false, size, false, locale);
}

HDFileEntry MakeHDFileEntry(const char* locale)
{
    HDFileEntry entry;
    CopyLocale(entry.locale, locale);
    return entry;
}

BackupArchiveIndex& GetBackupArchiveIndex()
{
    static BackupArchiveIndex index;
    return index;
}

namespace {

template <class Map>
typename Map::iterator FindByLocale(Map& map, const std::string& path, const char* locale, bool perLocale)
{
    if (!perLocale)
        return map.find(path);
    auto [first, last] = map.equal_range(path);
    for (auto it = first; it != last; ++it) {
        if (String::EqualNoCase(it->second.locale, locale))
            return it;
    }
    return map.end();
}

}  // namespace

PatchFileMap::iterator FindPatchFileEntry(PatchFileMap& map, const std::string& path, const char* locale,
                                          bool perLocale)
{
    return FindByLocale(map, path, locale, perLocale);
}

HDFileMap::iterator FindHDFileEntry(HDFileMap& map, const std::string& path, const char* locale, bool perLocale)
{
    return FindByLocale(map, path, locale, perLocale);
}

bool IsLeftoverFile(const std::string& path)
{
    const char* extension = String::GetExtension(path.c_str());
    return String::EqualNoCase(extension, "Temporary") || String::EqualNoCase(extension, "Trash");
}

namespace {

// Joined with '\', or "" when the result would reach the path bound: a cut
// path would name another file.
std::string JoinBounded(const std::string& folder, const char* name)
{
    std::string joined = folder.empty() ? std::string(name) : EnsureTrailingChar(folder, '\\') + name;
    return joined.size() < MaxPatchPathLength ? joined : std::string();
}

bool VisitLeftover(FileEntry* entry)
{
    const auto* walk = static_cast<const LeftoverWalk*>(entry->userArgument);
    // The elevated run deletes what is listed: never through a link, and
    // never a name the script would read as a symbol.
    if (entry->isLink || std::strchr(entry->name, '{'))
        return true;
    const std::string full = JoinBounded(walk->root, entry->name);
    const std::string relative = JoinBounded(walk->prefix, entry->name);
    if (full.empty() || relative.empty())
        return true;
    if (entry->isDirectory) {
        if (walk->depth > 0)
            FindLeftoverFiles(LeftoverWalk(walk->filter, walk->writer, full, relative, walk->format, walk->depth - 1));
        return true;
    }
    if (!walk->format || (walk->filter && !walk->filter(full)))
        return true;
    FileInfo info = {};
    if (!File::GetFileInfo(full.c_str(), &info) || (info.attributes & FileAttribute::ReparsePoint))
        return true;
    walk->writer(FormatLine(walk->format, EscapeXML(ToBackslashes(full)).c_str(),
                            EscapeXML(ToBackslashes(relative)).c_str(), static_cast<uint32_t>(info.size)));
    return true;
}

}  // namespace

void FindLeftoverFiles(const LeftoverWalk& walk)
{
    const std::string root = StripTrailingSeparators(walk.root);
    FileInfo info = {};
    // The start (the game folder, at the empty prefix) may itself be a link,
    // as the registry may name one: links at and above the destination are
    // the user's own. Below it, none is entered.
    if (!File::GetFileInfo(root.c_str(), &info) ||
        (!walk.prefix.empty() && (info.attributes & FileAttribute::ReparsePoint)))
        return;
    File::Enumerate(root.c_str(), const_cast<LeftoverWalk*>(&walk), VisitLeftover, false);
}

}  // namespace Vardmoor
