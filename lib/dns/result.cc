// Texts of the DNS library's results and the mapping of results to the RCODE a
// server answers with.
#include <dns/result.h>

#include <mutex>

#include <dst/result.h>

namespace {
// Gives results of the DNS library their readable texts and turns a result into the RCODE that
// goes into a response. The two string tables are handed to the shared result registry once per
// process, and text lookups trigger that registration themselves, so callers need no setup step.
// The mapping to an RCODE works on the number alone and uses neither the tables nor the registry.
// Position is what ties a text to its code: the entry at index 0x26 belongs to 0x10026, so
// inserting or removing a string anywhere but at the end shifts the text of every later code.
const char *dns_texts[DNS_R_NRESULTS] = {
    "label too long",                              // 0x10000
    "bad escape",                                  // 0x10001
    "empty label",                                 // 0x10002
    "bad dotted quad",                             // 0x10003
    "invalid NS owner name (wildcard)",            // 0x10004
    "unknown class/type",                          // 0x10005
    "bad label type",                              // 0x10006
    "bad compression pointer",                     // 0x10007
    "too many hops",                               // 0x10008
    "disallowed (by application policy)",         // 0x10009
    "extra input text",                            // 0x1000a
    "extra input data",                            // 0x1000b
    "text too long",                               // 0x1000c
    "not at top of zone",                          // 0x1000d
    "bad checksum",                                // 0x1000e
    "bad IPv6 address",                            // 0x1000f
    "syntax error",                                // 0x10010
    "not authoritative",                           // 0x10011
    "format error",                                // 0x10012
    "bad class",                                   // 0x10013
    "bad type",                                    // 0x10014
    "bad ttl",                                     // 0x10015
    "name too long",                               // 0x10016
    "partial match",                               // 0x10017
    "new origin",                                  // 0x10018
    "unchanged",                                   // 0x10019
    "no owner",                                    // 0x1001a
    "no ttl",                                      // 0x1001b
    "continue",                                    // 0x1001c
    "delegation",                                  // 0x1001d
    "glue",                                        // 0x1001e
    "dname",                                       // 0x1001f
    "cname",                                       // 0x10020
    "bad database",                                // 0x10021
    "zonecut",                                     // 0x10022
    "bad zone",                                    // 0x10023
    "more data",                                   // 0x10024
    "up to date",                                  // 0x10025
    "tsig verify failure",                         // 0x10026
    "tsig indicates error",                        // 0x10027
    "RRSIG failed to verify",                      // 0x10028
    "RRSIG has expired",                           // 0x10029
    "RRSIG validity period has not begun",         // 0x1002a
    "key is unauthorized to sign data",            // 0x1002b
    "invalid time",                                // 0x1002c
    "expected a TSIG or SIG(0)",                   // 0x1002d
    "did not expect a TSIG or SIG(0)",             // 0x1002e
    "TKEY is unacceptable",                        // 0x1002f
    "hint",                                        // 0x10030
    "drop",                                        // 0x10031
    "zone not loaded",                             // 0x10032
    "ncache nxdomain",                             // 0x10033
    "ncache nxrrset",                              // 0x10034
    "wait",                                        // 0x10035
    "not verified yet",                            // 0x10036
    "no identity",                                 // 0x10037
    "no journal",                                  // 0x10038
    "alias",                                       // 0x10039
    "use TCP",                                     // 0x1003a
    "no valid RRSIG",                              // 0x1003b
    "no valid NSEC",                               // 0x1003c
    "insecurity proof failed",                     // 0x1003d
    "unknown service",                             // 0x1003e
    "recoverable error occurred",                  // 0x1003f
    "unknown opt attribute record",                // 0x10040
    "unexpected message id",                       // 0x10041
    "seen include file",                           // 0x10042
    "not exact",                                   // 0x10043
    "address blackholed",                          // 0x10044
    "bad algorithm",                               // 0x10045
    "invalid use of a meta type",                  // 0x10046
    "CNAME and other data",                        // 0x10047
    "multiple RRs of singleton type",              // 0x10048
    "hint nxrrset",                                // 0x10049
    "no master file configured",                   // 0x1004a
    "unknown protocol",                            // 0x1004b
    "clocks are unsynchronized",                   // 0x1004c
    "IXFR failed",                                 // 0x1004d
    "bad bitmap",                                  // 0x1004e
    "no valid KEY",                                // 0x1004f
    "obsolete",                                    // 0x10050
    "already frozen",                              // 0x10051
    "unknown flag",                                // 0x10052
    "expected a response",                         // 0x10053
    "no valid DS",                                 // 0x10054
    "NS is an address",                            // 0x10055
    "received FORMERR",                            // 0x10056
    "truncated TCP response",                      // 0x10057
    "lame server detected",                        // 0x10058
    "unexpected RCODE",                            // 0x10059
    "unexpected OPCODE",                           // 0x1005a
    "chase DS servers",                            // 0x1005b
    "empty name",                                  // 0x1005c
    "empty wild",                                  // 0x1005d
    "bad name (check-names)",                      // 0x1005e
    "from wildcard",                               // 0x1005f
    "bad owner name (check-names)",                // 0x10060
    "covering NSEC record returned",               // 0x10061
    "MUST-BE-SECURE",                              // 0x10062
    "unknown command",                             // 0x10063
    "bad NSEC3 record",                            // 0x10064
    "IP6.INT is deprecated",                       // 0x10065
    "MX is an address",                            // 0x10066
    "duplicate query",                             // 0x10067
    "invalid NSEC3 owner name (wildcard)",         // 0x10068
    "not master",                                  // 0x10069
    "broken trust chain",                          // 0x1006a
    "expired",                                     // 0x1006b
    "not dynamic",                                 // 0x1006c
    "bad EUI",                                     // 0x1006d
    "covered by negative trust anchor",            // 0x1006e
    "bad CDS",                                     // 0x1006f
    "bad CDNSKEY",                                 // 0x10070
    "malformed OPT option",                        // 0x10071
    "zone too large",                              // 0x10072
    "name not in database",                        // 0x10073
    "bad serial",                                  // 0x10074
    "not empty",                                   // 0x10075
    "bad key",                                     // 0x10076
    "bad time",                                    // 0x10077
    "zone in several views",                       // 0x10078
};
static_assert(sizeof(dns_texts) / sizeof(dns_texts[0]) == DNS_R_NRESULTS);

// Indexed by the RCODE number itself, 0 to 22. The placeholders for 11 to 15 keep the later names
// in place: without them "BADVERS" would sit at index 11 instead of 16, and the names after it
// would be off by five as well.
const char *rcode_texts[DNS_R_NRCODERESULTS] = {
    "NOERROR",   // 0
    "FORMERR",   // 1
    "SERVFAIL",  // 2
    "NXDOMAIN",  // 3
    "NOTIMP",    // 4
    "REFUSED",   // 5
    "YXDOMAIN",  // 6
    "YXRRSET",   // 7
    "NXRRSET",   // 8
    "NOTAUTH",   // 9
    "NOTZONE",   // 10
    "<rcode 11>",
    "<rcode 12>",
    "<rcode 13>",
    "<rcode 14>",
    "<rcode 15>",
    "BADVERS",   // 16 (also the TSIG error BADSIG)
    "BADKEY",    // 17
    "BADTIME",   // 18
    "BADMODE",   // 19
    "BADNAME",   // 20
    "BADALG",    // 21
    "BADTRUNC",  // 22
};

// Shared by all callers of dns_result_register, in whatever thread they run, so that the two
// tables are registered a single time.
std::once_flag registered;
}  // namespace

