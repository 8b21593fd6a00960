/*
 * Feeds small and very large documents to XMLParser and compares the events, the returned result,
 * its exact message text and the read requests with what is expected. A recording subclass turns
 * the callbacks into a list of strings and can hand back a chosen severity, so a document itself
 * decides which results the parser has to weigh. Documents come from a scratch folder, from memory
 * or from an archive. Where an expected message carries the support text, a scoped localization
 * table must live as long as the test body.
 */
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
    explicit Recorder(bool outsideInput = false) : XMLParser(outsideInput) {}
    InstallResult StartDocument() override
    {
        events.push_back("begin");
        return InstallResult();
    }
    InstallResult StartElement(const char* name, const char** attributes) override
    {
        // "<" marks a start and "/" an end, so "<a/>" records "<a" and then "/a", and one list
        // shows the order of both.
        events.push_back(std::string("<") + name);
        // The first attribute's value is taken whatever its name. An element without attributes
        // has a null at index 0, and reading index 1 would then be past the end of the list.
        std::string text = attributes[0] ? attributes[1] : "";
        if (std::string(name) == "warning")
            return InstallResult::MakeWarning(text);
        if (std::string(name) == "error")
            return InstallResult::MakeError(text);
        return InstallResult();
    }
    InstallResult CharacterData(const char* bytes, int length) override
    {
        // The bytes carry no terminator, so the length must be passed. Appending joins a text that
        // arrives in several pieces, which is why the text is kept apart from the event list.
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

// Gives the expected messages their "!" before the function name. The table is cleared when the
// test's Keys object ends, so nothing filled here reaches the next test.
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
    // A later result replaces an earlier one of equal severity (w1 then w2 gives "w2"), while a
    // milder one leaves the worst standing (e1 then w2 stays "e1").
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
    // The size of the array counts the terminating null, which is no part of the document, so one
    // is taken off.
    EXPECT_EQ(memory.LoadXMLFromMemory(text, sizeof text - 1).severity, InstallResult::SUCCESS);
    EXPECT_EQ(memory.events, (std::vector<std::string>{"begin", "<a", "/a", "end"}));
    // The entity splits the text into several runs for Expat, and the recorder joins them again.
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
    // The file is opened before StartDocument runs, so not even "begin" is recorded.
    EXPECT_TRUE(missing.events.empty());

    Recorder memory;
    // A buffer has no document name, so the message goes from the line number straight to its full
    // stop, without the quoted path.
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
        // The two tags take 3 + 4 = 7 bytes, so the filler of size - 7 brings the file to exactly
        // the size under test.
        std::string document = "<a>" + std::string(size - 7, 'x') + "</a>";
        ASSERT_TRUE(TestSupport::WriteBytes(folder / "big.xml", document));
        Recorder parser;
        std::vector<TestSupport::SeenRequest> reads;
        {
            // The hook lives only around the load, and its list is copied out before it ends, so
            // the write above is not among the requests.
            TestSupport::FileHook hook;
            EXPECT_EQ(parser.LoadFromFile(folder / "big.xml").severity, InstallResult::SUCCESS);
            reads = hook.Of(FileOp::ReadAt);
        }
        EXPECT_EQ(parser.characters.size(), size - 7);
        // Rounds up to whole blocks: 0x20000 bytes give 1 read, 0x20001 give 2 and 0x50000 give 3.
        // It must hold before the loop, whose expected counts subtract whole blocks from the size.
        ASSERT_EQ(reads.size(), (size + 0x1FFFF) / 0x20000);
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].offset, int64_t(i) * 0x20000);
            // The last request asks only for what is left: 1 byte for 0x20001, and 0x10000 bytes
            // for 0x50000.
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
        // Both calls for Missing.xml meet the same absent entry, and the flag alone turns the
        // error into a success without any text.
        InstallResult r = parser.LoadSupportFile(archive, c.name, c.missingIsSuccess);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(parser.characters, c.characters);
        if (c.severity == InstallResult::ERROR) {
            // The message names the entry in the plain unpack folder, not the one in the language
            // folder.
            EXPECT_EQ(r.message, "<Error2OpeningInstallCD\\Unpack\\Missing.xmlInArchive" + folder / "data.zvk" +
                                     "> ! (ZVKFile::OpenFromArchive)");
        }
    }
    ASSERT_TRUE(TFileCloseArchive(archive));
    // Only a file the archive lacks counts as missing: a closed archive does not.
    Recorder closed;
    // The handle is used after its close on purpose. The failure then carries 6 where an absent
    // entry gives 2, so it stays an error although the flag is set.
    InstallResult r = closed.LoadSupportFile(archive, "Plain.xml", true);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_NE(r.message.find("<Error6Opening"), std::string::npos) << r.message;
}

