#include "App/InstallLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "App/InstallerState.h"
#include "App/TemporaryData.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using TestSupport::FileHook;
using TestSupport::ScratchFolder;

namespace {

const char* const Footer = "</body>\r\n</html>\r\n";

// One run's entry: Open, the lines, Write, Clear.
InstallResult WriteRun(InstallLog& log, const std::string& path, const std::vector<std::string>& lines)
{
    log.Open(path);
    for (const std::string& line : lines)
        log.AddLine(line);
    InstallResult result = log.Write(path);
    log.Clear();
    return result;
}

// The title is the patch's: the product name, then the installed and the
// target version as far as they were read (none in these runs).
std::string Entry(const std::string& title, const std::string& lines)
{
    return "<h2>" + title + "</h2>\r\n<pre>\r\n" + lines + "</pre>\r\n";
}

}  // namespace

TEST(InstallLog, LinesAreEscapedAndResultsLabelled)
{
    ScopedTable table(InstallerLocalization, {{"Warning", "Warning"}, {"Error", "Error"}});
    InstallLog log;
    EXPECT_TRUE(log.IsEmpty());
    log.AddLine("a <b> & \"c\" 'd'");
    log.AddResult(InstallResult::MakeWarning("careful %s"));
    log.AddResult(InstallResult::MakeError("failed"));
    log.AddResult(InstallResult::MakeCancel("stopped"));
    log.AddResult(InstallResult::MakeMessage("told"));
    log.AddResult(InstallResult::MakeWarning(""));  // nothing
    log.AddResult(InstallResult());
    EXPECT_EQ(log.GetEntryText(),
              "a &lt;b&gt; &amp; &quot;c&quot; 'd'\r\n"
              "Warning: careful %s\r\n"
              "Error: failed\r\n"
              "stopped\r\n"
              "told\r\n");
    log.Clear();
    EXPECT_TRUE(log.IsEmpty());
}

TEST(InstallLog, PathOnlyWhenTheProductNamesALogFile)
{
    ScopedTable product(InstallerProductData, {});
    g_installerState.destination = "C:\\Games\\Emberhold\\";
    EXPECT_EQ(GetInstallLogPath(), "");
    InstallerProductData.SetPermanentSymbol("LogFileName", "Emberhold Install Log");
    EXPECT_EQ(GetInstallLogPath(), "C:\\Games\\Emberhold\\Emberhold Install Log.html");
    g_installerState.Reset();
}

TEST(InstallLog, OutsideTextNeverBreaksThePage)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x94\xA5\ttab", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x94\xA5\ttab"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"cr\rlf\ndel\x7F", "cr\xEF\xBF\xBDlf\xEF\xBF\xBD" "del\xEF\xBF\xBD"},
        {"c1 \xC2\x85", "c1 \xEF\xBF\xBD"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"stray \x80\xBF", "stray \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past \xF4\x90\x80\x80", "past \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(MakeValidLogText(text), valid) << text;
}

