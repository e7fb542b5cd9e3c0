#pragma once
// Binary heaps of caller objects (timers, expiry lists). Positions are
// 1-based: element 1 is the one that sorts first under `compare`.
//
// compare(a, b) is true when a must come before b (a strict order). The
// optional index callback is told each element's new position whenever it
// moves (0 when it leaves the heap), so callers can delete or re-sort it
// later without searching.
//
// After changing an element's key, call increased() when it now sorts
// earlier (it moves toward position 1) or decreased() when it sorts later.
// Not thread-safe: the owner locks.
#include <umo/types.h>

typedef umo_boolean_t (*umo_heapcompare_t)(void *a, void *b);
typedef void (*umo_heapindex_t)(void *element, unsigned int index);
typedef void (*umo_heapaction_t)(void *element, void *arg);

// size_increment: growth step of the internal array (0 = a default).
umo_result_t umo_heap_create(umo_mem_t *mctx, umo_heapcompare_t compare, umo_heapindex_t index,
                             unsigned int size_increment, umo_heap_t **heapp);
void umo_heap_destroy(umo_heap_t **heapp);
umo_result_t umo_heap_insert(umo_heap_t *heap, void *element);
// Removes the element at position index (1 .. count).
void umo_heap_delete(umo_heap_t *heap, unsigned int index);
void umo_heap_increased(umo_heap_t *heap, unsigned int index);
void umo_heap_decreased(umo_heap_t *heap, unsigned int index);
// The element at index, NULL when the heap has no such position.
void *umo_heap_element(umo_heap_t *heap, unsigned int index);
unsigned int umo_heap_count(umo_heap_t *heap);
// Calls action on every element in position order; the heap must not change.
void umo_heap_foreach(umo_heap_t *heap, umo_heapaction_t action, void *arg);
