// host: the simple lookup tool. One name (or address) and an optional server on
// the command line make one lookup; replies are printed as short sentences ("has
// address", "mail is handled by") or, verbose, as a header block and the sections
// in zone-file text. A plain name also gets its IPv6 addresses and mail exchangers
// asked for; -l lists a zone by transfer and -C compares the SOA records of all
// authoritative servers of a zone.
#include <trawl/trawl.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <umo/app.h>
#include <umo/commandline.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/result.h>
#include <umo/string.h>

#include <dns/fixedname.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>

namespace {
// Chooses sentences over the verbose layout. Cleared by -v, -d, -a and -t AXFR; once cleared, no
// option sets it again.
umo_boolean_t short_form = UMO_TRUE;
// While true, an answered A lookup also queues AAAA and MX lookups. Asking for a type or class,
// -C, or giving an address clears it, because the question is then exact.
umo_boolean_t default_lookups = UMO_TRUE;
// Filter for zone transfers: while true, just A, AAAA, NS and PTR records are listed. Both -t and
// -a clear it, and list_type decides instead.
umo_boolean_t list_addresses = UMO_TRUE;
// Read only when list_addresses is false; dns_rdatatype_any then lets every type through.
dns_rdatatype_t list_type = dns_rdatatype_a;
// Set when a server is named on the command line. The first reply then prints the server banner,
// and printed_server keeps later replies from repeating it.
umo_boolean_t listed_server = UMO_FALSE;
umo_boolean_t printed_server = UMO_FALSE;
// -C: each answer names the server it came from on a line of its own.
umo_boolean_t identify_previous_line = UMO_FALSE;
// Has three states: -1 before any reply is printed, 1 after a failure, 0 while every reply so far
// was printed in full. main() exits with 0 only for 0, so a run that gets no reply counts as
// failed.
int seen_error = -1;

// A colon marks an option that takes an argument. Both passes over the command line must use this
// same string, or one of them would read an option's argument as the host name.
const char optstring[] = "46ac:dilnm:rst:vwCDN:R:TW:";

// Searched in order by printsection() until the entry with a null text, which has to stay last. A
// type missing here is still printed, with a generic "has ... record" phrase.
const struct {
  dns_rdatatype_t type;
  const char *text;
} rtypes[] = {{dns_rdatatype_a, "has address"},
              {dns_rdatatype_ns, "name server"},
              {dns_rdatatype_cname, "is an alias for"},
              {dns_rdatatype_wks, "has well known services"},
              {dns_rdatatype_ptr, "domain name pointer"},
              {dns_rdatatype_hinfo, "host information"},
              {dns_rdatatype_mx, "mail is handled by"},
              {dns_rdatatype_txt, "descriptive text"},
              {dns_rdatatype_x25, "x25 address"},
              {dns_rdatatype_isdn, "ISDN address"},
              {dns_rdatatype_sig, "has signature"},
              {dns_rdatatype_key, "has key"},
              {dns_rdatatype_aaaa, "has IPv6 address"},
              {dns_rdatatype_loc, "location"},
              {0, nullptr}};

// Indexed by the four-bit opcode, so it needs all sixteen entries.
const char *const opcodetext[] = {"QUERY",      "IQUERY",     "STATUS",     "RESERVED3",
                                  "NOTIFY",     "UPDATE",     "RESERVED6",  "RESERVED7",
                                  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
                                  "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};

// The position is the response code: BADVERS is 16. rcode_totext() takes its bound from the array
// size, so an entry added at the end is picked up without other changes.
const char *const rcodetext[] = {"NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",
                                 "NOTIMP",     "REFUSED",    "YXDOMAIN",   "YXRRSET",
                                 "NXRRSET",    "NOTAUTH",    "NOTZONE",    "RESERVED11",
                                 "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
                                 "BADVERS"};

// Codes past the table come out as a number: 17 gives "?17". That text sits in a static buffer
// which the next such call overwrites, so print it before calling again. Seven bytes hold "?",
// five digits and the terminator.
const char *rcode_totext(dns_rcode_t rcode) {
  static char buf[7];
  if (rcode < sizeof(rcodetext) / sizeof(rcodetext[0])) return rcodetext[rcode];
  snprintf(buf, sizeof(buf), "?%u", unsigned(rcode));
  return buf;
}

// Never returns; the option switches rely on this where no break follows the call.
[[noreturn]] void show_usage(void) {
  fputs("Usage: host [-aCdlriTwv] [-c class] [-N ndots] [-t type] [-W time]\n"
        "            [-R number] [-m flag] hostname [server]\n"
        "       -a is equivalent to -v -t ANY\n"
        "       -c specifies query class for non-IN data\n"
        "       -C compares SOA records on authoritative nameservers\n"
        "       -d is equivalent to -v\n"
        "       -l lists all hosts in a domain, using AXFR\n"
        "       -i IP6.INT reverse lookups\n"
        "       -N changes the number of dots allowed before root lookup is done\n"
        "       -r disables recursive processing\n"
        "       -R specifies number of retries for UDP packets\n"
        "       -s a SERVFAIL response should stop query\n"
        "       -t specifies the query type\n"
        "       -T enables TCP/IP mode\n"
        "       -v enables verbose output\n"
        "       -w specifies to wait forever for a reply\n"
        "       -W specifies how long to wait for a reply\n"
        "       -4 use IPv4 query transport only\n"
        "       -6 use IPv6 query transport only\n"
        "       -m set memory debugging flag (trace|record|usage)\n",
        stderr);
  exit(1);
}

// Record data as text, in a buffer that grows until the data fits.
template <class F>
void with_text(unsigned int initial, F fn, const char *what, umo_buffer_t **bp) {
  // On UMO_R_NOSPACE the partial text is dropped and fn starts over in an empty buffer of twice
  // the size, for example 1024, 2048, 4096. So fn must be repeatable and must not print. Other
  // failures go to check_result(). On success the caller owns *bp and frees it.
  unsigned int size = initial;
  for (;;) {
    umo_result_t result = umo_buffer_allocate(mctx, bp, size);
    check_result(result, "umo_buffer_allocate");
    result = fn(*bp);
    if (result != UMO_R_NOSPACE) {
      check_result(result, what);
      return;
    }
    umo_buffer_free(bp);
    size *= 2;
  }
}

void say_message(dns_name_t *name, const char *msg, dns_rdata_t *rdata, trawl_query_t *query) {
  char namestr[DNS_NAME_FORMATSIZE];
  dns_name_format(name, namestr, sizeof(namestr));
  umo_buffer_t *b = nullptr;
  with_text(1024, [&](umo_buffer_t *t) { return dns_rdata_totext(rdata, nullptr, t); },
            "dns_rdata_totext", &b);
  if (identify_previous_line) printf("Nameserver %s:\n\t", query->servname);
  // The buffer holds a counted text, not a terminated string, so the used length has to bound the
  // output.
  printf("%s %s %.*s", namestr, msg, int(umo_buffer_usedlength(b)),
         reinterpret_cast<char *>(umo_buffer_base(b)));
  if (query->lookup->identify) printf(" on server %s", query->servname);
  printf("\n");
  umo_buffer_free(&b);
}

// Prints one section name by name. Verbose text is rendered into a buffer first and printed once
// it is complete; short form prints each record through say_message() as it goes. A rendering
// error is returned, with the names before it already printed.
umo_result_t printsection(dns_message_t *msg, dns_section_t sectionid, const char *section_name,
                          umo_boolean_t headers, trawl_query_t *query) {
  debug("printsection()");
  if (headers) printf(";; %s SECTION:\n", section_name);
  // Questions have no record data, so they are rendered without it and shown behind a ";", as a
  // comment in zone-file text.
  const bool no_rdata = sectionid == DNS_SECTION_QUESTION;
  umo_result_t result = dns_message_firstname(msg, sectionid);
  // An empty section is no error; the heading, if asked for, has already been printed.
  if (result == UMO_R_NOMORE) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, sectionid, &name);
    // The records of one name are rendered whole, however many there are.
    unsigned int size = 4096;
    umo_buffer_t *target = nullptr;
    // Repeats only for lack of space. Each round renders all record sets of this name again from
    // the first, so a partial text is never printed.
    for (;;) {
      result = umo_buffer_allocate(mctx, &target, size);
      check_result(result, "umo_buffer_allocate");
      result = UMO_R_SUCCESS;
      for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list);
           rdataset != nullptr && result == UMO_R_SUCCESS;
           rdataset = UMO_LIST_NEXT(rdataset, link)) {
        // Zone transfers are filtered here, record set by record set. With plain -l an MX set is
        // skipped; with -l -t MX only MX sets pass; with list_type ANY everything does. Other
        // lookups are not filtered.
        if (query->lookup->rdtype == dns_rdatatype_axfr &&
            !((!list_addresses &&
               (list_type == dns_rdatatype_any || rdataset->type == list_type)) ||
              (list_addresses &&
               (rdataset->type == dns_rdatatype_a || rdataset->type == dns_rdatatype_aaaa ||
                rdataset->type == dns_rdatatype_ns || rdataset->type == dns_rdatatype_ptr))))
          continue;
        if (!short_form) {
          result = dns_rdataset_totext(rdataset, name, false, no_rdata, target);
        } else {
          // Sentences go straight out (nothing is buffered, so nothing repeats).
          for (umo_result_t loopresult = dns_rdataset_first(rdataset);
               loopresult == UMO_R_SUCCESS; loopresult = dns_rdataset_next(rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rdataset, &rdata);
            const char *rtt = nullptr;
            // Room for the longest generic phrase: "has " is 4 characters, the type name is cut to
            // 10, " record" is 7, which makes 21 and a terminator. The array lives inside the
            // record loop because rtt may point at it until say_message() returns.
            char t[sizeof("has ") + 10 + sizeof(" record")];
            for (unsigned int i = 0; rtypes[i].text != nullptr; i++) {
              if (rtypes[i].type == rdata.type) {
                rtt = rtypes[i].text;
                break;
              }
            }
            if (rtt == nullptr) {
              char typebuf[DNS_RDATATYPE_FORMATSIZE];
              dns_rdatatype_format(rdata.type, typebuf, sizeof(typebuf));
              snprintf(t, sizeof(t), "has %.10s record", typebuf);
              rtt = t;
            }
            say_message(name, rtt, &rdata, query);
          }
        }
      }
      // In short form result stays UMO_R_SUCCESS, so the loop ends after one round and no sentence
      // is printed twice.
      if (result != UMO_R_NOSPACE) break;
      umo_buffer_free(&target);
      size *= 2;
    }
    // The buffer of the failed round is still held here and has to be freed before leaving.
    if (result != UMO_R_SUCCESS) {
      umo_buffer_free(&target);
      return result;
    }
    if (!short_form)
      printf("%s%.*s", no_rdata ? ";" : "", int(umo_buffer_usedlength(target)),
             reinterpret_cast<char *>(umo_buffer_base(target)));
    umo_buffer_free(&target);
    result = dns_message_nextname(msg, sectionid);
    if (result == UMO_R_NOMORE) break;
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// Used for the TSIG record, which dns_message_gettsig() delivers separately from the sections. The
// buffer is fixed: data over 4096 bytes is not retried but returned as an error, after the heading
// has been printed.
umo_result_t printrdata(dns_message_t *msg, dns_rdataset_t *rdataset, const dns_name_t *owner,
                        const char *set_name, umo_boolean_t headers) {
  UMO_UNUSED(msg);
  debug("printrdata()");
  if (headers) printf(";; %s SECTION:\n", set_name);
  char tbuf[4096];
  umo_buffer_t target;
  umo_buffer_init(&target, tbuf, sizeof(tbuf));
  umo_result_t result = dns_rdataset_totext(rdataset, owner, false, false, &target);
  if (result != UMO_R_SUCCESS) return result;
  printf("%.*s", int(umo_buffer_usedlength(&target)), tbuf);
  return UMO_R_SUCCESS;
}

