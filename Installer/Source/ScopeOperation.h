// What the scope and marker operations share: the operations the script
// reader creates for the start and end tags of scoping elements (install,
// multipass_install, nonfatal, archive, disc, base, repack_into, source,
// target, pass). They hold no data of their own: they open or close state in
// the run state in the phases in which the operations between them need it.
#pragma once
#include <string>

#include "FileOperation.h"

namespace Vardmoor {

// SUCCESS in every phase unless a class says otherwise; weight and bytes 0.
class ScopeOperation : public FileOperation {
public:
    InstallResult Validate() override { return InstallResult(); }
    InstallResult Execute() override { return InstallResult(); }
};

// The ends of source and target: the folder is emptied in every phase in
// which the opening operation sets it (all but ComputeCost).
class CloseSourceOrTargetPath : public ScopeOperation {
public:
    InstallResult Validate() override { return SetPath(); }
    InstallResult ConflictCheck() override { return SetPath(); }
    InstallResult Preflight() override { return SetPath(); }
    InstallResult Execute() override { return SetPath(); }
    InstallResult Postflight() override { return SetPath(); }
    virtual InstallResult SetPath() = 0;
};

// The starts of source and target: the folder of the location (the
// attribute "location", or "destination", the later of the two winning) is
// set in Validate, ConflictCheck, Preflight, Execute and Postflight, read
// afresh each time, so a destination chosen after Validate is seen.
class OpenSourceOrTargetPath : public ScopeOperation {
public:
    enum Location : int32_t { none = 0, root = 1, user = 2, uninstall = 3, desktop = 4, start_menu = 5,
                              start_menu_user = 6 };

    // ERROR "Location not specified." without a location.
    InstallResult Validate() override;
    InstallResult ConflictCheck() override { return InternalExecute(); }
    InstallResult Preflight() override { return InternalExecute(); }
    InstallResult Execute() override { return InternalExecute(); }
    InstallResult Postflight() override { return InternalExecute(); }
    InstallResult InternalExecute();
    virtual void SetPath(const std::string& folder) = 0;

    // The keyword as written; another text leaves the location and gives
    // ERROR "Unrecognized location \"<text>\". (OpenSourceOrTargetPath::SetLocation)".
    InstallResult SetLocation(const char* value);

    int32_t location = none;

protected:
    template <class T>
    static void CreatePath(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<OpenSourceOrTargetPath> table{
            {"destination", &OpenSourceOrTargetPath::SetLocation},
            {"location", &OpenSourceOrTargetPath::SetLocation},
        };
        T* created = new T();
        *operation = created;
        *result = table.ParseAll(*created, attributes);
    }
};

// Create of a class that accepts no attribute: with any attribute, no
// operation and ERROR "Unrecognized attribute. {ContactTechSupport}
// (<Class>::Create)".
template <class T>
void CreateWithoutAttributes(InstallResult* result, FileOperation** operation, const char** attributes,
                             const char* className)
{
    if (attributes && attributes[0]) {
        *operation = nullptr;
        *result = InstallResult::MakeError(
            FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s::Create)", className));
        return;
    }
    *operation = new T();
    *result = InstallResult();
}

// Create of a class that ignores its attributes.
template <class T>
void CreateIgnoringAttributes(InstallResult* result, FileOperation** operation, const char**)
{
    *operation = new T();
    *result = InstallResult();
}

}  // namespace Vardmoor
