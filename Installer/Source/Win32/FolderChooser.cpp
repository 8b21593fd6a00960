// The installation-folder chooser, dialog 103: an edit field checked on
// every change (the verdict as the header, OK only for a usable folder, the
// free space of its volume), a tree of the computer's folders read lazily
// from the shell namespace, the required space, the desktop-shortcut box
// and Restore Default.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <string>

#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/ComRelease.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"

namespace Vardmoor {

namespace {

// Lets the user choose an installation folder in a modal dialog and passes it to a continuation,
// or null when none was accepted. Show fills one global record that the dialog procedure and its
// helpers share, so one chooser can be up at a time. Typing, a tree selection and Restore Default
// all end in the edit field, whose change notice runs UpdateFolderChoice: it validates the text,
// sets the header, OK and the free space, and keeps the last usable folder. The tree reads a
// folder's children on its first expansion. Each item owns data from the shell's allocator, given
// back by the tree's deletion notice.
struct FolderChooserRecord {
    std::string appendName;
    std::string productName;
    std::string chosenFolder;  // the last valid folder, without its trailing backslash
    std::string defaultFolder;
    uint64_t requiredBytes = 0;
    HINSTANCE instance = nullptr;
    bool mayCreateDesktopShortcut = false;
    bool mustExist = false;
    LPITEMIDLIST myComputer = nullptr;  // CSIDL_DRIVES, while the dialog is up
};
FolderChooserRecord g_folderChooser;

// The data of one tree item, from the shell's allocator.
struct FolderTreeItem {
    IShellFolder* parent;  // one reference held
    // One item id, with meaning only to the parent folder above; binding, naming and sorting use
    // it.
    LPITEMIDLIST relative;
    // The path of ids from the desktop down, for the icon query and the comparison with My
    // Computer.
    LPITEMIDLIST absolute;
};

// Counts the terminator: a name keeps at most 259 characters.
constexpr int TextLimit = 260;
// Limits typing only. Text set by the program, from the tree or Restore Default, may be longer.
constexpr int EditLimit = 128;
constexpr SHCONTF EnumerateFlags = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_STORAGE;  // 0x860
constexpr SFGAOF WantedAttributes = SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR |
                                    SFGAO_BROWSABLE | SFGAO_REMOVABLE | SFGAO_HIDDEN | SFGAO_READONLY |
                                    SFGAO_CANCOPY;
static_assert(EnumerateFlags == 0x860 && WantedAttributes == 0xFA0C0001);

InstallResult Invalid()
{
    return InstallResult::MakeError(FormatLocalized("{Win32_InvalidDirectory}"));
}

void SetText(HWND dialog, int control, const std::string& text)
{
    SetDlgItemTextW(dialog, control, UTF8StringToWide(text).c_str());
}

// The folder's volume as the free-space query reads it: the folder itself.
uint64_t FreeSpaceNear(const std::string& folder)
{
    // A folder that is yet to be made cannot be queried, so its nearest existing ancestor answers
    // for it.
    return File::GetFreeSpace(EnsureTrailingChar(GetNearestExistingFolder(folder), '\\').c_str());
}

// Whether a new folder can be made in the nearest existing one. A folder of
// the test's name already there is the user's: the test then takes a name
// of its own, and removes only what it made.
bool CanMakeFolderIn(const std::string& folder)
{
    const std::string nearest = EnsureTrailingChar(GetNearestExistingFolder(folder), '\\');
    std::string test = nearest + "InstallerTemp";
    // Tries the plain name first, then up to 16 others, and gives up if the last of them is taken
    // too. A file of that name counts as taken just as a folder does.
    for (uint32_t n = GetTickCount(), tries = 0; File::GetFileKind(test.c_str()) != FileKind::Missing; ++n) {
        if (++tries > 16)
            return false;
        // Multiplying by an odd number is one to one in 32 bits, so successive values of n give
        // different names.
        test = FormatText("%sInstallerTemp.%08x", nearest.c_str(), n * 2654435761u);
    }
    if (!File::MakeDirectory(test.c_str(), false))
        return false;
    File::DeleteDirectory(test.c_str());
    return true;
}

}  // namespace

// Goes from the text to the disk, and the first rule broken decides the message. An error makes
// the folder unusable; a plain message goes with one that may be accepted. The caller passes the
// folder with its trailing backslash, which counts in the length and lets the space rule catch a
// space at the very end.
InstallResult ValidateInstallFolder(const std::string& folder, uint64_t requiredBytes, bool mustExist)
{
    // Rules 1 to 6: the text itself, its length counted as Windows counts a
    // path's, in UTF-16 units (a folder of CJK names takes three UTF-8 bytes
    // a character).
    const std::wstring wide = UTF8StringToWide(folder);
    // "C:\" has 3 units, so a bare drive is refused; the longest text accepted has 259, backslash
    // included.
    if (wide.size() <= 3 || wide.size() >= 260)
        return Invalid();
    // Leaves out the first two characters, so that the colon of "C:" is not judged as part of a
    // name. The length rule above makes the cut possible. The semicolon is tested separately,
    // since Windows itself allows it in a name.
    const std::string fromThird = WideStringToUTF8(wide.substr(2));
    if (String::HasInvalidFileNameChars(fromThird.c_str()) || fromThird.find(';') != std::string::npos)
        return Invalid();
    if (File::GetRootLength(folder.c_str()) == 0)
        return Invalid();
    const std::string turned = NormalizePathSlashes(folder);
    // Refuses a space on either side of a backslash, as in "C:\Games \", and doubled backslashes.
    // That search starts at index 1, so the pair that opens a network path such as
    // "\\server\share\" passes, while "C:\\Games\" is caught at index 2.
    if (turned.find(" \\") != std::string::npos || turned.find("\\ ") != std::string::npos ||
        turned.find("\\\\", 1) != std::string::npos)
        return Invalid();
    // This writes to the disk, so it comes after the text rules; on each change that passes them a
    // folder is really made and removed.
    if (!CanMakeFolderIn(folder))
        return Invalid();
    // Exactly the required space is enough.
    if (FreeSpaceNear(folder) < requiredBytes)
        return InstallResult::MakeError(FormatLocalized("{Win32_NotEnoughSpace}"));
    const bool exists = File::IsDirectory(folder.c_str());
    if (mustExist && !exists)
        return InstallResult::MakeError(FormatLocalized("{Win32_DirectoryDoesNotExist}"));
    // An existing folder is usable, and the header merely says that it exists. With mustExist set
    // that is the normal case, which gets the plain prompt below.
    if (exists && !mustExist)
        return InstallResult::MakeMessage(FormatLocalized("{Win32_DirectoryExists}"));
    return InstallResult::MakeMessage(FormatLocalized("{Win32_PleaseChooseDirectory}"));
}

// Runs on every change of the edit field and once at the end of InitDialog. Empty text fails the
// length rule, with or without the added backslash.
void UpdateFolderChoice(HWND dialog, const std::string& text)
{
    FolderChooserRecord& record = g_folderChooser;
    const std::string folder = EnsureTrailingChar(text, '\\');
    const InstallResult verdict = ValidateInstallFolder(folder, record.requiredBytes, record.mustExist);
    SetText(dialog, IDC_FOLDER_HEADER, verdict.message);
    const bool usable = verdict.severity < InstallResult::ERROR;
    EnableWindow(GetDlgItem(dialog, IDC_FIRST_BUTTON), usable);
    // A folder short of space still shows what its volume has.
    uint64_t free = 0;
    // The verdict is told apart by its message, since its severity is that of the other errors.
    // For those the amount stays 0: the text may not name a volume at all.
    if (usable || verdict.message == FormatLocalized("{Win32_NotEnoughSpace}"))
        free = FreeSpaceNear(folder);
    SetText(dialog, IDC_SPACE_AVAILABLE, FormatByteSize(free, true));
    // Not cleared when the text turns unusable; OK is disabled then, so the older folder is not
    // taken in its place.
    if (usable)
        record.chosenFolder = StripTrailingChar(folder, '\\');
}

// ---- The shell namespace's item id lists ----------------------------------

namespace {

// Adds up the items' own sizes until one of size zero ends the list. That two-byte end is not
// counted: items of 20 and 30 bytes give 50. A null list gives 0.
UINT ListSize(LPCITEMIDLIST list)
{
    UINT size = 0;
    if (!list)
        return 0;
    for (const BYTE* p = reinterpret_cast<const BYTE*>(list); reinterpret_cast<const SHITEMID*>(p)->cb;
         p += reinterpret_cast<const SHITEMID*>(p)->cb)
        size += reinterpret_cast<const SHITEMID*>(p)->cb;
    return size;
}

// Joins two runs of item ids and closes them with one zero size. The sizes must leave out the ends
// of their lists, or the first end would cut off the second part: 50 and 20 bytes make a block of
// 72. Returns null when the allocation fails; the caller frees the list with the same allocator.
LPITEMIDLIST AllocateList(IMalloc* allocator, const void* first, UINT firstSize, const void* second, UINT secondSize)
{
    BYTE* list = static_cast<BYTE*>(allocator->Alloc(firstSize + secondSize + sizeof(USHORT)));
    if (!list)
        return nullptr;
    // A part of size 0 may come with a null pointer, which memcpy must not be given.
    if (firstSize)
        std::memcpy(list, first, firstSize);
    if (secondSize)
        std::memcpy(list + firstSize, second, secondSize);
    std::memset(list + firstSize + secondSize, 0, sizeof(USHORT));
    return reinterpret_cast<LPITEMIDLIST>(list);
}

// A null first list, as for the children of the desktop, yields a copy of the second.
LPITEMIDLIST ConcatItemIdLists(IMalloc* allocator, LPCITEMIDLIST first, LPCITEMIDLIST second)
{
    return AllocateList(allocator, first, ListSize(first), second, ListSize(second));
}

LPITEMIDLIST CopyFirstItemId(IMalloc* allocator, LPCITEMIDLIST list)
{
    return AllocateList(allocator, list, list ? list->mkid.cb : 0, nullptr, 0);
}

// Compares the bytes without asking the shell, so two lists that name one folder with different
// bytes count as different. Two empty lists are equal, and null counts as empty.
bool ItemIdListsEqual(LPCITEMIDLIST first, LPCITEMIDLIST second)
{
    const UINT size = ListSize(first);
    return size == ListSize(second) && (size == 0 || std::memcmp(first, second, size) == 0);
}

std::string AnsiToUTF8(const char* text)
{
    wchar_t wide[TextLimit] = L"";
    // The -1 includes the terminator, so a text that needs more than 260 units fails as a whole
    // and gives an empty name.
    if (!text || !MultiByteToWideChar(CP_ACP, 0, text, -1, wide, TextLimit))
        return "";
    wide[TextLimit - 1] = L'\0';
    char utf8[TextLimit] = "";
    // Cut to whole characters: a bounded conversion fails outright.
    for (int length = lstrlenW(wide); length > 0; --length) {
        // Tries one character fewer until the result fits in 259 bytes. A name of 200 characters
        // at three bytes each ends up with 86 of them, 258 bytes.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8, TextLimit - 1, nullptr, nullptr);
        if (size > 0) {
            utf8[size] = '\0';
            return utf8;
        }
    }
    return "";
}

// The shell answers in one of three forms, each turned into UTF-8 here. Failure gives an empty
// string, which callers take as having no name.
std::string GetItemDisplayName(IShellFolder* folder, LPCITEMIDLIST relative, SHGDNF flags)
{
    STRRET name = {};
    if (FAILED(folder->GetDisplayNameOf(relative, flags, &name)))
        return "";
    switch (name.uType) {
    case STRRET_WSTR: {
        std::string text = name.pOleStr ? WideCStringToUTF8(name.pOleStr) : "";
        // The string of this form belongs to the caller, so it is freed once it has been
        // converted.
        CoTaskMemFree(name.pOleStr);
        return text;
    }
    case STRRET_OFFSET:
        // The name lies inside the item id itself, so the offset counts from the very list that
        // was passed in.
        return AnsiToUTF8(reinterpret_cast<const char*>(relative) + name.uOffset);
    case STRRET_CSTR:
        return AnsiToUTF8(name.cStr);
    default:
        return "";
    }
}

void GetFolderItemIcons(LPCITEMIDLIST absolute, int* image, int* selectedImage)
{
    SHFILEINFOW info = {};
    // SHGFI_PIDL makes the first argument an item id list instead of a path, which is why it is
    // cast. The indexes refer to the system image list that InitDialog gives to the tree.
    const UINT flags = SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_SMALLICON;
    SHGetFileInfoW(reinterpret_cast<LPCWSTR>(absolute), 0, &info, sizeof info, flags);
    *image = info.iIcon;
    // Reset so that a failing second query leaves index 0 and not the closed icon's.
    info.iIcon = 0;
    SHGetFileInfoW(reinterpret_cast<LPCWSTR>(absolute), 0, &info, sizeof info, flags | SHGFI_OPENICON);
    *selectedImage = info.iIcon;
}

int CALLBACK CompareFolderItems(LPARAM first, LPARAM second, LPARAM)
{
    const FolderTreeItem* a = reinterpret_cast<const FolderTreeItem*>(first);
    const FolderTreeItem* b = reinterpret_cast<const FolderTreeItem*>(second);
    // The first item's folder may judge both, because the tree sorts the children of one item and
    // they were all read from the same folder.
    const HRESULT order = a->parent->CompareIDs(0, a->relative, b->relative);
    if (FAILED(order))
        return 0;
    // The order sits in the low 16 bits as a signed number. Without the cast, 0xFFFF would read as
    // 65535, "after", where it means -1, "before".
    return static_cast<short>(HRESULT_CODE(order));
}

// Whether the tree lists the child: at the top only My Computer; below,
// folders of the file system (or holding some) that are neither hidden nor
// removable media that cannot be copied.
SFGAOF AttributesOf(IShellFolder* folder, LPCITEMIDLIST child)
{
    // In go the attributes asked about, out come those the child has. A failure becomes 0, and
    // below the top IsListed refuses that for want of the folder bit.
    SFGAOF attributes = WantedAttributes;
    return SUCCEEDED(folder->GetAttributesOf(1, &child, &attributes)) ? attributes : 0;
}

bool IsListed(IShellFolder* folder, LPCITEMIDLIST child, SFGAOF attributes, HTREEITEM parent)
{
    if (parent == TVI_ROOT) {
        // At the top the folder is the desktop, whose direct child My Computer is; the attributes
        // play no part there.
        const HRESULT order = folder->CompareIDs(0, child, g_folderChooser.myComputer);
        return SUCCEEDED(order) && HRESULT_CODE(order) == 0;
    }
    if (!(attributes & SFGAO_FOLDER))
        return false;
    if ((attributes & SFGAO_REMOVABLE) && !(attributes & SFGAO_CANCOPY))
        return false;
    if (!(attributes & (SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR)))
        return false;
    return !(attributes & SFGAO_HIDDEN);
}

// Declared ahead because it and FillFolderTree call each other. That ends after one step, as
// FillFolderTree calls back only when it fills the root.
void ExpandUnder(HWND tree, FolderTreeItem* data, HTREEITEM item);

// Inserts the listed children of one shell folder under a tree item. The absolute list is the
// folder's own, null for the desktop, and becomes the front part of each child's. At the root it
// also opens My Computer.
void FillFolderTree(HWND tree, IShellFolder* folder, LPCITEMIDLIST absolute, HTREEITEM parent)
{
    ComRelease<IMalloc> allocator;
    if (FAILED(SHGetMalloc(&allocator.pointer)) || !allocator.pointer)
        return;
    HWND dialog = GetParent(tree);
    // While the mouse is captured no WM_SETCURSOR arrives to replace the wait cursor. No return
    // may come between here and ReleaseCapture.
    SetCapture(dialog);
    SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32514)));  // IDC_WAIT
    ComRelease<IEnumIDList> children;
    HTREEITEM previous = TVI_LAST;
    HTREEITEM myComputer = nullptr;
    if (SUCCEEDED(folder->EnumObjects(dialog, EnumerateFlags, &children.pointer)) && children.pointer) {
        LPITEMIDLIST child = nullptr;
        ULONG fetched = 0;
        // The loop's step frees the child after continue as well. A break skips that step, so the
        // child still held is freed after the loop.
        for (; children->Next(1, &child, &fetched) == S_OK && child; allocator->Free(child), child = nullptr) {
            const SFGAOF attributes = AttributesOf(folder, child);
            if (!IsListed(folder, child, attributes, parent))
                continue;
            FolderTreeItem* data = static_cast<FolderTreeItem*>(allocator->Alloc(sizeof(FolderTreeItem)));
            if (!data)
                break;
            const std::string name = GetItemDisplayName(folder, child, SHGDN_NORMAL);
            if (name.empty()) {
                allocator->Free(data);
                break;
            }
            // Each item holds its own reference: ExpandUnder lets go of its pointer on return,
            // while the item needs the folder later for its name, its sorting and its expansion.
            folder->AddRef();
            data->parent = folder;
            // Copies, because the child is freed at the end of this round.
            data->relative = CopyFirstItemId(allocator.pointer, child);
            data->absolute = ConcatItemIdLists(allocator.pointer, absolute, child);
            std::wstring text = UTF8StringToWide(name);
            if (text.size() >= TextLimit)
                text.resize(TextLimit - 1);
            TVINSERTSTRUCTW insert = {};
            insert.hParent = parent;
            insert.hInsertAfter = previous;
            insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_CHILDREN;
            insert.item.pszText = text.data();
            GetFolderItemIcons(data->absolute, &insert.item.iImage, &insert.item.iSelectedImage);
            // Makes the tree show an expand button although no child is inserted yet; the
            // expanding notice reads them when it is used.
            insert.item.cChildren = (attributes & SFGAO_HASSUBFOLDER) ? 1 : 0;
            insert.item.lParam = reinterpret_cast<LPARAM>(data);
            HTREEITEM inserted = reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
            if (!inserted) {
                // Never in the tree, so no deletion will free it.
                folder->Release();
                allocator->Free(data->relative);
                allocator->Free(data->absolute);
                allocator->Free(data);
                continue;
            }
            previous = inserted;
            if (parent == TVI_ROOT && !myComputer)
                myComputer = inserted;
        }
        if (child)
            allocator->Free(child);
    }
    // Expanding normally fills My Computer through the expanding notice. When the tree answers
    // that it expanded nothing, the item's data is fetched and filled directly.
    if (myComputer && !SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(myComputer))) {
        TVITEMW item = {};
        item.mask = TVIF_PARAM;
        item.hItem = myComputer;
        if (SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) && item.lParam)
            ExpandUnder(tree, reinterpret_cast<FolderTreeItem*>(item.lParam), myComputer);
    }
    ReleaseCapture();
    SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));  // IDC_ARROW
}

