/*
 * Implements an intrusive ring in which elements carry their link at a fixed offset and the list's
 * head closes the circle. previous_ points to a link, but next_ holds an element's address, or the
 * head's with bit 0 set, so elements need even addresses.
 */
#include "Vardmoor/Util/List.h"

namespace Vardmoor {

namespace {
inline bool IsLinkWord(uintptr_t next) { return next == 0 || (next & 1) != 0; }
}  // namespace

// A negative offset is derived from the neighbour: a link at 0x1008 whose predecessor's next_ is
// 0x1000 gives 8.
ListLink* ListLink::NextLink(ptrdiff_t linkOffset) const {
    if (IsLinkWord(next_)) return (ListLink*)(next_ & ~(uintptr_t)1);
    if (linkOffset < 0) {
        // The previous link's next word holds our own element's address.
        linkOffset = (intptr_t)this - (intptr_t)previous_->next_;
    }
    return (ListLink*)(next_ + linkOffset);
}

void* ListLink::NextElement() const { return IsLinkWord(next_) ? nullptr : (void*)next_; }

void ListLink::Unlink() {
    if (previous_ == nullptr) return;
    // Must come first, because NextLink may read previous_->next_, which the next line overwrites.
    NextLink()->previous_ = previous_;
    previous_->next_ = next_;
    previous_ = nullptr;
    next_ = 0;
}

List::List(ptrdiff_t linkOffset) : linkOffset_(linkOffset) {
    head_.previous_ = &head_;
    head_.next_ = (uintptr_t)&head_ | 1;
}

ListLink* List::LinkOf(const void* element) const {
    return (ListLink*)((uintptr_t)element + linkOffset_);
}

// Any earlier membership is undone first, so this also moves elements. With a null reference,
// After inserts at the front and other modes append.
void List::Link(void* reference, List* list, void* element, int mode) {
    ListLink* link = list->LinkOf(element);
    link->Unlink();
    ListLink* at = reference != nullptr ? list->LinkOf(reference) : &list->head_;
    if (mode == After) {
        link->previous_ = at;
        link->next_ = at->next_;
        at->NextLink(list->linkOffset_)->previous_ = link;
        at->next_ = (uintptr_t)element;
    } else {
        ListLink* before = at->previous_;
        link->previous_ = before;
        link->next_ = before->next_;
        at->previous_ = link;
        before->next_ = (uintptr_t)element;
    }
}

void List::Clear(List* list) {
    while (!list->IsEmpty()) list->LinkOf(list->First())->Unlink();
}

bool List::IsEmpty() const { return head_.previous_ == &head_; }

void* List::First() const { return head_.NextElement(); }

void* List::Last() const {
    if (IsEmpty()) return nullptr;
    return (void*)((uintptr_t)head_.previous_ - linkOffset_);
}

void* List::Next(const void* element) const { return LinkOf(element)->NextElement(); }

}  // namespace Vardmoor