// The name at the end of the answer's CNAME chain, starting at qname.
void chase_cnamechain(dns_message_t *msg, dns_name_t *qname) {
  // Each step uses up one answer record, so the count bounds the walk and a CNAME loop cannot keep
  // it going. With www an alias for web and web having an address, the first step moves to web,
  // the second finds no CNAME and returns.
  unsigned int i = msg->counts[DNS_SECTION_ANSWER];
  while (i-- > 0) {
    dns_rdataset_t *rdataset = nullptr;
    umo_result_t result = dns_message_findname(msg, DNS_SECTION_ANSWER, qname,
                                               dns_rdatatype_cname, 0, nullptr, &rdataset);
    if (result != UMO_R_SUCCESS) return;
    result = dns_rdataset_first(rdataset);
    check_result(result, "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_cname_t cname;
    result = dns_rdata_tostruct(&rdata, &cname, nullptr);
    check_result(result, "dns_rdata_tostruct");
    // qname is overwritten in place at each step, so callers pass a copy with storage of its own.
    result = dns_name_copy(&cname.cname, qname, nullptr);
    check_result(result, "dns_name_copy");
    dns_rdata_freestruct(&cname);
  }
}

// Queues a copy of an answered lookup for another type, at the tail of lookup_list. The options
// carry over from the original.
void queue_followup(trawl_lookup_t *from, const char *name, dns_rdatatype_t type) {
  trawl_lookup_t *lookup = clone_lookup(from, UMO_FALSE);
  umo_string_strlcpy(lookup->textname, name, sizeof(lookup->textname));
  lookup->rdtype = type;
  lookup->rdtypeset = UMO_TRUE;
  // The name was already resolved in full, so the copy must not carry on at the original's place
  // in the search list.
  lookup->origin = nullptr;
  // Gives the copy the full number of tries instead of what the original had left.
  lookup->retries = uint32_t(tries);
  UMO_LIST_APPEND(lookup_list, lookup, link);
}
}  // namespace

