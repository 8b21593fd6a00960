// The vocabulary of the install script: KeywordTable maps a keyword to a
// number (conflict policies, uninstall types, locations, registry roots);
// AttributeParser maps an XML name to a handler of its target class and
// applies it to a value (every operation parses its element's attributes with
// one, and the script reader dispatches its elements through two).
//
// Tables are static objects of the function that uses them, built on first
// use and never changed after. Names are case-sensitive.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "InstallResult.h"
#include "System/Hash/Hash.h"

namespace Vardmoor {

class KeywordTable {
public:
    struct Pair {
        const char* name;
        int32_t value;
    };
    KeywordTable() = default;
    // Pairs in order; several names may share a value.
    KeywordTable(std::initializer_list<Pair> pairs);
    KeywordTable(const KeywordTable&) = delete;
    KeywordTable& operator=(const KeywordTable&) = delete;

    // Stores a copy of the name unless it is present (the first value stays).
    void Add(const char* name, int32_t value);
    // True and *value when present; *value is left alone otherwise.
    bool Lookup(const char* name, int32_t* value) const;
    size_t GetCount() const { return names_.size(); }

private:
    std::unordered_map<NameKey, int32_t, HashMap::HashNameKey> names_;
};

// "Unrecognized attribute \"<name>\". (AttributeParser::Parse)", untranslated:
// what an unknown attribute, and an unknown element name, gives.
InstallResult UnrecognizedAttribute(const char* name);

// Value is the attribute's text, or for element dispatch the element's whole
// attribute list.
template <class Target, class Value = const char*>
class AttributeParser {
public:
    using Handler = std::function<InstallResult(Target&, Value)>;
    struct Entry {
        const char* name;
        Handler handler;
    };
    static constexpr size_t MaxEntries = 1024;

    // The i-th entry gets handler index i; entries past the 1024th are dropped.
    AttributeParser(std::initializer_list<Entry> entries) : AttributeParser(entries.begin(), entries.end()) {}
    AttributeParser(const Entry* begin, const Entry* end)
    {
        handlers_.reserve(MaxEntries);
        for (const Entry* entry = begin; entry != end && handlers_.size() < MaxEntries; ++entry) {
            names_.Add(entry->name, int32_t(handlers_.size()));
            handlers_.push_back(entry->handler);
        }
        handlers_.shrink_to_fit();
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    bool Has(const char* name) const
    {
        int32_t index;
        return names_.Lookup(name, &index);
    }
    size_t GetCount() const { return handlers_.size(); }

    // The handler's result, or the unrecognized-attribute ERROR.
    InstallResult Parse(Target& target, const char* name, Value value) const
    {
        int32_t index;
        if (!names_.Lookup(name, &index))
            return UnrecognizedAttribute(name);
        return handlers_[size_t(index)](target, value);
    }

    // Expat's list (name, value, ..., null) in document order: every pair is
    // applied, also after an error; the worst result, the later of equals.
    InstallResult ParseAll(Target& target, const char** attributes) const
        requires std::is_convertible_v<const char*, Value>
    {
        InstallResult result;
        for (const char** a = attributes; a && a[0]; a += 2)
            result.Merge(Parse(target, a[0], a[1]));
        return result;
    }

private:
    KeywordTable names_;
    std::vector<Handler> handlers_;
};

}  // namespace Vardmoor