// Two runs, the newer entry first; the title and the lines escaped; the page
// as xmllint and chromium read it.
TEST(InstallLog, EachRunPutsItsEntryInFrontAndThePageStaysWellFormed)
{
    ScratchFolder folder("InstallLogRuns");
    ScopedTable product(InstallerProductData,
                        {{"ProductName", "Emberhold <Gold> & \"Co\" %s%d"}, {"LogFileName", "Logs\\Log <&> %s"}});
    g_installerState.destination = folder.Path();
    // Not a name a file can have: the title alone shows it.
    ASSERT_EQ(GetInstallLogPath(), folder.Path() + "Logs\\Log <&> %s.html");
    const std::string path = folder / "Log & %s.html";
    InstallLog log;
    log.ForgetPieces();
    ASSERT_FALSE(WriteRun(log, path, {"Installed one.dat"}).IsFailure());
    const std::string header = log.GetHeader();
    EXPECT_NE(header.find("<title>Log &lt;&amp;&gt; %s</title>"), std::string::npos) << header;
    const std::string title = "Emberhold &lt;Gold&gt; &amp; &quot;Co&quot; %s%d";
    const std::string first = Entry(title, "Installed one.dat\r\n");
    EXPECT_EQ(TestSupport::ReadBytes(path), header + first + Footer);

    ASSERT_FALSE(WriteRun(log, path, {"Installed <script>alert(1)</script> &amp; \"q\" 'a'", "bad \xFF byte"})
                     .IsFailure());
    const std::string second = Entry(title,
                                     "Installed &lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; &quot;q&quot; 'a'\r\n"
                                     "bad \xEF\xBF\xBD byte\r\n");
    EXPECT_EQ(TestSupport::ReadBytes(path), header + second + first + Footer);
    EXPECT_FALSE(TestSupport::Exists(path + ".new"));
    EXPECT_FALSE(TestSupport::Exists(path + ".old"));

    const std::string file = TestSupport::Quoted(path);
    EXPECT_EQ(TestSupport::RunLinux("xmllint --html --noout " + file), "");
    const std::string dom = TestSupport::RunLinux(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir=\"$(mktemp -d)\" --dump-dom " + file +
        " 2>/dev/null");
    size_t h2 = 0;
    for (size_t at = dom.find("<h2>"); at != std::string::npos; at = dom.find("<h2>", at + 1))
        ++h2;
    EXPECT_EQ(h2, 2u) << dom;
    EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
    EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; \"q\" 'a'"), std::string::npos) << dom;
    EXPECT_NE(dom.find("bad \xEF\xBF\xBD byte"), std::string::npos);
    EXPECT_NE(dom.find("Installed one.dat"), std::string::npos);
    // Drawn, the text area holds more than the page and one ink colour.
    const std::string shot = folder / "log.png";
    TestSupport::RunLinux("timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir=\"$(mktemp -d)\" "
                          "--window-size=800,600 --screenshot=" + TestSupport::Quoted(shot) + " " + file +
                          " >/dev/null 2>&1");
    const std::string colours = TestSupport::TrimLineEnds(
        TestSupport::RunLinux("identify -format %k " + TestSupport::Quoted(shot) + "[400x300+0+0] 2>&1"));
    EXPECT_GT(std::atoi(colours.c_str()), 2) << colours;
    g_installerState.Reset();
}

// The entry grows in pieces: many lines, and a line longer than a piece,
// come out whole and in their order.
TEST(InstallLog, AnEntryOfManyPiecesIsWrittenWholeInOrder)
{
    ScratchFolder folder("InstallLogPieces");
    ScopedTable product(InstallerProductData, {{"ProductName", "P"}, {"LogFileName", "Log"}});
    g_installerState.destination = folder.Path();
    const std::string path = folder / "Log.html";
    InstallLog log;
    log.ForgetPieces();
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i)
        lines.push_back("Installed the file number " + std::to_string(i) + " of a large install");
    lines.push_back(std::string(0x18000, 'x'));
    lines.push_back("last");
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\r\n";
    log.Open(path);
    for (const std::string& line : lines)
        log.AddLine(line);
    EXPECT_EQ(log.GetEntryText(), expected);
    EXPECT_EQ(log.GetEntrySize(), expected.size());
    ASSERT_FALSE(log.Write(path).IsFailure());
    EXPECT_EQ(TestSupport::ReadBytes(path), log.GetHeader() + Entry("P", expected) + Footer);
    g_installerState.Reset();
}

