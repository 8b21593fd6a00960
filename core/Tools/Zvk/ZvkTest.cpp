// The zvk tool as its users see it: archives made with the library, the tool
// run as a child process, its exit code and what it printed checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using namespace TestSupport;

// What one run of the tool leaves behind: Zvk fills it and the tests compare its three fields with
// what a user should see. The exit code starts as 0xFFFFFFFF, so a run that never started matches
// neither the 0 nor the 1 the tests expect.
struct ZvkRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string error;
};

// zvk with the arguments (each quoted), its standard output and error kept in files.
ZvkRun Zvk(const ScratchFolder& scratch, const std::vector<std::string>& arguments)
{
    const char* tool = std::getenv("VARDMOOR_ZVK");
    ZvkRun run;
    if (!tool) {
        ADD_FAILURE() << "VARDMOOR_ZVK names no tool";
        return run;
    }
    // The quotes only hold spaces together and nothing is escaped, so an argument must contain no
    // double quote and must not end in a backslash, which would swallow the closing quote.
    std::string line = std::string("\"") + tool + "\"";
    for (const std::string& argument : arguments)
        line += " \"" + argument + "\"";
    // The TRUE marks both file handles as inheritable. It works only together with the TRUE that
    // CreateProcessW gets for handle inheritance; without either one the child could not write to
    // them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    std::string outPath = scratch / "zvk-out.txt", errorPath = scratch / "zvk-error.txt";
    // CREATE_ALWAYS empties the file left by an earlier run, so a test that calls the tool several
    // times sees only the latest output.
    HANDLE out = CreateFileW(Wide(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE error =
        CreateFileW(Wide(errorPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets a buffer of its own instead of a
    // constant string.
    std::wstring commandLine = Wide(line);
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        // The wait ends after a minute even if the tool hangs. The exit code then reads as
        // STILL_ACTIVE (259), which fails a check for 0 or 1.
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        ADD_FAILURE() << "cannot start " << line;
    }
    // Closed before the files are read back, since a reader that does not share write access
    // cannot open them while these handles are open.
    CloseHandle(out);
    CloseHandle(error);
    run.out = ReadBytes(outPath);
    run.error = ReadBytes(errorPath);
    return run;
}

// An archive on disk with the library's writer: each name holds its own text.
void MakeArchive(const std::string& path, const std::vector<std::string>& names,
                 const std::vector<std::string>& markers = {})
{
    // The ASSERT macros return from this helper only, not from the test that called it, so after a
    // failure here the test still goes on to run the tool.
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), 0x0103);
    ASSERT_NE(unit, nullptr);
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileCreateArchive(unit, path.c_str(), 1000, 0, &archive, Zorvak::DefaultSectorSize));
    // The caller's reference is given up at once; from here on everything goes through the archive
    // handle.
    IOUnit::Release(unit);
    for (const std::string& name : names) {
        IOUnit* file = nullptr;
        // The size is declared before any data is written, and the one write below supplies
        // exactly that many bytes.
        ASSERT_TRUE(TFileCreateFile(archive, name.c_str(), uint32_t(name.size()), TFileCreateFlags::Compressed, &file))
            << name;
        EXPECT_TRUE(TFileWriteFile(file, name.data(), uint32_t(name.size())));
        EXPECT_TRUE(IOUnit::Release(file));
    }
    for (const std::string& name : markers)
        EXPECT_TRUE(TFileCreateDeleteMarker(archive, name.c_str())) << name;
    ASSERT_TRUE(TFileCloseArchive(archive));
}

