// The install script reader. "InstallerFileList.xml" is read once, before
// anything changes on the machine, into the ordered operation list: each
// element that names an operation creates one through its class's factory
// (scope elements one at the start and one at the end tag), if elements skip
// what a false condition excludes, replace defines script symbols, the
// deprecated copy, extract and move become their modern equivalents, and the
// end of install appends the operations that write the uninstall record.
//
// A script of more than MaxPasses passes (each install element's own one
// counted) is refused at the pass over the bound: the conflict manager keeps
// a state per item and pass.
//
// The reader never stops on a bad element and checks neither the root nor
// the nesting: the parse returns the worst result (operations whose factory
// reported an error are in the list all the same). An element whose
// operation this build does not have is an ERROR naming the element, and so
// is one whose symbols expand past the bounds of the symbol tables, or a
// repack_into (or a deprecated element that makes one) inside another: its
// end tag would release the outer target, and the outer element's outputs
// would have none. A replace whose value is longer than one substitution
// may make is an ERROR naming the symbol and the line. A script is outside
// input: a document type declaration or nesting deeper than the XML
// reader's bound ends the read with its ERROR.
#pragma once
#include <string>

#include "Conditions.h"
#include "OperationList.h"
#include "XMLParser.h"

namespace Vardmoor {

class FileListParser : public XMLParser, public ComparisonParser {
public:
    static constexpr uint32_t MaxPasses = 1000;

    // Appends to the list; never clears it. While the reader lives, the
    // substitutions through Symbols add at most
    // SymbolTable::ScriptExpansionBudget bytes in all; later ones are not
    // charged to the script.
    explicit FileListParser(OperationList& list);
    ~FileListParser() override;

    InstallResult StartDocument() override { return InstallResult(); }
    InstallResult StartElement(const char* name, const char** attributes) override;
    InstallResult CharacterData(const char*, int) override { return InstallResult(); }
    InstallResult EndElement(const char* name) override;
    InstallResult EndDocument() override { return InstallResult(); }

    // Unless skipping: the class's factory with the attributes; the operation
    // it hands out is appended whatever the result.
    InstallResult CreateOp(const char* className, const char** attributes);
    // replace: "symbol" and "with", taken as written, into Symbols' current map.
    InstallResult CreateSymbol(const char** attributes);
    // copy and extract: a file repack target around one repack.
    InstallResult SynthesizeCopyOp(const char** attributes);
    // move: a deletion of the source, then a copy (nonfatal when optional).
    InstallResult SynthesizeMoveOp(const char** attributes);
    // install: BeginInstall and OpenPass.
    InstallResult StartInstall(const char** attributes);
    // The end of install: the uninstall record into the uninstall folder,
    // then FinishInstall.
    InstallResult EndInstall(const char** = nullptr);

private:
    OperationList& list_;
    const char* element_ = "";  // the element being read, for messages
    uint32_t passes_ = 0;       // OpenPass operations made
    int openTargets_ = 0;       // repack_into elements open where the reader is
};

// Symbols back to their permanent entries (a previous script's replace
// symbols go), then the file read into the list.
InstallResult ParseInstallScriptFile(const std::string& path, OperationList& list);
InstallResult ParseInstallScriptInArchive(ArchiveHandle archive, const std::string& entryName, OperationList& list);
InstallResult ParseInstallScriptInMemory(const std::string& bytes, OperationList& list);

}  // namespace Vardmoor
