// An intrusive doubly linked ring. Each element carries a ListLink at a
// fixed offset; a link's next word holds the next element's address, or,
// with its lowest bit set, the address of the next link itself (how the
// list's own head link is reached). A zero next word or a null previous
// link marks a link that is in no list.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Vardmoor {

class ListLink {
public:
    ListLink() : previous_(nullptr), next_(0) {}
    // Leaving scope takes the element out of its list.
    ~ListLink() { Unlink(); }
    ListLink(const ListLink&) = delete;
    ListLink& operator=(const ListLink&) = delete;

    bool IsLinked() const { return previous_ != nullptr; }
    // Does nothing for a link in no list.
    void Unlink();

    // The next link. A negative offset is derived from the previous link,
    // whose next word holds this link's element.
    ListLink* NextLink(ptrdiff_t linkOffset = -1) const;
    ListLink* PreviousLink() const { return previous_; }
    // The next element, or null when the next link is the list's head.
    void* NextElement() const;

private:
    friend class List;
    ListLink* previous_;
    uintptr_t next_;
};

class List {
public:
    enum Mode { After = 1, Before = 2 };

    // The offset of the ListLink inside each element; negative when
    // unknown, and then only links whose neighbours tell it can be used.
    explicit List(ptrdiff_t linkOffset);
    ~List() { Clear(this); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Inserts element's link after or before the reference element (null:
    // the head, so After makes it the first and Before the last). A link
    // already in a list is unlinked first. Needs a known offset.
    static void Link(void* reference, List* list, void* element, int mode);
    // Unlinks every element, from the first, until the head is alone.
    static void Clear(List* list);

    bool IsEmpty() const;
    void* First() const;
    void* Last() const;
    // The element after this one, null at the end.
    void* Next(const void* element) const;
    ListLink* LinkOf(const void* element) const;

    template <typename T> T* FirstAs() const { return static_cast<T*>(First()); }
    template <typename T> T* NextAs(const T* element) const { return static_cast<T*>(Next(element)); }

private:
    ptrdiff_t linkOffset_;
    ListLink head_;
};

}  // namespace Vardmoor