// Binds the item's folder through its parent, fills in the children and then sorts them, as they
// arrive in the order of the enumeration. If the folder cannot be opened, the item stays without
// children.
void ExpandUnder(HWND tree, FolderTreeItem* data, HTREEITEM item)
{
    ComRelease<IShellFolder> folder;
    if (FAILED(data->parent->BindToObject(data->relative, nullptr, IID_IShellFolder, folder.Out())) ||
        !folder.pointer)
        return;
    FillFolderTree(tree, folder.pointer, data->absolute, item);
    TVSORTCB sort = {item, CompareFolderItems, 0};
    SendMessageW(tree, TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(&sort));
}

// Undoes what FillFolderTree set up for one item. The tree's deletion notice calls it, so a
// deleted item's data must not be used again. The data itself goes last, since its members are
// read before.
void FreeTreeItem(FolderTreeItem* data)
{
    if (!data)
        return;
    ComRelease<IMalloc> allocator;
    if (FAILED(SHGetMalloc(&allocator.pointer)) || !allocator.pointer)
        return;
    data->parent->Release();
    allocator->Free(data->relative);
    allocator->Free(data->absolute);
    allocator->Free(data);
}

void OnSelectionChanged(HWND dialog, const FolderTreeItem* data)
{
    FolderChooserRecord& record = g_folderChooser;
    // There is no data when the selection is cleared, as Restore Default does, and My Computer has
    // no path; the edit field keeps its text in both cases.
    if (!data || ItemIdListsEqual(data->absolute, record.myComputer))
        return;
    std::string name = GetItemDisplayName(data->parent, data->relative, SHGDN_FORPARSING);
    // A virtual folder parses as a class id: its shown name instead.
    if (name.rfind("::", 0) == 0)
        name = GetItemDisplayName(data->parent, data->relative, SHGDN_NORMAL);
    // For "D:\Games" and an append name of "App" the field gets "D:\Games\App". Setting it raises
    // EN_CHANGE, so the new folder is validated at once.
    if (!name.empty())
        SetText(dialog, IDC_FOLDER_EDIT, EnsureTrailingChar(name, '\\') + record.appendName);
}

