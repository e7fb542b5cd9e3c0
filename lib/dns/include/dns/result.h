#pragma once
// Results of the DNS library. Class 1 (0x10000 + n) holds the library's own codes,
// class 3 (0x30000 + RCODE) the RCODEs a peer or a lookup can give. Several numbers
// are fixed because the programs branch on them; the others are ours, but once a
// number is given out it is never reused for something else.
#include <umo/result.h>
#include <umo/types.h>

#include <dns/types.h>

enum : umo_result_t {
  // Names, text and wire parsing.
  DNS_R_LABELTOOLONG = 0x10000,
  DNS_R_BADESCAPE = 0x10001,
  DNS_R_EMPTYLABEL = 0x10002,
  DNS_R_BADDOTTEDQUAD = 0x10003,
  DNS_R_INVALIDNS = 0x10004,
  DNS_R_UNKNOWN = 0x10005,
  DNS_R_BADLABELTYPE = 0x10006,
  DNS_R_BADPOINTER = 0x10007,
  DNS_R_TOOMANYHOPS = 0x10008,
  DNS_R_DISALLOWED = 0x10009,
  DNS_R_EXTRATOKEN = 0x1000a,
  DNS_R_EXTRADATA = 0x1000b,
  DNS_R_TEXTTOOLONG = 0x1000c,
  DNS_R_NOTZONETOP = 0x1000d,
  DNS_R_BADCKSUM = 0x1000e,
  DNS_R_BADAAAA = 0x1000f,
  DNS_R_SYNTAX = 0x10010,  // fixed
  DNS_R_NOTAUTHORITATIVE = 0x10011,
  DNS_R_FORMATERR = 0x10012,  // malformed message (maps to FORMERR)
  DNS_R_BADCLASS = 0x10013,
  DNS_R_BADTYPE = 0x10014,
  DNS_R_BADTTL = 0x10015,
  DNS_R_NAMETOOLONG = 0x10016,   // fixed: name longer than 255 bytes
  DNS_R_PARTIALMATCH = 0x10017,  // fixed: an enclosing zone was returned
  DNS_R_NEWORIGIN = 0x10018,     // fixed: iterator step, counts as success
  DNS_R_UNCHANGED = 0x10019,     // fixed
  DNS_R_NOOWNER = 0x1001a,
  DNS_R_NOTTL = 0x1001b,
  DNS_R_CONTINUE = 0x1001c,    // fixed: asynchronous work goes on
  DNS_R_DELEGATION = 0x1001d,  // fixed
  DNS_R_GLUE = 0x1001e,        // fixed
  DNS_R_DNAME = 0x1001f,       // fixed
  DNS_R_CNAME = 0x10020,       // fixed
  DNS_R_BADDB = 0x10021,
  DNS_R_ZONECUT = 0x10022,  // fixed
  DNS_R_BADZONE = 0x10023,
  DNS_R_MOREDATA = 0x10024,
  DNS_R_UPTODATE = 0x10025,           // fixed
  DNS_R_TSIGVERIFYFAILURE = 0x10026,  // fixed
  DNS_R_TSIGERRORSET = 0x10027,       // fixed: the response carries a TSIG error
  DNS_R_SIGINVALID = 0x10028,
  DNS_R_SIGEXPIRED = 0x10029,  // fixed
  DNS_R_SIGFUTURE = 0x1002a,
  DNS_R_KEYUNAUTHORIZED = 0x1002b,
  DNS_R_INVALIDTIME = 0x1002c,
  DNS_R_EXPECTEDTSIG = 0x1002d,    // fixed
  DNS_R_UNEXPECTEDTSIG = 0x1002e,  // fixed
  DNS_R_INVALIDTKEY = 0x1002f,
  DNS_R_HINT = 0x10030,
  DNS_R_DROP = 0x10031,  // fixed: clients-per-query limit
  DNS_R_NOTLOADED = 0x10032,
  DNS_R_NCACHENXDOMAIN = 0x10033,  // fixed
  DNS_R_NCACHENXRRSET = 0x10034,   // fixed
  DNS_R_WAIT = 0x10035,
  DNS_R_NOTVERIFIEDYET = 0x10036,
  DNS_R_NOIDENTITY = 0x10037,  // fixed
  DNS_R_NOJOURNAL = 0x10038,   // fixed
  DNS_R_ALIAS = 0x10039,       // fixed
  DNS_R_USETCP = 0x1003a,
  DNS_R_NOVALIDSIG = 0x1003b,
  DNS_R_NOVALIDNSEC = 0x1003c,
  DNS_R_NOTINSECURE = 0x1003d,
  DNS_R_UNKNOWNSERVICE = 0x1003e,
  DNS_R_RECOVERABLE = 0x1003f,  // fixed: best-effort parse kept what it could
  DNS_R_UNKNOWNOPT = 0x10040,
  DNS_R_UNEXPECTEDID = 0x10041,
  DNS_R_SEENINCLUDE = 0x10042,  // fixed: load succeeded and saw $INCLUDE
  DNS_R_NOTEXACT = 0x10043,
  DNS_R_BLACKHOLED = 0x10044,  // fixed
  DNS_R_BADALG = 0x10045,      // fixed
  DNS_R_METATYPE = 0x10046,
  DNS_R_CNAMEANDOTHER = 0x10047,
  DNS_R_SINGLETON = 0x10048,
  DNS_R_HINTNXRRSET = 0x10049,
  DNS_R_NOMASTERFILE = 0x1004a,
  DNS_R_UNKNOWNPROTO = 0x1004b,
  DNS_R_CLOCKSKEW = 0x1004c,  // fixed: TSIG time outside the window
  DNS_R_BADIXFR = 0x1004d,
  DNS_R_BADBITMAP = 0x1004e,
  DNS_R_NOVALIDKEY = 0x1004f,
  DNS_R_OBSOLETE = 0x10050,
  DNS_R_FROZEN = 0x10051,  // fixed
  DNS_R_UNKNOWNFLAG = 0x10052,
  DNS_R_EXPECTEDRESPONSE = 0x10053,
  DNS_R_NOVALIDDS = 0x10054,
  DNS_R_NSISADDRESS = 0x10055,
  DNS_R_REMOTEFORMERR = 0x10056,
  DNS_R_TRUNCATEDTCP = 0x10057,
  DNS_R_LAME = 0x10058,
  DNS_R_UNEXPECTEDRCODE = 0x10059,
  DNS_R_UNEXPECTEDOPCODE = 0x1005a,
  DNS_R_CHASEDSSERVERS = 0x1005b,
  DNS_R_EMPTYNAME = 0x1005c,     // fixed
  DNS_R_EMPTYWILD = 0x1005d,     // fixed
  DNS_R_BADNAMEDATA = 0x1005e,   // a name inside rdata fails the host-name rules
  DNS_R_FROMWILDCARD = 0x1005f,  // fixed
  DNS_R_BADOWNERNAME = 0x10060,  // an owner name fails the host-name rules
  DNS_R_COVERINGNSEC = 0x10061,
  DNS_R_MUSTBESECURE = 0x10062,
  DNS_R_UNKNOWNCOMMAND = 0x10063,  // fixed
  DNS_R_BADNSEC3 = 0x10064,
  DNS_R_IP6INT = 0x10065,       // reverse name under the deprecated ip6.int
  DNS_R_MXISADDRESS = 0x10066,  // fixed
  DNS_R_DUPLICATE = 0x10067,    // fixed
  DNS_R_INVALIDNSEC3 = 0x10068,
  DNS_R_NOTMASTER = 0x10069,  // fixed
  DNS_R_BROKENCHAIN = 0x1006a,
  DNS_R_EXPIRED = 0x1006b,
  DNS_R_NOTDYNAMIC = 0x1006c,  // fixed
  DNS_R_BADEUI = 0x1006d,
  DNS_R_NTACOVERED = 0x1006e,
  DNS_R_BADCDS = 0x1006f,
  DNS_R_BADCDNSKEY = 0x10070,
  DNS_R_OPTERR = 0x10071,
  DNS_R_ZONETOOLARGE = 0x10072,
  DNS_R_NXNAME = 0x10073,  // the name is not in the database
  DNS_R_BADSERIAL = 0x10074,
  DNS_R_NOTEMPTY = 0x10075,
  DNS_R_BADKEYDATA = 0x10076,    // a key record or key text that cannot be used
  DNS_R_BADTIMEFIELD = 0x10077,  // a time text or field that cannot be parsed
  DNS_R_ZONEINVIEWS = 0x10078,   // the zone is in more than one view: name the view
  DNS_R_NRESULTS = 0x79,    // number of class 1 codes

