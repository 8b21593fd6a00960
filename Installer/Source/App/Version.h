// Four-part versions of the installer and of the game's executables: the
// value, its text form, its order, and reading one from a file's version
// resource.
#pragma once
#include <string>

namespace Vardmoor {

struct Version {
    // Default: unset, every part -1.
    int major = -1;
    int minor = -1;
    int third = -1;
    int fourth = -1;

    static const Version Unset;

    Version() = default;
    Version(int majorPart, int minorPart, int thirdPart, int fourthPart)
        : major(majorPart), minor(minorPart), third(thirdPart), fourth(fourthPart) {}

    // No part negative.
    bool IsValid() const;
    // -1, 0 or 1, the first differing part deciding (signed, so an unset part
    // is older than any valid one).
    int Compare(const Version& other) const;
    bool IsNewerThan(const Version& other) const { return Compare(other) == 1; }
    bool IsOlderThan(const Version& other) const { return Compare(other) == -1; }
    bool operator==(const Version& other) const { return Compare(other) == 0; }

    // Four decimal numbers separated by '.', each with optional leading white
    // space and sign; text after the fourth is ignored. Unset for a null or
    // empty text, fewer than four numbers, a negative part, or a part beyond
    // 32 bits.
    static Version FromString(const char* text);
    // "1.2.3.4"; the unset value reads "-1.-1.-1.-1".
    std::string ToString() const;
};

// Reads the fixed part of a regular file's version resource: selector 0 the
// product version, 1 the file version. False, with 0.0.0.0, for a path that
// is not a regular file, a file without a readable version resource, or a
// root block shorter than the fixed record.
bool ReadVersionResource(const char* path, Version* out, int selector);
bool ReadProductVersion(const char* path, Version* out);
bool ReadFileVersion(const char* path, Version* out);
// True and the file version, or false and the unset value.
bool ReadFileVersionOrUnset(const char* path, Version* out);

}  // namespace Vardmoor
