// querist: the lookup tool with a small command language. Given a name on its
// command line it runs that one lookup and exits; otherwise it reads commands
// from standard input, one per line (prompting on a terminal), and looks up every
// name typed. "set" words change the defaults of later lookups. Replies are
// printed in its own layout: the server used, "Non-authoritative answer:", one
// block per record with a phrase for its type, then the authoritative servers.
#include <trawl/trawl.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <umo/app.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/string.h>

#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>

namespace {
// addlookup copies tcpmode and recurse into each new lookup, so a later "set" does not touch one
// already queued. short_form is not copied: printmessage reads it when the reply arrives, and
// false adds the detailed listing of all four sections before the normal answer.
umo_boolean_t short_form = UMO_TRUE, tcpmode = UMO_FALSE, recurse = UMO_TRUE,
              nofail = UMO_TRUE;
// Type and class are kept as text. setoption stores a word only after testtype or testclass
// accepts it, and addlookup parses the text again for each name.
char deftype[32] = "A";
char defclass[32] = "IN";
char domainopt[TRAWL_TEXTLEN - 1] = "";
umo_boolean_t identify = UMO_FALSE, aaonly = UMO_FALSE;
umo_boolean_t comments = UMO_TRUE, stats = UMO_TRUE, section_question = UMO_TRUE,
              section_answer = UMO_TRUE, section_authority = UMO_TRUE,
              section_additional = UMO_TRUE;
// The sense of this flag changes during start-up. While parse_args runs, true means the command
// line held a name. main then inverts it before the event loop, and from there on true means
// commands are still to be read. It starts false, so a run without a name enters the loop with it
// true.
umo_boolean_t in_use = UMO_FALSE;
umo_boolean_t interactive = UMO_FALSE;
// The event that first started getinput. It is kept so that trawlhost_shutdown can send it again
// to wake the reader after a lookup, and main frees it after the loop. It stays null when a name
// was given on the command line.
umo_event_t *global_event = nullptr;
// Two halves of the exit status, joined by a bitwise or in main. query_error drops to 0 once a
// reply is printed, print_error rises to 1 on a reply with a non-zero rcode. A good reply followed
// by NXDOMAIN gives 0 | 1 = 1, and a run without any reply gives 1 too.
int query_error = 1;
int print_error = 0;

// Indexed by the numeric record type, so position decides the meaning and unused numbers need a
// filler: type 15 picks "mail exchanger = ". The entries bring their own separator, because
// printrdata puts the data straight behind them.
const char *const rtypetext[] = {
    "rtype_0 = ",          // 0
    "internet address = ", // 1
    "nameserver = ",       // 2
    "md = ",               // 3
    "mf = ",               // 4
    "canonical name = ",   // 5
    "soa = ",              // 6
    "mb = ",               // 7
    "mg = ",               // 8
    "mr = ",               // 9
    "rtype_10 = ",         // 10
    "protocol = ",         // 11
    "name = ",             // 12
    "hinfo = ",            // 13
    "minfo = ",            // 14
    "mail exchanger = ",   // 15
    "text = ",             // 16
    "rp = ",               // 17
    "afsdb = ",            // 18
    "x25 address = ",      // 19
    "isdn address = ",     // 20
    "rt = ",               // 21
    "nsap = ",             // 22
    "nsap_ptr = ",         // 23
    "signature = ",        // 24
    "key = ",              // 25
    "px = ",               // 26
    "gpos = ",             // 27
    "has AAAA address ",   // 28
    "loc = ",              // 29
    "next = ",             // 30
    "rtype_31 = ",         // 31
    "rtype_32 = ",         // 32
    "service = ",          // 33
    "rtype_34 = ",         // 34
    "naptr = ",            // 35
    "kx = ",               // 36
    "cert = ",             // 37
    "v6 address = ",       // 38
    "dname = ",            // 39
    "rtype_40 = ",         // 40
    "optional = "          // 41
};
// Bound for indexing rtypetext: the 42 entries cover types 0 to 41, and printrdata falls back to a
// numeric label from 42 up.
const unsigned int n_known_rrtypes = sizeof(rtypetext) / sizeof(rtypetext[0]);

const char *const rcodetext[] = {"NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",
                                 "NOTIMP",     "REFUSED",    "YXDOMAIN",   "YXRRSET",
                                 "NXRRSET",    "NOTAUTH",    "NOTZONE",    "RESERVED11",
                                 "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
                                 "BADVERS"};

// Values 0 to 16 come from the table, larger ones are written as a question mark and the number.
// That text sits in a static buffer which the next such call overwrites, so use it at once.
const char *rcode_totext(dns_rcode_t rcode) {
  // Room for the question mark, five digits and the NUL, as in "?65535".
  static char buf[7];
  if (rcode < sizeof(rcodetext) / sizeof(rcodetext[0])) return rcodetext[rcode];
  snprintf(buf, sizeof(buf), "?%u", unsigned(rcode));
  return buf;
}

// For A records only: the stack buffer holds the longest dotted quad, 15 characters, and a NUL.
// printsection checks the type before it calls.
void printa(dns_rdata_t *rdata) {
  char text[sizeof("255.255.255.255")];
  umo_buffer_t b;
  umo_buffer_init(&b, text, sizeof(text));
  umo_result_t result = dns_rdata_totext(rdata, nullptr, &b);
  check_result(result, "dns_rdata_totext");
  // The used length of the buffer sets the printf precision, so no terminating NUL is needed.
  printf("Address: %.*s\n", int(umo_buffer_usedlength(&b)), text);
}

// Prints the phrase for the type, then the data as text. The length of that text is not known
// beforehand, so the conversion is tried with 1024 bytes, then 2048, 4096 and so on for as long as
// the result is UMO_R_NOSPACE.
void printrdata(dns_rdata_t *rdata) {
  if (rdata->type < n_known_rrtypes)
    printf("%s", rtypetext[rdata->type]);
  else
    printf("rdata_%d = ", int(rdata->type));
  unsigned int size = 1024;
  for (;;) {
    umo_buffer_t *b = nullptr;
    umo_result_t result = umo_buffer_allocate(mctx, &b, size);
    check_result(result, "umo_buffer_allocate");
    result = dns_rdata_totext(rdata, nullptr, b);
    if (result == UMO_R_NOSPACE) {
      // The buffer that was too small goes before the retry, and the next pass starts with a fresh
      // one, so no half-written text ends up in front of the new attempt.
      umo_buffer_free(&b);
      size *= 2;
      continue;
    }
    check_result(result, "dns_rdata_totext");
    printf("%.*s\n", int(umo_buffer_usedlength(b)), reinterpret_cast<char *>(umo_buffer_base(b)));
    umo_buffer_free(&b);
    return;
  }
}

// Unpacks the record into a struct and prints a line per field. The struct is released last, after
// its names have been formatted.
void printsoa(dns_rdata_t *rdata) {
  dns_rdata_soa_t soa;
  umo_result_t result = dns_rdata_tostruct(rdata, &soa, nullptr);
  check_result(result, "dns_rdata_tostruct");
  char namebuf[DNS_NAME_FORMATSIZE];
  // namebuf serves both names in turn, so each has to be printed before the next is formatted.
  dns_name_format(&soa.origin, namebuf, sizeof(namebuf));
  printf("\torigin = %s\n", namebuf);
  dns_name_format(&soa.contact, namebuf, sizeof(namebuf));
  printf("\tmail addr = %s\n", namebuf);
  printf("\tserial = %u\n", soa.serial);
  printf("\trefresh = %u\n", soa.refresh);
  printf("\tretry = %u\n", soa.retry);
  printf("\texpire = %u\n", soa.expire);
  printf("\tminimum = %u\n", soa.minimum);
  dns_rdata_freestruct(&soa);
}

// Prints one section in the short layout: names, then the record sets of a name, then the records
// of a set. An empty section counts as success. Errors are returned only from stepping through the
// names; a record loop just stops at the first result that is not success.
umo_result_t printsection(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers,
                          dns_section_t section) {
  UMO_UNUSED(query);
  UMO_UNUSED(headers);
  debug("printsection()");
  umo_result_t result = dns_message_firstname(msg, section);
  if (result == UMO_R_NOMORE) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list); rdataset != nullptr;
         rdataset = UMO_LIST_NEXT(rdataset, link)) {
      for (umo_result_t loopresult = dns_rdataset_first(rdataset); loopresult == UMO_R_SUCCESS;
           loopresult = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        // Only addresses in the answer get the two-line Name and Address form. An A record in the
        // additional section goes through printrdata and reads "internet address = ".
        if (rdata.type == dns_rdatatype_a && section == DNS_SECTION_ANSWER) {
          printf("Name:\t%s\n", namebuf);
          printa(&rdata);
        } else if (rdata.type == dns_rdatatype_soa) {
          printf("%s\n", namebuf);
          printsoa(&rdata);
        } else {
          printf("%s\t", namebuf);
          printrdata(&rdata);
        }
      }
    }
    result = dns_message_nextname(msg, section);
    if (result == UMO_R_NOMORE) break;
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// The long form of printsection, with a heading for the section and a TTL under each record.
// printmessage runs it over all four sections when short_form is off.
umo_result_t detailsection(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers,
                           dns_section_t section) {
  UMO_UNUSED(query);
  debug("detailsection()");
  if (headers) {
    switch (section) {
      case DNS_SECTION_QUESTION: puts("    QUESTIONS:"); break;
      case DNS_SECTION_ANSWER: puts("    ANSWERS:"); break;
      case DNS_SECTION_AUTHORITY: puts("    AUTHORITY RECORDS:"); break;
      case DNS_SECTION_ADDITIONAL: puts("    ADDITIONAL RECORDS:"); break;
    }
  }
  umo_result_t result = dns_message_firstname(msg, section);
  if (result == UMO_R_NOMORE) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list); rdataset != nullptr;
         rdataset = UMO_LIST_NEXT(rdataset, link)) {
      // A question has a name, type and class but no record data, so it is printed from the record
      // set itself and not in the record loop below.
      if (section == DNS_SECTION_QUESTION) {
        char typebuf[DNS_RDATATYPE_FORMATSIZE], classbuf[DNS_RDATACLASS_FORMATSIZE];
        dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
        dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
        printf("\t%s, ", namebuf);
        printf("type = %s, ", typebuf);
        printf("class = %s\n", classbuf);
      }
      for (umo_result_t loopresult = dns_rdataset_first(rdataset); loopresult == UMO_R_SUCCESS;
           loopresult = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        printf("    ->  %s\n", namebuf);
        if (rdata.type == dns_rdatatype_soa) {
          printsoa(&rdata);
        } else {
          printf("\t");
          printrdata(&rdata);
        }
        printf("\tttl = %u\n", rdataset->ttl);
      }
    }
    result = dns_message_nextname(msg, section);
    if (result == UMO_R_NOMORE) break;
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// --- Settings ---------------------------------------------------------------------------

