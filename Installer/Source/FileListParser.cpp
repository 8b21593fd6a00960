/*
 * Turns an XML install script into the list of operations that the installer later carries out.
 * The XML reader calls StartElement and EndElement for the tags, each finds its handler in a
 * table, and most handlers end in CreateOp, which finds a factory by class name and appends the
 * new operation to the caller's list. Deprecated tags are rewritten into several such operations.
 * Symbols defined by the script take effect during the reading, so the order of elements matters.
 * While IsSkipping holds, no operation is made and no symbol defined. The functions at the end
 * reset the symbols and read from a file, an archive or memory.
 */
#include "FileListParser.h"

#include <cstdlib>
#include <vector>

#include "AttributeParser.h"
#include "SymbolTable.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {
using ElementTable = AttributeParser<FileListParser, const char**>;
using Handler = ElementTable::Handler;

// The handler keeps the pointer and not a copy of the text, and the tables live until the program
// ends, so className must be a string literal.
Handler Op(const char* className)
{
    return [className](FileListParser& parser, const char** attributes) {
        return parser.CreateOp(className, attributes);
    };
}

// For closing tags that have no work to do. They are still listed, so that the table knows the
// element.
InstallResult Nothing(FileListParser&, const char**)
{
    return InstallResult();
}

// Built on first use and then shared by all parsers. The class names are resolved by CreateOp only
// when a tag is met, so a misspelled one shows up as an error in a script that uses it, not when
// building.
const ElementTable& StartTags()
{
    using P = FileListParser;
    static const ElementTable table{
        {"if", &P::StartIf},
        {"then", &P::Then},
        {"else", &P::FlipElse},
        {"replace", &P::CreateSymbol},
        {"copy", &P::SynthesizeCopyOp},
        {"extract", &P::SynthesizeCopyOp},
        {"install", &P::StartInstall},
        {"multipass_install", Op("BeginInstall")},
        {"pass", Op("OpenPass")},
        {"disc", Op("RequestCD")},
        {"base", Op("OpenBasePath")},
        {"target", Op("OpenTargetPath")},
        {"source", Op("OpenSourcePath")},
        {"archive", Op("OpenArchive")},
        {"repack_into", Op("OpenRepackTarget")},
        {"nonfatal", Op("BeginNonfatal")},
        {"repack", Op("Repack")},
        {"create_shortcut", Op("CreateShortcut")},
        {"registry_key", Op("CreateRegistryKey")},
        {"remove_registry_key", Op("RemoveRegistryKey")},
        {"install_directx", Op("InstallDirectX")},
        {"add_remove_programs", Op("CreateAddRemoveProgramsEntry")},
        {"must_exist", Op("MustExist")},
        {"create_folder", Op("CreateFolder")},
        {"flunk", Op("Flunk")},
        {"warn", Op("Warn")},
        {"log", Op("Log")},
        {"progress", Op("ProgressMessage")},
        {"delete", Op("DeleteFile")},
        {"move", &P::SynthesizeMoveOp},
        {"launch_on_shutdown", Op("LaunchOnShutdown")},
        {"pad_install_size", Op("PadInstallSize")},
        {"create_uninstall_data", Op("CreateUninstallData")},
        {"update_uninstall_data", Op("UpdateUninstallData")},
        {"register_games_explorer", Op("RegisterInGamesExplorer")},
        {"play_task", Op("GamesExplorerPlayTask")},
        {"support_task", Op("GamesExplorerSupportTask")},
    };
    return table;
}

