#include "XMLParser.h"

#include <expat.h>

#include <algorithm>

#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Repack/InstallerFile.h"
#include "Repack/ZVKFile.h"

namespace Vardmoor {

XMLParser::XMLParser(bool outsideInput) : parser_(XML_ParserCreate(nullptr)), outsideInput_(outsideInput) {}

XMLParser::~XMLParser()
{
    XML_ParserFree(parser_);
}

uint32_t XMLParser::GetCurrentLine() const
{
    return uint32_t(XML_GetCurrentLineNumber(parser_));
}

void XMLParser::Refuse(const char* reason)
{
    refusal_ = reason;
    XML_StopParser(parser_, XML_FALSE);
}

void XMLParser::StopDocument()
{
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

const char* XMLParser::ErrorText() const
{
    return refusal_ ? refusal_ : XML_ErrorString(XML_GetErrorCode(parser_));
}

static_assert(XMLParser::MaxDepth == 256, "the refusal's text names the bound");
static_assert(XMLParser::MaxMarkupBytes == 8388608, "the refusal's text names the bound");
static const char* const MarkupRefusal = "markup longer than 8388608 bytes";

bool XMLParser::NoteEvent(bool markup)
{
    const uint32_t count = uint32_t(XML_GetCurrentByteCount(parser_));
    eventEnd_ = uint32_t(XML_GetCurrentByteIndex(parser_)) + count;
    if (outsideInput_ && markup && count > MaxMarkupBytes) {
        Refuse(MarkupRefusal);
        return false;
    }
    return true;
}

bool XMLParser::PendingWithinBound(uint64_t fed, uint32_t* pending)
{
    // Every piece of markup gives an event once it is whole, and text comes
    // as it is read: what lies past the last event is the piece unfinished.
    *pending = uint32_t(fed) - eventEnd_;
    if (!outsideInput_ || *pending <= MaxMarkupBytes)
        return true;
    refusal_ = MarkupRefusal;
    return false;
}

// Expat may still report an event it was in the middle of after a stop:
// nothing reaches the reader once the document is refused.
void XMLParser::OnStartElement(void* user, const char* name, const char** attributes)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->refusal_ || self->stopped_ || !self->NoteEvent(true))
        return;
    if (++self->depth_ > MaxDepth && self->outsideInput_)
        return self->Refuse("elements nested deeper than 256 levels");
    self->worst_.Merge(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* user, const char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->refusal_ || self->stopped_ || !self->NoteEvent(true))
        return;
    --self->depth_;
    self->worst_.Merge(self->EndElement(name));
}

void XMLParser::OnCharacterData(void* user, const char* bytes, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    if (!self->refusal_ && !self->stopped_ && self->NoteEvent(false))
        self->worst_.Merge(self->CharacterData(bytes, length));
}

// What no other handler takes (comments, processing instructions, the XML
// declaration, the blanks around the root) reaches no reader; it is only
// measured.
void XMLParser::OnOtherMarkup(void* user, const char*, int)
{
    auto* self = static_cast<XMLParser*>(user);
    if (!self->refusal_ && !self->stopped_)
        self->NoteEvent(true);
}

void XMLParser::OnStartDoctype(void* user, const char*, const char*, const char*, int)
{
    static_cast<XMLParser*>(user)->Refuse("document type declarations are not allowed");
}

void XMLParser::Begin()
{
    XML_ParserReset(parser_, nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(parser_, OnCharacterData);
    // The expanding form: a default handler of the other form would stop
    // Expat expanding the predefined entities.
    XML_SetDefaultHandlerExpand(parser_, OnOtherMarkup);
    if (outsideInput_)
        XML_SetStartDoctypeDeclHandler(parser_, OnStartDoctype);
    depth_ = 0;
    eventEnd_ = 0;
    refusal_ = nullptr;
    stopped_ = false;
    worst_.Merge(StartDocument());
}

InstallResult XMLParser::LoadFromFile(const std::string& path)
{
    InstallerFile file;
    worst_.Merge(file.Open(path));
    if (worst_.IsFailure())
        return worst_;
    return InternalLoad(file.GetIOUnit(), path);
}

InstallResult XMLParser::LoadFromArchive(ArchiveHandle archive, const std::string& entryName)
{
    ZVKFile file;
    worst_.Merge(file.OpenFromArchive(entryName, archive));
    if (worst_.IsFailure())
        return worst_;
    return InternalLoad(file.GetIOUnit(), entryName);
}

InstallResult XMLParser::LoadSupportFile(ArchiveHandle archive, const std::string& fileName, bool missingIsSuccess)
{
    std::string entry = GetUnpackEntryPath(archive, fileName);
    ZVKFile file;
    worst_ = file.OpenFromArchive(entry, archive);
    if (worst_.IsFailure()) {
        // Only a file the archive lacks is missing; a damaged entry is an error.
        if (missingIsSuccess && TFileGetLastError() == TFILE_ERROR_FILE_NOT_FOUND)
            return InstallResult();
        return worst_;
    }
    return InternalLoad(file.GetIOUnit(), entry);
}

InstallResult XMLParser::LoadXMLFromMemory(const char* bytes, uint32_t length)
{
    name_.clear();
    Begin();
    if (XML_Parse(parser_, bytes, int(length), 1) == XML_STATUS_ERROR)
        return stopped_ ? worst_ : InstallResult::MakeError(
            FormatLocalized("Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                            ErrorText(), GetCurrentLine()));
    worst_.Merge(EndDocument());
    return worst_;
}

InstallResult XMLParser::InternalLoad(IOUnit* unit, const std::string& name)
{
    uint64_t size = 0;
    if (!unit || !unit->GetSize(&size))
        return InstallResult::MakeError(FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0,
                                                        ToBackslashes(name).c_str()));
    name_ = name;
    Begin();
    auto expatError = [&] {
        return InstallResult::MakeError(
            FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                            ErrorText(), GetCurrentLine(), ToBackslashes(name).c_str()));
    };
    uint32_t pending = 0;
    for (uint64_t offset = 0;;) {
        // Expat scans unfinished markup again from its start with every block
        // (a comment of 256 MiB took minutes): while a long piece is
        // unfinished, a block is as long as what is held of it, so that it
        // is scanned a few times over rather than once a block.
        const uint32_t want = std::max(BlockSize, std::min(pending, MaxMarkupBytes));
        uint64_t remaining = size - offset;
        bool final = remaining <= want;
        uint32_t length = final ? uint32_t(remaining) : want;
        // Expat gives no buffer for 0 bytes, and then refuses XML_ParseBuffer;
        // the final call must still come, so that an empty document reports
        // "no element found".
        XML_Status status;
        if (length == 0) {
            status = XML_Parse(parser_, "", 0, final);
        } else {
            void* buffer = XML_GetBuffer(parser_, int(length));
            if (!buffer)
                return expatError();
            if (!unit->Read(buffer, offset, length, nullptr))
                return InstallResult::MakeError(FormatLocalized(
                    "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                    ToBackslashes(name).c_str(), GetPathRoot(name).c_str()));
            status = XML_ParseBuffer(parser_, int(length), final);
        }
        if (status == XML_STATUS_ERROR && stopped_)
            return worst_;
        if (status == XML_STATUS_ERROR || (!final && !PendingWithinBound(offset + length, &pending)))
            return expatError();
        if (final) {
            worst_.Merge(EndDocument());
            return worst_;
        }
        offset += length;
    }
}

}  // namespace Vardmoor