// The five template files among the support files make the page; its
// header's first "%s" takes the escaped title, as text. With any one
// missing, the built-in pieces are used.
TEST(InstallLog, TemplateFilesMakeThePageOnlyWhenAllFiveAreThere)
{
    ScratchFolder folder("InstallLogTemplates");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Logs\\A & %d"}});
    const std::string templates = GetTemporaryDataFolder().path + "InstallLogTemplate\\";
    ASSERT_FALSE(GetTemporaryDataFolder().path.empty());
    TestSupport::MakeFolders(templates);
    const std::pair<std::string, std::string> pieces[5] = {
        {"BaseHeader.html", "<html><title>%s</title><p>%s</p>\n"},
        {"EntryStartToTitle.html", "<h3>"},
        {"EntryTitleToContent.html", "</h3><tt>\n"},
        {"EntryContentToEnd.html", "</tt>\n"},
        {"BaseFooter.html", "</html>\n"},
    };
    // Gone again whatever happens: every later Open would find them.
    struct Remove {
        const std::string& folder;
        const std::pair<std::string, std::string> (&pieces)[5];
        ~Remove()
        {
            for (const auto& piece : pieces)
                DeleteFileW(TestSupport::Wide(folder + piece.first).c_str());
            RemoveDirectoryW(TestSupport::Wide(folder).c_str());
        }
    } remove{templates, pieces};
    for (const auto& [name, text] : pieces)
        ASSERT_TRUE(TestSupport::WriteBytes(templates + name, text));
    const std::string path = folder / "log.html";
    InstallLog log;
    log.ForgetPieces();
    ASSERT_FALSE(WriteRun(log, path, {"one <b>"}).IsFailure());
    const std::string title = "Emberhold";
    EXPECT_EQ(TestSupport::ReadBytes(path), "<html><title>A &amp; %d</title><p>%s</p>\n"
                                            "<h3>" + title + "</h3><tt>\none &lt;b&gt;\r\n</tt>\n</html>\n");
    // The next run keeps that page: it is framed by these pieces.
    ASSERT_FALSE(WriteRun(log, path, {"two"}).IsFailure());
    EXPECT_EQ(TestSupport::ReadBytes(path), "<html><title>A &amp; %d</title><p>%s</p>\n"
                                            "<h3>" + title + "</h3><tt>\ntwo\r\n</tt>\n"
                                            "<h3>" + title + "</h3><tt>\none &lt;b&gt;\r\n</tt>\n</html>\n");

    DeleteFileW(TestSupport::Wide(templates + "EntryContentToEnd.html").c_str());
    log.ForgetPieces();
    const std::string other = folder / "other.html";
    ASSERT_FALSE(WriteRun(log, other, {"three"}).IsFailure());
    EXPECT_EQ(log.GetHeader().find("<p>%s</p>"), std::string::npos) << log.GetHeader();
    EXPECT_EQ(TestSupport::ReadBytes(other), log.GetHeader() + Entry("Emberhold", "three\r\n") + Footer);
    log.ForgetPieces();
    g_installerState.Reset();
}

TEST(InstallLog, ALogTooLargeOrNotFramedStartsOver)
{
    ScratchFolder folder("InstallLogOver");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Log"}});
    const std::string path = folder / "Log.html";
    InstallLog log;
    log.ForgetPieces();
    ASSERT_FALSE(WriteRun(log, path, {"first"}).IsFailure());
    const std::string header = log.GetHeader();
    const std::string framed = TestSupport::ReadBytes(path);
    const std::string fresh = header + Entry("Emberhold", "next\r\n") + Footer;
    struct Case {
        const char* name;
        std::string old;
        bool kept;
    };
    const std::string filler(0x40000, 'x');
    const size_t frame = header.size() + std::string(Footer).size();
    const Case cases[] = {
        {"framed", framed, true},
        {"no footer", framed.substr(0, framed.size() - 3), false},
        {"another header", "<HTML>" + framed.substr(6), false},
        {"just under 256 KiB", header + filler.substr(0, 0x40000 - 1 - frame) + Footer, true},
        {"256 KiB", header + filler.substr(0, 0x40000 - frame) + Footer, false},
        {"header and footer only", header + Footer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(path, c.old));
        ASSERT_FALSE(WriteRun(log, path, {"next"}).IsFailure());
        const std::string now = TestSupport::ReadBytes(path);
        EXPECT_EQ(now, c.kept ? header + Entry("Emberhold", "next\r\n") + c.old.substr(header.size()) : fresh);
    }
}

// A failed write keeps the earlier runs: the old log stays byte for byte,
// with no staging name left. The new log fails to take the old one's place
// where another program holds the old one open without sharing its
// deletion (a browser showing it).
TEST(InstallLog, AFailedWriteLeavesTheOldLog)
{
    ScratchFolder folder("InstallLogFail");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Log"}});
    const std::string path = folder / "Log.html";
    InstallLog log;
    log.ForgetPieces();
    ASSERT_FALSE(WriteRun(log, path, {"first"}).IsFailure());
    const std::string before = TestSupport::ReadBytes(path);
    const std::string fresh = path + ".new";
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            if (held || request->operation != FileOp::WriteAt)
                return false;
            *result = false;
            return true;
        });
        FileHandle* reader = nullptr;
        if (held) {
            ASSERT_TRUE(File::Open(path.c_str(), FileOpen::Read | FileOpen::ShareRead, &reader));
        }
        EXPECT_TRUE(WriteRun(log, path, {"second"}).IsFailure());
        hook.handler = nullptr;
        if (reader)
            File::Close(reader);
        EXPECT_EQ(TestSupport::ReadBytes(path), before);
        EXPECT_FALSE(TestSupport::Exists(fresh));
        EXPECT_FALSE(TestSupport::Exists(path + ".old"));
    }
}

