// Array-backed binary heap with position callbacks.
#include <umo/heap.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

// Keeps caller-owned elements in a binary heap whose top sits at slot 1, with the children of slot
// i at 2i and 2i + 1. Inserts, deletes and priority changes all reduce to float_up or sink_down,
// which move a hole and write through place, so the optional index callback learns every new
// position. Callers hand those positions back to delete, increased and decreased. There is no
// locking here.
#define HEAP_MAGIC UMO_MAGIC('H', 'e', 'a', 'p')
static constexpr unsigned int default_increment = 1024;

struct umo_heap {
  unsigned int magic;
  umo_mem_t *mctx;
  unsigned int size;  // slots allocated, slot 0 unused
  unsigned int size_increment;
  unsigned int last;  // position of the last element
  void **array;
  // Returns true when its first argument belongs nearer the top than its second.
  umo_heapcompare_t compare;
  umo_heapindex_t index;
};

umo_result_t umo_heap_create(umo_mem_t *mctx, umo_heapcompare_t compare, umo_heapindex_t index,
                             unsigned int size_increment, umo_heap_t **heapp) {
  REQUIRE(mctx != nullptr && compare != nullptr);
  REQUIRE(heapp != nullptr && *heapp == nullptr);
  auto *h = static_cast<umo_heap_t *>(umo_mem_get(mctx, sizeof(umo_heap_t)));
  if (h == nullptr) return UMO_R_NOMEMORY;
  h->magic = HEAP_MAGIC;
  h->mctx = nullptr;
  umo_mem_attach(mctx, &h->mctx);
  h->size = 0;
  h->size_increment = size_increment == 0 ? default_increment : size_increment;
  h->last = 0;
  h->array = nullptr;
  h->compare = compare;
  h->index = index;
  *heapp = h;
  return UMO_R_SUCCESS;
}

// Frees the array and the heap but not the elements, and makes no index callback for those still
// inside.
void umo_heap_destroy(umo_heap_t **heapp) {
  REQUIRE(heapp != nullptr && UMO_MAGIC_VALID(*heapp, HEAP_MAGIC));
  umo_heap_t *h = *heapp;
  *heapp = nullptr;
  if (h->array != nullptr) umo_mem_put(h->mctx, h->array, h->size * sizeof(void *));
  h->magic = 0;
  umo_mem_t *mctx = h->mctx;
  umo_mem_putanddetach(&mctx, h, sizeof(umo_heap_t));
}

static bool grow(umo_heap_t *h) {
  // Refuses before the unsigned sum can wrap to a smaller size.
  if (h->size > UINT32_MAX - h->size_increment) return false;
  unsigned int nsize = h->size + h->size_increment;
  // The old array is released only after the copy, so a failed allocation leaves the heap as it
  // was.
  auto *na = static_cast<void **>(umo_mem_get(h->mctx, nsize * sizeof(void *)));
  if (na == nullptr) return false;
  if (h->array != nullptr) {
    memcpy(na, h->array, h->size * sizeof(void *));
    umo_mem_put(h->mctx, h->array, h->size * sizeof(void *));
  }
  h->array = na;
  h->size = nsize;
  return true;
}

static inline void place(umo_heap_t *h, unsigned int i, void *e) {
  h->array[i] = e;
  if (h->index != nullptr) h->index(e, i);
}

// Slot i is treated as a hole: parents that rank below e slide down into it, and e is written once
// at the end. Equal elements do not swap.
static void float_up(umo_heap_t *h, unsigned int i, void *e) {
  while (i > 1) {
    unsigned int p = i / 2;
    if (!h->compare(e, h->array[p])) break;
    place(h, i, h->array[p]);
    i = p;
  }
  place(h, i, e);
}

static void sink_down(umo_heap_t *h, unsigned int i, void *e) {
  // Slots above last / 2 have no children. With last 5, half is 2, so slots 3 to 5 are leaves.
  unsigned int half = h->last / 2;
  while (i <= half) {
    unsigned int c = 2 * i;
    // The better child must rise, or it would end up under its sibling. The c < last test covers a
    // lone left child, such as slot 4 when last is 4.
    if (c < h->last && h->compare(h->array[c + 1], h->array[c])) c++;
    if (!h->compare(h->array[c], e)) break;
    place(h, i, h->array[c]);
    i = c;
  }
  place(h, i, e);
}

umo_result_t umo_heap_insert(umo_heap_t *heap, void *element) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(element != nullptr);
  // With the default increment, 1024 slots hold 1023 elements because slot 0 is unused; the next
  // insert grows the array first.
  if (heap->last + 1 >= heap->size && !grow(heap)) return UMO_R_NOMEMORY;
  heap->last++;
  float_up(heap, heap->last, element);
  return UMO_R_SUCCESS;
}

void umo_heap_delete(umo_heap_t *heap, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(index >= 1 && index <= heap->last);
  // Both pointers are read before the last slot is cleared, since they are the same slot when the
  // last element is deleted.
  void *removed = heap->array[index];
  void *moved = heap->array[heap->last];
  heap->array[heap->last] = nullptr;
  heap->last--;
  if (index <= heap->last) {
    // The former last element fills the hole; it may belong above or below it.
    if (index > 1 && heap->compare(moved, heap->array[index / 2]))
      float_up(heap, index, moved);
    else
      sink_down(heap, index, moved);
  }
  // Position 0 is never a real slot, so it tells the element's owner that it has left the heap.
  if (heap->index != nullptr) heap->index(removed, 0);
}

// Call after the element's rank has moved towards the top; it only looks upwards, as
// umo_heap_decreased only looks downwards.
void umo_heap_increased(umo_heap_t *heap, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(index >= 1 && index <= heap->last);
  float_up(heap, index, heap->array[index]);
}

void umo_heap_decreased(umo_heap_t *heap, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(index >= 1 && index <= heap->last);
  sink_down(heap, index, heap->array[index]);
}

void *umo_heap_element(umo_heap_t *heap, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(index >= 1);
  // Slot 1 is the top, so asking for it in an empty heap gives null.
  return index <= heap->last ? heap->array[index] : nullptr;
}

unsigned int umo_heap_count(umo_heap_t *heap) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  return heap->last;
}

void umo_heap_foreach(umo_heap_t *heap, umo_heapaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(heap, HEAP_MAGIC));
  REQUIRE(action != nullptr);
  // Visits in array order, which is not sorted order. The action must not insert, delete or
  // re-rank, since elements could then be skipped or seen twice.
  for (unsigned int i = 1; i <= heap->last; i++) action(heap->array[i], arg);
}
