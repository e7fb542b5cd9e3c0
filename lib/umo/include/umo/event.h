#pragma once
// Events: the unit of work a task runs. An event names its action and carries its
// argument; whoever receives an event owns it and frees it (umo_event_free).
//
// An event may be the first member of a larger struct (a socket or timer event),
// which is why allocation takes the full size. Long-lived objects embed
// preallocated events set up with UMO_EVENT_INIT and reuse them: their destroy
// callback (or none) decides what "free" means, the library never releases them.
#include <umo/list.h>
#include <umo/types.h>

// type = class << 16 | number.
#define UMO_EVENTCLASS(c) ((umo_eventtype_t)(c) << 16)
#define UMO_EVENTCLASS_TASK UMO_EVENTCLASS(0)
#define UMO_EVENTCLASS_TIMER UMO_EVENTCLASS(1)
#define UMO_EVENTCLASS_SOCKET UMO_EVENTCLASS(2)
#define UMO_EVENTCLASS_DNS UMO_EVENTCLASS(4)
#define UMO_EVENTCLASS_APP UMO_EVENTCLASS(5)
#define UMO_EVENTCLASS_UMOCC UMO_EVENTCLASS(8)

// Attributes (ev_attributes). Bits 0..15 belong to the task machinery, the rest to
// the module that owns the event type.
#define UMO_EVENTATTR_NOPURGE 0x00000001u  // purge leaves the event queued

typedef void (*umo_eventdestructor_t)(umo_event_t *);

struct umo_event {
  size_t ev_size;
  unsigned int ev_attributes;
  void *ev_tag;
  umo_eventtype_t ev_type;
  umo_taskaction_t ev_action;
  void *ev_arg;
  void *ev_sender;
  umo_eventdestructor_t ev_destroy;
  void *ev_destroy_arg;
  UMO_LINK(umo_event_t) ev_link;
};

typedef UMO_LIST(umo_event_t) umo_eventlist_t;

// Sets up an event in place. `destroy` (may be NULL) is what umo_event_free calls.
#define UMO_EVENT_INIT(event, size, attributes, tag, type, action, arg, sender, destroy, destroy_arg) \
  do {                                                                                               \
    (event)->ev_size = (size);                                                                       \
    (event)->ev_attributes = (attributes);                                                           \
    (event)->ev_tag = (tag);                                                                         \
    (event)->ev_type = (type);                                                                       \
    (event)->ev_action = (action);                                                                   \
    (event)->ev_arg = (arg);                                                                         \
    (event)->ev_sender = (sender);                                                                   \
    (event)->ev_destroy = (destroy);                                                                 \
    (event)->ev_destroy_arg = (destroy_arg);                                                         \
    UMO_LINK_INIT((event), ev_link);                                                                 \
  } while (0)

// Allocates `size` bytes (at least sizeof(umo_event_t)) from mctx and sets up the
// leading event; umo_event_free returns the block to mctx. NULL only when mctx has
// a quota that refuses the block (out of memory is fatal).
umo_event_t *umo_event_allocate(umo_mem_t *mctx, void *sender, umo_eventtype_t type,
                                umo_taskaction_t action, void *arg, size_t size);

// Runs the event's destroy callback, if any, and clears *eventp. The event must not
// be queued on a task.
void umo_event_free(umo_event_t **eventp);
