#pragma once
// Master files: the loader for zone data in text form (RFC 1035 master files with
// $ORIGIN, $TTL, $INCLUDE, $GENERATE and $DATE) and in the raw binary form the
// dumper writes. The loader knows nothing of databases: it parses records, groups
// them into rdatasets and hands them to callbacks->add (see dns/callbacks.h).
//
// Messages name their source ("file:line: message"; raw files "file: message") and
// go to callbacks->error or callbacks->warn. Without DNS_MASTER_MANYERRORS the first
// error ends the load with its result; with it the loader skips the bad record, goes
// on, and ends with DNS_R_RECOVERABLE (0x1003f) when something was skipped. Errors
// it cannot get past (a file that cannot be read, unbalanced parentheses or quotes,
// a failing add callback, corrupt raw data) always end the load.
//
// A successful load that saw an $INCLUDE returns DNS_R_SEENINCLUDE (0x10042).
//
// Raw format (every integer big-endian):
//   header  u32 format (2), u32 version (0 or 1), u32 dump time;
//           version 1 adds u32 flags, u32 source serial, u32 last transfer-in.
//   then node records, each:
//           u32 length of what follows in this record (> 0),
//           u8 owner length, owner in wire form (absolute, uncompressed),
//           u16 number of rdatasets, and for each:
//             u16 class, u16 type, u16 covers, u32 TTL, u16 rdata count (>= 1),
//             and count times: u16 rdata length, rdata in wire form (uncompressed);
//   then the end mark: u32 0, and nothing after it (so a file cut at a record
//   boundary is still seen to be incomplete).
// Every rdata is checked against its type as it is read; a short or inconsistent
// file is an error (DNS_R_BADDB / UMO_R_UNEXPECTEDEND), never a partial success.
#include <cstdio>

#include <umo/event.h>
#include <umo/types.h>

#include <dns/callbacks.h>
#include <dns/types.h>

typedef enum {
  dns_masterformat_none = 0,
  dns_masterformat_text = 1,
  dns_masterformat_raw = 2,
} dns_masterformat_t;

// Loader options.
#define DNS_MASTER_AGETTL 0x00000001u      // TTLs count from the file's $DATE (cache files)
#define DNS_MASTER_MANYERRORS 0x00000002u  // report and skip bad records; end with 0x1003f
#define DNS_MASTER_NOINCLUDE 0x00000004u   // $INCLUDE is an error
#define DNS_MASTER_ZONE 0x00000008u        // zone data: out-of-zone data ignored, SOA checks
#define DNS_MASTER_HINT 0x00000010u        // not a zone: no SOA or zone-cut checks (side files)
#define DNS_MASTER_NOTZONE DNS_MASTER_HINT
#define DNS_MASTER_SLAVE 0x00000020u       // a slave's copy: name checks never fatal
#define DNS_MASTER_CHECKNS 0x00000040u     // NS target that looks like an address: warning
#define DNS_MASTER_FATALNS 0x00000080u     // ... and an error
#define DNS_MASTER_CHECKNAMES 0x00000100u  // host-name rules on owners and rdata names
#define DNS_MASTER_CHECKNAMESFAIL 0x00000200u  // ... failures are errors
#define DNS_MASTER_CHECKWILDCARD 0x00000400u   // warn about non-terminal wildcards
#define DNS_MASTER_CHECKMX 0x00000800u         // MX target that looks like an address: warning
#define DNS_MASTER_CHECKMXFAIL 0x00001000u     // ... and an error (0x10066)
#define DNS_MASTER_RESIGN 0x00002000u  // signed zone; accepted, no effect on parsing
#define DNS_MASTER_KEY 0x00004000u     // key zone; accepted, no effect on parsing
#define DNS_MASTER_NOTTL 0x00008000u   // a record without any TTL gets 0 instead of an error

// Raw header flags.
#define DNS_MASTERRAW_COMPAT 0x01u           // write the version 0 header
#define DNS_MASTERRAW_SOURCESERIALSET 0x02u  // sourceserial is valid
#define DNS_MASTERRAW_LASTXFRINSET 0x04u     // lastxfrin is valid

#define DNS_RAWFORMAT_VERSION 1u

struct dns_masterrawheader {
  uint32_t format;  // dns_masterformat_raw
  uint32_t version;
  uint32_t dumptime;
  uint32_t flags;
  uint32_t sourceserial;
  uint32_t lastxfrin;
};

// Format raw, current version, everything else 0.
void dns_master_initrawheader(dns_masterrawheader_t *header);

// Event of one slice of an asynchronous load (internal to the loader).
#define DNS_EVENT_MASTERQUANTUM (UMO_EVENTCLASS_DNS + 15)

// Called once, on the loader's task, when an asynchronous load ends.
typedef void (*dns_loaddonefunc_t)(void *arg, umo_result_t result);

// Synchronous loads. `top` is the zone's origin (used for the zone checks),
// `origin` the initial $ORIGIN (usually the same). The overloads without a format
// read text.
umo_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 umo_mem_t *mctx);
umo_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 umo_mem_t *mctx, dns_masterformat_t format);
umo_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, dns_rdatacallbacks_t *callbacks,
                                  umo_mem_t *mctx, dns_masterformat_t format);
// A stream is read from its current position (text or raw); it is not closed.
umo_result_t dns_master_loadstream(FILE *stream, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   umo_mem_t *mctx);
umo_result_t dns_master_loadstream2(FILE *stream, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    umo_mem_t *mctx, dns_masterformat_t format);
// Text held in the buffer's remaining region.
umo_result_t dns_master_loadbuffer(umo_buffer_t *buffer, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   umo_mem_t *mctx);

// Asynchronous loads: the file is parsed in slices, each slice an event on `task`,
// so one big zone does not hold a worker for its whole load. Returns
// DNS_R_CONTINUE (0x1001c) and later calls done(arg, result) exactly once on the
// task (result as the synchronous load would give, 20 after dns_loadctx_cancel);
// any other return means done will not be called. *lctxp (optional) receives a
// reference to the load for cancel; the caller detaches it.
umo_result_t dns_master_loadfileinc(const char *master_file, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    umo_task_t *task, dns_loaddonefunc_t done, void *done_arg,
                                    dns_loadctx_t **lctxp, umo_mem_t *mctx,
                                    dns_masterformat_t format = dns_masterformat_text);
umo_result_t dns_master_loadstreaminc(FILE *stream, const dns_name_t *top,
                                      const dns_name_t *origin, dns_rdataclass_t zclass,
                                      unsigned int options, dns_rdatacallbacks_t *callbacks,
                                      umo_task_t *task, dns_loaddonefunc_t done,
                                      void *done_arg, dns_loadctx_t **lctxp, umo_mem_t *mctx);
// Stops an asynchronous load after the slice in progress; done gets 20.
void dns_loadctx_cancel(dns_loadctx_t *lctx);
void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target);
void dns_loadctx_detach(dns_loadctx_t **lctxp);