// Accepts the ANSI and the wide form of each notice. That works with one cast because only the
// state, the handle and the data are read, not the text.
BOOL OnTreeNotify(HWND dialog, const NMHDR* header)
{
    const NMTREEVIEWW* notice = reinterpret_cast<const NMTREEVIEWW*>(header);
    switch (header->code) {
    case TVN_DELETEITEMA:
    case TVN_DELETEITEMW:
        // A deletion describes its item in itemOld; the other two notices use itemNew.
        FreeTreeItem(reinterpret_cast<FolderTreeItem*>(notice->itemOld.lParam));
        break;
    case TVN_ITEMEXPANDINGA:
    case TVN_ITEMEXPANDINGW:
        // Once an item has been expanded its children stay in the tree, so reading them again
        // would list each one twice.
        if (!(notice->itemNew.state & TVIS_EXPANDEDONCE) && notice->itemNew.lParam)
            ExpandUnder(header->hwndFrom, reinterpret_cast<FolderTreeItem*>(notice->itemNew.lParam),
                        notice->itemNew.hItem);
        break;
    case TVN_SELCHANGEDA:
    case TVN_SELCHANGEDW:
        OnSelectionChanged(dialog, reinterpret_cast<const FolderTreeItem*>(notice->itemNew.lParam));
        break;
    default:
        break;
    }
    // 0 to the tree: every expansion goes ahead.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
    // TRUE tells the dialog manager to answer with the stored message result.
    return TRUE;
}

