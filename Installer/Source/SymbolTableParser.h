// Reads a symbol-table file ("Localization.xml", "ProductData.xml",
// "PageLocalization.xml") into a table: one element, named by the caller,
// whose text holds one key and value per line. Any other element is an
// ERROR at its start and at its end tag; the table's text around it is still
// read. A table is outside input: a document type declaration (and with it
// any entity of its own) or nesting past the XML reader's bound ends the
// load with the reader's ERROR.
#pragma once
#include <string>
#include <vector>

#include "SymbolTable.h"
#include "XMLParser.h"

namespace Vardmoor {

// Collects the table element's text, and reads it into the table at the
// element's end.
class SymbolTableBlockParser {
public:
    SymbolTableBlockParser();
    void Bind(SymbolTable* table) { table_ = table; }
    void Begin() { collecting_ = true; }
    void Append(const char* bytes, int length);
    // Reads the collected lines into the table; collecting ends.
    InstallResult End();
    bool IsCollecting() const { return collecting_; }

private:
    SymbolTable* table_ = nullptr;
    bool collecting_ = false;
    std::vector<char> collected_;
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
