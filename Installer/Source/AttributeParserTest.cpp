/*
 * Exercises the keyword table alone, then the attribute parser built on it. A small target class
 * records the values its handlers receive, so the tests can check which handlers ran, and in what
 * order, apart from the merged result. Two special values make a handler return an error or a
 * cancel.
 */
#include "AttributeParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vardmoor;

TEST(KeywordTable, LookupIsExactAndTheFirstValueStays)
{
    // The second "from" is dropped, so this makes three names; the empty one added below is the
    // fourth that GetCount sees.
    KeywordTable table{{"from", 0}, {"input0", 0}, {"to", 1}, {"from", 7}};
    int32_t value = -1;
    EXPECT_TRUE(table.Lookup("input0", &value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(table.Lookup("from", &value));
    EXPECT_EQ(value, 0);
    value = -1;
    EXPECT_FALSE(table.Lookup("From", &value));
    EXPECT_FALSE(table.Lookup("", &value));
    EXPECT_EQ(value, -1);  // left alone
    table.Add("", 5);
    EXPECT_TRUE(table.Lookup("", &value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(table.GetCount(), 4u);
}

namespace {
struct Named {
    std::string name;
    InstallResult SetName(const char* value)
    {
        name = value;
        return InstallResult();
    }
};
struct Target : Named {
    std::vector<std::string> seen;
    // Stores the value before judging it, so a refused value still shows that the handler was
    // called.
    InstallResult Record(const char* value)
    {
        seen.push_back(value);
        if (std::string(value) == "bad")
            return InstallResult::MakeError("bad value");
        if (std::string(value) == "stop")
            return InstallResult::MakeCancel("stopped");
        return InstallResult();
    }
};

const AttributeParser<Target>& Table()
{
    static const AttributeParser<Target> table{
        {"first", &Target::Record},
        {"second", &Target::Record},
        {"third", &Target::Record},
        {"name", &Named::SetName},  // a handler of a base part
    };
    return table;
}

InstallResult ParseAll(Target& target, std::vector<const char*> attributes)
{
    // ParseAll stops at a null name, so the list needs this end mark; an empty list becomes the
    // mark alone.
    attributes.push_back(nullptr);
    return Table().ParseAll(target, attributes.data());
}
}  // namespace

TEST(AttributeParser, AppliesEveryAttributeAndKeepsTheWorst)
{
    Target t;
    // "Second" differs from "second" in case only and is unknown. The pairs after it still run,
    // which is why "3" and the name arrive.
    InstallResult r = ParseAll(t, {"first", "1", "Second", "2", "third", "3", "name", "n"});
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "Unrecognized attribute \"Second\". (AttributeParser::Parse)");
    EXPECT_EQ(t.seen, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(t.name, "n");

    // A later error of the same severity wins; a cancel wins over both.
    Target u;
    // Two errors of equal rank: the unknown name comes first, the handler's message second, and
    // the second is kept.
    r = ParseAll(u, {"oops", "x", "second", "bad"});
    EXPECT_EQ(r.message, "bad value");
    // Here the cancel comes first and the error after it, so severity decides and not position.
    r = ParseAll(u, {"first", "stop", "oops", "x"});
    EXPECT_EQ(r.severity, InstallResult::CANCEL);
    EXPECT_TRUE(ParseAll(u, {}).message.empty());
    EXPECT_EQ(Table().ParseAll(u, nullptr).severity, InstallResult::SUCCESS);
}

TEST(AttributeParser, HoldsAtMost1024Entries)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1030; ++i)
        names.push_back("a" + std::to_string(i));
    std::vector<AttributeParser<Target>::Entry> entries;
    // Entries keep bare pointers into the strings, so the name list must be complete before this
    // loop; growing it later could move the strings and leave the pointers dangling.
    for (const std::string& name : names)
        entries.push_back({name.c_str(), &Target::Record});
    AttributeParser<Target> parser(entries.data(), entries.data() + entries.size());
    EXPECT_EQ(parser.GetCount(), 1024u);
    Target t;
    // Indices start at 0, so a1023 is the 1024th entry and the last one kept, while a1024 is the
    // first one dropped.
    EXPECT_EQ(parser.Parse(t, "a1023", "last").severity, InstallResult::SUCCESS);
    EXPECT_EQ(parser.Parse(t, "a1024", "dropped").severity, InstallResult::ERROR);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"last"}));
}
