/*
 * Copies archive entries to disk, one at a time or by prefix. ExtractInstallerData picks the
 * archive and the temporary folder and passes both to ExtractZVKFolder, which enumerates names and
 * hands them to ExtractZVKFile, where the destination is checked, the entry read whole and the
 * output written. The first failure ends the run through these layers and comes back as the
 * InstallResult; files already written stay. A table that lives as long as the process remembers
 * which prefixes were taken from the installer-data archive.
 */
#include "Repack/Extraction.h"

#include <memory>
#include <vector>

#include "App/InstallerUtilities.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "AttributeParser.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "Repack/OggVorbis.h"
#include "Repack/RepackBuffer.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/Bridge.h"
#include "Win32/DiscSearch.h"

namespace Vardmoor {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the path's root: "C:\" or "\\server\share\"; 0 for none.
size_t RootLength(const std::string& path)
{
    // A drive letter without a separator is no root: for "C:x" the result is 0, and
    // StaysWhereItIsPut then meets the ':' and refuses it.
    if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]))
        return 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        size_t server = path.find_first_of("\\/", 2);
        if (server == std::string::npos)
            return path.size();
        // For "\\srv\data\x.txt" the separators after the server and the share are at 5 and 10, so
        // the root is 11 characters long. A path that ends within the server or share name is all
        // root.
        size_t share = path.find_first_of("\\/", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    return 0;
}

InstallResult CouldntCreateFile(const std::string& name)
{
    return InstallResult::MakeError(
        FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ExtractZVKFile)", ToBackslashes(name).c_str()));
}

// Names already extracted from the installer-data archive in this run.
KeywordTable& ExtractedDataFolders()
{
    // Built on first use; entries are added but not removed here, so a recorded folder stays
    // recorded until the process ends.
    static KeywordTable folders;
    return folders;
}

constexpr size_t WavePathLimit = 260;

}  // namespace

bool StaysWhereItIsPut(const std::string& path)
{
    size_t start = RootLength(path);
    // The bound includes path.size() so that a trailing separator yields one last empty part:
    // "C:\out\" has 7 characters, and the pass at start 7 refuses it. An empty path is refused the
    // same way.
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.find_first_not_of(". ") == std::string::npos || part.find(':') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

InstallResult ExtractZVKFile(ArchiveHandle archive, const std::string& name, const std::string& destination)
{
    // Checked on the joined path, before the archive is read or a folder made.
    if (!StaysWhereItIsPut(destination))
        return CouldntCreateFile(name);
    const char* extension = String::FindExtension(destination.c_str());
    bool ogg = String::EqualNoCase(extension, "ogg");
    std::string output = destination;
    if (ogg) {
        // The extension points into destination just past the dot, so "Sound\X.OGG" keeps
        // "Sound\X." and becomes "Sound\X.wav".
        output = destination.substr(0, size_t(extension - destination.c_str())) + "wav";
        if (output.size() >= WavePathLimit)
            return CouldntCreateFile(name);
    }

    std::vector<uint8_t> bytes;
    // Reading comes before making the folder and file, so a missing or oversized entry leaves
    // nothing on disk.
    InstallResult result = ReadZVKFileIntoBuffer(name, archive, bytes);
    if (result.IsFailure())
        return result;
    std::string folder = GetPathFolder(destination);
    if (!folder.empty() && !File::IsDirectory(folder.c_str()) && !File::MakeDirectoryWith(folder.c_str(), true))
        return InstallResult::MakeError(
            FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractZVKFile)", folder.c_str()));

    InstallerFile file;
    // The file is created before decoding, so an Ogg entry that fails to decode leaves an empty
    // WAVE file behind.
    result.Merge(file.Create(output, 0));
    if (result.IsFailure())
        return result;
    if (ogg) {
        // On the heap: the buffer's own store is 4 MB.
        auto work = std::make_unique<RepackBuffer>();
        result.Merge(InstallerDecompressOgg(bytes.data(), uint32_t(bytes.size()), *work));
        if (!result.IsFailure())
            result.Merge(file.Overwrite(0, work->length, work->data));
    } else {
        result.Merge(file.Overwrite(0, uint32_t(bytes.size()), bytes.data()));
    }
    // The result of Close is merged too, so an error at closing fails the extraction.
    if (!result.IsFailure())
        result.Merge(file.Close());
    return result;
}

InstallResult ExtractZVKFolder(ArchiveHandle archive, const std::string& prefix, const std::string& destination)
{
    if (!archive)
        archive = TFileGetNextArchive(nullptr);
    ZVKEnumerator names;
    InstallResult result = names.Open(archive, prefix, 3);
    if (result.IsFailure())
        return result;
    for (;;) {
        std::string name;
        result.Merge(names.NextName(&name));
        // An empty name with no failure marks the end of the enumeration, so a prefix without
        // files succeeds.
        if (result.IsFailure() || name.empty())
            break;
        result.Merge(ExtractZVKFile(archive, prefix + name, destination + name));
        if (result.IsFailure())
            break;
    }
    return result;
}

InstallResult OpenInstallerDataArchive(ZVKArchive& archive)
{
    std::string value = InstallerProductData.Substitute("{Win32_InstallerData}");
    std::string path;
    if (value.empty()) {
        path = Symbols.Substitute("{InternalArchive}");
    } else {
        // "Disc One::data.zvk" gives the disc name "Disc One", an empty label and the relative
        // path "data.zvk".
        std::string discName = GetDelimitedField(value.c_str(), ':', 0);
        std::string label = GetDelimitedField(value.c_str(), ':', 1);
        std::string relative = GetDelimitedField(value.c_str(), ':', 2);
        path = GetBootstrapPath() + relative;
        if (!File::IsRegularFile(path.c_str())) {
            std::string root = FindDiscPath(label, relative);
            if (root.empty())
                root = RequestDisc(label, relative, discName);
            if (root.empty())
                return InstallResult::MakeCancel("");
            path = root + relative;
        }
    }
    return archive.Open(path, 2000);
}

InstallResult ExtractInstallerData(const std::string& prefix, bool fromInstallerData)
{
    const std::string& folder = GetTemporaryDataFolder().path;
    // Without this check the destinations would be bare names such as "Notes.txt", which pass
    // StaysWhereItIsPut and would land in the working directory.
    if (folder.empty())
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntCreateFolder%s} {ContactTechSupport} (ExtractInstallerData)", "<temporary data>"));
    ZVKArchive data;
    ArchiveHandle archive = GetInternalArchive();
    if (fromInstallerData) {
        int32_t done = 0;
        if (ExtractedDataFolders().Lookup(prefix.c_str(), &done))
            return InstallResult();
        // Opening comes before recording, so a cancelled disc request leaves no entry and the next
        // call asks again.
        InstallResult opened = OpenInstallerDataArchive(data);
        if (opened.IsFailure())
            return opened;
        // Recorded before extracting: a failure is not retried in this run.
        ExtractedDataFolders().Add(prefix.c_str(), 1);
        archive = data.GetHandle();
    }
    InstallResult result = ExtractZVKFolder(archive, prefix, folder);
    // Closed only now because the handle passed to ExtractZVKFolder belongs to this object.
    data.Close();
    return result;
}

}  // namespace Vardmoor