// An element that opens a scope at its start tag needs the closing operation here, as "disc" pairs
// RequestCD with CloseCD. "pass" has none: it only marks where the next pass begins. An element
// added to the start table needs its entry here too.
const ElementTable& EndTags()
{
    using P = FileListParser;
    static const ElementTable table{
        {"if", &P::EndIf},
        {"then", &P::Then},
        {"else", &P::FlipElse},
        {"replace", Nothing},
        {"copy", Nothing},
        {"extract", Nothing},
        {"install", &P::EndInstall},
        {"multipass_install", Op("FinishInstall")},
        {"pass", Nothing},
        {"disc", Op("CloseCD")},
        {"base", Op("CloseBasePath")},
        {"target", Op("CloseTargetPath")},
        {"source", Op("CloseSourcePath")},
        {"archive", Op("CloseArchive")},
        {"repack_into", Op("CloseRepackTarget")},
        {"nonfatal", Op("EndNonfatal")},
        {"repack", Nothing},
        {"create_shortcut", Nothing},
        {"registry_key", Nothing},
        {"remove_registry_key", Nothing},
        {"install_directx", Nothing},
        {"add_remove_programs", Nothing},
        {"must_exist", Nothing},
        {"create_folder", Nothing},
        {"flunk", Nothing},
        {"warn", Nothing},
        {"log", Nothing},
        {"progress", Nothing},
        {"delete", Nothing},
        {"move", Nothing},
        {"launch_on_shutdown", Nothing},
        {"pad_install_size", Nothing},
        {"create_uninstall_data", Nothing},
        {"update_uninstall_data", Nothing},
        {"register_games_explorer", Nothing},
        {"play_task", Nothing},
        {"support_task", Nothing},
        {"uninstall_entire_folder", Nothing},
    };
    return table;
}