// Users may change the destination between runs: a log, a ".new" beside
// it, or a folder on the way made a link to a file or folder outside is
// neither read nor written, and what it points at stays as it was.
TEST(InstallLog, ALinkInTheDestinationIsNeverFollowed)
{
    ScratchFolder folder("InstallLogLinks");
    ScratchFolder outside("InstallLogLinksOutside");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Logs\\Log"}});
    const std::string victim = outside / "victim.html";
    struct Case {
        const char* link;    // below the destination
        const char* target;  // in the folder outside
    } cases[] = {
        {"Logs\\Log.html", "victim.html"},
        {"Logs\\Log.html.new", "victim.html"},
        {"Logs", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::string dest = folder / ("Dest" + std::to_string(n++) + "\\");
        TestSupport::MakeFolders(dest + "Logs");
        TestSupport::WriteBytes(victim, "<html>victim</html>");
        TestSupport::WriteBytes(outside / "Log.html", "<html>victim</html>");
        if (std::string(c.link) == "Logs")
            TestSupport::RunLinux("rmdir " + TestSupport::Quoted(dest + "Logs"));
        ASSERT_TRUE(TestSupport::MakeLinuxLink(outside / c.target, dest + c.link));
        const std::string outsideBefore =
            TestSupport::RunLinux("cd " + TestSupport::Quoted(outside.Path()) + " && find . -type f | sort | xargs cat");
        g_installerState.destination = dest;
        InstallLog log;
        log.ForgetPieces();
        EXPECT_TRUE(WriteRun(log, GetInstallLogPath(), {"entry"}).IsFailure());
        EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(outside.Path()) +
                                        " && find . -type f | sort | xargs cat"),
                  outsideBefore);
        TestSupport::RunLinux("rm -f " + TestSupport::Quoted(dest + c.link));
    }
    g_installerState.destination.clear();
}

// A hard link passes every check of its path: the log, its ".new" or a
// hard link planted as ".new" is made are never written through, and the
// file outside keeps its bytes and its one other name. What lies at ".new"
// before the write goes first; one planted after that makes the write fail,
// which the flush reports as a WARNING, and the old log stays.
TEST(InstallLog, AHardLinkAtTheLogsNamesIsNeverWrittenThrough)
{
    ScratchFolder folder("InstallLogHardLinks");
    ScratchFolder outside("InstallLogHardLinksOutside");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Log"}});
    const std::string victim = outside / "victim.html";
    g_installerState.destination = folder.Path();
    const std::string path = GetInstallLogPath();
    const std::string fresh = path + ".new";
    enum When { beforeOpen, beforeWrite, asNewIsMade };
    struct Case {
        const char* name;
        std::string at;
        When when;
        bool written;
    } cases[] = {
        {"the log", path, beforeOpen, true},
        {"a .new left", fresh, beforeOpen, true},
        {"a .new planted during the run", fresh, beforeWrite, true},
        {"a .new planted as it is made", fresh, asNewIsMade, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::RunLinux("rm -f " + TestSupport::Quoted(path) + " " + TestSupport::Quoted(fresh));
        g_installLog.ForgetPieces();
        g_installLog.Clear();
        g_installLog.Open(path);
        g_installLog.AddLine("first");
        ASSERT_FALSE(FlushInstallLog().IsFailure());
        const std::string before = TestSupport::ReadBytes(path);
        // The file outside reads as a whole log, so that reading it would show.
        ASSERT_TRUE(TestSupport::WriteBytes(victim, before));
        auto plant = [&] {
            TestSupport::RunLinux("ln -f " + TestSupport::Quoted(victim) + " " + TestSupport::Quoted(c.at));
        };
        if (c.when == beforeOpen)
            plant();
        g_installLog.Clear();
        g_installLog.Open(path);
        g_installLog.AddLine("second");
        if (c.when == beforeWrite)
            plant();
        FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if (c.when == asNewIsMade && request->operation == FileOp::Open && request->path == fresh &&
                (request->flags & FileOpen::CreateNew))
                plant();
            return false;
        });
        InstallResult flushed = FlushInstallLog();
        hook.handler = nullptr;
        EXPECT_EQ(flushed.severity, c.written ? InstallResult::SUCCESS : InstallResult::WARNING) << flushed.message;
        const std::string now = TestSupport::ReadBytes(path);
        if (c.written) {
            EXPECT_NE(now.find("second"), std::string::npos) << now;
        } else {
            EXPECT_EQ(now, before);
        }
        EXPECT_EQ(TestSupport::ReadBytes(victim), before);
        TestSupport::RunLinux("rm -f " + TestSupport::Quoted(fresh));
        EXPECT_EQ(TestSupport::RunLinux("stat -c %h " + TestSupport::Quoted(victim)), "1\n");
    }
    g_installerState.Reset();
}