std::string GetEditText(HWND dialog)
{
    // Holds 260 characters and the terminator. A longer text is cut to 260, which validation still
    // refuses; a smaller buffer could turn an overlong path into a shorter one that passes.
    wchar_t text[TextLimit + 1] = L"";
    GetDlgItemTextW(dialog, IDC_FOLDER_EDIT, text, TextLimit + 1);
    return WideCStringToUTF8(text);
}

void InitDialog(HWND dialog)
{
    FolderChooserRecord& record = g_folderChooser;
    CenterWindow(dialog, GetWindow(dialog, GW_OWNER));
    SetWindowTextW(dialog, FormatLocalizedWide("{Win32_InstallationDestinationDirectory}").c_str());
    SetText(dialog, IDC_FIRST_BUTTON, FormatLocalized("{OK}"));
    SetText(dialog, IDC_SECOND_BUTTON, FormatLocalized("{Cancel}"));
    SetText(dialog, IDC_SPACE_AVAILABLE_LABEL, FormatLocalized("{Win32_SpaceAvailable}"));
    SetText(dialog, IDC_SPACE_REQUIRED_LABEL, FormatLocalized("{Win32_SpaceRequired}"));
    SetText(dialog, IDC_DESKTOP_SHORTCUT, FormatLocalized("{Win32_CreateShortcutOnDesktop}"));
    SetText(dialog, IDC_RESTORE_DEFAULT, FormatLocalized("{Win32_RestoreDefault}"));
    SetText(dialog, IDC_FOLDER_HEADER, FormatLocalized("{Win32_PleaseChooseDirectory}"));
    CheckDlgButton(dialog, IDC_DESKTOP_SHORTCUT, BST_CHECKED);
    if (!record.mayCreateDesktopShortcut)
        ShowWindow(GetDlgItem(dialog, IDC_DESKTOP_SHORTCUT), SW_HIDE);
    SetText(dialog, IDC_FOLDER_EDIT, record.defaultFolder + record.appendName);
    // Set after the default folder is in place; the limit does not shorten text already there.
    SendDlgItemMessageW(dialog, IDC_FOLDER_EDIT, EM_LIMITTEXT, EditLimit, 0);

    HWND tree = GetDlgItem(dialog, IDC_FOLDER_TREE);
    SHFILEINFOW info = {};
    // With these flags the call returns the system image list, which the shell owns, so nothing
    // here destroys it.
    HIMAGELIST images = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(L"C:\\", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    // Has to be known before the tree is filled, because at the top IsListed compares each child
    // with it.
    if (!record.myComputer)
        SHGetSpecialFolderLocation(dialog, CSIDL_DRIVES, &record.myComputer);
    ComRelease<IShellFolder> desktop;
    if (SUCCEEDED(SHGetDesktopFolder(&desktop.pointer)) && desktop.pointer && record.myComputer)
        FillFolderTree(tree, desktop.pointer, nullptr, TVI_ROOT);

    SetText(dialog, IDC_SPACE_REQUIRED, FormatByteSize(record.requiredBytes, false));
    // Done explicitly so that the header, OK and the free space match the starting folder without
    // relying on a change notice.
    UpdateFolderChoice(dialog, GetEditText(dialog));
}

}  // namespace

