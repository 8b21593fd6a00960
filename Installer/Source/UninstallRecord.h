// The uninstall record "Uninstall.xml": the files and folders an install
// added, how the uninstaller treats each, the install's localized texts and
// the undo steps that other operations queued. create_uninstall_data writes
// it anew from the conflict manager's change list; update_uninstall_data
// rewrites an existing record through UninstallXMLUpdater, keeping what it
// holds, dropping what this install removes and appending what it adds.
// Both write at the working name the conflict manager handed out, so the
// record takes its place only when the install commits.
//
// Lines end in "\r\n". No line is cut, whatever the length of a path, a name
// or a value: a cut line would leave the record malformed.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "ConflictManager.h"
#include "FileOperation.h"
#include "Repack/InstallerFile.h"
#include "XMLParser.h"

namespace Vardmoor {

// The largest old record update_uninstall_data reads, and the largest it
// may grow to rewritten: past either the old record stays as it is, with a
// WARNING naming it. A line for each file of an install of a million files
// fits. The rewrite streams to its file as it reads, so the bound is one of
// time and disk, and keeps the file's 32-bit offsets well inside their range.
inline constexpr uint32_t MaxUninstallRecordBytes = 256u << 20;
// The bound in use: MaxUninstallRecordBytes but for a test's (0 restores it).
uint32_t UninstallRecordBound();
void SetUninstallRecordBound(uint32_t bytes);

// "<uninstall_file path=\"<key>\" <attributes> />" for each file, then the
// same with uninstall_folder for each folder, in key order; keys in
// backslash form and escaped; items of type skip give no line. The merged
// write results.
InstallResult WriteUninstallEntries(LineWriter& writer, const ChangeMap& files, const ChangeMap& folders);

// What create_uninstall_data and update_uninstall_data share: the record's
// path below the target folder (the game folder, in the script reader's
// epilogue), its check and its cost.
class UninstallRecordOperation : public FileOperation {
public:
    // The class name, for the message of Validate.
    explicit UninstallRecordOperation(const char* className) : className_(className) {}
    // ERROR "Path not specified." without a path.
    InstallResult Validate() override;
    InstallResult ComputeCost() override;

    std::string path;

protected:
    // The folder the record's files are opened from without links
    // (InstallerFile with a base): the location folder that holds the record
    // at the pass, else the target folder.
    static std::string RecordBase(uint32_t pass, const std::string& file);

    template <class T>
    static void CreateRecordOperation(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<T> table{{"path", TextAttribute<UninstallRecordOperation>(&T::path)}};
        CreateOperation(result, operation, attributes, table);
    }

private:
    const char* className_;
};

// Reads an old record and writes it back, while reading, through its own
// line writer: into the file the caller created, else into its buffer. A
// record that would pass UninstallRecordBound() rewritten stops the read
// with the ERROR "The file \"<record>\" would be larger than <bound> bytes
// rewritten.".
class UninstallXMLUpdater : public XMLParser, public LineWriter {
public:
    // Takes the change list of the conflict manager.
    explicit UninstallXMLUpdater(const ConflictManager& manager);

    InstallResult StartDocument() override;
    InstallResult StartElement(const char* name, const char** attributes) override;
    InstallResult CharacterData(const char* bytes, int length) override;
    InstallResult EndElement(const char* name) override;
    InstallResult EndDocument() override { return InstallResult(); }

    // Writes the text when a start tag still lacks its closing ">".
    InstallResult ClosePendingStartTag(const char* text);

private:
    static constexpr uint32_t NotSkipping = 0xFFFFFFFF;

    // The event's result, with the ERROR that stops the read once what is
    // written passes the bound.
    InstallResult Bounded(InstallResult result);

    bool pendingStartTag_ = false;
    uint32_t skipDepth_ = NotSkipping;
    uint32_t depth_ = 0;
    ChangeMap addedFiles_, replacedFiles_;
    ChangeSet removedFiles_;
    ChangeMap addedFolders_, replacedFolders_;
    ChangeSet removedFolders_;
    // The root's empty children as the rewrite writes them, as the queued
    // undo steps read.
    std::set<std::string> listed_;
};

}  // namespace Vardmoor
