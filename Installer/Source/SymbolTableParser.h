// Reads a symbol-table file ("Localization.xml", "ProductData.xml",
// "PageLocalization.xml") into a table: one element, named by the caller,
// whose text holds one key and value per line. Any other element is an
// ERROR at its start and at its end tag; the table's text around it is still
// read. A table is outside input: a document type declaration (and with it
// any entity of its own) or nesting past the XML reader's bound ends the
// load with the reader's ERROR, and a table's text past MaxTextSize ends it
// with the ERROR "The symbol table in \"<file>\" is larger than 4194304
// bytes. {ContactTechSupport} (SymbolTableParser::CharacterData)"; nothing
// of that table is read then.
#pragma once
#include <cstdint>
#include <string>

#include "SymbolTable.h"
#include "XMLParser.h"

namespace Vardmoor {

// Collects the table element's text, and reads it into the table at the
// element's end.
class SymbolTableBlockParser {
public:
    // The most text one table holds. A line of four bytes becomes an entry
    // of about 170 bytes in the table's two maps: a table at the bound takes
    // at most about 170 MiB, and the three tables of a run together stay
    // well within the 2 GiB a run has, beside the rest of it. Real tables
    // hold a small part of it.
    static constexpr uint32_t MaxTextSize = 4u << 20;

    SymbolTableBlockParser();
    ~SymbolTableBlockParser();
    SymbolTableBlockParser(const SymbolTableBlockParser&) = delete;
    SymbolTableBlockParser& operator=(const SymbolTableBlockParser&) = delete;
    void Bind(SymbolTable* table) { table_ = table; }
    void Begin() { collecting_ = true; }
    // Outside collecting, nothing. The ERROR (naming the file) when the text
    // would pass MaxTextSize or its buffer cannot grow: the text is then
    // dropped and collecting ends.
    InstallResult Append(const char* bytes, int length, const std::string& file);
    // Reads the collected lines into the table; collecting ends.
    InstallResult End();
    bool IsCollecting() const { return collecting_; }

private:
    void Drop();

    SymbolTable* table_ = nullptr;
    bool collecting_ = false;
    char* collected_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

class SymbolTableParser : public XMLParser {
public:
    SymbolTableParser(SymbolTable& table, const std::string& elementName, bool clearFirst);

    InstallResult StartDocument() override;
    InstallResult StartElement(const char* name, const char** attributes) override;
    InstallResult CharacterData(const char* bytes, int length) override;
    InstallResult EndElement(const char* name) override;
    InstallResult EndDocument() override;

private:
    SymbolTableBlockParser block_;
    SymbolTable& table_;
    std::string elementName_;
    bool clearFirst_;
};

}  // namespace Vardmoor
