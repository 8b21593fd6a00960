#include "XMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::MakeArchive;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {
// Records the events; an element named by its answer ("warning", "error")
// returns that severity with the element's "text" attribute.
class Recorder : public XMLParser {
public:
    InstallResult StartDocument() override
    {
        events.push_back("begin");
        return InstallResult();
    }
    InstallResult StartElement(const char* name, const char** attributes) override
    {
        events.push_back(std::string("<") + name);
        std::string text = attributes[0] ? attributes[1] : "";
        if (std::string(name) == "warning")
            return InstallResult::MakeWarning(text);
        if (std::string(name) == "error")
            return InstallResult::MakeError(text);
        return InstallResult();
    }
    InstallResult CharacterData(const char* bytes, int length) override
    {
        characters.append(bytes, size_t(length));
        return InstallResult();
    }
    InstallResult EndElement(const char* name) override
    {
        events.push_back(std::string("/") + name);
        return InstallResult();
    }
    InstallResult EndDocument() override
    {
        events.push_back("end");
        return InstallResult();
    }
    std::vector<std::string> events;
    std::string characters;
};

struct Keys {
    ScopedTable table{InstallerLocalization, {{"ContactTechSupport", "!"}}};
};
}  // namespace

TEST(XMLParser, EventsAndTheWorstResult)
{
    Keys keys;
    ScratchFolder folder("XMLEvents");
    struct Case {
        const char* document;
        int32_t severity;
        const char* message;
    };
    const Case cases[] = {
        {"<a><warning text='w1'/><error text='e1'/><warning text='w2'/></a>", InstallResult::ERROR, "e1"},
        {"<a><warning text='w1'/><warning text='w2'/></a>", InstallResult::WARNING, "w2"},
        {"<a><error text='e1'/><error text='e2'/></a>", InstallResult::ERROR, "e2"},
        {"<a>text</a>", InstallResult::SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        ASSERT_TRUE(TestSupport::WriteBytes(folder / "doc.xml", c.document));
        Recorder parser;
        InstallResult r = parser.LoadFromFile(folder / "doc.xml");
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(parser.events.front(), "begin");
        EXPECT_EQ(parser.events.back(), "end");  // the parse never stops on a result
    }
    Recorder memory;
    const char text[] = "<a x='1'>one &amp; two</a>";
    EXPECT_EQ(memory.LoadXMLFromMemory(text, sizeof text - 1).severity, InstallResult::SUCCESS);
    EXPECT_EQ(memory.events, (std::vector<std::string>{"begin", "<a", "/a", "end"}));
    EXPECT_EQ(memory.characters, "one & two");
}

TEST(XMLParser, MalformedEmptyAndMissingDocuments)
{
    Keys keys;
    ScratchFolder folder("XMLBroken");
    std::string path = folder / "broken.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "<a>\n<warning text='lost'/>\n<b></a>"));
    Recorder broken;
    InstallResult r = broken.LoadFromFile(path);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "Expat: mismatched tag at line 3 of \"" + path + "\". ! (XMLParser::InternalLoad)");
    EXPECT_NE(broken.events.back(), "end");

    ASSERT_TRUE(TestSupport::WriteBytes(folder / "empty.xml", ""));
    Recorder empty;
    EXPECT_EQ(empty.LoadFromFile(folder / "empty.xml").message,
              "Expat: no element found at line 1 of \"" + folder / "empty.xml" + "\". ! (XMLParser::InternalLoad)");

    Recorder missing;
    r = missing.LoadFromFile(folder / "missing.xml");
    EXPECT_EQ(r.message, "<CouldntOpenFile" + folder / "missing.xml" + "> ! (InstallerFile::Open)");
    EXPECT_TRUE(missing.events.empty());

    Recorder memory;
    EXPECT_EQ(memory.LoadXMLFromMemory("<a>", 3).message,
              "Expat: no element found at line 1. ! (XMLParser::LoadXMLFromMemory)");
}

// Files go to Expat in blocks of 0x20000 bytes: exactly that many is one
// final block, one more byte makes a second.
TEST(XMLParser, ReadsFilesInBlocks)
{
    ScratchFolder folder("XMLBlocks");
    for (uint32_t size : {0x20000u, 0x20001u, 0x50000u}) {
        SCOPED_TRACE(size);
        std::string document = "<a>" + std::string(size - 7, 'x') + "</a>";
        ASSERT_TRUE(TestSupport::WriteBytes(folder / "big.xml", document));
        Recorder parser;
        std::vector<TestSupport::SeenRequest> reads;
        {
            TestSupport::FileHook hook;
            EXPECT_EQ(parser.LoadFromFile(folder / "big.xml").severity, InstallResult::SUCCESS);
            reads = hook.Of(FileOp::ReadAt);
        }
        EXPECT_EQ(parser.characters.size(), size - 7);
        ASSERT_EQ(reads.size(), (size + 0x1FFFF) / 0x20000);
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].offset, int64_t(i) * 0x20000);
            EXPECT_EQ(reads[i].count, std::min<uint32_t>(0x20000, size - uint32_t(i) * 0x20000));
        }
    }
}

TEST(XMLParser, DocumentsInArchivesAndSupportFiles)
{
    Keys keys;
    ScratchFolder folder("XMLArchive");
    ArchiveHandle archive = MakeArchive(folder / "data.zvk",
                                        {{"Scripts\\list.xml", "<a>plain</a>"},
                                         {"InstallCD\\Unpack\\Both.xml", "<a>plain</a>"},
                                         {"InstallCD\\Unpack\\English\\Both.xml", "<a>english</a>"},
                                         {"InstallCD\\Unpack\\Plain.xml", "<a>plain</a>"}});
    ASSERT_NE(archive, nullptr);
    Recorder inArchive;
    EXPECT_EQ(inArchive.LoadFromArchive(archive, "Scripts\\list.xml").severity, InstallResult::SUCCESS);
    EXPECT_EQ(inArchive.characters, "plain");

    struct Case {
        const char* name;
        bool missingIsSuccess;
        int32_t severity;
        const char* characters;
    };
    const Case cases[] = {
        {"Both.xml", false, InstallResult::SUCCESS, "english"},  // the language folder first
        {"Plain.xml", false, InstallResult::SUCCESS, "plain"},
        {"Missing.xml", true, InstallResult::SUCCESS, ""},
        {"Missing.xml", false, InstallResult::ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder parser;
        InstallResult r = parser.LoadSupportFile(archive, c.name, c.missingIsSuccess);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(parser.characters, c.characters);
        if (c.severity == InstallResult::ERROR) {
            EXPECT_EQ(r.message, "<Error2OpeningInstallCD\\Unpack\\Missing.xmlInArchive" + folder / "data.zvk" +
                                     "> ! (ZVKFile::OpenFromArchive)");
        }
    }
    ASSERT_TRUE(TFileCloseArchive(archive));
    // Only a file the archive lacks counts as missing: a closed archive does not.
    Recorder closed;
    InstallResult r = closed.LoadSupportFile(archive, "Plain.xml", true);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_NE(r.message.find("<Error6Opening"), std::string::npos) << r.message;
}
