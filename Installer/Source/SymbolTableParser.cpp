#include "SymbolTableParser.h"

#include "TextReader.h"

namespace Vardmoor {

SymbolTableBlockParser::SymbolTableBlockParser()
{
    collected_.reserve(4096);
}

void SymbolTableBlockParser::Append(const char* bytes, int length)
{
    if (collecting_)
        collected_.insert(collected_.end(), bytes, bytes + length);
}

InstallResult SymbolTableBlockParser::End()
{
    TextReader reader;
    reader.Open(collected_.data(), uint32_t(collected_.size()));
    InstallResult result = table_ ? table_->ReadTable(reader) : InstallResult();
    collected_.clear();
    collecting_ = false;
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
    return InstallResult::MakeError(FormatText("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
}

InstallResult SymbolTableParser::CharacterData(const char* bytes, int length)
{
    block_.Append(bytes, length);
    return InstallResult();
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
