// Tables of named values, written {Name} in texts, and the four tables of the
// process: Symbols (the script's symbols, which attribute values expand
// against), InstallerProductData (product facts from "ProductData.xml"),
// InstallerLocalization and PageLocalization (translated texts). A table keeps
// a permanent set (loaded or set at start-up) and a current set, a copy of
// the permanent one that may gain symbols for the length of one script; the
// tables differ only in what a name they lack gives.
//
// Names are case-sensitive. The tables are filled on the user-interface thread
// and only read by the install worker afterwards; no lock is taken, and
// lookups never copy a stored key.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "InstallResult.h"
#include "System/Hash/Hash.h"
#include "System/Module/Using.h"
#include "TextReader.h"

namespace Vardmoor {

class LineWriter;

class SymbolTable {
public:
    // The longest text one substitution makes: values that hold references
    // of their own, expanded again, grow without end, and a 32-bit process
    // runs out long before.
    static constexpr size_t MaxExpandedLength = 4u << 20;
    // What the script table's substitutions may add to their texts in all
    // while one script is read: a script of many elements, each just within
    // the bound above, fills the process just as surely. What the elements
    // hold is copied again by the run (the install log, the messages), so
    // the sum stays a small part of the 2 GB the whole run has.
    static constexpr size_t ScriptExpansionBudget = 16u << 20;

    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // What a reference to a name missing from the current map becomes: here
    // the reference unchanged, after the line "Missing symbol {<name>}!
    // (SymbolTable::UnmappedSymbolSubstitution)" on standard output.
    virtual std::string UnmappedSymbolSubstitution(const std::string& name);

    // In the current map.
    bool HasSymbol(const std::string& name) const;
    // Every {Name} replaced once: from the first '{', the name runs to the
    // next '}' (it may hold a '{'); the scan goes on after the inserted
    // value, so a reference inside a value is left for a second pass. A '{'
    // without a '}' after it ends the scan. The text is read up to its
    // first NUL. A result longer than MaxExpandedLength, or one that would
    // overdraw the budget, is not made: the text comes back as given, its
    // references unexpanded, and the refusal is counted.
    std::string Substitute(const std::string& text);
    // Substitutions refused so far (the script reader fails the element
    // that made one).
    uint32_t GetRefusedExpansions() const { return refused_; }
    // From now on the table's substitutions together add at most that many
    // bytes to their texts, until the next ResetToPermanent or Clear (which
    // start the count again) or the next call; SIZE_MAX: no budget.
    void SetExpansionBudget(size_t budget);
    // Current map only: the next ResetToPermanent drops it again.
    void SetSymbol(const std::string& name, const std::string& value);
    // Both maps.
    void SetPermanentSymbol(const std::string& name, const std::string& value);
    // Current map := a copy of the permanent map.
    void ResetToPermanent();
    // Empties both maps.
    void Clear();

    // Lines of a key and a value (symbol-table file lines) into both maps.
    // A key already in the current map keeps its first value and gives the
    // WARNING "A symbol table contains multiple entries with the key
    // \"<key>\". (SymbolTable::ReadTable)"; the result is that of the last
    // duplicate, else SUCCESS. Empty keys and keys beginning "#" are skipped.
    InstallResult ReadTable(TextReader& reader);
    // One line per entry of the current map, in the map's order: the escaped
    // name padded with blanks to 49 bytes, a blank and the escaped value,
    // never cut, so ReadTable reads the lines back. The merged write results.
    InstallResult WriteTable(LineWriter& writer) const;

    size_t GetSymbolCount() const { return current_.size(); }

private:
    using Map = std::unordered_map<NameKey, std::string, HashMap::HashNameKey>;
    static void Put(Map& map, const std::string& name, const std::string& value);

    // The tables keep the allocator alive until the last of them is gone.
    Using::ScopedUse use_;
    Map current_;
    Map permanent_;
    size_t budget_ = SIZE_MAX;
    size_t spent_ = 0;
    uint32_t refused_ = 0;
};

// A missing name gives "Vardmoor Updater" for ProductName and "" otherwise.
class ProductDataTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) override;
};

// A missing name gives "<" + name + ">".
class LocalizationTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) override;
};

// Built at static initialisation in this order (with Conditions, the
// ConflictManager and the random seed between them) and destroyed in the
// reverse order at exit.
extern ProductDataTable InstallerProductData;
extern SymbolTable Symbols;
extern LocalizationTable InstallerLocalization;
extern LocalizationTable PageLocalization;

// The product table's "{OverrideTitle}" when it has that symbol, else its
// "{ProductName}".
std::string GetProductTitle();

}  // namespace Vardmoor
