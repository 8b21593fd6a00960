/*
 * Puts recording doubles in the place of operation factories and gives the former factories back
 * at the end. A constant table pairs class names with attribute names, and templates make one
 * factory from each row. A factory's first call builds its attribute table, whose handlers append
 * name and substituted value to the RecordedOperation. The constructor keeps what each
 * registration returned, and the destructor registers those again.
 */
#include "TestSupport/TestFactories.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <memory>

#include "AttributeParser.h"
#include "SymbolTable.h"

namespace Vardmoor {
namespace InstallerTest {

std::string RecordedOperation::Get(const std::string& name) const
{
    // The first match wins, so of an attribute recorded twice the earlier value is returned.
    for (const auto& [key, value] : attributes) {
        if (key == name)
            return value;
    }
    // An attribute given with an empty value reads the same; look in attributes to tell the two
    // apart.
    return "";
}

namespace {
struct Double {
    const char* className;
    std::initializer_list<const char*> attributes;  // the element's attribute names
};

// The attribute names of each element, as the script format defines them.
const Double kDoubles[] = {
    {"RequestCD", {"with_file", "with_title", "name"}},
    {"OpenArchive", {"origin", "path", "channel", "signature", "view", "optional", "input"}},
    {"OpenRepackTarget", {"type", "container", "conflict", "uninstall", "options"}},
    {"Repack",
     {"type", "from", "input0", "input1", "input0_channel0", "input1_channel0", "input0_channel1",
      "input1_channel1", "to", "size", "options"}},
    {"CreateShortcut",
     {"origin", "path", "shortcut_name", "tooltip", "is_desktop_shortcut", "conflict", "uninstall", "optional"}},
    {"CreateRegistryKey", {"key_name", "value_name", "where", "string", "dword", "target_path", "target_alias"}},
    {"RemoveRegistryKey", {"key", "value", "flags", "optional"}},
    {"InstallDirectX", {"minimum_version", "version_string", "using_cd_title", "cd_file", "cd_name"}},
    {"CreateAddRemoveProgramsEntry", {"product", "icon_path", "uninstaller_path"}},
    {"MustExist", {"path", "type", "warning", "error"}},
    {"CreateFolder", {"path", "conflict", "uninstall", "option_message"}},
    {"Flunk", {"message"}},
    {"Warn", {"message"}},
    {"Log", {"message"}},
    {"ProgressMessage", {"message"}},
    {"DeleteFile", {"type", "path", "warning", "optional", "__use_source_path__"}},
    {"LaunchOnShutdown", {"path"}},
    {"PadInstallSize", {"megabytes"}},
    {"CreateUninstallData", {"path"}},
    {"UpdateUninstallData", {"path"}},
    {"RegisterInGamesExplorer", {"guid", "executable"}},
    {"GamesExplorerPlayTask", {"name", "file", "args", "working_dir", "all_users"}},
    {"GamesExplorerSupportTask", {"name", "file", "all_users"}},
};
constexpr size_t kDoubleCount = sizeof kDoubles / sizeof kDoubles[0];

using Table = AttributeParser<RecordedOperation>;

std::unique_ptr<Table> BuildTable(const Double& d)
{
    std::vector<Table::Entry> entries;
    for (const char* name : d.attributes) {
        // The handler outlives the loop, so it captures the pointer by value; the pointer itself
        // stays good because it names a string literal in kDoubles.
        entries.push_back({name, [name](RecordedOperation& operation, const char* value) {
                               operation.attributes.emplace_back(name, Symbols.Substitute(value));
                               return InstallResult();
                           }});
    }
    return std::make_unique<Table>(entries.data(), entries.data() + entries.size());
}

// One factory per class: the table is the class's own, built on first use.
template <size_t Index>
void Create(InstallResult* result, FileOperation** operation, const char** attributes)
{
    // The factory signature has no room for a Double, so the row comes in as the template argument
    // and each Index gets a static table of its own.
    static const std::unique_ptr<Table> table = BuildTable(kDoubles[Index]);
    CreateOperation(result, operation, attributes, *table);
}

template <size_t... Index>
constexpr std::array<OperationFactory, sizeof...(Index)> MakeFactories(std::index_sequence<Index...>)
{
    // Expands to &Create<0>, &Create<1> and so on, which keeps kFactories[i] in step with
    // kDoubles[i]: entry 1 serves OpenArchive.
    return {&Create<Index>...};
}
const auto kFactories = MakeFactories(std::make_index_sequence<kDoubleCount>());
}  // namespace

TestFactories::TestFactories(Mode mode)
{
    for (size_t i = 0; i < kDoubleCount; ++i) {
        const char* name = kDoubles[i].className;
        if (mode == OnlyMissing && FindOperationFactory(name))
            continue;
        // Both vectors grow together, so one index finds a class and its former factory.
        replaced_.push_back(name);
        previous_.push_back(RegisterOperationFactory(name, kFactories[i]));
    }
}

TestFactories::~TestFactories()
{
    // Newest first; the test comes before the decrement, so three entries give 2, 1, 0 and an
    // empty list gives none. Objects that overlap must end in reverse order of their making, or an
    // older factory is put back over a newer one.
    for (size_t i = replaced_.size(); i-- > 0;)
        RegisterOperationFactory(replaced_[i], previous_[i]);
}

}  // namespace InstallerTest
}  // namespace Vardmoor