class ZvkTool : public ::testing::Test {
protected:
    // Named after the running test, so tests do not share archives or output files.
    ScratchFolder scratch_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(ZvkTool, UnreadableTablesFailListAndVerify)
{
    std::string good = scratch_ / "good.zvk";
    MakeArchive(good, {"a.txt", "b\\c.txt"});
    const std::string bytes = ReadBytes(good);
    // Guards the patching below, which writes as far as byte 31 (offset 28 plus 3).
    ASSERT_GT(bytes.size(), 44u);
    ZvkRun run = Zvk(scratch_, {"verify", good});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    EXPECT_NE(run.out.find("2 file(s), 0 failed"), std::string::npos) << run.out;

    struct Case {
        const char* what;
        size_t offset;   // of a 32-bit header field
        uint32_t value;
    } cases[] = {
        {"no hash slot", 24, 0},
        {"hash table past the end", 24, 1u << 22},
        {"block table past the end", 28, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good bytes, so just one header field is wrong at a time.
        std::string damaged = bytes;
        // Written low byte first: 1u << 22 at offset 24 becomes 00 00 40 00 in bytes 24 to 27.
        for (int i = 0; i < 4; ++i)
            damaged[c.offset + i] = char(c.value >> (8 * i));
        std::string path = scratch_ / "damaged.zvk";
        ASSERT_TRUE(WriteBytes(path, damaged));
        for (const char* command : {"verify", "list"}) {
            SCOPED_TRACE(command);
            run = Zvk(scratch_, {command, path});
            EXPECT_EQ(run.exitCode, 1u);
            EXPECT_NE(run.error.find("cannot read the tables of"), std::string::npos) << run.error;
            EXPECT_EQ(run.out.find("0 failed"), std::string::npos) << "no clean report: " << run.out;
        }
    }
}

TEST_F(ZvkTool, ListShowsControlCharactersOfStoredNamesEscaped)
{
    // The doubled backslashes in the expected names are printed text: the single byte 0x07 must
    // appear as the four characters \x07. The C1 case is split into two literals because the hex
    // escape would otherwise take in the 2 that follows it.
    struct Case {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"bell\a.txt", "bell\\x07.txt"},
        {"esc\x1b[2J.txt", "esc\\x1B[2J.txt"},
        {"del\x7f.txt", "del\\x7F.txt"},
        {"csi\xc2\x9b" "2J.txt", "csi\\xC2\\x9B2J.txt"},  // U+009B, a C1 control
        {"raw\x9b.txt", "raw\\x9B.txt"},                   // not UTF-8
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},            // UTF-8 text stays
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.stored);
    std::string path = scratch_ / "names.zvk";
    MakeArchive(path, names);
    ZvkRun run = Zvk(scratch_, {"list", path});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    for (const Case& c : cases)
        EXPECT_NE(run.out.find("  " + c.shown + "\r\n"), std::string::npos) << c.shown << " in\n" << run.out;
    // The cast matters where char is signed: the bytes of the UTF-8 name that stays as it is would
    // be negative and count as below 0x20.
    for (char c : run.out)
        EXPECT_FALSE((unsigned char)c < 0x20 && c != '\r' && c != '\n') << "a raw control byte " << int(c);
}

TEST_F(ZvkTool, ListShowsDeleteMarkersAfterTheFiles)
{
    std::string path = scratch_ / "markers.zvk";
    MakeArchive(path, {"kept.txt"}, {"gone.txt", "Sub\\old.dat"});
    ZvkRun run = Zvk(scratch_, {"list", path});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    // Sub\old.dat is expected first although gone.txt was stored first, so the markers are not
    // listed in the order they were made. By byte value S (0x53) comes before g (0x67).
    std::string markers = "         -          -  Sub\\old.dat (deleted)\r\n"
                          "         -          -  gone.txt (deleted)\r\n";
    // Keeps the unsigned subtraction below from wrapping when the output is too short.
    ASSERT_GT(run.out.size(), markers.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - markers.size()), markers) << run.out;
    // The 10 is the length of "kept.txt\r\n", so the file's line must end exactly where the
    // markers begin.
    EXPECT_EQ(run.out.find("kept.txt\r\n"), run.out.size() - markers.size() - 10) << run.out;
    // verify reads files only.
    run = Zvk(scratch_, {"verify", path});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    EXPECT_NE(run.out.find("1 file(s), 0 failed"), std::string::npos) << run.out;
}