// --- Engine callbacks -----------------------------------------------------------------------

void trawlhost_shutdown(void) { umo_app_shutdown(); }

void received(unsigned int bytes, umo_sockaddr_t *from, trawl_query_t *query) {
  if (short_form) return;
  umo_time_t now;
  umo_time_now(&now);
  // The difference is in microseconds; dividing by 1000 drops the fraction, so 23900 shows as 23
  // ms.
  uint64_t diff = umo_time_microdiff(&now, &query->time_sent);
  char fromtext[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(from, fromtext, sizeof(fromtext));
  printf("Received %u bytes from %s in %d ms\n", bytes, fromtext, int(diff / 1000));
}

// Must agree with the test in trying(), or the engine would format names for nothing or leave out
// ones that are shown.
bool trying_shown(void) { return !short_form; }

void trying(char *frm, trawl_lookup_t *lookup) {
  UMO_UNUSED(lookup);
  if (!short_form) printf("Trying \"%s\"\n", frm);
}

// Prints one reply and, for a plain name, queues the lookups that follow from it. In short form
// only the answer section is shown.
umo_result_t printmessage(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers) {
  UMO_UNUSED(headers);
  // The run is marked as failed up front, so each early return below leaves the mark in place.
  // Only the last lines clear it, and not if an earlier reply had failed: one failure decides the
  // exit status for the whole run.
  bool force_error = seen_error == 1;
  seen_error = 1;
  trawl_lookup_t *l = query->lookup;

  if (listed_server && !printed_server) {
    char sockstr[UMO_SOCKADDR_FORMATSIZE];
    printf("Using domain server:\n");
    printf("Name: %s\n", query->userarg);
    umo_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    printf("Address: %s\n", sockstr);
    printf("Aliases: \n\n");
    printed_server = UMO_TRUE;
  }

  // An error code ends the reply here, before follow-ups are queued, so a name that failed for A
  // is not asked for AAAA and MX. The return value is success because the reply was handled;
  // seen_error stays 1.
  if (msg->rcode != 0) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(l->name, namestr, sizeof(namestr));
    // For NXDOMAIN the text the lookup was queued with is shown; for other codes, the name that
    // was actually queried.
    const char *shown = msg->rcode == dns_rcode_nxdomain ? l->textname : namestr;
    if (identify_previous_line)
      printf("Nameserver %s:\n\t%s not found: %d(%s)\n", query->servname, shown, int(msg->rcode),
             rcode_totext(msg->rcode));
    else
      printf("Host %s not found: %d(%s)\n", shown, int(msg->rcode), rcode_totext(msg->rcode));
    return UMO_R_SUCCESS;
  }

  // The follow-ups ask for the end of the alias chain, so the aliases are not listed again. They
  // have types other than A, so they cannot queue more in turn.
  if (default_lookups && l->rdtype == dns_rdatatype_a) {
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_init(&fixed);
    umo_result_t result = dns_name_copy(l->name, name, nullptr);
    check_result(result, "dns_name_copy");
    chase_cnamechain(msg, name);
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    queue_followup(l, namestr, dns_rdatatype_aaaa);
    queue_followup(l, namestr, dns_rdatatype_mx);
  }

  const dns_name_t *tsigname = nullptr;
  dns_rdataset_t *tsig = dns_message_gettsig(msg, &tsigname);
  if (!short_form) {
    bool did_flag = false;
    // The mask keeps the opcode inside its table. The status is NOERROR whenever this line is
    // reached, since other codes returned above.
    printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", opcodetext[msg->opcode & 0xf],
           rcode_totext(msg->rcode), unsigned(msg->id));
    printf(";; flags: ");
    static const struct {
      unsigned int bit;
      const char *text;
    } flagtext[] = {{DNS_MESSAGEFLAG_QR, "qr"}, {DNS_MESSAGEFLAG_AA, "aa"},
                    {DNS_MESSAGEFLAG_TC, "tc"}, {DNS_MESSAGEFLAG_RD, "rd"},
                    {DNS_MESSAGEFLAG_RA, "ra"}, {DNS_MESSAGEFLAG_AD, "ad"},
                    {DNS_MESSAGEFLAG_CD, "cd"}};
    for (const auto &f : flagtext) {
      if ((msg->flags & f.bit) == 0) continue;
      printf("%s%s", did_flag ? " " : "", f.text);
      did_flag = true;
    }
    printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
           msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
           msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
    // EDNS reuses fields of the OPT record: bits 16 to 23 of the TTL are the version and the class
    // is the UDP size. A TTL of 0x00010000 with class 4096 prints version 1 and udp=4096.
    dns_rdataset_t *opt = dns_message_getopt(msg);
    if (opt != nullptr)
      printf(";; EDNS: version: %u, udp=%u\n", unsigned((opt->ttl & 0x00ff0000) >> 16),
             unsigned(opt->rdclass));
    if (tsig != nullptr) printf(";; PSEUDOSECTIONS: TSIG\n");
  }
  umo_result_t result;
  if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_QUESTION]) && !short_form) {
    printf("\n");
    result = printsection(msg, DNS_SECTION_QUESTION, "QUESTION", UMO_TRUE, query);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER])) {
    if (!short_form) printf("\n");
    result = printsection(msg, DNS_SECTION_ANSWER, "ANSWER", !short_form, query);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_AUTHORITY]) && !short_form) {
    printf("\n");
    result = printsection(msg, DNS_SECTION_AUTHORITY, "AUTHORITY", UMO_TRUE, query);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ADDITIONAL]) && !short_form) {
    printf("\n");
    result = printsection(msg, DNS_SECTION_ADDITIONAL, "ADDITIONAL", UMO_TRUE, query);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (tsig != nullptr && !short_form) {
    printf("\n");
    result = printrdata(msg, tsig, tsigname, "PSEUDOSECTION TSIG", UMO_TRUE);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (!short_form) printf("\n");
  // Said only when the user narrowed the question. In a default run an empty AAAA or MX answer is
  // normal and passes in silence.
  if (short_form && !default_lookups && UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER])) {
    char namestr[DNS_NAME_FORMATSIZE];
    char typestr[DNS_RDATATYPE_FORMATSIZE];
    dns_name_format(l->name, namestr, sizeof(namestr));
    dns_rdatatype_format(l->rdtype, typestr, sizeof(typestr));
    printf("%s has no %s record\n", namestr, typestr);
  }
  seen_error = force_error ? 1 : 0;
  return UMO_R_SUCCESS;
}

