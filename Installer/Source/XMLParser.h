// The base of every XML reader of the installer (the install script, the
// symbol-table files, the uninstall record): Expat's callbacks become five
// events that each return a result. The parser keeps the worst result of all
// events and returns it at the end; a bad event stops the parse only through
// StopDocument. Files are streamed to Expat in blocks of 0x20000 bytes, never
// held whole; while a longer piece of markup is unfinished, the blocks grow
// with it.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

struct XML_ParserStruct;

namespace Vardmoor {

class IOUnit;

class XMLParser {
public:
    static constexpr uint32_t BlockSize = 0x20000;
    // How deep elements of outside input may nest.
    static constexpr uint32_t MaxDepth = 256;
    // The longest piece of markup (a tag with its attributes, a comment, a
    // processing instruction) in outside input, which Expat holds whole
    // until it ends: twice the longest value a script's replace may give.
    // Text between tags is no piece: it reaches the reader as it comes.
    static constexpr uint32_t MaxMarkupBytes = 8u << 20;

    // A reader of outside input (install scripts, uninstall records, symbol
    // tables) refuses a document type declaration, through which alone a
    // document defines entities that expand without bound, elements nested
    // deeper than MaxDepth and markup longer than MaxMarkupBytes: each ends
    // the load with the reader's ERROR ("Expat: document type declarations
    // are not allowed at line ...", "Expat: elements nested deeper than 256
    // levels at line ...", "Expat: markup longer than 8388608 bytes at line
    // ...", the line where it begins).
    explicit XMLParser(bool outsideInput = false);
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Once before the first byte.
    virtual InstallResult StartDocument() = 0;
    // Expat's attribute list: name, value, ..., null, in document order.
    virtual InstallResult StartElement(const char* name, const char** attributes) = 0;
    // A run of an element's text, not terminated; one text may come in pieces.
    virtual InstallResult CharacterData(const char* bytes, int length) = 0;
    // An empty-element tag gives a start and an end.
    virtual InstallResult EndElement(const char* name) = 0;
    // Once after the last block parsed without error.
    virtual InstallResult EndDocument() = 0;

    // The disk file (InstallerFile::Open); an open failure is the result and
    // no event runs.
    InstallResult LoadFromFile(const std::string& path);
    // A file inside an archive (ZVKFile::OpenFromArchive).
    InstallResult LoadFromArchive(ArchiveHandle archive, const std::string& entryName);
    // A support file of the archive's unpack folder (GetUnpackEntryPath). With
    // the flag, a file the archive does not have is SUCCESS; any other open
    // failure is returned.
    InstallResult LoadSupportFile(ArchiveHandle archive, const std::string& fileName, bool missingIsSuccess);
    // The whole buffer as one final block.
    InstallResult LoadXMLFromMemory(const char* bytes, uint32_t length);
    // The document read from the unit block by block; the name serves only
    // in messages. A failed size query, a failed read, a buffer Expat cannot
    // have ("Expat: out of memory at line ...") or malformed XML is returned
    // alone, without what the events gave before.
    InstallResult InternalLoad(IOUnit* unit, const std::string& name);

    // Expat's current line (for messages of the events).
    uint32_t GetCurrentLine() const;
    const InstallResult& GetWorst() const { return worst_; }
    // The name the document is read by (for messages of the events); empty
    // for a buffer.
    const std::string& GetDocumentName() const { return name_; }

protected:
    // From an event: no event runs after it, and the load returns the worst
    // result so far, the event's own with it, without reading further.
    void StopDocument();

private:
    void Begin();
    // Stops Expat; the load's error then reads the reason.
    void Refuse(const char* reason);
    // From each event of outside input: where it ends, and whether it is
    // markup longer than the bound. False when the document is refused.
    bool NoteEvent(bool markup);
    // After a block, with the bytes fed so far: *pending is what Expat holds
    // of markup unfinished; false for outside input past the bound.
    bool PendingWithinBound(uint64_t fed, uint32_t* pending);
    const char* ErrorText() const;
    static void OnStartElement(void* user, const char* name, const char** attributes);
    static void OnEndElement(void* user, const char* name);
    static void OnCharacterData(void* user, const char* bytes, int length);
    static void OnOtherMarkup(void* user, const char* bytes, int length);
    static void OnStartDoctype(void* user, const char* name, const char* system, const char* publicId,
                               int internalSubset);

    InstallResult worst_;
    XML_ParserStruct* parser_;
    const bool outsideInput_;
    uint32_t depth_ = 0;
    // Where the last event ended, in Expat's count of bytes (modulo 2^32,
    // at which Expat's own 32-bit count wraps too).
    uint32_t eventEnd_ = 0;
    const char* refusal_ = nullptr;
    bool stopped_ = false;
    std::string name_;
};

}  // namespace Vardmoor
