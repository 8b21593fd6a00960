/*
 * Rewrites an uninstall record while it is being parsed, and supplies the checks and helpers that
 * record-writing operations share. The parser callbacks copy elements and text to the output,
 * leave out entries for removed files and folders, and strike from the added maps what the record
 * already lists. At the root's end tag, the entries left in those maps and the queued uninstall
 * lines are appended. depth_ follows the nesting, and skipDepth_ holds the depth of the element
 * being dropped. Output past the size bound stops the parse with an error.
 */
#include "UninstallRecord.h"

#include "App/InstallerState.h"
#include "AttributeParser.h"
#include "InstallerStrings.h"

namespace Vardmoor {

namespace {
// Zero stands for MaxUninstallRecordBytes, so setting zero brings the default back.
uint32_t g_recordBound = 0;
}  // namespace

uint32_t UninstallRecordBound()
{
    return g_recordBound ? g_recordBound : MaxUninstallRecordBytes;
}

void SetUninstallRecordBound(uint32_t bytes)
{
    g_recordBound = bytes;
}

InstallResult WriteUninstallEntries(LineWriter& writer, const ChangeMap& files, const ChangeMap& folders)
{
    InstallResult result;
    for (auto [entries, element] : {std::pair{&files, "<uninstall_file path=\""},
                                    std::pair{&folders, "<uninstall_folder path=\""}}) {
        for (const auto& [key, info] : *entries) {
            // A null info gets the default attributes; only entries whose type is skip go
            // unwritten.
            const UninstallInfo& uninstall = info ? *info : DefaultUninstallInfo;
            if (uninstall.type == UninstallInfo::skip)
                continue;
            result.Merge(writer.WriteLine(element + EscapeXML(ToBackslashes(key)) + "\" " +
                                          uninstall.GetAttributeText() + " />"));
        }
    }
    return result;
}

InstallResult UninstallRecordOperation::Validate()
{
    if (!path.empty())
        return InstallResult();
    return InstallResult::MakeError(
        FormatLocalized("Path not specified. {ContactTechSupport} (%s::Validate)", className_));
}

InstallResult UninstallRecordOperation::ComputeCost()
{
    weight = 262144;
    bytes = 65536;
    return InstallResult();
}

std::string UninstallRecordOperation::RecordBase(uint32_t pass, const std::string& file)
{
    std::string base = g_conflictManager.GetLinkBase(pass, file);
    return base.empty() ? g_installerState.targetPath : base;
}

UninstallXMLUpdater::UninstallXMLUpdater(const ConflictManager& manager) : XMLParser(true)
{
    manager.GetChanges(addedFiles_, replacedFiles_, removedFiles_, addedFolders_, replacedFolders_, removedFolders_);
}

// A start tag stays open until the next event shows what follows: a child or text closes it with
// ">", an immediate end tag with " />". So <a></a> comes out as <a />.
InstallResult UninstallXMLUpdater::ClosePendingStartTag(const char* text)
{
    if (!pendingStartTag_)
        return InstallResult();
    pendingStartTag_ = false;
    return Write(text);
}

InstallResult UninstallXMLUpdater::Bounded(InstallResult result)
{
    // Buffered bytes count as well as written ones, and the sum is taken in 64 bits so that it
    // cannot wrap below the bound.
    if (uint64_t(GetWriteOffset()) + GetBuffer().size() <= UninstallRecordBound())
        return result;
    StopDocument();
    result.Merge(InstallResult::MakeError(
        FormatLocalized("The file \"%s\" would be larger than %u bytes rewritten. {ContactTechSupport} "
                        "(UninstallXMLUpdater)",
                        ToBackslashes(GetDocumentName()).c_str(), UninstallRecordBound())));
    return result;
}

InstallResult UninstallXMLUpdater::StartDocument()
{
    return WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

InstallResult UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    InstallResult result = ClosePendingStartTag(">");
    static const KeywordTable items{{"uninstall_file", 1}, {"uninstall_folder", 2}};
    int32_t item = 0;
    // Inside a dropped element nothing decides anew: a nested dropped
    // element would end the skip at its own end tag, and the outer end tag
    // would be written alone. The root is never dropped, whatever it
    // names: without it the record would be the declaration alone.
    if (depth_ < skipDepth_ && items.Lookup(name, &item)) {
        std::string path;
        for (const char** a = attributes; a && a[0]; a += 2)
            if (std::string(a[0]) == "path") {
                // The maps are searched by normalized path, because entries are written to the
                // record with backslashes.
                path = NormalizePathSlashes(a[1]);
                break;
            }
        if (!path.empty()) {
            ChangeSet& removed = item == 1 ? removedFiles_ : removedFolders_;
            ChangeMap& added = item == 1 ? addedFiles_ : addedFolders_;
            if (depth_ > 0 && removed.count(path))
                skipDepth_ = depth_;
            // Listed already: kept with its old attributes, not appended.
            added.erase(path);
        }
    }
    // Tested again, since the lookup above may just have begun a skip.
    if (depth_ < skipDepth_) {
        std::string tag = std::string("<") + name;
        for (const char** a = attributes; a && a[0]; a += 2)
            tag += std::string(" ") + a[0] + "=\"" + EscapeXML(a[1]) + "\"";
        result.Merge(Write(tag));
        pendingStartTag_ = true;
        // A direct child of the root is remembered in the form of a queued line, even if it has
        // content. The root's end compares exact text, so another attribute order makes a
        // different line.
        if (depth_ == 1)
            listed_.insert(tag + " />");
    }
    // Dropped elements count too. A child dropped at depth 1 sets skipDepth_ to 1; a grandchild
    // takes depth_ from 2 to 3 and back, and only the child's own end tag returns it to 1 and ends
    // the skip.
    ++depth_;
    return Bounded(result);
}

InstallResult UninstallXMLUpdater::CharacterData(const char* bytes, int length)
{
    // Line breaks around a dropped element are its parent's text and stay.
    if (depth_ >= skipDepth_)
        return InstallResult();
    InstallResult result = ClosePendingStartTag(">");
    result.Merge(Write(EscapeXML(std::string(bytes, size_t(length)))));
    return Bounded(result);
}

InstallResult UninstallXMLUpdater::EndElement(const char* name)
{
    --depth_;
    if (depth_ >= skipDepth_) {
        if (depth_ == skipDepth_)
            skipDepth_ = NotSkipping;
        return InstallResult();
    }
    if (depth_ == 0) {
        // The root: what this install adds and the record lacks, the undo
        // steps it queued (a registry value it wrote, its Add/Remove
        // Programs entry) that the record does not hold yet, then the end
        // tag, without a line end.
        InstallResult result = ClosePendingStartTag(">\r\n");
        result.Merge(WriteUninstallEntries(*this, addedFiles_, addedFolders_));
        for (const std::string& line : g_installerState.uninstallLines) {
            // The insert also keeps a line queued twice from being written twice.
            if (listed_.insert(line).second)
                result.Merge(WriteLine(line));
        }
        result.Merge(Write(std::string("</") + name + ">"));
        return Bounded(result);
    }
    if (pendingStartTag_)
        return Bounded(ClosePendingStartTag(" />"));
    return Bounded(Write(std::string("</") + name + ">"));
}

}  // namespace Vardmoor