TEST_F(ZvkTool, NamesThatDifferOnlyInCaseAreAClash)
{
    // If the folder SUB does not exist yet, the second redirection fails and the part after ||
    // creates the folder and writes the file.
    std::string in = scratch_ / "in";
    // Made on the Linux side, where the two names are two files.
    RunLinux("mkdir -p " + Quoted(in) + "/Sub && printf first >" + Quoted(in) + "/Sub/read.me && printf second >"
             + Quoted(in) + "/SUB/READ.ME 2>/dev/null || (mkdir -p " + Quoted(in) + "/SUB && printf second >"
             + Quoted(in) + "/SUB/READ.ME)");
    std::string archive = scratch_ / "clash.zvk";
    ZvkRun run = Zvk(scratch_, {"pack", archive, in});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.error.find("has the same archive name as"), std::string::npos) << run.error;
    // A clash is not a system failure, so the message must not carry an empty error code.
    EXPECT_EQ(run.error.find("(error 0)"), std::string::npos) << run.error;
    // The first number counts the files tried, the refused one included.
    EXPECT_NE(run.out.find("2 file(s) packed, 1 failed"), std::string::npos) << run.out;
    // A refused file does not cost the archive: it is still written and can be listed.
    run = Zvk(scratch_, {"list", archive});
    EXPECT_EQ(run.exitCode, 0u);
    size_t lines = 0;
    for (char c : run.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 1u) << "the first of the two is packed: " << run.out;
}

TEST_F(ZvkTool, FilesAroundThePieceSizeVerifyAndExtractWhole)
{
    // Files are read in pieces of 16 MiB, whole up to that.
    const uint32_t piece = 16u << 20;
    struct Case {
        const char* name;
        uint32_t size;
    } cases[] = {{"empty", 0}, {"one", 1}, {"piece", piece}, {"piece-and-one", piece + 1}, {"small", 5000}};
    std::string in = scratch_ / "in";
    MakeFolders(in);
    // tr swaps byte for byte, so each file keeps its size, while byte values 0 to 63 turn into
    // lower-case letters and make the noise less random.
    std::string script;
    for (const Case& c : cases)
        script += "head -c " + std::to_string(c.size) + " /dev/urandom | tr '\\000-\\077' 'a-za-za-zA-Z0-9' >"
                  + Quoted(in + "\\" + c.name) + "; ";
    RunLinux(script);
    std::string archive = scratch_ / "pieces.zvk";
    ZvkRun run = Zvk(scratch_, {"pack", archive, in});
    ASSERT_EQ(run.exitCode, 0u) << run.error;
    run = Zvk(scratch_, {"verify", archive});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    EXPECT_NE(run.out.find("5 file(s), 0 failed"), std::string::npos) << run.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = scratch_ / (std::string(c.name) + ".out");
        run = Zvk(scratch_, {"extract", archive, c.name, out});
        EXPECT_EQ(run.exitCode, 0u) << run.error;
        std::string original = ReadBytes(in + "\\" + c.name);
        // Without this, an original that was never made could pass as equal to an equally empty
        // extract.
        EXPECT_EQ(original.size(), c.size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(ReadBytes(out) == original);
    }
}

// The order zvk packs in: a folder's files as the listing gives them, then
// each sub-folder in turn.
struct Walk {
    // Without a trailing backslash, as Visit cuts off its length plus one separator.
    std::string root;
    std::vector<std::string> names;
};

// Called by File::ListDirectory for each entry. A folder is listed by a nested call with the same
// Walk, so names from all depths land in one list, relative to the root: root\d0\f1.txt is kept as
// d0\f1.txt. The nested result is passed back up.
bool Visit(FileEntry* entry)
{
    auto* walk = static_cast<Walk*>(entry->userArgument);
    std::string path = std::string(entry->directory) + "\\" + entry->name;
    if (entry->isDirectory)
        return File::ListDirectory(path.c_str(), walk, Visit, false);
    walk->names.push_back(path.substr(walk->root.size() + 1));
    return true;
}

