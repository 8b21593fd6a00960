/*
 * Turns attribute text into values, checks and joins script paths as pure text, and keeps the
 * table from class name to factory. A path passes two stages: its own parts are checked as
 * written, then folder and path are joined and resolved, with flags recording what the resolved
 * text no longer shows. The factory table is the state shared between calls, filled by
 * registrations and read by lookups.
 */
#include "FileOperation.h"

#include <cstdlib>
#include <map>

#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

std::string SubstituteAttribute(const char* value)
{
    return Symbols.Substitute(value ? value : "");
}

int32_t ReadIntAttribute(const char* value)
{
    return atoi(SubstituteAttribute(value).c_str());
}

bool ReadBoolAttribute(const char* value)
{
    return ReadIntAttribute(value) != 0;
}

namespace {
// The end of a path's root: after "X:" and its separator, or after a
// network path's server and share and their separator; 0 without one.
size_t RootEnd(const std::string& path)
{
    // "C:\x" gives 3 and "C:x" gives 2, so a drive without its separator still counts as a root
    // here and ScriptPath has to tell the two apart.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return path.size() > 2 && path[2] == '\\' ? 3 : 2;
    if (path.compare(0, 2, "\\\\") != 0)
        return 0;
    // In "\\server\share\x" the search finds 8, then 14, and the root ends at 15. A separator at 2
    // means an empty server name, which is no root.
    size_t share = path.find('\\', 2);
    if (share == std::string::npos || share == 2)
        return 0;
    size_t end = path.find('\\', share + 1);
    return end == std::string::npos ? path.size() : end + 1;
}

struct Resolved {
    std::string path;
    // Set when a ".." found no part left to remove. That ".." is dropped, so "C:\..\x" resolves to
    // "C:\x" and the flag alone still tells.
    bool climbsPastRoot = false;
    bool hasDotDot = false;
};

Resolved Resolve(const std::string& joined)
{
    Resolved out;
    std::string text = ToBackslashes(joined);
    size_t root = RootEnd(text);
    std::vector<std::string> parts;
    // Runs once more when start equals the size, which yields an empty part and is skipped; end +
    // 1 then passes the size and ends the loop.
    for (size_t start = root; start <= text.size();) {
        size_t end = text.find('\\', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            out.hasDotDot = true;
            if (parts.empty())
                out.climbsPastRoot = true;
            else
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out.path = text.substr(0, root);
    // The first part gets no separator because the root brings its own; "C:" and "x" therefore
    // stay "C:x".
    for (size_t i = 0; i < parts.size(); ++i)
        out.path += (i ? "\\" : "") + parts[i];
    if (!parts.empty() && !text.empty() && text.back() == '\\')
        out.path += '\\';
    return out;
}

}  // namespace

const char* RefusedScriptPathPart(const std::string& path)
{
    std::string text = ToBackslashes(path);
    // Tested before the split, because RootEnd takes all of "\\.\COM1" for a server and share and
    // the loop would see no part.
    if (text.compare(0, 4, "\\\\.\\") == 0 || text.compare(0, 4, "\\\\?\\") == 0)
        return "names a device";
    for (size_t start = RootEnd(text); start < text.size();) {
        size_t end = text.find('\\', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        start = end + 1;
        // Both end in a dot and would be refused below; they are left for Resolve, whose flags
        // ScriptPath judges.
        if (part.empty() || part == "." || part == "..")
            continue;
        if (IsDeviceName(part))
            return "names a device";
        if (part.back() == '.' || part.back() == ' ')
            return "has a part that ends in a dot or a blank";
    }
    return nullptr;
}

namespace {
// Orders by the text, not the pointer, so a name read from a script finds the literal it was
// registered under.
struct NameLess {
    bool operator()(const char* a, const char* b) const { return String::Compare(a, b) < 0; }
};
// Built on first use, so registrations from any source file's static
// initialisation find it.
std::map<const char*, OperationFactory, NameLess>& Factories()
{
    static std::map<const char*, OperationFactory, NameLess> factories;
    return factories;
}
}  // namespace

OperationFactory RegisterOperationFactory(const char* className, OperationFactory factory)
{
    // A new name starts as null, which is then the returned previous. Replacing changes the value
    // only: the key stays the first registration's pointer, which must outlive the table.
    OperationFactory& slot = Factories()[className];
    OperationFactory previous = slot;
    slot = factory;
    return previous;
}

OperationFactory FindOperationFactory(const char* className)
{
    auto found = Factories().find(className);
    return found != Factories().end() ? found->second : nullptr;
}

std::string JoinScriptPath(const std::string& folder, const std::string& path)
{
    return Resolve(folder + path).path;
}

InstallResult FileOperation::ScriptPath(const char* element, const std::string& folder, const std::string& path,
                                        std::string* full)
{
    // Cleared first so that every refusal leaves it empty. It must not be the same string as
    // folder or path, which are read afterwards.
    full->clear();
    auto refuse = [&](const char* why) {
        return InstallResult::MakeError(
            FormatLocalized("The path \"%s\" of <%s> %s. {ContactTechSupport} (FileOperation::ScriptPath)",
                            ToBackslashes(path).c_str(), element, why));
    };
    if (const char* why = RefusedScriptPathPart(path))
        return refuse(why);
    Resolved joined = Resolve(folder + path);
    if (folder.empty()) {
        // The resolved text holds no ".." any more, hence the flag. "C:x" has a root end of 2 and
        // needs the last test to be refused.
        if (RootEnd(joined.path) == 0 || joined.hasDotDot ||
            (joined.path.size() >= 2 && joined.path[1] == ':' && joined.path.size() > 2 && joined.path[2] != '\\'))
            return refuse("is not a full path without \"..\" parts");
    } else {
        // Without trailing separators the folder itself compares equal; for anything below it the
        // separator is put back, so "C:\GamesX\a" is not taken to be inside "C:\Games".
        std::string top = StripTrailingSeparators(Resolve(folder).path);
        std::string at = StripTrailingSeparators(joined.path);
        if (joined.climbsPastRoot ||
            !(File::NamesEqual(at.c_str(), top.c_str()) || File::StartsWithName(at.c_str(), (top + '\\').c_str())))
            return refuse(FormatText("leaves the folder \"%s\"", ToBackslashes(folder).c_str()).c_str());
    }
    *full = joined.path;
    return InstallResult();
}

}  // namespace Vardmoor
