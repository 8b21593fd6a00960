// The base of every install-script operation, the conventions of their
// attributes, and the factory table through which the script reader creates
// them by class name.
//
// The script reader creates one operation per element (scope elements one at
// the start and one at the end tag) in document order; the operation list
// runs six phases over all of them in that order: Validate, ComputeCost,
// ConflictCheck, Preflight, Execute, Postflight. Validate and ComputeCost run
// on the user-interface thread before the location is chosen, ConflictCheck
// after it, the rest on the install worker.
#pragma once
#include <cstdint>
#include <string>

#include "AttributeParser.h"
#include "InstallResult.h"

namespace Vardmoor {

class FileOperation {
public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    virtual InstallResult Validate() = 0;
    // Sets weight and bytes; the default leaves both at 0.
    virtual InstallResult ComputeCost() { return InstallResult(); }
    virtual InstallResult ConflictCheck() { return InstallResult(); }
    virtual InstallResult Preflight() { return InstallResult(); }
    virtual InstallResult Execute() = 0;
    virtual InstallResult Postflight() { return InstallResult(); }

    float weight = 0;    // relative; the operation list divides by the sum
    uint32_t bytes = 0;  // the disk space the operation adds
    // The class the factory table created it as (for listings).
    const char* className = "FileOperation";
    // The element it was read from, for messages; "" when made otherwise.
    std::string element;

    // ScriptPath for this operation's element.
    InstallResult JoinPath(const std::string& folder, const std::string& path, std::string* full) const
    {
        return ScriptPath(element.empty() ? className : element.c_str(), folder, path, full);
    }
    static InstallResult ScriptPath(const char* element, const std::string& folder, const std::string& path,
                                    std::string* full);
};

// ---- Script paths ---------------------------------------------------------------------
// Where a script's path lands: the run state's folder (a location's folder,
// "" for root and outside every scope) followed directly by the path, as
// every operation joins them, with '/' as '\', repeated separators collapsed
// and "." and ".." parts resolved. Pure text: nothing is asked of the disk.
std::string JoinScriptPath(const std::string& folder, const std::string& path);
// FileOperation::ScriptPath (element, folder, path, full): the join, or an
// ERROR naming the element and the path, *full then empty, when the path
// would lead the elevated installer out of its folder: with a folder, a
// path that resolves outside it ("..\x", "\..", a folder without its
// separator running into a sibling's name); without one, a path that is not
// full ("C:\..." or "\\server\share\...") or has ".." parts. Under every
// location a part that names a device (CON, NUL, COM1, ... with or without
// an extension), that ends in a dot or a blank (which Windows drops, so
// ".. " climbs), and a device path ("\\.\", "\\?\") are refused. The
// operations check in every phase that uses the path, so a phase run on
// after a refusal (inside nonfatal) acts on nothing.
// Those last rules alone, for a text that will be a script's path: why the
// path is refused ("names a device", "has a part that ends in a dot or a
// blank"), or null when no part is.
const char* RefusedScriptPathPart(const std::string& path);

// ---- Attribute conventions of every operation class -----------------------------
// Text attributes: the value through Symbols.
std::string SubstituteAttribute(const char* value);
// Booleans and integers: the value through Symbols, read by atoi (leading
// blanks, a sign, digits; anything else reads 0). "true" is false.
int32_t ReadIntAttribute(const char* value);
bool ReadBoolAttribute(const char* value);

// Setters of those conventions for a member, for an attribute table:
// {"path", TextAttribute(&CreateFolder::path)}. Each returns SUCCESS.
template <class T>
auto TextAttribute(std::string T::*member)
{
    return [member](T& target, const char* value) {
        target.*member = SubstituteAttribute(value);
        return InstallResult();
    };
}
template <class T>
auto BoolAttribute(bool T::*member)
{
    return [member](T& target, const char* value) {
        target.*member = ReadBoolAttribute(value);
        return InstallResult();
    };
}
template <class T, class Int>
auto IntAttribute(Int T::*member)
{
    return [member](T& target, const char* value) {
        target.*member = Int(ReadIntAttribute(value));
        return InstallResult();
    };
}
// A member that reads the text itself and says what it made of it:
// {"conflict", ParsedAttribute(&CreateFolder::conflict, &ConflictResolution::Parse)}.
template <class T, class Member>
auto ParsedAttribute(Member T::*member, InstallResult (Member::*parse)(const std::string&))
{
    return [member, parse](T& target, const char* value) { return (target.*member.*parse)(SubstituteAttribute(value)); };
}

// ---- Factories ------------------------------------------------------------------------
// The Create of an operation class: builds the operation, applies the
// attributes (Expat's list) and hands out the operation (which the caller
// owns, possibly null) and the merged result.
using OperationFactory = void (*)(InstallResult* result, FileOperation** operation, const char** attributes);

// Registers the factory of a class name (kept, not copied: a literal); a
// second registration of a name replaces the first and returns it (a test
// double, say; null removes it). Static initialisation may call it.
OperationFactory RegisterOperationFactory(const char* className, OperationFactory factory);
// Null when the class has no factory yet.
OperationFactory FindOperationFactory(const char* className);

// The Create of a class with an attribute table: allocates the operation,
// hands it out, then applies every attribute.
template <class T>
void CreateOperation(InstallResult* result, FileOperation** operation, const char** attributes,
                     const AttributeParser<T>& table)
{
    T* created = new T();
    *operation = created;
    *result = table.ParseAll(*created, attributes);
}

// The one line in an operation's source file that makes its element work:
// registers Class::Create under the class's name.
#define VARDMOOR_REGISTER_OPERATION(Class)                                                    \
    static const ::Vardmoor::OperationFactory g_register##Class __attribute__((used)) =       \
        ::Vardmoor::RegisterOperationFactory(#Class, &Class::Create)

}  // namespace Vardmoor
