/*
 * Gathers the text of one named XML element in a growing buffer and hands it to
 * SymbolTable::ReadTable at the end tag. The start tag switches collecting on, CharacterData
 * appends the pieces as they come, and the end tag reads the lines and empties the buffer. While
 * collecting is off the buffer holds no text, so a new element needs no reset.
 */
#include "SymbolTableParser.h"

#include <algorithm>
#include <cstring>

#include "InstallerStrings.h"
#include "System/Memory/Memory.h"
#include "TextReader.h"

namespace Vardmoor {

namespace {
constexpr uint32_t FirstCapacity = 4096;
}

SymbolTableBlockParser::SymbolTableBlockParser()
    : collected_(static_cast<char*>(VM_ALLOC(FirstCapacity, "symbol table text"))), capacity_(FirstCapacity)
{
}

SymbolTableBlockParser::~SymbolTableBlockParser()
{
    VM_FREE(collected_);
}

void SymbolTableBlockParser::Drop()
{
    // The buffer and its capacity stay for the next element.
    size_ = 0;
    collecting_ = false;
}

InstallResult SymbolTableBlockParser::Append(const char* bytes, int length, const std::string& file)
{
    if (!collecting_ || length <= 0)
        return InstallResult();
    const uint32_t added = static_cast<uint32_t>(length);
    // size_ never passes MaxTextSize, so the subtraction cannot wrap, as size_ + added might.
    if (added > MaxTextSize - size_) {
        Drop();
        return InstallResult::MakeError(
            FormatLocalized("The symbol table in \"%s\" is larger than %u bytes. {ContactTechSupport} "
                            "(SymbolTableParser::CharacterData)",
                            ToBackslashes(file).c_str(), MaxTextSize));
    }
    if (size_ + added > capacity_) {
        // Doubles, or takes the exact need when that is more: 4000 bytes held and 5000 added give
        // 9000, not 8192. The cap still leaves room, since the sum was checked above.
        const uint32_t grown = std::min(MaxTextSize, std::max(size_ + added, capacity_ * 2));
        // The result goes to block first, so a failure does not overwrite the pointer the
        // destructor frees.
        void* block = VM_TRY_REALLOC(collected_, grown, "symbol table text");
        if (!block) {
            Drop();
            return InstallResult::MakeError(
                FormatLocalized("There is not enough memory for %u bytes of \"%s\". {ContactTechSupport} "
                                "(SymbolTableParser::CharacterData)",
                                grown, ToBackslashes(file).c_str()));
        }
        collected_ = static_cast<char*>(block);
        capacity_ = grown;
    }
    std::memcpy(collected_ + size_, bytes, added);
    size_ += added;
    return InstallResult();
}

InstallResult SymbolTableBlockParser::End()
{
    TextReader reader;
    reader.Open(collected_, size_);
    InstallResult result = table_ ? table_->ReadTable(reader) : InstallResult();
    Drop();
    return result;
}

// The tables come from the installer's archive, a patch's archive or a path
// on the command line: outside input like the scripts.
SymbolTableParser::SymbolTableParser(SymbolTable& table, const std::string& elementName, bool clearFirst)
    : XMLParser(true), table_(table), elementName_(elementName), clearFirst_(clearFirst)
{
}

InstallResult SymbolTableParser::StartDocument()
{
    // Happens as the document starts, so a load that fails later has still emptied the table.
    if (clearFirst_)
        table_.Clear();
    block_.Bind(&table_);
    return InstallResult();
}

InstallResult SymbolTableParser::StartElement(const char* name, const char**)
{
    if (elementName_ == name) {
        block_.Begin();
        return InstallResult();
    }
    // Collecting is left as it is, so text inside a foreign element within the table joins the
    // table's own.
    return InstallResult::MakeError(FormatText("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
}

InstallResult SymbolTableParser::CharacterData(const char* bytes, int length)
{
    InstallResult appended = block_.Append(bytes, length, GetDocumentName());
    if (appended.IsFailure())
        StopDocument();
    return appended;
}

InstallResult SymbolTableParser::EndElement(const char* name)
{
    if (elementName_ == name)
        return block_.End();
    return InstallResult::MakeError(FormatText("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
}

InstallResult SymbolTableParser::EndDocument()
{
    return InstallResult();
}

}  // namespace Vardmoor