// A run ended after writing its ".new" whole but before the swap: the next
// run takes it, with the ended run's entry. Ended while it wrote it, the
// ended run's entry is taken as far as its lines are whole, before the
// kept entries, and the rest of the ".new" is dropped.
TEST(InstallLog, ANewLeftByAnEndedRunGivesItsEntryBack)
{
    ScratchFolder folder("InstallLogLeft");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Log"}});
    const std::string path = folder / "Log.html";
    const std::string fresh = path + ".new";
    InstallLog log;
    log.ForgetPieces();
    ASSERT_FALSE(WriteRun(log, path, {"first"}).IsFailure());
    // The ended run: its text at ".new", the swap never made, cut where the
    // case says (npos: whole).
    struct Case {
        const char* name;
        std::function<size_t(const std::string&)> cut;
        std::vector<std::string> kept, lost;
        const char* told;
    };
    const size_t whole = std::string::npos;
    const std::vector<Case> cases = {
        {"whole", [&](const std::string&) { return whole; }, {"ended one", "ended two"}, {}, "Took " },
        {"in the older entries",
         [](const std::string& text) { return text.find("first") + 2; },
         {"ended one", "ended two"},
         {"(cut here"},
         "Took the entry of an earlier run from "},
        {"in its second line",
         [](const std::string& text) { return text.find("ended two") + 5; },
         {"ended one", "(cut here: its run ended as it wrote the log)"},
         {"ended t"},
         "Took the entry of an earlier run from "},
        {"in its title",
         [](const std::string& text) { return text.find("Emberhold") + 3; },
         {},
         {"ended one"},
         "Deleted "},
        {"in the header", [](const std::string& text) { return text.find("<body>"); }, {}, {"ended one"}, "Deleted "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = TestSupport::ReadBytes(path);
        ASSERT_FALSE(WriteRun(log, path, {"ended one", "ended two"}).IsFailure());
        const std::string ended = TestSupport::ReadBytes(path);
        ASSERT_TRUE(TestSupport::WriteBytes(fresh, ended.substr(0, c.cut(ended))));
        ASSERT_TRUE(TestSupport::WriteBytes(path, before));
        ASSERT_FALSE(WriteRun(log, path, {"next"}).IsFailure());
        const std::string text = TestSupport::ReadBytes(path);
        EXPECT_FALSE(TestSupport::Exists(fresh));
        EXPECT_NE(text.find(c.told + fresh), std::string::npos) << text;
        // The next run's entry, then the ended one's, then the older ones,
        // each once, the log framed as ever.
        size_t at = text.find("next");
        for (const std::string& line : c.kept) {
            size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            EXPECT_EQ(text.find(line, found + 1), std::string::npos) << line << "\n" << text;
            at = found;
        }
        EXPECT_NE(text.find("first", at), std::string::npos) << text;
        for (const std::string& line : c.lost)
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_EQ(text.compare(text.size() - std::strlen(Footer), std::string::npos, Footer), 0) << text;
        // The next case starts from a log of one entry.
        ASSERT_TRUE(TestSupport::WriteBytes(path, before));
    }
}

TEST(InstallLog, FlushWritesOnlyWithALogPath)
{
    ScratchFolder folder("InstallLogFlush");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
    g_installerState.destination = folder.Path();
    g_installLog.AddLine("kept");
    FlushInstallLog();
    EXPECT_FALSE(g_installLog.IsEmpty());
    InstallerProductData.SetPermanentSymbol("LogFileName", "Log");
    g_installLog.Open(GetInstallLogPath());
    FlushInstallLog();
    EXPECT_TRUE(g_installLog.IsEmpty());
    EXPECT_NE(TestSupport::ReadBytes(folder / "Log.html").find("kept\r\n"), std::string::npos);
    g_installerState.Reset();
}