// An attribute list built by the reader: name, value, ..., null.
class AttributeList {
public:
    // Names and values alternate in texts_, the layout that the attribute readers expect, so they
    // must be added in pairs.
    void Add(const char* name, const std::string& value)
    {
        texts_.push_back(name);
        texts_.push_back(value);
    }
    // Leaves the attribute out altogether when it is empty, so that the operation sees it as not
    // given instead of as given with an empty value.
    void AddIfSet(const char* name, const std::string& value)
    {
        if (!value.empty())
            Add(name, value);
    }
    // The pointers lead into texts_, so the returned array holds only until the next Add or Get,
    // or until the list goes out of scope.
    const char** Get()
    {
        // Rebuilt on each call, because adding to texts_ may move the strings and leave earlier
        // pointers dangling.
        pointers_.clear();
        for (const std::string& text : texts_)
            pointers_.push_back(text.c_str());
        // The null ends the list for readers that walk it without knowing its length.
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

// The attributes of a deprecated element into slots by a keyword table,
// each substituted through Symbols. ERROR for an attribute outside it.
InstallResult ReadSlots(const KeywordTable& names, const char** attributes, std::string* slots, const char* method)
{
    // Steps over name and value together. A null list counts as an empty one and leaves the slots
    // as they were.
    for (const char** a = attributes; a && a[0]; a += 2) {
        int32_t slot;
        if (!names.Lookup(a[0], &slot))
            return InstallResult::MakeError(FormatLocalized(
                "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::%s)", a[0], method));
        // Names that share a slot overwrite each other: with both "from" and "input0" given to a
        // copy, the later one counts. The array must have room for the highest slot in the table.
        slots[slot] = Symbols.Substitute(a[1]);
    }
    return InstallResult();
}
}  // namespace

// The budget covers the read alone: the run's own later substitutions
// ("{InternalArchive}", "{ForceInstallPath}") are single references to
// values within the bound of one substitution (a replace holds no more),
// and must never come back unexpanded because the script spent the budget.
FileListParser::FileListParser(OperationList& list) : XMLParser(true), list_(list)
{
    Symbols.SetExpansionBudget(SymbolTable::ScriptExpansionBudget);
}

FileListParser::~FileListParser()
{
    // Lifts the limit for the run that follows, and does so after a failed read too, as the parser
    // is a local of the functions below. Symbols is shared, so a second parser must not be alive
    // at the same time: the first to go would lift its limit as well.
    Symbols.SetExpansionBudget(SIZE_MAX);
}

namespace {
// Either table may refuse an expansion, so both are counted. Only a change between two calls
// matters, not the number itself.
uint32_t RefusedExpansions()
{
    return Symbols.GetRefusedExpansions() + InstallerProductData.GetRefusedExpansions();
}
}  // namespace

InstallResult FileListParser::StartElement(const char* name, const char** attributes)
{
    // Kept so that CreateOp can name the tag in its messages and in the operation. It is cleared
    // again after the handler, since the text belongs to the reader.
    element_ = name;
    uint32_t refused = RefusedExpansions();
    InstallResult result = StartTags().Parse(*this, name, attributes);
    // A refused expansion fails nowhere by itself: the text just comes back unexpanded. Comparing
    // the count from before and after the handler turns it into an error at the element that
    // caused it.
    if (RefusedExpansions() != refused)
        result.Merge(InstallResult::MakeError(FormatLocalized(
            "The symbols in <%s> on line %u expand past %u MiB, or past %u MiB in the whole script. "
            "{ContactTechSupport} (FileListParser::StartElement)",
            name, GetCurrentLine(), unsigned(SymbolTable::MaxExpandedLength >> 20),
            unsigned(SymbolTable::ScriptExpansionBudget >> 20))));
    element_ = "";
    return result;
}

InstallResult FileListParser::EndElement(const char* name)
{
    element_ = name;
    // A closing tag has no attributes, and CreateOp puts an empty list in place of the null.
    InstallResult result = EndTags().Parse(*this, name, nullptr);
    element_ = "";
    return result;
}

InstallResult FileListParser::CreateOp(const char* className, const char** attributes)
{
    // Comes first, so that a skipped element is not counted as a pass or an open target and may
    // even name an operation that is not registered.
    if (IsSkipping())
        return InstallResult();
    OperationFactory factory = FindOperationFactory(className);
    if (!factory)
        return InstallResult::MakeError(FormatLocalized(
            "The element <%s> needs the operation %s, which this installer does not have (line %u). "
            "{ContactTechSupport} (FileListParser::CreateOp)",
            element_, className, GetCurrentLine()));
    // Only OpenPass raises the count, as the comparison on the left is tried first. The pass that
    // StartInstall opens counts too, so an install with one <pass/> inside has two. Pass number
    // MaxPasses is still accepted and the next one refused.
    if (String::Equal(className, "OpenPass") && ++passes_ > MaxPasses)
        return InstallResult::MakeError(FormatLocalized(
            "The <%s> on line %u would be pass %u: a script holds at most %u passes. {ContactTechSupport} "
            "(FileListParser::CreateOp)",
            element_, GetCurrentLine(), passes_, MaxPasses));
    static const char* const noAttributes[] = {nullptr};
    InstallResult result;
    // The count rises for a refused nested target as well, so that its closing tag balances it:
    // outer 0 to 1, nested 1 to 2 with the error, then back to 1 and 0. The error is kept in
    // result while the operation is still made.
    if (String::Equal(className, "OpenRepackTarget") && openTargets_++ > 0)
        result = InstallResult::MakeError(FormatLocalized(
            "Nested repack_into is not supported (line %u). {ContactTechSupport} (FileListParser::CreateOp)",
            GetCurrentLine()));
    // A close without an open target leaves the count at zero instead of going below it.
    if (String::Equal(className, "CloseRepackTarget") && openTargets_ > 0)
        --openTargets_;
    FileOperation* operation = nullptr;
    // The factory gets a result of its own, which is then merged, so that it cannot overwrite the
    // nesting error.
    InstallResult made;
    factory(&made, &operation, attributes ? attributes : const_cast<const char**>(noAttributes));
    result.Merge(made);
    // An operation that was made joins the list even when the result is a failure; the caller
    // learns of the failure from the returned result.
    if (operation) {
        operation->className = className;
        operation->element = element_;
        list_.Add(operation);
        return result;
    }
    // No operation and nothing worse than a message would let the element vanish without notice,
    // so this becomes an error. A more severe result already tells the cause and is passed on.
    if (result.severity <= InstallResult::MESSAGE)
        return InstallResult::MakeError(FormatLocalized(
            "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLine()));
    return result;
}

namespace {
// Collects the two attributes of a replace element, so that CreateSymbol can check them together
// before it defines anything.
struct SymbolDefinition {
    std::string name;
    std::string value;
    InstallResult SetName(const char* text)
    {
        name = text;
        return InstallResult();
    }
    InstallResult SetValue(const char* text)
    {
        value = text;
        return InstallResult();
    }
};
}  // namespace

// Defines the symbol at once, while the script is being read, and adds no operation. The elements
// after it see the new value; those before it were already read with the old one.
InstallResult FileListParser::CreateSymbol(const char** attributes)
{
    if (IsSkipping())
        return InstallResult();
    static const AttributeParser<SymbolDefinition> table{
        {"symbol", &SymbolDefinition::SetName},
        {"with", &SymbolDefinition::SetValue},
    };
    SymbolDefinition definition;
    InstallResult result = table.ParseAll(definition, attributes);
    if (result.IsFailure())
        return result;
    // Only the name is required: without "with" the symbol is defined as empty text.
    if (definition.name.empty())
        return InstallResult::MakeError(
            FormatLocalized("A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)") +
            "\n");
    // A longer value could never be substituted, and the run's own
    // references to it would come back unexpanded.
    if (definition.value.size() > SymbolTable::MaxExpandedLength)
        return InstallResult::MakeError(FormatLocalized(
            "The value of the symbol \"%s\" on line %u is longer than %u MiB. {ContactTechSupport} "
            "(FileListParser::CreateSymbol)",
            definition.name.c_str(), GetCurrentLine(), unsigned(SymbolTable::MaxExpandedLength >> 20)));
    Symbols.SetSymbol(definition.name, definition.value);
    return result;
}

// Rewrites the old element as a repack_into of type "file" around a single repack. The warning is
// made before the test for skipping, so it also appears for an element in a branch that is not
// taken.
InstallResult FileListParser::SynthesizeCopyOp(const char** attributes)
{
    InstallResult result = InstallResult::MakeWarning(
        FormatLocalized("The <copy> and <extract> tags are deprecated. (Used on line %d of the installer file "
                        "list.) {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                        int(GetCurrentLine())));
    if (IsSkipping())
        return result;
    // The names number the slots from 0, and count, being last, gives the size of the array: 6
    // here.
    enum { input, to, size, typeAndCreator, conflict, uninstall, count };
    static const KeywordTable names{{"from", input},   {"input0", input},     {"to", to},
                                    {"size", size},    {"type_and_creator", typeAndCreator},
                                    {"conflict", conflict}, {"uninstall", uninstall}};
    std::string slots[count];
    InstallResult read = ReadSlots(names, attributes, slots, "SynthesizeCopyOp");
    if (read.IsFailure())
        return read;

    AttributeList target;
    target.Add("type", "file");
    target.AddIfSet("conflict", slots[conflict]);
    target.AddIfSet("uninstall", slots[uninstall]);
    // The old attribute becomes an option of the target: "abc" turns into "type_and_creator/abc".
    if (!slots[typeAndCreator].empty())
        target.Add("options", FormatText("type_and_creator/%s", slots[typeAndCreator].c_str()));
    AttributeList repack;
    repack.AddIfSet("input0", slots[input]);
    repack.AddIfSet("to", slots[to]);
    repack.AddIfSet("size", slots[size]);
    // Each step is attempted even if the one before it failed, so that the close brings
    // openTargets_ back to where it was. Inside an open repack_into this target is refused as
    // nested.
    result.Merge(CreateOp("OpenRepackTarget", target.Get()));
    result.Merge(CreateOp("Repack", repack.Get()));
    result.Merge(CreateOp("CloseRepackTarget", nullptr));
    return result;
}

// Rewrites a move as a deletion of the source file and a repack of it to the new place, two
// operations that the list holds separately.
InstallResult FileListParser::SynthesizeMoveOp(const char** attributes)
{
    InstallResult result = InstallResult::MakeWarning(
        FormatLocalized("The <move> tag is deprecated. (Used on line %d of the installer file list.) "
                        "{ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                        int(GetCurrentLine())));
    if (IsSkipping())
        return result;
    enum { from, to, optionalText, count };
    static const KeywordTable names{{"from", from}, {"to", to}, {"optional", optionalText}};
    std::string slots[count];
    InstallResult read = ReadSlots(names, attributes, slots, "SynthesizeMoveOp");
    if (read.IsFailure())
        return read;
    // Read as a number: "1" makes the move optional, while "0", a missing attribute or a word such
    // as "yes" does not.
    bool optional = atoi(slots[optionalText].c_str()) != 0;

    AttributeList deletion;
    deletion.Add("type", "file");
    deletion.AddIfSet("path", slots[from]);
    deletion.AddIfSet("optional", slots[optionalText]);
    // The file to remove lies below the source folder, where the repack reads it, and not below
    // the target folder.
    deletion.Add("__use_source_path__", "1");
    AttributeList target;
    target.Add("type", "file");
    AttributeList repack;
    repack.AddIfSet("input0", slots[from]);
    repack.AddIfSet("to", slots[to]);
    repack.Add("size", "1?");
    result.Merge(CreateOp("DeleteFile", deletion.Get()));
    result.Merge(CreateOp("OpenRepackTarget", target.Get()));
    // Only the repack stands in the nonfatal block, since the deletion has its own optional
    // attribute. The same flag must decide both ends, or the block would be left open or closed
    // without having been opened.
    if (optional)
        result.Merge(CreateOp("BeginNonfatal", nullptr));
    result.Merge(CreateOp("Repack", repack.Get()));
    if (optional)
        result.Merge(CreateOp("EndNonfatal", nullptr));
    result.Merge(CreateOp("CloseRepackTarget", nullptr));
    return result;
}

// A plain install has one pass open from the start, whereas multipass_install leaves that to its
// own pass elements. Both operations get the same attributes, so each has to accept what is
// written on the tag.
InstallResult FileListParser::StartInstall(const char** attributes)
{
    InstallResult result = CreateOp("BeginInstall", attributes);
    result.Merge(CreateOp("OpenPass", attributes));
    return result;
}

InstallResult FileListParser::EndInstall(const char**)
{
    InstallResult result;
    // The uninstall data is part of the install, so its operations must come before FinishInstall.
    // A script that uses multipass_install gets only the finish and has to name its uninstall data
    // itself.
    if (Conditions.Contains("Win32")) {
        AttributeList location;
        location.Add("location", "uninstall");
        result.Merge(CreateOp("OpenTargetPath", location.Get()));
        AttributeList path;
        path.Add("path", "Uninstall.xml");
        // Chosen when the closing tag is read, not when the operation runs: with the base key
        // present in the product data the existing uninstall data is updated, otherwise new data
        // is created.
        result.Merge(CreateOp(InstallerProductData.HasSymbol("BaseUninstallRegistryKey") ? "UpdateUninstallData"
                                                                                          : "CreateUninstallData",
                              path.Get()));
        result.Merge(CreateOp("CloseTargetPath", nullptr));
    }
    result.Merge(CreateOp("FinishInstall", nullptr));
    return result;
}

InstallResult ParseInstallScriptFile(const std::string& path, OperationList& list)
{
    // Drops what an earlier script defined, so that its symbols cannot leak into this one. After a
    // failure the list may still hold the operations made before it.
    Symbols.ResetToPermanent();
    FileListParser parser(list);
    return parser.LoadFromFile(path);
}

InstallResult ParseInstallScriptInArchive(ArchiveHandle archive, const std::string& entryName, OperationList& list)
{
    Symbols.ResetToPermanent();
    FileListParser parser(list);
    return parser.LoadFromArchive(archive, entryName);
}

InstallResult ParseInstallScriptInMemory(const std::string& bytes, OperationList& list)
{
    Symbols.ResetToPermanent();
    FileListParser parser(list);
    // The length is handed over in 32 bits, so the script must be shorter than 4 GiB.
    return parser.LoadXMLFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace Vardmoor
