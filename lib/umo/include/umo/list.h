/*
 * Links elements through pointers embedded in them, so list operations allocate nothing and an
 * element can sit in several lists if it has one link field for each. Null in a link means the end
 * of the list, while -1 means the element is in no list. Initialise the list and each link before
 * use. The macros take no lock and evaluate their arguments repeatedly, so pass plain variables
 * without side effects.
 */
#pragma once
// Intrusive doubly linked lists: UMO_LIST(type) in the owner, UMO_LINK(type) in the element.
#include <umo/assertions.h>

#define UMO_LIST(type) struct { type *head, *tail; }
#define UMO_LIST_INIT(list) do { (list).head = nullptr; (list).tail = nullptr; } while (0)
#define UMO_LINK(type) struct { type *prev, *next; }
// Uses -1 because null is already a valid prev for the head and a valid next for the tail.
#define UMO_LINK_INIT(elt, link) \
  do { (elt)->link.prev = (decltype((elt)->link.prev))(-1); (elt)->link.next = (decltype((elt)->link.next))(-1); } while (0)
// Testing prev alone is enough, as inserting and unlinking set both pointers together.
#define UMO_LINK_LINKED(elt, link) ((void *)((elt)->link.prev) != (void *)(-1))

#define UMO_LIST_HEAD(list) ((list).head)
#define UMO_LIST_TAIL(list) ((list).tail)
#define UMO_LIST_EMPTY(list) ((list).head == nullptr)
#define UMO_LIST_NEXT(elt, link) ((elt)->link.next)
#define UMO_LIST_PREV(elt, link) ((elt)->link.prev)

// Does not check whether elt is already linked; inserting it twice through the same link corrupts
// the chain.
#define UMO_LIST_PREPEND(list, elt, link)              \
  do {                                                 \
    if ((list).head != nullptr) (list).head->link.prev = (elt); \
    else (list).tail = (elt);                          \
    (elt)->link.prev = nullptr;                        \
    (elt)->link.next = (list).head;                    \
    (list).head = (elt);                               \
  } while (0)

#define UMO_LIST_APPEND(list, elt, link)               \
  do {                                                 \
    if ((list).tail != nullptr) (list).tail->link.next = (elt); \
    else (list).head = (elt);                          \
    (elt)->link.prev = (list).tail;                    \
    (elt)->link.next = nullptr;                        \
    (list).tail = (elt);                               \
  } while (0)

// The list must be the one holding elt, since head or tail is rewritten when elt is at an end.
// Removing B from A, B, C sets C's prev to A and A's next to C. Afterwards elt's next is -1, not
// null, so a loop that unlinks must save next first. Don't pass the list's head expression as elt:
// head changes before the final reset.
#define UMO_LIST_UNLINK(list, elt, link)                                   \
  do {                                                                     \
    INSIST(UMO_LINK_LINKED(elt, link));                                    \
    if ((elt)->link.next != nullptr) (elt)->link.next->link.prev = (elt)->link.prev; \
    else (list).tail = (elt)->link.prev;                                   \
    if ((elt)->link.prev != nullptr) (elt)->link.prev->link.next = (elt)->link.next; \
    else (list).head = (elt)->link.next;                                   \
    UMO_LINK_INIT(elt, link);                                              \
  } while (0)

// The new element copies before's prev first, because the next step overwrites it.
#define UMO_LIST_INSERTBEFORE(list, before, elt, link)                     \
  do {                                                                     \
    if ((before)->link.prev == nullptr) UMO_LIST_PREPEND(list, elt, link); \
    else {                                                                 \
      (elt)->link.prev = (before)->link.prev;                              \
      (before)->link.prev = (elt);                                         \
      (elt)->link.prev->link.next = (elt);                                 \
      (elt)->link.next = (before);                                         \
    }                                                                      \
  } while (0)

#define UMO_LIST_INSERTAFTER(list, after, elt, link)                       \
  do {                                                                     \
    if ((after)->link.next == nullptr) UMO_LIST_APPEND(list, elt, link);   \
    else {                                                                 \
      (elt)->link.next = (after)->link.next;                               \
      (after)->link.next = (elt);                                          \
      (elt)->link.next->link.prev = (elt);                                 \
      (elt)->link.prev = (after);                                          \
    }                                                                      \
  } while (0)

// Moves whole chains in constant time and leaves list2 empty. Both must be distinct lists of the
// same declared struct type, as the empty case assigns one to the other.
#define UMO_LIST_APPENDLIST(list1, list2, link)          \
  do {                                                   \
    if (UMO_LIST_EMPTY(list1)) (list1) = (list2);        \
    else if (!UMO_LIST_EMPTY(list2)) {                   \
      (list1).tail->link.next = (list2).head;            \
      (list2).head->link.prev = (list1).tail;            \
      (list1).tail = (list2).tail;                       \
    }                                                    \
    (list2).head = nullptr;                              \
    (list2).tail = nullptr;                              \
  } while (0)

#define UMO_LIST_ENQUEUE(list, elt, link) UMO_LIST_APPEND(list, elt, link)
// Removes the element given, not automatically the oldest; for queue order, read the head into a
// variable and pass that.
#define UMO_LIST_DEQUEUE(list, elt, link) UMO_LIST_UNLINK(list, elt, link)
