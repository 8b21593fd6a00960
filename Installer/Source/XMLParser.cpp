#include "XMLParser.h"

#include <expat.h>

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

// Expat may still report an event it was in the middle of after a stop:
// nothing reaches the reader once the document is refused.
void XMLParser::OnStartElement(void* user, const char* name, const char** attributes)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->refusal_ || self->stopped_)
        return;
    if (++self->depth_ > MaxDepth && self->outsideInput_)
        return self->Refuse("elements nested deeper than 256 levels");
    self->worst_.Merge(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* user, const char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->refusal_ || self->stopped_)
        return;
    --self->depth_;
    self->worst_.Merge(self->EndElement(name));
}

void XMLParser::OnCharacterData(void* user, const char* bytes, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    if (!self->refusal_ && !self->stopped_)
        self->worst_.Merge(self->CharacterData(bytes, length));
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
    if (outsideInput_)
        XML_SetStartDoctypeDeclHandler(parser_, OnStartDoctype);
    depth_ = 0;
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
    for (uint64_t offset = 0;; offset += BlockSize) {
        uint64_t remaining = size - offset;
        bool final = remaining <= BlockSize;
        uint32_t length = final ? uint32_t(remaining) : BlockSize;
        // Expat gives no buffer for 0 bytes, and then refuses XML_ParseBuffer;
        // the final call must still come, so that an empty document reports
        // "no element found".
        XML_Status status;
        if (length == 0) {
            status = XML_Parse(parser_, "", 0, final);
        } else {
            void* buffer = XML_GetBuffer(parser_, int(length));
            if (!buffer || !unit->Read(buffer, offset, length, nullptr))
                return InstallResult::MakeError(FormatLocalized(
                    "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                    ToBackslashes(name).c_str(), GetPathRoot(name).c_str()));
            status = XML_ParseBuffer(parser_, int(length), final);
        }
        if (status == XML_STATUS_ERROR && stopped_)
            return worst_;
        if (status == XML_STATUS_ERROR)
            return InstallResult::MakeError(
                FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                ErrorText(), GetCurrentLine(),
                                ToBackslashes(name).c_str()));
        if (final) {
            worst_.Merge(EndDocument());
            return worst_;
        }
    }
}

}  // namespace Vardmoor