  // RCODEs as results (0x30000 + RCODE).
  DNS_R_NOERROR = 0x30000,
  DNS_R_FORMERR = 0x30001,
  DNS_R_SERVFAIL = 0x30002,
  DNS_R_NXDOMAIN = 0x30003,
  DNS_R_NOTIMP = 0x30004,
  DNS_R_REFUSED = 0x30005,
  DNS_R_YXDOMAIN = 0x30006,
  DNS_R_YXRRSET = 0x30007,
  DNS_R_NXRRSET = 0x30008,
  DNS_R_NOTAUTH = 0x30009,
  DNS_R_NOTZONE = 0x3000a,
  DNS_R_BADVERS = 0x30010,
  // TSIG and TKEY errors share the extended RCODE space (16 is also BADSIG).
  DNS_R_BADSIG = 0x30010,
  DNS_R_BADKEY = 0x30011,
  DNS_R_BADTIME = 0x30012,
  DNS_R_BADMODE = 0x30013,
  DNS_R_BADNAME = 0x30014,
  DNS_R_BADALGORITHM = 0x30015,  // TSIG/TKEY algorithm error (not DNS_R_BADALG)
  DNS_R_BADTRUNC = 0x30016,
  DNS_R_NRCODERESULTS = 0x17,  // number of class 3 codes registered
};

// Registers the texts of classes 1 and 3 (idempotent, thread-safe). Every other
// function of this module registers on first use, so callers need not.
void dns_result_register(void);

// Text of any result (base, DNS, key or RCODE class); never NULL.
const char *dns_result_totext(umo_result_t result);

// The RCODE a server sends for a result: 0x3xxxx gives its RCODE, parse failures
// FORMERR, refusals REFUSED, TSIG verification failures NOTAUTH, others SERVFAIL.
dns_rcode_t dns_result_torcode(umo_result_t result);