void show_settings(umo_boolean_t serv_only) {
  // The address is worked out anew from the stored name and the current port, so this reflects the
  // port setting of the moment and not one saved with the server.
  for (trawl_server_t *srv = UMO_LIST_HEAD(server_list); srv != nullptr;
       srv = UMO_LIST_NEXT(srv, link)) {
    umo_sockaddr_t sockaddr;
    umo_result_t result = get_address(srv->servername, port, &sockaddr);
    check_result(result, "get_address");
    char sockstr[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(&sockaddr, sockstr, sizeof(sockstr));
    printf("Default server: %s\nAddress: %s\n", srv->userarg, sockstr);
  }
  // The "server" command stops here; "set all" goes on to the options.
  if (serv_only) return;
  printf("\nSet options:\n");
  printf("  %s\t\t\t%s\t\t%s\n", tcpmode ? "vc" : "novc", short_form ? "nodebug" : "debug",
         debugging ? "d2" : "nod2");
  printf("  %s\t\t%s\n", usesearch ? "search" : "nosearch", recurse ? "recurse" : "norecurse");
  printf("  timeout = %d\t\tretry = %d\tport = %d\tndots = %d\n", int(timeout), tries, int(port),
         ndots);
  printf("  querytype = %-8s\tclass = %s\n", deftype, defclass);
  printf("  srchlist = ");
  for (trawl_searchlist_t *listent = UMO_LIST_HEAD(search_list); listent != nullptr;
       listent = UMO_LIST_NEXT(listent, link)) {
    printf("%s", listent->origin);
    // The slash is printed only when another entry follows, so two origins come out as "a/b".
    if (UMO_LIST_NEXT(listent, link) != nullptr) printf("/");
  }
  printf("\n");
}

// Run before setoption stores the word, so a typing error leaves deftype as it was. The parsed
// number is dropped, only the verdict counts.
bool testtype(const char *typetext) {
  dns_rdatatype_t rdtype;
  if (dns_rdatatype_fromstring(&rdtype, typetext) == UMO_R_SUCCESS) return true;
  printf("unknown query type: %s\n", typetext);
  return false;
}

// The same gate for class words: defclass changes only when this returns true.
bool testclass(const char *typetext) {
  dns_rdataclass_t rdclass;
  if (dns_rdataclass_fromstring(&rdclass, typetext) == UMO_R_SUCCESS) return true;
  printf("unknown query class: %s\n", typetext);
  return false;
}

// *out is left alone when parse_uint rejects the value, which is why callers load the current
// setting into it first.
void set_number(const char *value, uint32_t max, const char *desc, uint32_t *out) {
  uint32_t n;
  if (parse_uint(&n, value, max, desc) == UMO_R_SUCCESS) *out = n;
}

// Matches the option on its first n characters, without regard to case.
bool opt_is(const char *opt, const char *word, size_t n) { return strncasecmp(opt, word, n) == 0; }

// Takes one option word, from a "set" command or from an argument with its dash removed; the first
// matching test wins. The length given to opt_is sets how strict a test is. With 3, "vc" includes
// its NUL and must match whole, while "rec" accepts "recurse" and any other word that starts that
// way.
void setoption(char *opt) {
  // Each spelling is paired with its length, kept as text and turned into a number by atoi below.
  // The length includes the "=", so after a match strchr is sure to find one.
  static const char *const typeopts[][2] = {
      {"type=", "5"}, {"ty=", "3"}, {"querytype=", "10"}, {"query=", "6"}, {"qu=", "3"}, {"q=", "2"}};
  uint32_t n;
  // Four characters include the NUL, so only the whole word "all" matches.
  if (opt_is(opt, "all", 4)) {
    show_settings(UMO_FALSE);
    return;
  }
  if (opt_is(opt, "class=", 6) || opt_is(opt, "cl=", 3)) {
    const char *value = strchr(opt, '=') + 1;
    if (testclass(value)) umo_string_strlcpy(defclass, value, sizeof(defclass));
    return;
  }
  for (const auto &t : typeopts) {
    if (opt_is(opt, t[0], size_t(atoi(t[1])))) {
      const char *value = strchr(opt, '=') + 1;
      if (testtype(value)) umo_string_strlcpy(deftype, value, sizeof(deftype));
      return;
    }
  }
  // The text is also kept in domainopt: a -domain= argument is parsed before setup_system runs,
  // and main applies it once more afterwards.
  if (opt_is(opt, "domain=", 7) || opt_is(opt, "do=", 3)) {
    umo_string_strlcpy(domainopt, strchr(opt, '=') + 1, sizeof(domainopt));
    set_search_domain(domainopt);
    usesearch = UMO_TRUE;
  } else if (opt_is(opt, "port=", 5) || opt_is(opt, "po=", 3)) {
    // The current port goes in first, so a rejected number changes nothing. The limit of 65535
    // makes the cast back to in_port_t lossless.
    n = port;
    set_number(strchr(opt, '=') + 1, 65535, "port", &n);
    port = in_port_t(n);
  } else if (opt_is(opt, "timeout=", 8) || opt_is(opt, "t=", 2)) {
    n = timeout;
    set_number(strchr(opt, '=') + 1, UINT_MAX, "timeout", &n);
    timeout = n;
  } else if (opt_is(opt, "rec", 3)) {
    recurse = UMO_TRUE;
  } else if (opt_is(opt, "norec", 5)) {
    recurse = UMO_FALSE;
  } else if (opt_is(opt, "retry=", 6) || opt_is(opt, "ret=", 4)) {
    n = uint32_t(tries);
    // The limit INT_MAX keeps the number inside the signed int it is cast to.
    set_number(strchr(opt, '=') + 1, INT_MAX, "tries", &n);
    tries = int(n);
  } else if (opt_is(opt, "def", 3)) {
    usesearch = UMO_TRUE;
  } else if (opt_is(opt, "nodef", 5)) {
    usesearch = UMO_FALSE;
  } else if (opt_is(opt, "vc", 3)) {
    tcpmode = UMO_TRUE;
  } else if (opt_is(opt, "novc", 5)) {
    tcpmode = UMO_FALSE;
  } else if (opt_is(opt, "deb", 3)) {
    // "debug" sets these two as a pair and "nodebug" reverses both. "d2" is separate and changes
    // only debugging.
    short_form = UMO_FALSE;
    showsearch = UMO_TRUE;
  } else if (opt_is(opt, "nodeb", 5)) {
    short_form = UMO_TRUE;
    showsearch = UMO_FALSE;
  } else if (opt_is(opt, "d2", 2)) {
    debugging = UMO_TRUE;
  } else if (opt_is(opt, "nod2", 4)) {
    debugging = UMO_FALSE;
  } else if (opt_is(opt, "search", 3)) {
    usesearch = UMO_TRUE;
  } else if (opt_is(opt, "nosearch", 5)) {
    usesearch = UMO_FALSE;
  } else if (opt_is(opt, "sil", 3)) {
    // accepted for compatibility
  } else if (opt_is(opt, "fail", 3)) {
    nofail = UMO_FALSE;
  } else if (opt_is(opt, "nofail", 3)) {
    nofail = UMO_TRUE;
  } else if (opt_is(opt, "ndots=", 6)) {
    n = uint32_t(ndots);
    set_number(&opt[6], 128, "ndots", &n);
    ndots = int(n);
  } else {
    printf("*** Invalid option: %s\n", opt);
  }
}

// --- Lookups -----------------------------------------------------------------------------

void addlookup(char *opt) {
  // Builds a lookup from the defaults of this moment and appends it to lookup_list. Nothing is
  // sent here; for typed names getinput starts it.
  debug("addlookup()");
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  if (dns_rdatatype_fromstring(&rdtype, deftype) != UMO_R_SUCCESS) {
    printf("unknown query type: %s\n", deftype);
    // A stored type that does not parse falls back to A, so the name is still looked up. The class
    // below falls back to IN in the same way.
    rdtype = dns_rdatatype_a;
  }
  if (dns_rdataclass_fromstring(&rdclass, defclass) != UMO_R_SUCCESS) {
    printf("unknown query class: %s\n", defclass);
    rdclass = dns_rdataclass_in;
  }
  trawl_lookup_t *lookup = make_empty_lookup();
  char store[TRAWL_TEXTLEN];
  if (get_reverse(store, sizeof(store), opt, lookup->ip6_int, UMO_TRUE) == UMO_R_SUCCESS) {
    umo_string_strlcpy(lookup->textname, store, sizeof(lookup->textname));
    lookup->rdtype = dns_rdatatype_ptr;
  } else {
    umo_string_strlcpy(lookup->textname, opt, sizeof(lookup->textname));
    lookup->rdtype = rdtype;
  }
  lookup->rdtypeset = UMO_TRUE;
  lookup->rdclass = rdclass;
  lookup->rdclassset = UMO_TRUE;
  lookup->trace = UMO_FALSE;
  lookup->trace_root = lookup->trace;
  lookup->ns_search_only = UMO_FALSE;
  lookup->identify = identify;
  lookup->recurse = recurse;
  lookup->aaonly = aaonly;
  lookup->retries = uint32_t(tries);
  lookup->udpsize = 0;
  lookup->comments = comments;
  lookup->tcp_mode = tcpmode;
  lookup->stats = stats;
  lookup->section_question = section_question;
  lookup->section_answer = section_answer;
  lookup->section_authority = section_authority;
  lookup->section_additional = section_additional;
  lookup->new_search = UMO_TRUE;
  // This can only clear the flag. With nofail off, the value from make_empty_lookup stands.
  if (nofail) lookup->servfail_stops = UMO_FALSE;
  lookup->origin = nullptr;
  debug("looking up %s", lookup->textname);
  UMO_LIST_APPEND(lookup_list, lookup, link);
}

// Makes the server the only one, keeping the old list when the name has no
// address (a typo must not end the session).
void change_server(char *name) {
  // "server" without a name changes nothing; the caller then simply lists the current servers.
  if (name == nullptr) return;
  // getaddresses collects its results in a lookup, so a throwaway one is made. It is not put on
  // lookup_list and is destroyed on both outcomes.
  trawl_lookup_t *probe = make_empty_lookup();
  umo_result_t result = UMO_R_SUCCESS;
  // Resolving the name may wait, so it is bracketed like the terminal read in get_next_command.
  // Each block needs its unblock.
  umo_app_block();
  int count = getaddresses(probe, name, &result);
  umo_app_unblock();
  if (count == 0) {
    printf("couldn't get address for '%s': %s\n", name, umo_result_totext(result));
  } else {
    flush_server_list();
    UMO_LIST_APPENDLIST(server_list, probe->my_server_list, link);
    check_ra = UMO_FALSE;
  }
  destroy_lookup(probe);
}

void do_next_command(char *input) {
  char *ptr = next_token(&input, " \t\r\n");
  if (ptr == nullptr) return;
  char *arg = next_token(&input, " \t\r\n");
  if (strcasecmp(ptr, "set") == 0 && arg != nullptr) {
    setoption(arg);
  } else if (strcasecmp(ptr, "server") == 0 || strcasecmp(ptr, "lserver") == 0) {
    change_server(arg);
    show_settings(UMO_TRUE);
  } else if (strcasecmp(ptr, "exit") == 0) {
    // Ends the loop in getinput, which then shuts the application down.
    in_use = UMO_FALSE;
  } else if (strcasecmp(ptr, "help") == 0 || strcasecmp(ptr, "?") == 0) {
    printf("The '%s' command is not yet implemented.\n", ptr);
  } else if (strcasecmp(ptr, "finger") == 0 || strcasecmp(ptr, "root") == 0 ||
             strcasecmp(ptr, "ls") == 0 || strcasecmp(ptr, "view") == 0) {
    printf("The '%s' command is not implemented.\n", ptr);
  } else {
    // Whatever is not a command is a name, so a host called "root" cannot be asked for by that
    // bare word.
    addlookup(ptr);
  }
}

void get_next_command(void) {
  // The buffer lives for one command and is freed only after do_next_command is done with the
  // words in it.
  auto *buf = static_cast<char *>(umo_mem_allocate(mctx, TRAWL_COMMSIZE));
  if (buf == nullptr) fatal("memory allocation failure");
  // Replies are flushed before the read, so they appear ahead of the prompt. The prompt goes to
  // stderr and stays out of redirected output.
  fflush(stdout);
  umo_app_block();
  if (interactive) {
    fputs("> ", stderr);
    fflush(stderr);
  }
  // End of input or a read error has the same effect as "exit".
  char *ptr = fgets(buf, TRAWL_COMMSIZE, stdin);
  umo_app_unblock();
  if (ptr == nullptr)
    in_use = UMO_FALSE;
  else
    do_next_command(ptr);
  umo_mem_free(mctx, buf);
}

// The command reader: runs on the engine's task between lookups.
void getinput(umo_task_t *task, umo_event_t *event) {
  UMO_UNUSED(task);
  // Only the first call stores the event; later calls are caused by sending that same event again.
  if (global_event == nullptr) global_event = event;
  // Commands that queue nothing, such as "set", keep the loop going. Once a name is queued, its
  // lookup is started under lookup_lock and the function returns, which frees the task to handle
  // the reply. Reading resumes when trawlhost_shutdown sends the event back.
  while (in_use) {
    get_next_command();
    LOCK(&lookup_lock);
    if (!UMO_LIST_EMPTY(lookup_list)) {
      start_lookup();
      UNLOCK(&lookup_lock);
      return;
    }
    UNLOCK(&lookup_lock);
  }
  umo_app_shutdown();
}

void flush_lookup_list(void) {
  // Lookups still queued have no queries yet: nothing of theirs is out.
  lookup_counter = 0;
  trawl_lookup_t *l = UMO_LIST_HEAD(lookup_list);
  while (l != nullptr) {
    // The successor is read first, because l is unlinked and may be gone after the calls below.
    trawl_lookup_t *next = UMO_LIST_NEXT(l, link);
    UMO_LIST_UNLINK(lookup_list, l, link);
    if (!try_clear_lookup(l)) {
      cancel_lookup(l);
    }
    l = next;
  }
}

// Dash words are options, the first other word is the name and later ones are name servers.
// addlookup copies the defaults on the spot, so "-type=mx example.com" asks for MX, while the same
// option after the name comes too late for it.
void parse_args(int argc, char **argv) {
  bool have_lookup = false;
  usesearch = UMO_TRUE;
  for (argc--, argv++; argc > 0; argc--, argv++) {
    debug("main parsing %s", argv[0]);
    if (argv[0][0] == '-') {
      if (argv[0][1] != '\0')
        setoption(&argv[0][1]);
      else
        have_lookup = true;
    } else if (!have_lookup) {
      have_lookup = true;
      in_use = UMO_TRUE;
      addlookup(argv[0]);
    } else {
      set_nameserver(argv[0]);
      check_ra = UMO_FALSE;
    }
  }
}
}  // namespace

