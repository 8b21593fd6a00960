/*
 * Implements the keyword lookup on a hash map of names, and builds the error for a name no table
 * knows.
 */
#include "AttributeParser.h"

namespace Vardmoor {

KeywordTable::KeywordTable(std::initializer_list<Pair> pairs)
{
    for (const Pair& pair : pairs)
        Add(pair.name, pair.value);
}

void KeywordTable::Add(const char* name, int32_t value)
{
    // A name already present is skipped: "from" added with 0 and then 7 stays 0.
    if (names_.find(NameKey::Borrow(name)) == names_.end())
        names_.emplace(NameKey::Own(name), value);
}

bool KeywordTable::Lookup(const char* name, int32_t* value) const
{
    // Null is looked up as the empty name, which a table may hold.
    auto found = names_.find(NameKey::Borrow(name ? name : ""));
    if (found == names_.end())
        return false;
    *value = found->second;
    return true;
}

InstallResult UnrecognizedAttribute(const char* name)
{
    return InstallResult::MakeError(FormatText("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name));
}

}  // namespace Vardmoor
