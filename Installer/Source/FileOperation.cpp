#include "FileOperation.h"

#include <cstdlib>
#include <map>

#include "SymbolTable.h"
#include "System/String/String.h"

namespace Vardmoor {

std::string SubstituteAttribute(const char* value)
{
    return Symbols.Substitute(value ? value : "");
}

int32_t ReadIntAttribute(const char* value)
{
    return atoi(SubstituteAttribute(value).c_str());
}

bool ReadBoolAttribute(const char* value)
{
    return ReadIntAttribute(value) != 0;
}

namespace {
struct NameLess {
    bool operator()(const char* a, const char* b) const { return String::Compare(a, b) < 0; }
};
// Built on first use, so registrations from any source file's static
// initialisation find it.
std::map<const char*, OperationFactory, NameLess>& Factories()
{
    static std::map<const char*, OperationFactory, NameLess> factories;
    return factories;
}
}  // namespace

OperationFactory RegisterOperationFactory(const char* className, OperationFactory factory)
{
    OperationFactory& slot = Factories()[className];
    OperationFactory previous = slot;
    slot = factory;
    return previous;
}

OperationFactory FindOperationFactory(const char* className)
{
    auto found = Factories().find(className);
    return found != Factories().end() ? found->second : nullptr;
}

}  // namespace Vardmoor