// --- Engine callbacks -----------------------------------------------------------------------

void trawlhost_shutdown(void) {
  debug("trawlhost_shutdown()");
  // Leftover lookups go first, so getinput does not find and start an old one. Then in_use decides
  // between waking the reader and ending the application.
  flush_lookup_list();
  if (in_use) {
    // The command reader runs again once this event comes round.
    umo_event_t *event = global_event;
    // The send gets the address of a local copy, so global_event keeps its value whatever the call
    // does to its argument.
    umo_task_send(global_task, &event);
  } else {
    umo_app_shutdown();
  }
}

void received(unsigned int bytes, umo_sockaddr_t *from, trawl_query_t *query) {
  UMO_UNUSED(bytes);
  UMO_UNUSED(from);
  UMO_UNUSED(query);
}

bool trying_shown(void) { return false; }

void trying(char *frm, trawl_lookup_t *lookup) {
  UMO_UNUSED(frm);
  UMO_UNUSED(lookup);
}

umo_result_t printmessage(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers) {
  debug("printmessage()");
  // A reply counts here even if it carries an error rcode; that case is marked through print_error
  // below.
  query_error = 0;
  char servtext[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(&query->sockaddr, servtext, sizeof(servtext));
  printf("Server:\t\t%s\n", query->userarg);
  printf("Address:\t%s\n", servtext);
  puts("");
  if (!short_form) {
    puts("------------");
    detailsection(query, msg, UMO_TRUE, DNS_SECTION_QUESTION);
    detailsection(query, msg, UMO_TRUE, DNS_SECTION_ANSWER);
    detailsection(query, msg, UMO_TRUE, DNS_SECTION_AUTHORITY);
    detailsection(query, msg, UMO_TRUE, DNS_SECTION_ADDITIONAL);
    puts("------------");
  }
  // An error rcode ends the output but returns success: the reply has been dealt with, and the
  // failure reaches the exit status through print_error.
  if (msg->rcode != 0) {
    char nametext[DNS_NAME_FORMATSIZE];
    dns_name_format(query->lookup->name, nametext, sizeof(nametext));
    printf("** server can't find %s: %s\n", nametext, rcode_totext(msg->rcode));
    debug("returning with rcode == 0");
    print_error |= 1;
    return UMO_R_SUCCESS;
  }
  if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) puts("Non-authoritative answer:");
  if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]))
    printsection(query, msg, headers, DNS_SECTION_ANSWER);
  else
    printf("*** Can't find %s: No answer\n", query->lookup->textname);
  // The servers are listed only for non-authoritative replies to types other than A, which keeps a
  // plain address lookup short.
  if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0 && query->lookup->rdtype != dns_rdatatype_a) {
    puts("\nAuthoritative answers can be found from:");
    printsection(query, msg, headers, DNS_SECTION_AUTHORITY);
    printsection(query, msg, headers, DNS_SECTION_ADDITIONAL);
  }
  return UMO_R_SUCCESS;
}

