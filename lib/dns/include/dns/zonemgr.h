#pragma once
// The zone manager: the set of zones the server maintains, the pools of tasks
// their events run on, and the limits shared by their maintenance work
// (transfers in, SOA queries and NOTIFY per second).
//
// Each managed zone gets a task from the zone pool (timers, dumps, its final
// release) and one from the load pool (loads in slices). Load tasks are
// privileged, so that in the task manager's privileged mode the first loads run
// before anything else. Zones share pool tasks; the pool grows with
// dns_zonemgr_setsize and never shrinks.
//
// A managed zone holds a reference to the manager; it leaves the manager when it
// is released (dns_zonemgr_releasezone) or when its last reference goes.
//
// Order at the end: release the views (and so the zones), dns_zonemgr_shutdown
// (drops the pool tasks), dns_zonemgr_detach, then destroy the task manager (it
// waits for every task, and a zone still alive holds its tasks).
#include <umo/types.h>

#include <dns/types.h>
#include <dns/zone.h>

// dns_zonemgr_getcount states.
#define DNS_ZONESTATE_XFERRUNNING 1
#define DNS_ZONESTATE_XFERDEFERRED 2
#define DNS_ZONESTATE_SOAQUERY 3
#define DNS_ZONESTATE_ANY 4

// taskmgr and timermgr may be NULL (tools): zones then have no task, load at once
// and are written only when flushed.
umo_result_t dns_zonemgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                umo_timermgr_t *timermgr, umo_socketmgr_t *socketmgr,
                                dns_zonemgr_t **zmgrp);
// Sizes the task pools for about nzones zones (they only grow).
umo_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int nzones);
// A new zone (memory from the manager's context) with pool tasks; not yet managed.
umo_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep);
// Puts the zone under the manager: pool tasks (when it has none) and its timer.
// 18 when the zone is managed already; 22 after shutdown.
umo_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
// Takes the zone out: its timer stops (it keeps its tasks).
void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
// Runs every zone's maintenance now (dumps that are due).
umo_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr);
// Lets deferred inbound transfers start (none are deferred yet: no transfers).
void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr);
// Stops every zone's timer and drops the pool tasks; managezone fails after it.
void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr);
void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target);
void dns_zonemgr_detach(dns_zonemgr_t **zmgrp);

// Limits (stored for the transfer and SOA machinery).
void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, uint32_t value);
uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr);
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, uint32_t value);
uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr);
// SOA queries and NOTIFY messages per second.
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value);
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr);
// Zones in a state (DNS_ZONESTATE_*); ANY counts the managed zones.
unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state);

// The managed zones in the manager's order (the order they were managed). The
// pointers are not attached: walk only where no zone can be released meanwhile
// (the server's exclusive mode). 29 at the end.
umo_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first);
umo_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next);

// --- Between the zone and its manager (not for other callers) ------------------------
// Gives the zone its tasks (attached; only when it has none).
void dns__zone_settasks(dns_zone_t *zone, umo_task_t *task, umo_task_t *loadtask);
// Joins the zone to the manager: stores the manager and the manager's entry for the
// zone, and creates the zone's timer (timermgr may be NULL).
umo_result_t dns__zone_setmanager(dns_zone_t *zone, dns_zonemgr_t *zmgr, void *entry,
                                  umo_timermgr_t *timermgr);
// Undoes setmanager: stops and drops the timer; returns the entry it held.
void *dns__zone_clearmanager(dns_zone_t *zone);
void *dns__zone_getmgrentry(dns_zone_t *zone);
bool dns__zone_hastask(dns_zone_t *zone);
// Runs the zone's maintenance soon (on its task).
void dns__zone_poke(dns_zone_t *zone);
// Stops the zone's timer for good (manager shutdown).
void dns__zone_stoptimer(dns_zone_t *zone);