// --- Command line ------------------------------------------------------------------------

namespace {
// First pass, run before setup_libs() so that the memory and debug switches are already set while
// the libraries start. It acts on -m and -D only, and a bad option ends the run here.
void pre_parse_args(int argc, char **argv) {
  int c;
  while ((c = umo_commandline_parse(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'm':
        // Repeated -m options add up. A word that matches none of the three sets no flag but still
        // turns on memdebugging.
        memdebugging = UMO_TRUE;
        if (strcasecmp("trace", umo_commandline_argument) == 0)
          umo_mem_debugging |= UMO_MEM_DEBUGTRACE;
        else if (strcasecmp("record", umo_commandline_argument) == 0)
          umo_mem_debugging |= UMO_MEM_DEBUGRECORD;
        else if (strcasecmp("usage", umo_commandline_argument) == 0)
          umo_mem_debugging |= UMO_MEM_DEBUGUSAGE;
        break;
      case 'D':
        // The first -D turns on debugging, a second one adds timing.
        if (debugging) debugtiming = UMO_TRUE;
        debugging = UMO_TRUE;
        break;
      case '?':
        show_usage();
      default:
        break;
    }
  }
  // Makes the parser start again at the first argument; without it parse_args() would see no
  // options.
  umo_commandline_reset = UMO_TRUE;
}

// Second pass: builds the single lookup that starts the run. It is queued only at the end, once
// all options are known.
void parse_args(int argc, char **argv) {
  trawl_lookup_t *lookup = make_empty_lookup();
  lookup->servfail_stops = UMO_FALSE;
  lookup->comments = UMO_FALSE;

  int c;
  while ((c = umo_commandline_parse(argc, argv, optstring)) != -1) {
    const char *arg = umo_commandline_argument;
    switch (c) {
      // Zone transfers run over TCP. The short form is kept, so the zone is listed as sentences
      // unless another option asks for verbose output.
      case 'l':
        lookup->tcp_mode = UMO_TRUE;
        lookup->rdtype = dns_rdatatype_axfr;
        lookup->rdtypeset = UMO_TRUE;
        fatalexit = 3;
        break;
      case 'v':
      case 'd':
        short_form = UMO_FALSE;
        break;
      case 'r':
        lookup->recurse = UMO_FALSE;
        break;
      case 't': {
        dns_rdatatype_t rdtype;
        uint32_t serial = 0;
        umo_result_t result;
        // The serial follows the equals sign: "ixfr=42" asks for the changes since serial 42. Text
        // without digits there gives 0.
        if (strncasecmp(arg, "ixfr=", 5) == 0) {
          rdtype = dns_rdatatype_ixfr;
          serial = uint32_t(strtoul(arg + 5, nullptr, 10));
          result = UMO_R_SUCCESS;
        } else {
          result = dns_rdatatype_fromstring(&rdtype, arg);
        }
        if (result != UMO_R_SUCCESS) {
          fatalexit = 2;
          fatal("invalid type: %s\n", arg);
        }
        // A transfer chosen earlier stays, and the type given here becomes its filter through
        // list_type. That way "-l -t MX" and "-t MX -l" mean the same.
        if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr) lookup->rdtype = rdtype;
        lookup->rdtypeset = UMO_TRUE;
        // Cleared for every type and set again below for A, AAAA and MX, to the value main()
        // starts with.
        idnoptions = 0;
        // Unlike -l, "-t AXFR" shows all records, in zone-file text.
        if (rdtype == dns_rdatatype_axfr) {
          list_type = dns_rdatatype_any;
          short_form = UMO_FALSE;
          lookup->tcp_mode = UMO_TRUE;
        } else if (rdtype == dns_rdatatype_ixfr) {
          lookup->ixfr_serial = serial;
          lookup->tcp_mode = UMO_TRUE;
          list_type = rdtype;
        } else if (rdtype == dns_rdatatype_a || rdtype == dns_rdatatype_aaaa ||
                   rdtype == dns_rdatatype_mx) {
          idnoptions = 0x100;
          list_type = rdtype;
        } else {
          list_type = rdtype;
        }
        list_addresses = UMO_FALSE;
        default_lookups = UMO_FALSE;
        break;
      }
      case 'c': {
        dns_rdataclass_t rdclass;
        if (dns_rdataclass_fromstring(&rdclass, arg) != UMO_R_SUCCESS) {
          fatalexit = 2;
          fatal("invalid class: %s\n", arg);
        }
        lookup->rdclass = rdclass;
        lookup->rdclassset = UMO_TRUE;
        default_lookups = UMO_FALSE;
        break;
      }
      case 'a':
        // As with -t, an earlier -l is kept, and the transfer then lists every type.
        if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr)
          lookup->rdtype = dns_rdatatype_any;
        list_type = dns_rdatatype_any;
        list_addresses = UMO_FALSE;
        lookup->rdtypeset = UMO_TRUE;
        short_form = UMO_FALSE;
        default_lookups = UMO_FALSE;
        break;
      case 'i':
        lookup->ip6_int = UMO_TRUE;
        break;
      case 'n':  // accepted for compatibility
      case 'm':  // taken by the first pass
      case 'D':
        break;
      case 'w':
        timeout = INT_MAX;
        break;
      case 'W': {
        // Zero, negative numbers and text that is no number all become 1.
        int t = atoi(arg);
        timeout = t < 1 ? 1 : unsigned(t);
        break;
      }
      case 'R':
        // The argument counts retries, tries includes the first attempt: "-R 3" gives 4. The lower
        // bound is 2, so "-R 0" still makes two.
        tries = atoi(arg) + 1;
        if (tries < 2) tries = 2;
        break;
      case 'T':
        lookup->tcp_mode = UMO_TRUE;
        break;
      case 'C':
        debug("showing all SOAs");
        // The search starts with the zone's NS records; the engine then asks
        // every server for the SOA.
        lookup->rdtype = dns_rdatatype_ns;
        lookup->rdtypeset = UMO_TRUE;
        lookup->rdclass = dns_rdataclass_in;
        lookup->rdclassset = UMO_TRUE;
        // -C sets type and class itself, replacing an earlier -t or -c; one given after it wins.
        lookup->ns_search_only = UMO_TRUE;
        lookup->trace_root = UMO_TRUE;
        identify_previous_line = UMO_TRUE;
        default_lookups = UMO_FALSE;
        break;
      case 'N':
        debug("setting NDOTS to %s", arg);
        ndots = atoi(arg);
        break;
      case '4':
        // Each of -4 and -6 marks the other family as absent, so giving both ends in the fatal()
        // of the second.
        if (have_ipv4) {
          umo_net_disableipv6();
          have_ipv6 = UMO_FALSE;
        } else {
          fatal("can't find IPv4 networking");
        }
        break;
      case '6':
        if (have_ipv6) {
          umo_net_disableipv4();
          have_ipv4 = UMO_FALSE;
        } else {
          fatal("can't find IPv6 networking");
        }
        break;
      case 's':
        lookup->servfail_stops = UMO_TRUE;
        break;
      default:
        show_usage();
    }
  }

