/*
 * Checks the version value in three steps: text to value and back, the order of two values, and
 * reading from files. The first two need no set-up, while the last needs a program with a known
 * version resource, found through an environment variable.
 */
#include "App/Version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

TEST(Version, TextForms)
{
    struct Case {
        const char* text;
        const char* parsed;
    };
    // Both directions are tested at once, since a refused text prints as four times -1. "1 .2.3.4"
    // fails because white space may only come before a number, and 4294967300 would turn into 4 if
    // cut to 32 bits.
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.4beta", "1.2.3.4"},
        {" 1. +2. 3.04", "1.2.3.4"},
        {"2147483647.0.0.0", "2147483647.0.0.0"},
        {"1.2.3", "-1.-1.-1.-1"},
        {"1.2.x.4", "-1.-1.-1.-1"},
        {"1.-2.3.4", "-1.-1.-1.-1"},
        {"1 .2.3.4", "-1.-1.-1.-1"},
        // Beyond 32 bits: never a wrapped, smaller part.
        {"1.2.3.4294967300", "-1.-1.-1.-1"},
        {"2147483648.0.0.0", "-1.-1.-1.-1"},
        {"-1.-1.-1.-1", "-1.-1.-1.-1"},
        {"", "-1.-1.-1.-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Version::FromString(c.text).ToString(), c.parsed);
    }
    EXPECT_FALSE(Version::FromString(nullptr).IsValid());
    EXPECT_FALSE(Version().IsValid());
    EXPECT_TRUE(Version(0, 0, 0, 0).IsValid());
}

TEST(Version, OrderIsNumericPartByPart)
{
    // Compared as text, "1.10" would sort before "1.9".
    EXPECT_TRUE(Version::FromString("1.10.0.0").IsNewerThan(Version::FromString("1.9.9.9")));
    EXPECT_TRUE(Version::Unset.IsOlderThan(Version(0, 0, 0, 0)));
    EXPECT_EQ(Version(2, 0, 1, 500).Compare(Version(2, 0, 1, 500)), 0);
    // The third part decides (1 < 2), so 500 against 0 in the fourth has no say.
    EXPECT_EQ(Version(2, 0, 1, 500).Compare(Version(2, 0, 2, 0)), -1);
    EXPECT_FALSE(Version(2, 0, 1, 500).IsNewerThan(Version(2, 0, 1, 500)));
}

TEST(Version, ReadFromTheVersionResource)
{
    const char* stamped = std::getenv("VARDMOOR_STAMPED");
    // Has to stop the test, as a std::string cannot be built from null.
    ASSERT_NE(stamped, nullptr);
    const std::string program = std::string(stamped) + "\\stamped-1.10.0.65535.exe";
    Version version;
    // The two fields apart, and a 16-bit part read unsigned.
    ASSERT_TRUE(ReadFileVersion(program.c_str(), &version));
    EXPECT_EQ(version.ToString(), "1.10.0.65535");
    ASSERT_TRUE(ReadProductVersion(program.c_str(), &version));
    EXPECT_EQ(version.ToString(), "7.6.5.4");
    ASSERT_TRUE(ReadFileVersionOrUnset(program.c_str(), &version));
    EXPECT_EQ(version.ToString(), "1.10.0.65535");

    TestSupport::ScratchFolder folder("Version");
    const std::string plain = folder / "plain.exe";
    // A regular file, so it passes the kind check and fails only when its resource is asked for.
    ASSERT_TRUE(TestSupport::WriteBytes(plain, std::string("MZ not a program")));
    // No resource, a folder, nothing there.
    for (const std::string& path : {plain, folder.Path(), folder / "missing.exe"}) {
        SCOPED_TRACE(path);
        // Set to a valid value first, so the zeros below prove that a failed read overwrites it.
        version = Version(9, 9, 9, 9);
        EXPECT_FALSE(ReadFileVersion(path.c_str(), &version));
        EXPECT_EQ(version.ToString(), "0.0.0.0");
        EXPECT_FALSE(ReadFileVersionOrUnset(path.c_str(), &version));
        EXPECT_FALSE(version.IsValid());
        EXPECT_EQ(version.ToString(), "-1.-1.-1.-1");
    }
}
