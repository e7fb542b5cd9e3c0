#pragma once
// Event types of the DNS library (class 4). Numbers the programs and other
// modules branch on are fixed here in one place, so two modules never hand out
// the same one.
//
// Defined by their own modules' headers (not repeated here):
//   DNS_EVENT_MASTERQUANTUM   0x4000f  dns/master.h   (one slice of a task-driven load)
//   DNS_EVENT_CACHESHUTDOWN   0x40030  dns/cache.h
//   DNS_EVENT_ZONELOAD        0x40040  dns/zone.h
//   DNS_EVENT_ZONEFREE        0x40041  dns/zone.h
//   DNS_EVENT_VIEWLOADED      0x40042  dns/zone.h
//   DNS_EVENT_ADBCANCELED     0x40021  dns/adb.h    (an address find was canceled)
// Private to their modules: 0x40022 (a fetch context stops) and 0x40023 (a fetch
// context starts on its own task) in the resolver.
#include <umo/event.h>

#define DNS_EVENT_FETCHDONE (UMO_EVENTCLASS_DNS + 1)           // resolver fetch finished
#define DNS_EVENT_UPDATE (UMO_EVENTCLASS_DNS + 4)              // update handed to the zone's task
#define DNS_EVENT_UPDATEDONE (UMO_EVENTCLASS_DNS + 5)          // update back on the client's task
#define DNS_EVENT_DISPATCH (UMO_EVENTCLASS_DNS + 6)            // a response for a dispatch entry
#define DNS_EVENT_TCPMSG (UMO_EVENTCLASS_DNS + 7)              // TCP message reader: one message
#define DNS_EVENT_ADBMOREADDRESSES (UMO_EVENTCLASS_DNS + 8)    // address find: more addresses
#define DNS_EVENT_ADBNOMOREADDRESSES (UMO_EVENTCLASS_DNS + 9)  // address find: complete
#define DNS_EVENT_REQUESTDONE (UMO_EVENTCLASS_DNS + 20)        // request finished
#define DNS_EVENT_VALIDATORDONE (UMO_EVENTCLASS_DNS + 10)      // validator finished
#define DNS_EVENT_LOOKUPDONE (UMO_EVENTCLASS_DNS + 11)         // lookup finished
#define DNS_EVENT_VALIDATORSTART (UMO_EVENTCLASS_DNS + 12)     // validator: internal step