int main(int argc, char **argv) {
  // Descriptor 0 is standard input, so piped commands run without a prompt.
  interactive = isatty(0) ? UMO_TRUE : UMO_FALSE;
  // The lists must be ready before parse_args, which may already queue a lookup.
  UMO_LIST_INIT(lookup_list);
  UMO_LIST_INIT(server_list);
  UMO_LIST_INIT(search_list);
  check_ra = UMO_TRUE;

  umo_result_t result = umo_app_start();
  check_result(result, "umo_app_start");
  setup_libs();
  progname = argv[0];
  parse_args(argc, argv);
  setup_system();
  if (domainopt[0] != '\0') set_search_domain(domainopt);
  if (in_use)
    result = umo_app_onrun(mctx, global_task, onrun_callback, nullptr);
  else
    result = umo_app_onrun(mctx, global_task, getinput, nullptr);
  check_result(result, "umo_app_onrun");
  // Switches in_use to its second sense. This has to follow the choice of start callback above,
  // which tests the first sense, and precede umo_app_run, since getinput tests the second.
  in_use = !in_use;
  (void)umo_app_run();
  puts("");
  debug("done, and starting to shut down");
  // Set only if getinput has run. It is freed once the loop has ended, when no further send can
  // need it, and before the libraries go.
  if (global_event != nullptr) umo_event_free(&global_event);
  cancel_all();
  destroy_libs();
  umo_app_finish();
  return query_error | print_error;
}
