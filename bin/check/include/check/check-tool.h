#pragma once
// Zone checking shared by tarn-inspect/tarn-render and tarn-vet: the check
// settings as process-wide variables the front ends set from their options,
// loading one zone file with those settings and the out-of-zone target checks,
// writing a loaded zone back out, and logging set-up.
#include <cstdint>
#include <cstdio>

#include <umo/log.h>
#include <umo/mem.h>
#include <umo/types.h>

#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

// Zone option bits handed to the loader (the zone object's option bits).
#define CHECK_ZONEOPT_NOJOURNALREPLAY 0x00000010u  // load the file without its journal
#define CHECK_ZONEOPT_CHECKNS 0x00000080u
#define CHECK_ZONEOPT_FATALNS 0x00000100u
#define CHECK_ZONEOPT_CHECKNAMES 0x00000800u
#define CHECK_ZONEOPT_CHECKNAMESFAIL 0x00001000u
#define CHECK_ZONEOPT_CHECKWILDCARD 0x00002000u
#define CHECK_ZONEOPT_CHECKMX 0x00004000u
#define CHECK_ZONEOPT_CHECKMXFAIL 0x00008000u
#define CHECK_ZONEOPT_CHECKINTEGRITY 0x00010000u
#define CHECK_ZONEOPT_CHECKSIBLING 0x00020000u
#define CHECK_ZONEOPT_WARNMXCNAME 0x00080000u
#define CHECK_ZONEOPT_IGNOREMXCNAME 0x00100000u
#define CHECK_ZONEOPT_WARNSRVCNAME 0x00200000u
#define CHECK_ZONEOPT_IGNORESRVCNAME 0x00400000u
#define CHECK_ZONEOPT_CHECKDUPRR 0x20000000u
#define CHECK_ZONEOPT_CHECKDUPRRFAIL 0x40000000u
#define CHECK_ZONEOPT_CHECKSPF 0x80000000u

// Settings, set by the front ends before the first load_zone.
extern uint32_t zone_options;       // initially 0x2b6890
extern umo_boolean_t nomerge;       // load without merging the journal (option 0x10)
extern umo_boolean_t docheckmx;     // install checkmx
extern umo_boolean_t docheckns;     // install checkns
extern umo_boolean_t dochecksrv;    // install checksrv
extern int debug;                   // progress lines of load_zone and dump_zone
extern const char *dbtype[];        // { "rbt" }

// A logging context in mctx whose one channel, "stderr", writes to stream at
// the dynamic level; installed as the context of the base, DNS and
// configuration libraries and stored in *logp. Always success (failures of
// the logging calls are fatal).
umo_result_t setup_logging(umo_mem_t *mctx, FILE *stream, umo_log_t **logp);

// Loads one zone file as a master zone with the settings above. When zonep is
// given (*zonep must be NULL) it receives the loaded zone (the caller detaches
// it). The library's result is returned as it came.
umo_result_t load_zone(umo_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname,
                       dns_zone_t **zonep);

// Writes a loaded zone to filename (NULL or "-": standard output, never
// closed). 25 when the file cannot be opened (after the message).
umo_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style,
                       uint32_t rawversion);

// Checks of out-of-zone targets against the system's address lookup, called by
// the loader (they report through the zone's log and never fail on lookup
// errors). checkns gets the glue the zone holds for the target (sets that may
// not be associated); NULL sets skip the check. checkmx and checksrv are false
// when the target is a CNAME and that is an error.
bool checkns(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner,
             dns_rdataset_t *a, dns_rdataset_t *aaaa);
bool checkmx(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
bool checksrv(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
