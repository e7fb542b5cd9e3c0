#pragma once
// Lookups: the data for a name and type as a program's own resolver client
// wants it, aliases followed. Each step asks the view first (zones, cache) and
// the view's resolver when the view does not know; a CNAME or DNAME leads to
// the next step with the new name, at most 16 steps (then result 25: a loop or
// a chain too long to trust).
//
// Exactly one DNS_EVENT_LOOKUPDONE event reaches the task, also after a cancel
// (then with 20). The work runs on that task.
#include <umo/event.h>
#include <umo/types.h>

#include <dns/events.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

typedef struct dns_lookup dns_lookup_t;

#define DNS_LOOKUP_MAXSTEPS 16

// The completion event; sender the lookup, argument the caller's. name,
// rdataset and sigrdataset live in the lookup (valid until dns_lookup_destroy);
// db and node (may be NULL) are attached and belong to the receiver.
typedef struct dns_lookupevent {
  umo_event_t ev;
  umo_result_t result;  // 0, a negative result (NXDOMAIN, NXRRSET, their
                        // negative-cache forms), 25 after too many aliases, 20
  dns_name_t *name;     // the name the data was found at (after the aliases)
  dns_rdataset_t *rdataset;     // bound on 0 (trust as the source gave it)
  dns_rdataset_t *sigrdataset;  // bound when the data was signed
  dns_db_t *db;
  dns_dbnode_t *node;
} dns_lookupevent_t;

// options are passed to the resolver's fetches (DNS_FETCHOPT_*). name is copied.
umo_result_t dns_lookup_create(umo_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                               dns_view_t *view, unsigned int options, umo_task_t *task,
                               umo_taskaction_t action, void *arg, dns_lookup_t **lookupp);
// Any thread; the event then comes with 20 unless it was already on its way.
void dns_lookup_cancel(dns_lookup_t *lookup);
// After the event was delivered. Clears *lookupp.
void dns_lookup_destroy(dns_lookup_t **lookupp);