// May be called repeatedly and from several threads at once. The first caller runs the lambda
// while concurrent callers block until it has finished, so on return both tables are registered,
// whichever thread did the work. Later calls cost little more than a check of the flag.
void dns_result_register(void) {
  std::call_once(registered, [] {
    // The count passed with each table must match its length, as a bare pointer does not carry
    // one. Both arrays have static storage, so the pointers stay valid for the life of the
    // program.
    umo_result_register(UMO_RESULTCLASS_DNS, DNS_R_NRESULTS, dns_texts);
    // RCODEs get a result class of their own, which keeps an RCODE such as 5 (REFUSED) distinct
    // from the DNS library result with the same low bits, 0x10005 (unknown class/type).
    umo_result_register(UMO_RESULTCLASS_DNSRCODE, DNS_R_NRCODERESULTS, rcode_texts);
  });
}

// Registers the DNS and DST texts before the lookup, so a result from either library can be turned
// into text even if nothing was initialised beforehand. The order of the two registrations does
// not matter, but both must come before the lookup.
const char *dns_result_totext(umo_result_t result) {
  dns_result_register();
  dst_result_register();
  return umo_result_totext(result);
}

// Many results collapse into few RCODEs, so the mapping cannot be reversed. Only the code is seen,
// not where it arose: a syntax error gives FORMERR whether it came from a client's message or from
// elsewhere, so the caller has to know that the result describes the request.
dns_rcode_t dns_result_torcode(umo_result_t result) {
  // A result that already carries an RCODE is unpacked rather than mapped. The upper 16 bits
  // select the class and the low 12 bits hold the value, the width of an extended RCODE under
  // EDNS. The class combined with 16 therefore gives 16, BADVERS. This has to precede the switch,
  // where such a result would end in the default and become SERVFAIL.
  if ((result & 0xffff0000u) == UMO_RESULTCLASS_DNSRCODE) return dns_rcode_t(result & 0xfff);
  switch (result) {
    case UMO_R_SUCCESS:
      return dns_rcode_noerror;
    // What a malformed message or record gives.
    case UMO_R_BADBASE64:
    case UMO_R_BADHEX:
    case UMO_R_BADBASE32:
    case UMO_R_UNEXPECTEDEND:
    // The codes before this one are general decoding errors from the base library; from here on
    // they are the DNS library's own. Both kinds fall through to the same FORMERR.
    case DNS_R_LABELTOOLONG:
    case DNS_R_BADESCAPE:
    case DNS_R_EMPTYLABEL:
    case DNS_R_BADDOTTEDQUAD:
    case DNS_R_BADLABELTYPE:
    case DNS_R_BADPOINTER:
    case DNS_R_TOOMANYHOPS:
    case DNS_R_EXTRATOKEN:
    case DNS_R_EXTRADATA:
    case DNS_R_TEXTTOOLONG:
    case DNS_R_BADCKSUM:
    case DNS_R_BADAAAA:
    case DNS_R_SYNTAX:
    case DNS_R_FORMATERR:
    case DNS_R_NAMETOOLONG:
    case DNS_R_BADBITMAP:
    case DNS_R_UNKNOWNOPT:
    case DNS_R_OPTERR:
    case DNS_R_RECOVERABLE:
    case DNS_R_BADEUI:
    case DNS_R_BADNSEC3:
    case DNS_R_METATYPE:
      // FORMERR tells the client that its message could not be interpreted. A new parsing error
      // has to be added to the labels above to be reported this way, since otherwise it reaches
      // the default and blames the server.
      return dns_rcode_formerr;
    // Refusal by policy arrives either as the DNS library's own code or as the general permission
    // error, and the client sees REFUSED for both.
    case DNS_R_DISALLOWED:
    case UMO_R_NOPERM:
      return dns_rcode_refused;
    // A request whose TSIG does not verify is answered NOTAUTH with the TSIG
    // error in the TSIG record.
    case DNS_R_TSIGVERIFYFAILURE:
    // A signature outside the permitted time window is treated like one that fails to verify. The
    // RCODE alone does not tell the two apart; the error field of the TSIG record does.
    case DNS_R_CLOCKSKEW:
      return dns_rcode_notauth;
    default:
      // Whatever has no case above is reported as a server failure, including outcomes that are
      // not errors in themselves, such as "ncache nxdomain" (0x10033). Code that wants NXDOMAIN in
      // the answer must set it itself or pass a result of the RCODE class.
      return dns_rcode_servfail;
  }
}