  // Taken after the loop so that -R counts wherever it stands among the options.
  lookup->retries = uint32_t(tries);
  if (umo_commandline_index >= argc) show_usage();
  char hostname[TRAWL_TEXTLEN];
  umo_string_strlcpy(hostname, argv[umo_commandline_index], sizeof(hostname));
  // The second plain argument is the server; further ones are ignored. check_ra is set only when
  // the user named no server.
  if (argc > umo_commandline_index + 1) {
    set_nameserver(argv[umo_commandline_index + 1]);
    debug("server is %s", argv[umo_commandline_index + 1]);
    listed_server = UMO_TRUE;
  } else {
    check_ra = UMO_TRUE;
  }
  lookup->pending = UMO_FALSE;
  char store[TRAWL_TEXTLEN];
  if (get_reverse(store, sizeof(store), hostname, lookup->ip6_int, UMO_TRUE) == UMO_R_SUCCESS) {
    umo_string_strlcpy(lookup->textname, store, sizeof(lookup->textname));
    lookup->rdtype = dns_rdatatype_ptr;
    lookup->rdtypeset = UMO_TRUE;
    default_lookups = UMO_FALSE;
  } else {
    umo_string_strlcpy(lookup->textname, hostname, sizeof(lookup->textname));
    usesearch = UMO_TRUE;
  }
  lookup->new_search = UMO_TRUE;
  UMO_LIST_APPEND(lookup_list, lookup, link);
}
}  // namespace

// Sets the defaults, lets the options change them, then hands control to the event loop, which
// starts the queued lookup through onrun_callback.
int main(int argc, char **argv) {
  tries = 2;
  fatalexit = 1;
  idnoptions = 0x100;
  // The lists must be ready before parse_args(), which appends to lookup_list.
  UMO_LIST_INIT(lookup_list);
  UMO_LIST_INIT(server_list);
  UMO_LIST_INIT(search_list);

  debug("main()");
  progname = argv[0];
  pre_parse_args(argc, argv);
  umo_result_t result = umo_app_start();
  check_result(result, "umo_app_start");
  setup_libs();
  // Runs after setup_libs() and before setup_system(), so the system set-up sees the servers and
  // switches chosen by the user.
  parse_args(argc, argv);
  setup_system();
  result = umo_app_onrun(mctx, global_task, onrun_callback, nullptr);
  check_result(result, "umo_app_onrun");
  (void)umo_app_run();
  // Reached when the loop has ended. Outstanding work is cancelled before the libraries it uses
  // are taken down.
  cancel_all();
  destroy_libs();
  umo_app_finish();
  return seen_error == 0 ? 0 : 1;
}