// Outside input carries no document type declaration (so no entities of its
// own) and nests at most 256 deep; the program's own tables may declare one.
TEST(XMLParser, OutsideInputRefusesDoctypesAndDeepNesting)
{
    Keys keys;
    ScratchFolder folder("XMLOutside");
    // All start tags come first and then all end tags, so the count is the depth: nested(2) is
    // "<e><e></e></e>".
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "<e>";
            close += "</e>";
        }
        return open + close;
    };
    // The rest of a comment that is that long in all.
    auto comment = [](uint32_t length) { return std::string(length - 7, 'c') + "-->"; };
    // The declaration stands on the second line, which the refusal must name. Where it is allowed,
    // "&m;" expands through "&l;" to three times "lol".
    const std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE a [<!ENTITY l 'lol'><!ENTITY m '&l;&l;&l;'>]>\n"
                               "<a>&m;</a>";
    struct Case {
        const char* name;
        std::string document;
        const char* refusal;  // null: read
        uint32_t line;
    };
    // Several cases sit right at a limit. In "wide" the two runs of 200 inside "<a>" reach depth
    // 201 twice, so it passes only if the depth falls again at end tags. The start tag past the
    // bound is 6 + 8388608 + 3 = 8388617 bytes, 9 too many, because the name and quotes count with
    // the value. The line is where the markup begins.
    const Case cases[] = {
        {"doctype", laughs, "document type declarations are not allowed", 2},
        {"external doctype", "<!DOCTYPE a SYSTEM 'a.dtd'><a/>", "document type declarations are not allowed", 1},
        {"256 deep", nested(256), nullptr, 0},
        {"257 deep", nested(257), "elements nested deeper than 256 levels", 1},
        {"20000 deep", "<a>\n" + nested(20000) + "</a>", "elements nested deeper than 256 levels", 2},
        {"wide", "<a>" + std::string(5000, ' ') + nested(200) + nested(200) + "</a>", nullptr, 0},
        // Markup is bounded, text is not: Expat scans unfinished markup again
        // with every block.
        {"a comment at the bound", "<a>\n<!--" + comment(XMLParser::MaxMarkupBytes) + "</a>", nullptr, 0},
        {"a comment past the bound", "<a>\n<!--" + comment(XMLParser::MaxMarkupBytes + 1) + "</a>",
         "markup longer than 8388608 bytes", 2},
        {"a comment before the root", "\n\n<!--" + comment(12u << 20) + "<a/>", "markup longer than 8388608 bytes", 3},
        {"a start tag past the bound", "<a>\n<b x='" + std::string(XMLParser::MaxMarkupBytes, 'v') + "'/></a>",
         "markup longer than 8388608 bytes", 2},
        {"text past the bound", "<a>" + std::string(XMLParser::MaxMarkupBytes + 1, 't') + "</a>", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder / "doc.xml";
        ASSERT_TRUE(TestSupport::WriteBytes(path, c.document));
        Recorder outside(true);
        InstallResult r = outside.LoadFromFile(path);
        // The same bytes also go in as one final block, where no reading in steps can catch long
        // markup early, so the limits must hold on that path too.
        Recorder memory(true);
        InstallResult fromMemory = memory.LoadXMLFromMemory(c.document.data(), uint32_t(c.document.size()));
        if (!c.refusal) {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            EXPECT_EQ(fromMemory.severity, InstallResult::SUCCESS) << fromMemory.message;
            continue;
        }
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_EQ(r.message, FormatText("Expat: %s at line %u of \"%s\". ! (XMLParser::InternalLoad)", c.refusal,
                                        c.line, path.c_str()));
        EXPECT_EQ(fromMemory.message,
                  FormatText("Expat: %s at line %u. ! (XMLParser::LoadXMLFromMemory)", c.refusal, c.line));
        // Nothing past the refusal reached the reader.
        EXPECT_LE(outside.events.size(), size_t(XMLParser::MaxDepth) + 1);
        // At 257 nested elements the list holds "begin" and 256 starts, 257 entries in all: the
        // start that goes too deep is not passed on, and neither is the end of the document.
        EXPECT_NE(outside.events.back(), "end");
    }
    // Expat scans unfinished markup again with every block, and a comment
    // of 256 MiB took minutes: the blocks grow with what is held of it, so a
    // comment at the bound is read in a few of them, and one past it is
    // refused once it passes the bound, not at its end.
    struct Long {
        const char* name;
        uint32_t length;
        const char* refusal;
    };
    for (const Long& c : {Long{"at the bound", XMLParser::MaxMarkupBytes, nullptr},
                          Long{"past it", 64u << 20, "markup longer than 8388608 bytes"}}) {
        SCOPED_TRACE(c.name);
        std::string path = folder / "comment.xml";
        ASSERT_TRUE(TestSupport::WriteBytes(path, "<a><!--" + comment(c.length) + "</a>"));
        Recorder outside(true);
        std::vector<TestSupport::SeenRequest> reads;
        InstallResult r;
        {
            TestSupport::FileHook hook;
            r = outside.LoadFromFile(path);
            reads = hook.Of(FileOp::ReadAt);
        }
        if (c.refusal)
            EXPECT_EQ(r.message, FormatText("Expat: %s at line 1 of \"%s\". ! (XMLParser::InternalLoad)", c.refusal,
                                            path.c_str()));
        else
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
        // The bytes asked for are summed to show that reading ended early: the bound of three
        // times 8 MiB is 24 MiB, well below the 64 MiB of the longer comment. With blocks fixed at
        // 0x20000 bytes, 8 MiB alone would take 64 reads instead of at most 12.
        uint64_t read = 0;
        for (const auto& request : reads)
            read += request.count;
        EXPECT_LE(reads.size(), 12u);
        EXPECT_LE(read, 3ull * XMLParser::MaxMarkupBytes);
    }
    // The same parser reads the next document afresh.
    Recorder again(true);
    EXPECT_EQ(again.LoadXMLFromMemory(laughs.data(), uint32_t(laughs.size())).severity, InstallResult::ERROR);
    // Succeeds only if the refusal and the stop of the first load are forgotten. The recorder's
    // own list is not cleared between loads, so its last entry is what tells that the second one
    // finished.
    EXPECT_EQ(again.LoadXMLFromMemory("<a/>", 4).severity, InstallResult::SUCCESS);
    EXPECT_EQ(again.events.back(), "end");

    // Without the outside-input flag the same declaration is accepted and its entities expand, and
    // 1000 levels pass where 256 is otherwise the limit.
    Recorder own;
    EXPECT_EQ(own.LoadXMLFromMemory(laughs.data(), uint32_t(laughs.size())).severity, InstallResult::SUCCESS);
    EXPECT_EQ(own.characters, std::string("lollollol"));
    Recorder ownDeep;
    std::string deep = nested(1000);
    EXPECT_EQ(ownDeep.LoadXMLFromMemory(deep.data(), uint32_t(deep.size())).severity, InstallResult::SUCCESS);
}