TEST_F(ZvkTool, PackMakesTheArchiveThatPackingFileAfterFileMakes)
{
    // Tiny files, which go down from the main thread while no batch is
    // under way, and enough larger ones for several batches of workers,
    // with what ends a batch early among them: files too large for a batch,
    // files that together pass its bytes, empty files, noise, and a name
    // refused for a clash in the middle.
    std::string in = scratch_ / "in";
    RunLinux("cd " + Quoted(scratch_.Path()) + " && mkdir -p in/d0/deep in/d1 in/d2 && for i in $(seq 1 150); do "
             "seq $i $((i * 7 % 400)) >in/d0/f$i.txt; seq $i $((i * 60)) >in/d1/f$i.txt; "
             "seq $i $((i * 7 % 400)) >in/d2/f$i.txt; done && "
             "head -c 3000 /dev/urandom >in/d0/noise.bin && : >in/d0/empty && printf one >in/d0/x.txt && "
             "printf two >in/d0/X.TXT && seq 1 200000 >in/d1/large.txt && head -c 1500000 /dev/urandom "
             ">in/d1/noise-large.bin && for i in 1 2 3 4; do head -c 700000 /dev/urandom >in/d2/mid$i.bin; "
             "done && seq 1 90 >in/d0/deep/last.txt");
    std::string archive = scratch_ / "many.zvk";
    ZvkRun run = Zvk(scratch_, {"pack", archive, in});
    EXPECT_EQ(run.exitCode, 1u) << run.error;
    EXPECT_NE(run.error.find("has the same archive name as"), std::string::npos) << run.error;

    Walk walk{in, {}};
    ASSERT_TRUE(File::ListDirectory(in.c_str(), &walk, Visit, false));
    // 461 names: 450 numbered files, four extras in d0, two in d1, four in d2 and one in d0\deep.
    // The count falls short if x.txt and X.TXT ended up as one file.
    ASSERT_EQ(walk.names.size(), 3 * 150 + 4 + 2 + 4 + 1u);
    EXPECT_NE(run.out.find(std::to_string(walk.names.size()) + " file(s) packed, 1 failed"), std::string::npos)
        << run.out;
    std::string reference = scratch_ / "reference.zvk";
    {
        IOUnit* unit = IOFileUnit::Create(nullptr, reference.c_str(), 0x0103);
        ASSERT_NE(unit, nullptr);
        ArchiveHandle made = nullptr;
        // The settings here and the checksum flags below have to match those zvk pack uses,
        // because the two archives are compared byte for byte.
        ASSERT_TRUE(TFileCreateArchive(unit, reference.c_str(), 1000, 0, &made, Zorvak::DefaultSectorSize));
        IOUnit::Release(unit);
        TFileSetChecksumFlags(made, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5);
        // Whichever of the two clashing names the listing gives first is stored and the other
        // skipped, just as pack keeps the first and refuses the second.
        bool clashed = false;
        for (const std::string& name : walk.names) {
            if (name == "d0\\X.TXT" || name == "d0\\x.txt") {
                if (clashed)
                    continue;
                clashed = true;
            }
            std::string bytes = ReadBytes(in + "\\" + name);
            IOUnit* file = nullptr;
            ASSERT_TRUE(TFileCreateFile(made, name.c_str(), uint32_t(bytes.size()), TFileCreateFlags::Compressed,
                                        &file));
            EXPECT_TRUE(TFileWriteFile(file, bytes.data(), uint32_t(bytes.size())));
            EXPECT_TRUE(IOUnit::Release(file));
        }
        ASSERT_TRUE(TFileCloseArchive(made));
    }
    std::string packed = ReadBytes(archive), expected = ReadBytes(reference);
    // Compared separately so that a failure shows the two sizes, which the check of the bytes does
    // not.
    EXPECT_EQ(packed.size(), expected.size());
    EXPECT_TRUE(packed == expected) << "zvk pack wrote other bytes than the library file after file";
    run = Zvk(scratch_, {"verify", archive});
    EXPECT_EQ(run.exitCode, 0u) << run.error;
    // One less than the walk found, 460, since the refused name is not in the archive.
    EXPECT_NE(run.out.find(std::to_string(walk.names.size() - 1) + " file(s), 0 failed"), std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace Vardmoor
