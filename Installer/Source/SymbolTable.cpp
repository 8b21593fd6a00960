/*
 * Expands {Name} references in texts from a permanent and a current map of values. Lookups see the
 * current map alone, so a permanent value is put into both and a reset copies the permanent map
 * over the current one. Substitute asks the virtual UnmappedSymbolSubstitution about a name it
 * cannot find, which is where the derived tables differ, and sums the growth of its results in
 * spent_ against budget_.
 */
#include "SymbolTable.h"

#include <algorithm>
#include <cstdio>

#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"

namespace Vardmoor {

// use_ is declared ahead of the maps, so it is constructed before them and destroyed after them.
SymbolTable::SymbolTable() : use_("SymbolTable") {}

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::UnmappedSymbolSubstitution(const std::string& name)
{
    std::string line = "Missing symbol {" + name + "}! (SymbolTable::UnmappedSymbolSubstitution)\n";
    fwrite(line.data(), 1, line.size(), stdout);
    return "{" + name + "}";
}

bool SymbolTable::HasSymbol(const std::string& name) const
{
    return current_.find(NameKey::BorrowString(name)) != current_.end();
}

std::string SymbolTable::Substitute(const std::string& text)
{
    std::string result(text.c_str());
    const size_t given = result.size();
    // spent_ never passes budget_, so this cannot wrap. Comparing room with the bound first keeps
    // given + room from overflowing when the budget is SIZE_MAX.
    const size_t room = budget_ - spent_;
    const size_t longest = room >= MaxExpandedLength ? MaxExpandedLength : std::min(MaxExpandedLength, given + room);
    size_t open = result.find('{');
    while (open != std::string::npos) {
        size_t close = result.find('}', open + 1);
        if (close == std::string::npos)
            break;
        std::string name = result.substr(open + 1, close - open - 1);
        auto found = current_.find(NameKey::BorrowString(name));
        std::string value = found != current_.end() ? found->second : UnmappedSymbolSubstitution(name);
        size_t reference = close - open + 1;
        // Weighs the growth against what is left up to longest: a value of 10 bytes for {A} grows
        // the text by 7. A text already past longest has nothing left, yet a value no longer than
        // its reference still goes in.
        if (value.size() > reference && value.size() - reference > longest - std::min(longest, result.size())) {
            // Replacements made so far are dropped with result, and nothing is charged to spent_.
            ++refused_;
            return text.c_str();
        }
        result.replace(open, reference, value);
        // Going on behind the value keeps a symbol whose value names itself from being expanded
        // forever.
        open = result.find('{', open + value.size());
    }
    if (result.size() > given)
        spent_ += result.size() - given;
    return result;
}

void SymbolTable::SetExpansionBudget(size_t budget)
{
    budget_ = budget;
    spent_ = 0;
}

void SymbolTable::Put(Map& map, const std::string& name, const std::string& value)
{
    auto found = map.find(NameKey::BorrowString(name));
    if (found != map.end())
        found->second = value;
    else
        map.emplace(NameKey::OwnString(name), value);
}

void SymbolTable::SetSymbol(const std::string& name, const std::string& value)
{
    Put(current_, name, value);
}

void SymbolTable::SetPermanentSymbol(const std::string& name, const std::string& value)
{
    Put(permanent_, name, value);
    Put(current_, name, value);
}

void SymbolTable::ResetToPermanent()
{
    current_ = permanent_;
    spent_ = 0;
}

void SymbolTable::Clear()
{
    current_.clear();
    permanent_.clear();
    spent_ = 0;
}

InstallResult SymbolTable::ReadTable(TextReader& reader)
{
    InstallResult result;
    while (!reader.AtEnd()) {
        std::string key = reader.ReadToken();
        // Read before the key is judged, so that a skipped line is consumed too.
        std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#')
            continue;
        // A key set before the load counts as a duplicate as well.
        if (HasSymbol(key)) {
            result.Merge(InstallResult::MakeWarning(FormatText(
                "A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)",
                key.c_str())));
            continue;
        }
        SetPermanentSymbol(key, value);
    }
    return result;
}

InstallResult SymbolTable::WriteTable(LineWriter& writer) const
{
    // The "%-49s %s" line, built without the formatter's 1024-byte bound: a
    // cut value could end inside an entity or a UTF-8 sequence.
    constexpr size_t NameWidth = 49;
    InstallResult result;
    for (const auto& [key, value] : current_) {
        std::string line = EscapeXML(key.GetString());
        if (line.size() < NameWidth)
            line.append(NameWidth - line.size(), ' ');
        line += ' ';
        line += EscapeXML(value);
        result.Merge(writer.WriteLine(line));
    }
    return result;
}

std::string ProductDataTable::UnmappedSymbolSubstitution(const std::string& name)
{
    return name == "ProductName" ? "Vardmoor Updater" : "";
}

std::string LocalizationTable::UnmappedSymbolSubstitution(const std::string& name)
{
    return "<" + name + ">";
}

std::string GetProductTitle()
{
    return InstallerProductData.Substitute(InstallerProductData.HasSymbol("OverrideTitle") ? "{OverrideTitle}"
                                                                                           : "{ProductName}");
}

}  // namespace Vardmoor