INT_PTR CALLBACK FolderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    FolderChooserRecord& record = g_folderChooser;
    switch (message) {
    case WM_INITDIALOG:
        InitDialog(dialog);
        return TRUE;
    case WM_NOTIFY: {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
        if (!header || header->idFrom != IDC_FOLDER_TREE)
            return FALSE;
        return OnTreeNotify(dialog, header);
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_FOLDER_EDIT:
            if (HIWORD(wParam) == EN_CHANGE)
                UpdateFolderChoice(dialog, GetEditText(dialog));
            return TRUE;
        case IDC_RESTORE_DEFAULT:
            SetText(dialog, IDC_FOLDER_EDIT, record.defaultFolder + record.appendName);
            // Clears the selection, so that picking the same folder again counts as a change. The
            // notice this raises carries no data and leaves the restored text alone.
            SendDlgItemMessageW(dialog, IDC_FOLDER_TREE, TVM_SELECTITEM, TVGN_CARET, 0);
            return TRUE;
        case IDC_FIRST_BUTTON:
            // Written on OK only; Cancel and the close box leave the option bits as they were.
            if (IsDlgButtonChecked(dialog, IDC_DESKTOP_SHORTCUT) == BST_CHECKED)
                g_installerState.optionBits |= InstallerState::DesktopShortcuts;
            else
                g_installerState.optionBits &= ~InstallerState::DesktopShortcuts;
            EndDialog(dialog, 1);
            return TRUE;
        case IDC_SECOND_BUTTON:
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    case WM_DESTROY:
        // The tree's items go with it, each through its deletion notice,
        // which still needs nothing of the record.
        SendDlgItemMessageW(dialog, IDC_FOLDER_TREE, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
        if (record.myComputer) {
            ComRelease<IMalloc> allocator;
            if (SUCCEEDED(SHGetMalloc(&allocator.pointer)) && allocator.pointer)
                allocator->Free(record.myComputer);
            // The record outlives the dialog, and InitDialog fetches the list only when this is
            // null.
            record.myComputer = nullptr;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

// Returns after the dialog has closed, having called the continuation once. Null texts count as
// empty. The folder passed on ends with a backslash and is valid only during the call, so a
// continuation that needs it later must copy it.
void FolderChooser::Show(HINSTANCE instance, HWND owner, const char* defaultFolder, const char* productName,
                         const char* appendName, uint64_t requiredBytes, bool mayCreateDesktopShortcut, bool mustExist,
                         void (*continuation)(const char* folder))
{
    FolderChooserRecord& record = g_folderChooser;
    record.instance = instance;
    record.defaultFolder = defaultFolder ? defaultFolder : "";
    record.productName = productName ? productName : "";
    record.appendName = appendName ? appendName : "";
    record.requiredBytes = requiredBytes;
    record.mayCreateDesktopShortcut = mayCreateDesktopShortcut;
    record.mustExist = mustExist;
    // Otherwise a folder from an earlier dialog could be mistaken for this one's choice.
    record.chosenFolder.clear();
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_FOLDER), owner, FolderDialogProc, 0);
    // Cancel gives 0, and a dialog that could not be created does not give 1 either, so both end
    // in null.
    if (result == 1 && !record.chosenFolder.empty()) {
        const std::string folder = EnsureTrailingChar(record.chosenFolder, '\\');
        continuation(folder.c_str());
    } else {
        continuation(nullptr);
    }
}

}  // namespace Vardmoor
