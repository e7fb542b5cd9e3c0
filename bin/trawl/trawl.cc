// trawl: the flexible lookup tool. Its command line is a sequence of servers
// (@server), dash options, +keywords, types, classes and names; every name is one
// lookup, options before the first name apply to all of them and options after a
// name to that lookup only. ~/.trawlrc supplies default options and a batch file
// (-f) further command lines, run one after another. Output is the master-file
// text of each reply with comment lines around it, or the bare record data.
#include <trawl/trawl.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <umo/app.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/result.h>
#include <umo/string.h>

#include <dns/masterdump.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {
// In batch mode the answer of a line reaches stdout after the next line's query
// is out; a complaint about that next line goes out behind it, as it always did.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Only prints. Callers that must stop call usage, fatal or exit themselves.
void complain(const char *format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Batch lines name the same few types again and again: the answers of the type
// table for the last words asked are kept.
umo_result_t type_fromstring(dns_rdatatype_t *typep, const char *text) {
  // One remembered word with its type and result. Failures are kept as well, so a bare host name
  // that is tried as a type on line after line does not search the table each time.
  struct answer {
    char text[16];
    dns_rdatatype_t type;
    umo_result_t result;
  };
  // Eight slots, refilled in turn. An empty text marks a slot that has not been used.
  static answer answers[8];
  static unsigned int next = 0;
  size_t len = strlen(text);
  // Words of 16 characters or more would not fit with their NUL and go straight to the table.
  if (len >= sizeof(answers[0].text)) return dns_rdatatype_fromstring(typep, text);
  for (const answer &a : answers)
    if (a.text[0] != '\0' && strcmp(a.text, text) == 0) {
      // For a remembered failure *typep is left as it was, and the caller gets the same error as
      // the first time.
      if (a.result == UMO_R_SUCCESS) *typep = a.type;
      return a.result;
    }
  dns_rdatatype_t type = 0;
  umo_result_t result = dns_rdatatype_fromstring(&type, text);
  // The counter modulo 8 gives the slot, so the ninth new word replaces the first. Words are
  // compared with their case, so "mx" and "MX" take a slot each.
  answer &a = answers[next++ % 8];
  memcpy(a.text, text, len + 1);
  a.type = type;
  a.result = result;
  if (result == UMO_R_SUCCESS) *typep = type;
  return result;
}

// The template that lookups are cloned from. ~/.trawlrc lines and options before the first name
// change this object. Batch lines clone it until the end of the run, so main destroys it only
// after the event loop.
trawl_lookup_t *default_lookup = nullptr;
// Doubles as the flag for batch mode, tested by trawlhost_shutdown and main. It goes back to null
// when the file has been read to its end and closed.
char *batchname = nullptr;
FILE *batchfp = nullptr;
char *argv0 = nullptr;
// Result of the latest @server word, shown in the first greeting.
int addresscount = 0;
char domainopt[TRAWL_TEXTLEN];

// Output settings that are not fields of a lookup: they hold for the whole run, even when given
// after a name. plusquest and pluscomm record a global +question or +comments for set_type.
umo_boolean_t short_form = UMO_FALSE, printcmd = UMO_TRUE, plusquest = UMO_FALSE,
              pluscomm = UMO_FALSE, multiline = UMO_FALSE, nottl = UMO_FALSE, noclass = UMO_FALSE,
              onesoa = UMO_FALSE, rrcomments = UMO_FALSE, ip6_int = UMO_FALSE;
uint32_t splitwidth = 0xffffffff;
bool first_greeting = true;

// Option letters that take no value, and all option letters.
const char single_dash_opts[] = "46dhimnv";
const char dash_opts[] = "46bcdfhikmnptvyx";

// Indexed by the four opcode bits, hence 16 entries; printmessage masks with 0xf before it looks
// here.
const char *const opcodetext[] = {"QUERY",      "IQUERY",     "STATUS",     "RESERVED3",
                                  "NOTIFY",     "UPDATE",     "RESERVED6",  "RESERVED7",
                                  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
                                  "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};

const char *const rcodetext[] = {"NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",
                                 "NOTIMP",     "REFUSED",    "YXDOMAIN",   "YXRRSET",
                                 "NXRRSET",    "NOTAUTH",    "NOTZONE",    "RESERVED11",
                                 "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
                                 "BADVERS"};

// Rcodes above 16 come out as the bare number, in a static buffer shared by all such calls. Two of
// them in one printf would show the same text.
const char *rcode_totext(dns_rcode_t rcode) {
  static char buf[7];
  if (rcode < sizeof(rcodetext) / sizeof(rcodetext[0])) return rcodetext[rcode];
  snprintf(buf, sizeof(buf), "%u", unsigned(rcode));
  return buf;
}

const char usage_text[] =
    "Usage:  trawl [@global-server] [domain] [q-type] [q-class] {q-opt}\n"
    "            {global-d-opt} host [@local-server] {local-d-opt}\n"
    "            [ host [@local-server] {local-d-opt} [...]]\n";

[[noreturn]] void usage(void) {
  complain("%s", usage_text);
  fputs("\nUse \"trawl -h\" (or \"trawl -h | more\") for complete list of options\n", stderr);
  exit(1);
}

void version(void) { complain("Trawl " TRAWL_VERSION "\n"); }

// The third string of a keyword entry is its default in brackets, or empty. All of this goes to
// stdout so that it can be piped into a pager, unlike the short usage text, which goes to stderr.
void help(void) {
  static const char *const qopts[][2] = {
      {"-x dot-notation", "shortcut for reverse lookups"},
      {"-i", "use IP6.INT for IPv6 reverse lookups"},
      {"-f filename", "batch mode"},
      {"-b address[#port]", "bind to source address/port"},
      {"-p port", "specify port number"},
      {"-q name", "specify query name"},
      {"-t type", "specify query type"},
      {"-c class", "specify query class"},
      {"-k keyfile", "specify tsig key file"},
      {"-y [hmac:]name:key", "specify named base64 tsig key"},
      {"-4", "use IPv4 query transport only"},
      {"-6", "use IPv6 query transport only"},
      {"-m", "enable memory usage debugging"},
  };
  static const char *const dopts[][3] = {
      {"+[no]vc", "TCP mode", ""},
      {"+[no]tcp", "TCP mode, alternate syntax", ""},
      {"+time=###", "Set query timeout", " [5]"},
      {"+tries=###", "Set number of UDP attempts", " [3]"},
      {"+retry=###", "Set number of UDP retries", " [2]"},
      {"+domain=###", "Set default domainname", ""},
      {"+bufsize=###", "Set EDNS0 Max UDP packet size", ""},
      {"+ndots=###", "Set NDOTS value", ""},
      {"+[no]edns[=###]", "Set EDNS version", " [0]"},
      {"+[no]search", "Set whether to use searchlist", ""},
      {"+[no]showsearch", "Search with intermediate results", ""},
      {"+[no]defname", "Ditto", ""},
      {"+[no]recurse", "Recursive mode", ""},
      {"+[no]ignore", "Don't revert to TCP for TC responses.", ""},
      {"+[no]fail", "Don't try next server on SERVFAIL", ""},
      {"+[no]besteffort", "Try to parse even illegal messages", ""},
      {"+[no]aaonly", "Set AA flag in query (+[no]aaflag)", ""},
      {"+[no]adflag", "Set AD flag in query", ""},
      {"+[no]cdflag", "Set CD flag in query", ""},
      {"+[no]cl", "Control display of class in records", ""},
      {"+[no]cmd", "Control display of command line", ""},
      {"+[no]comments", "Control display of comment lines", ""},
      {"+[no]rrcomments", "Control display of per-record comments", ""},
      {"+[no]question", "Control display of question", ""},
      {"+[no]answer", "Control display of answer", ""},
      {"+[no]authority", "Control display of authority", ""},
      {"+[no]additional", "Control display of additional", ""},
      {"+[no]stats", "Control display of statistics", ""},
      {"+[no]short",
       "Disable everything except short\n"
       "                                      form of answer",
       ""},
      {"+[no]ttlid", "Control display of ttls in records", ""},
      {"+[no]all", "Set or clear all display flags", ""},
      {"+[no]qr", "Print question before sending", ""},
      {"+[no]nssearch", "Search all authoritative nameservers", ""},
      {"+[no]identify", "ID responders in short answers", ""},
      {"+[no]trace", "Trace delegation down from root [+dnssec]", ""},
      {"+[no]dnssec", "Request DNSSEC records", ""},
      {"+[no]nsid", "Request Name Server ID", ""},
      {"+[no]split=##", "Split hex/base64 fields into chunks", ""},
      {"+[no]multiline", "Print records in an expanded format", ""},
      {"+[no]onesoa", "AXFR prints only one soa record", ""},
      {"+[no]keepopen", "Keep the TCP socket open between queries", ""},
  };
  fputs(usage_text, stdout);
  fputs("Where:  domain\t  is in the Domain Name System\n"
        "        q-class  is one of (in,hs,ch,...) [default: in]\n"
        "        q-type   is one of (a,any,mx,ns,soa,hinfo,axfr,txt,...) [default:a]\n"
        "                 (Use ixfr=version for type ixfr)\n"
        "        q-opt    is one of:\n",
        stdout);
  for (const auto &o : qopts) printf("                 %-20s(%s)\n", o[0], o[1]);
  fputs("        d-opt    is of the form +keyword[=value], where keyword is:\n", stdout);
  for (const auto &o : dopts) printf("                 %-20s(%s)%s\n", o[0], o[1], o[2]);
  fputs("        global d-opts and servers (before host name) affect all queries.\n"
        "        local d-opts and servers (after host name) affect only that lookup.\n",
        stdout);
  printf("        %-29s(%s)\n", "-h", "print help and exit");
  printf("        %-29s(%s)\n", "-v", "print version and exit");
}

// --- Greeting --------------------------------------------------------------------------

// Where a dash word asks for a value: the option letter, and the value's start
// inside the word (NULL when the value is the next word).
char dash_value_letter(const char *word, const char **attached) {
  *attached = nullptr;
  // Has to read a word as dash_option does, or the greeting and scrub_secrets would look for the
  // value in the wrong place. Letters without a value are skipped and the first other one takes
  // the rest: "-4p53" gives 'p' with "53" attached, "-p" gives 'p' with nothing attached, "-4"
  // gives 0.
  if (word[0] != '-' || word[1] == '\0') return 0;
  const char *p = word + 1;
  while (*p != '\0' && strchr(single_dash_opts, *p) != nullptr) {
    // -d followed by anything but an option letter is the word "debug".
    if (*p == 'd' && p[1] != '\0' && strchr(dash_opts, p[1]) == nullptr) return 0;
    p++;
  }
  if (*p == '\0') return 0;
  if (p[1] != '\0') *attached = p + 1;
  return *p;
}

// A -y secret never reaches the output: the greeting shows the algorithm and key
// name and a mark in place of the secret.
void mask_secret(const char *value, char *out, size_t size) {
  // Text up to and including the last colon is kept: "hmac-md5:key1:abcd" becomes
  // "hmac-md5:key1:<secret>", and a value without a colon becomes just "<secret>".
  const char *colon = strrchr(value, ':');
  size_t keep = colon != nullptr ? size_t(colon - value) + 1 : 0;
  // Leaves room for the NUL written at out[keep].
  if (keep >= size) keep = size - 1;
  memcpy(out, value, keep);
  out[keep] = '\0';
  umo_string_append(out, size, "<secret>");
}

// Builds the header text of a command line in lookup->cmdline. It is stored because the reply
// comes later: printmessage writes it ahead of the first message and clears it. queue_name calls
// this for the first name of a command line only.
void printgreeting(int argc, char **argv, trawl_lookup_t *lookup) {
  if (!printcmd) return;
  char append[TRAWL_TEXTLEN];
  snprintf(lookup->cmdline, sizeof(lookup->cmdline), "%s; <<>> Trawl " TRAWL_VERSION " <<>>",
           first_greeting ? "\n" : "");
  // Set by a word such as "-p" or "-y" that leaves its value to the next word, so that this next
  // word is not itself read as an option. value_letter remembers whose value it is.
  bool value_next = false;
  char value_letter = 0;
  for (int i = 1; i < argc; i++) {
    const char *word = argv[i];
    char masked[TRAWL_TEXTLEN + 16];
    if (value_next) {
      value_next = false;
      if (value_letter == 'y') {
        mask_secret(word, masked, sizeof(masked));
        word = masked;
      }
    } else {
      const char *attached = nullptr;
      char letter = dash_value_letter(word, &attached);
      if (letter != 0 && attached == nullptr) {
        value_next = true;
        value_letter = letter;
      } else if (letter == 'y') {
        // The word is put together again from its letters and the masked value: "-yk:abcd" becomes
        // "-yk:<secret>".
        size_t prefix = size_t(attached - word);
        if (prefix >= sizeof(masked)) prefix = sizeof(masked) - 1;
        memcpy(masked, word, prefix);
        masked[prefix] = '\0';
        char tail[TRAWL_TEXTLEN + 16];
        mask_secret(attached, tail, sizeof(tail));
        umo_string_append(masked, sizeof(masked), tail);
        word = masked;
      }
    }
    umo_string_append(lookup->cmdline, sizeof(lookup->cmdline), " ");
    umo_string_append(lookup->cmdline, sizeof(lookup->cmdline), word);
  }
  umo_string_append(lookup->cmdline, sizeof(lookup->cmdline), "\n");
  // The server count and the global options belong to the first greeting of the run; later batch
  // lines get the version line alone. With printcmd off the function returned early, so
  // first_greeting is still set for a later line.
  if (first_greeting) {
    if (addresscount != 0) {
      snprintf(append, sizeof(append), "; (%d server%s found)\n", addresscount,
               addresscount == 1 ? "" : "s");
      umo_string_append(lookup->cmdline, sizeof(lookup->cmdline), append);
    }
    snprintf(append, sizeof(append), ";; global options:%s%s\n", short_form ? " +short" : "",
             printcmd ? " +cmd" : "");
    umo_string_append(lookup->cmdline, sizeof(lookup->cmdline), append);
  }
  first_greeting = false;
}

// Overwrites -y secrets in the argument vector once they have been read, so they
// do not stay visible in the process list.
void scrub_secrets(int argc, char **argv) {
  // The same walk over the words as in printgreeting. main calls this after parse_args, which has
  // to read the real secret first.
  bool value_next = false;
  char value_letter = 0;
  for (int i = 1; i < argc; i++) {
    char *value = nullptr;
    if (value_next) {
      value_next = false;
      if (value_letter == 'y') value = argv[i];
    } else {
      const char *attached = nullptr;
      char letter = dash_value_letter(argv[i], &attached);
      if (letter != 0 && attached == nullptr) {
        value_next = true;
        value_letter = letter;
      } else if (letter == 'y') {
        // attached points to const text; its offset applied to argv[i] gives the same place
        // through a writable pointer.
        value = argv[i] + (attached - argv[i]);
      }
    }
    if (value == nullptr) continue;
    // The stars replace the characters one for one, so the word keeps its length: "k:abcd" becomes
    // "k:****". Without a colon the whole value is overwritten.
    char *colon = strrchr(value, ':');
    for (char *p = colon != nullptr ? colon + 1 : value; *p != '\0'; p++) *p = '*';
  }
}

// --- Lookups from the command line --------------------------------------------------------

void queue_name(trawl_lookup_t *lookup, const char *name, int argc, char **argv,
                umo_boolean_t *firstarg) {
  // The common last step for a name. The caller keeps its pointer to the lookup after it is
  // queued, so options that follow the name on the same line still change it.
  umo_string_strlcpy(lookup->textname, name, sizeof(lookup->textname));
  // Derived here from the two flags as they stand when the name is queued. A +trace or +nssearch
  // that follows the name sets trace_root itself.
  lookup->trace_root = lookup->trace || lookup->ns_search_only;
  lookup->new_search = UMO_TRUE;
  if (*firstarg) {
    printgreeting(argc, argv, lookup);
    *firstarg = UMO_FALSE;
  }
  UMO_LIST_APPEND(lookup_list, lookup, link);
  debug("looking up %s", lookup->textname);
}

// Type and class settings shared by bare words and -t.
void set_type(trawl_lookup_t *lookup, dns_rdatatype_t rdtype, const char *serialtext) {
  // A repeated type draws a warning and the later one wins. serialtext is read only for IXFR;
  // callers pass the word from index 5, just behind "ixfr=".
  if (lookup->rdtypeset) complain(";; Warning, extra type option\n");
  if (rdtype == dns_rdatatype_ixfr) {
    uint32_t serial;
    lookup->rdtype = dns_rdatatype_ixfr;
    lookup->rdtypeset = UMO_TRUE;
    if (parse_uint(&serial, serialtext, 0xffffffff, "serial number") != UMO_R_SUCCESS)
      fatal("Couldn't parse serial number");
    lookup->ixfr_serial = serial;
    // Transfers leave out the question and the comment lines unless +question or +comments was
    // given globally, which is what plusquest and pluscomm hold.
    lookup->section_question = plusquest;
    lookup->comments = pluscomm;
    // An incremental transfer is asked over TCP from the start.
    lookup->tcp_mode = UMO_TRUE;
  } else {
    lookup->rdtype = rdtype;
    lookup->rdtypeset = UMO_TRUE;
    if (rdtype == dns_rdatatype_axfr) {
      lookup->section_question = plusquest;
      lookup->comments = pluscomm;
    }
    // Clears the serial of an earlier "ixfr=" word, so that only the last type counts.
    lookup->ixfr_serial = 0;
  }
}

void set_class(trawl_lookup_t *lookup, dns_rdataclass_t rdclass) {
  // A repeated class draws a warning and the later one wins.
  if (lookup->rdclassset) complain(";; Warning, extra class option\n");
  lookup->rdclass = rdclass;
  lookup->rdclassset = UMO_TRUE;
}

// --- +keywords --------------------------------------------------------------------------

enum kw_id {
  // One id stands for an action, not a spelling: aaonly and aaflag share one, as do retry and
  // retries. tcp and vc have an id each but end in the same case of plus_option.
  KW_AAONLY, KW_ADDITIONAL, KW_ADFLAG, KW_ALL, KW_ANSWER, KW_AUTHORITY, KW_BESTEFFORT,
  KW_BUFSIZE, KW_CDFLAG, KW_CL, KW_CMD, KW_COMMENTS, KW_DEFNAME, KW_DNSSEC, KW_DOMAIN,
  KW_EDNS, KW_FAIL, KW_IDENTIFY, KW_IGNORE, KW_KEEPOPEN, KW_MULTILINE, KW_NDOTS, KW_NSID,
  KW_NSSEARCH, KW_ONESOA, KW_QR, KW_QUESTION, KW_RECURSE, KW_RETRY, KW_RRCOMMENTS, KW_SEARCH,
  KW_SHORT, KW_SHOWSEARCH, KW_SPLIT, KW_STATS, KW_TCP, KW_TIMEOUT, KW_TRACE, KW_TRIES,
  KW_TTLID, KW_VC,
};

// How a keyword takes a value: none (a value is ignored), required (and no "no"
// form), optional with the "no" form's value ignored (edns), or optional with
// the "no" form's value refused (split).
enum kw_value { V_NONE, V_REQUIRED, V_OPTIONAL, V_OPTIONAL_STRICT };

// full is the longest accepted spelling, shortest the least that may be typed. shortest has to be
// a beginning of full, since find_keyword uses only its length.
struct keyword {
  const char *full;
  const char *shortest;
  kw_id id;
  kw_value value;
};

// The shortest forms are chosen so that no abbreviation fits two different ids: "i" is ignore
// while identify needs "id", and "shor" and "show" part at the fourth letter. A new entry has to
// keep this up, because the first match in table order wins.
const keyword keywords[] = {
    {"aaonly", "aa", KW_AAONLY, V_NONE},         {"aaflag", "aa", KW_AAONLY, V_NONE},
    {"additional", "add", KW_ADDITIONAL, V_NONE}, {"adflag", "ad", KW_ADFLAG, V_NONE},
    {"all", "al", KW_ALL, V_NONE},               {"answer", "an", KW_ANSWER, V_NONE},
    {"authority", "au", KW_AUTHORITY, V_NONE},   {"besteffort", "be", KW_BESTEFFORT, V_NONE},
    {"bufsize", "bu", KW_BUFSIZE, V_REQUIRED},   {"cdflag", "cd", KW_CDFLAG, V_NONE},
    {"cl", "cl", KW_CL, V_NONE},                 {"cmd", "cm", KW_CMD, V_NONE},
    {"comments", "co", KW_COMMENTS, V_NONE},     {"defname", "de", KW_DEFNAME, V_NONE},
    {"dnssec", "dn", KW_DNSSEC, V_NONE},         {"domain", "do", KW_DOMAIN, V_REQUIRED},
    {"edns", "e", KW_EDNS, V_OPTIONAL},          {"fail", "f", KW_FAIL, V_NONE},
    {"identify", "id", KW_IDENTIFY, V_NONE},     {"ignore", "i", KW_IGNORE, V_NONE},
    {"keepopen", "k", KW_KEEPOPEN, V_NONE},      {"multiline", "m", KW_MULTILINE, V_NONE},
    {"ndots", "nd", KW_NDOTS, V_REQUIRED},       {"nsid", "nsi", KW_NSID, V_NONE},
    {"nssearch", "nss", KW_NSSEARCH, V_NONE},    {"onesoa", "o", KW_ONESOA, V_NONE},
    {"qr", "qr", KW_QR, V_NONE},                 {"question", "qu", KW_QUESTION, V_NONE},
    {"recurse", "rec", KW_RECURSE, V_NONE},      {"retry", "ret", KW_RETRY, V_REQUIRED},
    {"retries", "ret", KW_RETRY, V_REQUIRED},    {"rrcomments", "rr", KW_RRCOMMENTS, V_NONE},
    {"search", "se", KW_SEARCH, V_NONE},         {"short", "shor", KW_SHORT, V_NONE},
    {"showsearch", "show", KW_SHOWSEARCH, V_NONE}, {"split", "sp", KW_SPLIT, V_OPTIONAL_STRICT},
    {"stats", "st", KW_STATS, V_NONE},           {"tcp", "tc", KW_TCP, V_NONE},
    {"timeout", "ti", KW_TIMEOUT, V_REQUIRED},   {"trace", "tra", KW_TRACE, V_NONE},
    {"tries", "tri", KW_TRIES, V_REQUIRED},      {"ttlid", "tt", KW_TTLID, V_NONE},
    {"vc", "v", KW_VC, V_NONE},
};

// Accepts a beginning of a full spelling that is at least as long as shortest, in any case: "ti",
// "time" and "timeout" find timeout, "t" finds nothing and "timeouts" is too long.
const keyword *find_keyword(const char *cmd) {
  size_t len = strlen(cmd);
  for (const auto &k : keywords) {
    if (len >= strlen(k.shortest) && len <= strlen(k.full) && strncasecmp(cmd, k.full, len) == 0)
      return &k;
  }
  return nullptr;
}

[[noreturn]] void invalid_plus(const char *option) {
  complain("Invalid option: +%s\n", option);
  usage();
}

// A bad number ends the program through fatal, so num is returned only after parse_uint has set
// it.
uint32_t plus_number(const char *value, uint32_t max, const char *desc, const char *failure) {
  uint32_t num;
  if (parse_uint(&num, value, max, desc) != UMO_R_SUCCESS) fatal("%s", failure);
  return num;
}

void plus_option(char *option, umo_boolean_t is_batchfile, trawl_lookup_t *lookup) {
  // The split below writes a NUL over the "=", so it works on a copy. The argument itself must
  // stay whole, as printgreeting prints it later and invalid_plus quotes it.
  char option_store[256];
  umo_string_strlcpy(option_store, option, sizeof(option_store));
  char *cmd = option_store;
  char *value = strchr(option_store, '=');
  if (value != nullptr) *value++ = '\0';
  // A bare "+" is reported and skipped, whereas an unknown keyword ends the program below.
  if (*cmd == '\0') {
    printf(";; Invalid option %s\n", option_store);
    return;
  }
  umo_boolean_t state = UMO_TRUE;
  // No keyword in the table begins with "no", so the prefix can be cut off without doubt: "nocl"
  // is cl with state false, and "nsid" is not touched.
  if (strncasecmp(cmd, "no", 2) == 0) {
    cmd += 2;
    state = UMO_FALSE;
  }
  const keyword *k = find_keyword(cmd);
  if (k == nullptr) invalid_plus(option);
  // The cases below count on these checks: those with V_REQUIRED use value without a null test.
  // "+nobufsize=512" and "+bufsize" are both refused here.
  if (k->value == V_REQUIRED && (value == nullptr || !state)) invalid_plus(option);
  if (k->value == V_OPTIONAL_STRICT && value != nullptr && !state) invalid_plus(option);

  switch (k->id) {
    case KW_AAONLY: lookup->aaonly = state; break;
    case KW_ADDITIONAL: lookup->section_additional = state; break;
    case KW_ADFLAG: lookup->adflag = state; break;
    case KW_ALL:
      lookup->section_question = state;
      lookup->section_authority = state;
      lookup->section_answer = state;
      lookup->section_additional = state;
      lookup->comments = state;
      lookup->stats = state;
      // rrcomments and printcmd are global, so unlike the lookup fields above they change for the
      // whole run.
      rrcomments = state;
      printcmd = state;
      break;
    case KW_ANSWER: lookup->section_answer = state; break;
    case KW_AUTHORITY: lookup->section_authority = state; break;
    case KW_BESTEFFORT: lookup->besteffort = state; break;
    case KW_BUFSIZE:
      // The limit of 0xffff makes the cast to uint16_t lossless.
      lookup->udpsize =
          uint16_t(plus_number(value, 0xffff, "buffer size", "Couldn't parse buffer size"));
      break;
    case KW_CDFLAG: lookup->cdflag = state; break;
    case KW_CL: noclass = !state; break;
    case KW_CMD: printcmd = state; break;
    case KW_COMMENTS:
      lookup->comments = state;
      // Remembered because set_type reloads comments from pluscomm for transfers; without it a
      // global "+comments axfr" would lose its comment lines. KW_QUESTION does the same with
      // plusquest.
      if (lookup == default_lookup) pluscomm = state;
      break;
    case KW_DEFNAME:
    case KW_SEARCH:
      // +trace turns the search list off, so +search or +defname on a tracing lookup is ignored.
      if (!lookup->trace) usesearch = state;
      break;
    case KW_DNSSEC:
      // The request for DNSSEC records travels in EDNS, so EDNS is switched on at version 0 if it
      // was off, which is stored as -1. A version chosen earlier stays.
      if (state && lookup->edns == -1) lookup->edns = 0;
      lookup->dnssec = state;
      break;
    // Only stored here. After setup_system, main hands it to the search list and turns searching
    // on.
    case KW_DOMAIN: umo_string_strlcpy(domainopt, value, TRAWL_TEXTLEN - 1); break;
    case KW_EDNS:
      if (!state) {
        lookup->edns = -1;
      } else if (value == nullptr) {
        lookup->edns = 0;
      } else {
        lookup->edns = int16_t(plus_number(value, 255, "edns", "Couldn't parse edns"));
      }
      break;
    case KW_FAIL: lookup->servfail_stops = state; break;
    case KW_IDENTIFY: lookup->identify = state; break;
    case KW_IGNORE: lookup->ignore = state; break;
    case KW_KEEPOPEN: keep_open = state; break;
    case KW_MULTILINE: multiline = state; break;
    case KW_NDOTS: ndots = int(plus_number(value, 0xffff, "ndots", "Couldn't parse ndots")); break;
    case KW_NSID:
      // The name server id is an EDNS option, so EDNS is needed here too.
      if (state && lookup->edns == -1) lookup->edns = 0;
      lookup->nsid = state;
      break;
    case KW_NSSEARCH:
      // A preset: turning it on fixes the type to NS and cuts the output down to short lines that
      // name their server. Turning it off clears ns_search_only alone and leaves the other
      // settings as they are.
      lookup->ns_search_only = state;
      if (state) {
        lookup->trace_root = UMO_TRUE;
        lookup->recurse = UMO_TRUE;
        lookup->identify = UMO_TRUE;
        lookup->stats = UMO_FALSE;
        lookup->comments = UMO_FALSE;
        rrcomments = UMO_FALSE;
        lookup->section_additional = UMO_FALSE;
        lookup->section_authority = UMO_FALSE;
        lookup->section_question = UMO_FALSE;
        lookup->rdtype = dns_rdatatype_ns;
        lookup->rdtypeset = UMO_TRUE;
        short_form = UMO_TRUE;
      }
      break;
    case KW_ONESOA: onesoa = state; break;
    case KW_QR: qr = state; break;
    case KW_QUESTION:
      lookup->section_question = state;
      if (lookup == default_lookup) plusquest = state;
      break;
    case KW_RECURSE: lookup->recurse = state; break;
    case KW_RETRY:
      // retries holds the total number of attempts, so one is added: +retry=2 gives 3, the same as
      // +tries=3. The limit 0xfffffffe leaves room for that one.
      lookup->retries = plus_number(value, 0xfffffffe, "retries", "Couldn't parse retries") + 1;
      break;
    case KW_RRCOMMENTS: rrcomments = state; break;
    case KW_SHORT:
      // +short hides all but the answer and forces that section on. +noshort resets short_form
      // only; sections and comments that were switched off stay off.
      short_form = state;
      if (state) {
        printcmd = UMO_FALSE;
        lookup->section_additional = UMO_FALSE;
        lookup->section_answer = UMO_TRUE;
        lookup->section_authority = UMO_FALSE;
        lookup->section_question = UMO_FALSE;
        lookup->comments = UMO_FALSE;
        rrcomments = UMO_FALSE;
        lookup->stats = UMO_FALSE;
      }
      break;
    case KW_SHOWSEARCH:
      if (!lookup->trace) {
        showsearch = state;
        usesearch = state;
      }
      break;
    case KW_SPLIT:
      if (!state) {
        // Zero stands for no splitting, so the addition further down leaves zero alone.
        splitwidth = 0;
        break;
      }
      // A plain +split keeps the current width.
      if (value == nullptr) break;
      splitwidth = plus_number(value, 1023, "split", "Couldn't parse split");
      // Rounds up to a multiple of 4, the length of a base64 group: 50 becomes (50 + 3) / 4 * 4 =
      // 52, and with the 3 added below the style gets 55.
      if ((splitwidth % 4) != 0) {
        splitwidth = ((splitwidth + 3) / 4) * 4;
        complain(";; Warning, split must be a multiple of 4; adjusting to %d\n",
                int(splitwidth));
      }
      // The style counts the blank between chunks as well.
      if (splitwidth != 0) splitwidth += 3;
      break;
    case KW_STATS: lookup->stats = state; break;
    case KW_TCP:
    case KW_VC:
      // Takes effect on the command line only. In a batch or ~/.trawlrc line the word is accepted
      // and changes nothing.
      if (!is_batchfile) lookup->tcp_mode = state;
      break;
    case KW_TIMEOUT:
      timeout = plus_number(value, 0xffff, "timeout", "Couldn't parse timeout");
      // Zero is raised to 1, as it is for +tries below.
      if (timeout == 0) timeout = 1;
      break;
    case KW_TRACE:
      // Another preset. Recursion goes off because the trace follows the delegations itself, the
      // authority section stays on because it carries them, and the search list goes off so that
      // the name is taken as typed. +notrace resets trace and trace_root alone.
      lookup->trace = state;
      lookup->trace_root = state;
      if (state) {
        lookup->recurse = UMO_FALSE;
        lookup->identify = UMO_TRUE;
        lookup->comments = UMO_FALSE;
        rrcomments = UMO_FALSE;
        lookup->stats = UMO_FALSE;
        lookup->section_additional = UMO_FALSE;
        lookup->section_authority = UMO_TRUE;
        lookup->section_question = UMO_FALSE;
        lookup->dnssec = UMO_TRUE;
        usesearch = UMO_FALSE;
      }
      break;
    case KW_TRIES:
      lookup->retries = plus_number(value, 0xffffffff, "tries", "Couldn't parse tries");
      if (lookup->retries == 0) lookup->retries = 1;
      break;
    // The keyword says show and the flag says hide, hence the inversion; +cl treats noclass
    // likewise.
    case KW_TTLID: nottl = !state; break;
  }
}

// --- Dash options -----------------------------------------------------------------------

[[noreturn]] void invalid_dash(const char *option) {
  complain("Invalid option: -%s\n", option);
  usage();
}

// Handles one dash word and returns whether the next word was used up as its value, so that
// parse_args can skip it. The pointers lead to variables of parse_args, which change here when an
// option supplies a name, a type or a class.
umo_boolean_t dash_option(char *option, char *next, trawl_lookup_t **lookup,
                          umo_boolean_t *open_type_class, umo_boolean_t *need_clone,
                          umo_boolean_t config_only, int argc, char **argv,
                          umo_boolean_t *firstarg) {
  // strpbrk returns the first character that is in the set, so comparing it with the start asks
  // whether this very letter takes no value. "-4dp53" handles 4 and d here and leaves "p53" to the
  // code after the loop.
  while (strpbrk(option, single_dash_opts) == &option[0]) {
    // Letters that take no value may be grouped; the first other letter takes
    // the rest of the word or the next word.
    char opt = option[0];
    switch (opt) {
      case '4':
        // -4 and -6 each switch the other family off. Giving both is fatal, because the first
        // clears the flag that the second tests.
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
      case 'd':
        // If an option letter follows, d is one of a group. Otherwise the rest of the word must be
        // a beginning of "debug": "-d" and "-deb" pass, "-dog" is refused.
        if (strpbrk(&option[1], dash_opts) != &option[1]) {
          // The whole word must spell (a beginning of) "debug".
          size_t len = strlen(option);
          if (len > strlen("debug") || strncasecmp(option, "debug", len) != 0)
            invalid_dash(option);
          debugging = UMO_TRUE;
          return UMO_FALSE;
        }
        debugging = UMO_TRUE;
        break;
      case 'h':
        help();
        exit(0);
      case 'i': ip6_int = UMO_TRUE; break;
      case 'm':  // taken before anything was allocated
      case 'n':  // accepted for compatibility
        break;
      case 'v':
        version();
        exit(0);
    }
    // Moves on to the next grouped letter, or ends here when the word is used up without a value.
    if (strlen(option) > 1U)
      option = &option[1];
    else
      return UMO_FALSE;
  }
  char opt = option[0];
  bool value_from_next;
  char *value;
  // The value is the rest of the word if there is one, else the next word, so "-p53" and "-p 53"
  // mean the same.
  if (strlen(option) > 1U) {
    value_from_next = false;
    value = &option[1];
  } else {
    value_from_next = true;
    value = next;
  }
  if (value == nullptr || strchr(dash_opts, opt) == nullptr) invalid_dash(option);

  switch (opt) {
    case 'b': {
      char *hash = strchr(value, '#');
      in_port_t srcport = 0;
      if (hash != nullptr) {
        *hash = '\0';
        uint32_t num;
        if (parse_uint(&num, hash + 1, 0xffff, "port number") != UMO_R_SUCCESS)
          fatal("Couldn't parse port number");
        srcport = in_port_t(num);
      }
      struct in_addr in4;
      struct in6_addr in6;
      // A source address fits one family only, so the other is disabled.
      if (have_ipv6 && inet_pton(AF_INET6, value, &in6) == 1) {
        umo_sockaddr_fromin6(&bind_address, &in6, srcport);
        umo_net_disableipv4();
      } else if (have_ipv4 && inet_pton(AF_INET, value, &in4) == 1) {
        umo_sockaddr_fromin(&bind_address, &in4, srcport);
        umo_net_disableipv6();
      } else {
        if (hash != nullptr) *hash = '#';
        fatal("invalid address %s", value);
      }
      if (hash != nullptr) *hash = '#';
      specified_source = UMO_TRUE;
      return value_from_next;
    }
    // Once -c or -t has been used, bare words on this line are no longer tried as types or
    // classes. After "-t mx", a following "ns" is a host name.
    case 'c': {
      *open_type_class = UMO_FALSE;
      dns_rdataclass_t rdclass;
      if (dns_rdataclass_fromstring(&rdclass, value) == UMO_R_SUCCESS)
        set_class(*lookup, rdclass);
      else
        complain(";; Warning, ignoring invalid class %s\n", value);
      return value_from_next;
    }
    case 'f': {
      // The word may live in a line buffer that the next line overwrites.
      static char batchfile[TRAWL_TEXTLEN];
      umo_string_strlcpy(batchfile, value, sizeof(batchfile));
      batchname = batchfile;
      return value_from_next;
    }
    case 'k':
      umo_string_strlcpy(keyfile, value, sizeof(keyfile));
      return value_from_next;
    case 'p': {
      uint32_t num;
      if (parse_uint(&num, value, 0xffff, "port number") != UMO_R_SUCCESS)
        fatal("Couldn't parse port number");
      port = in_port_t(num);
      return value_from_next;
    }
    case 'q':
      if (!config_only) {
        if (*need_clone) *lookup = clone_lookup(default_lookup, UMO_TRUE);
        *need_clone = UMO_TRUE;
        queue_name(*lookup, value, argc, argv, firstarg);
      }
      return value_from_next;
    case 't': {
      *open_type_class = UMO_FALSE;
      dns_rdatatype_t rdtype;
      umo_result_t result;
      // An incremental transfer needs a serial, so only the form "ixfr=serial" is taken. A plain
      // "ixfr" is found in the type table but then treated as unknown and ignored with a warning.
      if (strncasecmp(value, "ixfr=", 5) == 0) {
        rdtype = dns_rdatatype_ixfr;
        result = UMO_R_SUCCESS;
      } else {
        result = type_fromstring(&rdtype, value);
        if (result == UMO_R_SUCCESS && rdtype == dns_rdatatype_ixfr) result = DNS_R_UNKNOWN;
      }
      if (result == UMO_R_SUCCESS)
        set_type(*lookup, rdtype, value + 5);
      else
        complain(";; Warning, ignoring invalid type %s\n", value);
      return value_from_next;
    }
    case 'y': {
      char store[TRAWL_TEXTLEN];
      // The value is split in a copy, so the argument stays whole for printgreeting and
      // scrub_secrets.
      umo_string_strlcpy(store, value, sizeof(store));
      char *cursor = store;
      char *ptr = next_token(&cursor, ":");  // algorithm or name
      if (ptr == nullptr) usage();
      char *ptr2 = next_token(&cursor, ":");  // name or secret
      if (ptr2 == nullptr) usage();
      char *ptr3 = next_token(&cursor, ":");  // secret or nothing
      // Three parts are algorithm, name and secret; two are name and secret, with HMAC-MD5
      // assumed. In the first case the pointers move up by one, so that ptr is the name and ptr2
      // the secret either way.
      if (ptr3 != nullptr) {
        parse_hmac(ptr);
        ptr = ptr2;
        ptr2 = ptr3;
      } else {
        hmacname = dns_tsig_hmacmd5_name;
        digestbits = 0;
      }
      umo_string_strlcpy(keynametext, ptr, sizeof(keynametext));
      umo_string_strlcpy(keysecret, ptr2, sizeof(keysecret));
      keysecret_given = UMO_TRUE;
      memset(store, 0, sizeof(store));
      return value_from_next;
    }
    case 'x': {
      // The reverse name gets a lookup of its own: a fresh clone, or the one made for this batch
      // line if no name has taken it yet.
      if (*need_clone) *lookup = clone_lookup(default_lookup, UMO_TRUE);
      *need_clone = UMO_TRUE;
      char textname[TRAWL_TEXTLEN];
      if (get_reverse(textname, sizeof(textname), value, ip6_int, UMO_FALSE) != UMO_R_SUCCESS) {
        complain("Invalid IP address %s\n", value);
        exit(1);
      }
      debug("Reverse look-up %s", textname);
      (*lookup)->ip6_int = ip6_int;
      // PTR and IN fill in only where no type or class has been set.
      if (!(*lookup)->rdtypeset) (*lookup)->rdtype = dns_rdatatype_ptr;
      if (!(*lookup)->rdclassset) (*lookup)->rdclass = dns_rdataclass_in;
      queue_name(*lookup, textname, argc, argv, firstarg);
      return value_from_next;
    }
    default:
      invalid_dash(option);
  }
}

// --- Command lines ------------------------------------------------------------------------

void preparse_args(int argc, char **argv) {
  // Looks for -m ahead of all other parsing: main calls this before umo_app_start and setup_libs,
  // so the debug flags are set before those allocate. Only leading letters without a value are
  // scanned, so "-4m" is found, while in "-pm" the p ends the scan because m is its value.
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-') continue;
    const char *option = &argv[i][1];
    while (*option != '\0' && strchr(single_dash_opts, *option) != nullptr) {
      if (*option == 'm') {
        memdebugging = UMO_TRUE;
        umo_mem_debugging = UMO_MEM_DEBUGTRACE | UMO_MEM_DEBUGRECORD;
        return;
      }
      option++;
    }
  }
}

// Splits a line into at most `maxwords` words after argv[0].
int split_line(char *line, char **bargv, int maxwords) {
  // Slot 0 is kept for the program name, so the result looks like the arguments of main and
  // parse_args can work on it. With maxwords 61 the words fill slots 1 to 61 and the null goes
  // into 62, inside the callers' 64.
  int bargc = 1;
  char *input = line;
  while (bargc <= maxwords) {
    char *word = next_token(&input, " \t\r\n");
    if (word == nullptr) break;
    bargv[bargc++] = word;
  }
  bargv[bargc] = nullptr;
  bargv[0] = argv0;
  return bargc;
}

// Blank lines and comment lines of a batch file are no command lines.
bool skip_batch_line(const char *line) {
  const char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  // "#" and ";" mark a comment only as the first visible character of the line.
  return *p == '\0' || *p == '\r' || *p == '\n' || *p == '#' || *p == ';';
}

void parse_args(umo_boolean_t is_batchfile, umo_boolean_t config_only, int argc, char **argv) {
  // One parser for three kinds of line: the real command line with both flags false, a ~/.trawlrc
  // line with both true, and a batch line with only is_batchfile true. The run for the real
  // command line reads the other two kinds by calling this function again.
  trawl_lookup_t *lookup = nullptr;
  umo_boolean_t open_type_class = UMO_TRUE;
  // True when the current lookup is already spoken for, being either the defaults or a queued
  // name, so the next name needs a fresh clone of default_lookup. That is why "a.example +tcp
  // b.example" uses TCP for the first name only.
  umo_boolean_t need_clone = UMO_TRUE;
  umo_boolean_t firstarg = UMO_TRUE;
  char batchline[TRAWL_TEXTLEN];
  char *bargv[64];

  if (!is_batchfile) {
    debug("making new lookup");
    // Needed before any option is parsed, and by the nested calls below, which edit or clone it.
    // The two values set next precede the reading of ~/.trawlrc, so "+noedns" there can still
    // override them.
    default_lookup = make_empty_lookup();
    default_lookup->adflag = UMO_TRUE;
    default_lookup->edns = 0;

    const char *homedir = getenv("HOME");
    if (homedir != nullptr) {
      char rcfile[256];
      int n = snprintf(rcfile, sizeof(rcfile), "%s/.trawlrc", homedir);
      // snprintf returns the length it would have needed, so a home path that does not fit is
      // skipped and no cut-off file name is opened.
      if (n > 0 && size_t(n) < sizeof(rcfile)) {
        FILE *rcfp = fopen(rcfile, "r");
        if (rcfp != nullptr) {
          argv0 = argv[0];
          while (fgets(batchline, sizeof(batchline), rcfp) != nullptr) {
            debug("config line %s", batchline);
            int bargc = split_line(batchline, bargv, 61);
            // config_only makes the line change default_lookup itself. As is_batchfile is true as
            // well, the nested call does not read the file again.
            parse_args(UMO_TRUE, UMO_TRUE, bargc, bargv);
          }
          fclose(rcfp);
        }
      }
    }
  }

  // The clone is made up front so that options on a batch line, even those before its name, stay
  // on that line. With need_clone false the first name uses this clone.
  if (is_batchfile && !config_only) {
    // Each batch line starts from the global options.
    lookup = clone_lookup(default_lookup, UMO_TRUE);
    need_clone = UMO_FALSE;
  } else {
    lookup = default_lookup;
  }

  int rc = argc;
  char **rv = argv;
  for (rc--, rv++; rc > 0; rc--, rv++) {
    debug("main parsing %s", rv[0]);
    // Everything from a word that starts with "%" to the end of the line is ignored.
    if (rv[0][0] == '%') break;
    if (rv[0][0] == '@') {
      // The addresses go to the current lookup, so a server ahead of the first name becomes a
      // default and one behind a name serves that name.
      addresscount = getaddresses(lookup, &rv[0][1], nullptr);
    } else if (rv[0][0] == '+') {
      plus_option(&rv[0][1], is_batchfile, lookup);
    } else if (rv[0][0] == '-') {
      // The next word is offered as a possible value, or null at the end of the line. If it was
      // used, the extra step below keeps it from being parsed again.
      if (dash_option(&rv[0][1], rc > 1 ? rv[1] : nullptr, &lookup, &open_type_class,
                      &need_clone, config_only, argc, argv, &firstarg)) {
        rc--;
        rv++;
      }
    } else {
      // No type or class mnemonic holds a dot, so a word with one is a name and
      // skips the two table searches.
      if (open_type_class &&
          (strchr(rv[0], '.') == nullptr || strncasecmp(rv[0], "ixfr=", 5) == 0)) {
        dns_rdatatype_t rdtype;
        umo_result_t result;
        // Types are tried before classes, so a word known as both, such as "any", counts as a
        // type.
        if (strncasecmp(rv[0], "ixfr=", 5) == 0) {
          rdtype = dns_rdatatype_ixfr;
          result = UMO_R_SUCCESS;
        } else {
          result = type_fromstring(&rdtype, rv[0]);
          // Without a serial the word is dropped with a warning; it is not taken as a host name
          // either.
          if (result == UMO_R_SUCCESS && rdtype == dns_rdatatype_ixfr) {
            complain(";; Warning, ixfr requires a serial number\n");
            continue;
          }
        }
        if (result == UMO_R_SUCCESS) {
          set_type(lookup, rdtype, rv[0] + 5);
          continue;
        }
        dns_rdataclass_t rdclass;
        if (dns_rdataclass_fromstring(&rdclass, rv[0]) == UMO_R_SUCCESS) {
          set_class(lookup, rdclass);
          continue;
        }
      }
      if (!config_only) {
        // Later names start from the global defaults again, not from the options of the name
        // before them. need_clone is then set, as this lookup is now taken.
        if (need_clone) lookup = clone_lookup(default_lookup, UMO_TRUE);
        need_clone = UMO_TRUE;
        queue_name(lookup, rv[0], argc, argv, &firstarg);
      }
    }
  }

  // Takes just one command line from the file; trawlhost_shutdown reads the rest, a line at a
  // time. If the line queues no name, the nested call handles the root-server default itself, so
  // this one returns before reaching it.
  if (batchname != nullptr && !is_batchfile) {
    // The first command line of the batch file runs with the others queued here.
    if (strcmp(batchname, "-") == 0)
      batchfp = stdin;
    else
      batchfp = fopen(batchname, "r");
    if (batchfp == nullptr) {
      perror(batchname);
      fatal("couldn't open specified batch file");
    }
    argv0 = argv[0];
    while (fgets(batchline, sizeof(batchline), batchfp) != nullptr) {
      debug("batch line %s", batchline);
      if (skip_batch_line(batchline)) continue;
      int bargc = split_line(batchline, bargv, 13);
      parse_args(UMO_TRUE, UMO_FALSE, bargc, bargv);
      return;
    }
    return;
  }

  // Tests the list, not this line alone: with nothing queued so far, even a line made up only of
  // options asks for the name servers of the root. Lines of ~/.trawlrc are left out, as they only
  // set defaults.
  if (UMO_LIST_EMPTY(lookup_list) && !config_only) {
    // No name at all: the root servers.
    if (need_clone) lookup = clone_lookup(default_lookup, UMO_TRUE);
    need_clone = UMO_TRUE;
    lookup->rdtype = dns_rdatatype_ns;
    lookup->rdtypeset = UMO_TRUE;
    queue_name(lookup, ".", argc, argv, &firstarg);
  }
  // False here means a batch line's clone that no name has used. Nothing else points to it, so it
  // is destroyed. In the other cases lookup is the template or sits on the list and is still
  // needed.
  if (!need_clone) destroy_lookup(lookup);
}
}  // namespace

// --- Engine callbacks -----------------------------------------------------------------------

void trawlhost_shutdown(void) {
  // In batch mode this is the loop over the file: a call reads up to the next command line, starts
  // its lookup and returns, and the next call carries on from there. Otherwise it just ends the
  // application.
  debug("trawlhost_shutdown()");
  if (batchname == nullptr) {
    umo_app_shutdown();
    return;
  }
  // The answers so far go out once the next line's query is on its way: the
  // write then overlaps the server's work instead of delaying the query.
  char batchline[TRAWL_TEXTLEN];
  char *bargv[64];
  while (!feof(batchfp) && fgets(batchline, sizeof(batchline), batchfp) != nullptr) {
    debug("batch line %s", batchline);
    if (skip_batch_line(batchline)) continue;
    int bargc = split_line(batchline, bargv, 13);
    parse_args(UMO_TRUE, UMO_FALSE, bargc, bargv);
    start_lookup();
    fflush(stdout);
    return;
  }
  fflush(stdout);
  // Cleared so that main does not close the file a second time. stdin was not opened here and
  // stays open.
  batchname = nullptr;
  if (batchfp != stdin) fclose(batchfp);
  batchfp = nullptr;
  umo_app_shutdown();
}

bool trying_shown(void) { return false; }

void trying(char *frm, trawl_lookup_t *lookup) {
  UMO_UNUSED(frm);
  UMO_UNUSED(lookup);
}

namespace {
umo_result_t say_message(dns_rdata_t *rdata, trawl_query_t *query, umo_buffer_t *buf) {
  umo_result_t result;
  if (query->lookup->trace || query->lookup->ns_search_only) {
    result = dns_rdatatype_totext(rdata->type, buf);
    if (result != UMO_R_SUCCESS) return result;
    result = umo_buffer_putstrc(buf, " ");
    if (result != UMO_R_SUCCESS) return result;
  }
  result = dns_rdata_totext(rdata, nullptr, buf);
  if (result != UMO_R_SUCCESS) return result;
  if (query->lookup->identify) {
    umo_time_t now;
    umo_time_now(&now);
    uint64_t diff = umo_time_microdiff(&now, &query->time_sent);
    char store[sizeof(" in 18446744073709551616 ms.")];
    result = umo_buffer_putstrc(buf, " from server ");
    if (result != UMO_R_SUCCESS) return result;
    result = umo_buffer_putstrc(buf, query->servname);
    if (result != UMO_R_SUCCESS) return result;
    // The difference is in microseconds, so 1999 is shown as 1 ms.
    snprintf(store, sizeof(store), " in %d ms.", int(diff / 1000));
    result = umo_buffer_putstrc(buf, store);
    if (result != UMO_R_SUCCESS) return result;
  }
  return umo_buffer_putstrc(buf, "\n");
}

// Sends the records of the answer section through say_message. Without an answer it leaves the
// buffer empty and returns success.
umo_result_t short_answer(dns_message_t *msg, unsigned int flags, umo_buffer_t *buf,
                          trawl_query_t *query) {
  UMO_UNUSED(flags);
  umo_result_t result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
  if (result == UMO_R_NOMORE) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list); rdataset != nullptr;
         rdataset = UMO_LIST_NEXT(rdataset, link)) {
      for (result = dns_rdataset_first(rdataset); result == UMO_R_SUCCESS;
           result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        result = say_message(&rdata, query, buf);
        if (result != UMO_R_SUCCESS) return result;
      }
    }
    // Overwrites whatever ended the record loop, so the normal end of a record set is not mistaken
    // for an error.
    result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
    if (result == UMO_R_NOMORE) break;
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}
}  // namespace

void received(unsigned int bytes, umo_sockaddr_t *from, trawl_query_t *query) {
  umo_time_t now;
  umo_time_now(&now);
  uint64_t diff = umo_time_microdiff(&now, &query->time_sent);
  // The address text only shows in the comment lines, so short answers skip it.
  char fromtext[UMO_SOCKADDR_FORMATSIZE];
  // This condition has to cover both branches below, since they print fromtext. If it were
  // narrower, they would read an array that was never filled.
  if (!short_form && (query->lookup->stats || query->lookup->identify))
    umo_sockaddr_format(from, fromtext, sizeof(fromtext));
  // The full block for stats, a single line for identify alone, and nothing at all in short form.
  if (query->lookup->stats && !short_form) {
    printf(";; Query time: %ld msec\n", long(diff / 1000));
    printf(";; SERVER: %s(%s)\n", fromtext, query->servname);
    time_t tnow = time(nullptr);
    struct tm tmnow;
    char timebuf[100];
    if (localtime_r(&tnow, &tmnow) != nullptr &&
        strftime(timebuf, sizeof(timebuf), "%a %b %d %H:%M:%S %Z %Y", &tmnow) > 0U)
      printf(";; WHEN: %s\n", timebuf);
    // A transfer can span many messages, so the totals kept in the query are printed and not the
    // size of a single one.
    if (query->lookup->doing_xfr)
      printf(";; XFR size: %u records (messages %u, bytes %llu)\n", query->rr_count,
             query->msg_count, (unsigned long long)query->byte_count);
    else
      printf(";; MSG SIZE  rcvd: %u\n", bytes);
    // Two different cases: a key was in use but the check did not succeed, or a secret was given
    // with -y and there is no key.
    if (key != nullptr && !validated) puts(";; WARNING -- Some TSIG could not be validated");
    if (key == nullptr && keysecret_given) puts(";; WARNING -- TSIG key was not used.");
    puts("");
  } else if (query->lookup->identify && !short_form) {
    printf(";; Received %llu bytes from %s(%s) in %d ms\n\n",
           query->lookup->doing_xfr ? (unsigned long long)query->byte_count
                                    : (unsigned long long)bytes,
           fromtext, query->userarg, int(diff / 1000));
  }
}

namespace {
// The text buffer and the style of the last message serve the next: one of each
// for the whole run instead of one per message.
umo_buffer_t *outbuf = nullptr;
dns_master_style_t *outstyle = nullptr;
// The three inputs the cached style was made from. A new setting that affects the style has to
// join them and the comparison in output_style, or an outdated style would be returned.
unsigned int outstyle_flags = 0, outstyle_columns = 0, outstyle_split = 0;

// An empty buffer of at least len bytes.
umo_buffer_t *output_buffer(unsigned int len) {
  // A buffer that is large enough is used again, so once a big message has made it grow, later
  // ones start with that size. The call clears the earlier text, so that must have been written
  // out by then.
  if (outbuf != nullptr && umo_buffer_length(outbuf) < len) umo_buffer_free(&outbuf);
  if (outbuf == nullptr) {
    umo_result_t result = umo_buffer_allocate(mctx, &outbuf, len);
    check_result(result, "umo_buffer_allocate");
  }
  umo_buffer_clear(outbuf);
  return outbuf;
}

const dns_master_style_t *output_style(unsigned int styleflags) {
  // Picks the row of tab stops: 2 when TTL and class are both shown, 1 when one is hidden, 0 when
  // both are or under +multiline. With fewer fields the last stop moves left, from 48 to 40 to 32.
  unsigned int columns = multiline || (nottl && noclass) ? 0 : (nottl || noclass) ? 1 : 2;
  if (outstyle != nullptr && outstyle_flags == styleflags && outstyle_columns == columns &&
      outstyle_split == splitwidth)
    return outstyle;
  // A change of settings destroys the style handed out before, so callers fetch it anew for each
  // message and do not keep or free it.
  if (outstyle != nullptr) dns_master_styledestroy(&outstyle, mctx);
  static const unsigned int tabs[3][4] = {{24, 24, 24, 32}, {24, 24, 32, 40}, {24, 32, 40, 48}};
  const unsigned int *t = tabs[columns];
  umo_result_t result = dns_master_stylecreate(&outstyle, styleflags, t[0], t[1], t[2], t[3], 80,
                                               8, splitwidth, mctx);
  check_result(result, "dns_master_stylecreate");
  outstyle_flags = styleflags;
  outstyle_columns = columns;
  outstyle_split = splitwidth;
  return outstyle;
}

void free_output(void) {
  // Both objects were made with mctx, so main calls this before destroy_libs. The null tests cover
  // a run that printed no message.
  if (outbuf != nullptr) umo_buffer_free(&outbuf);
  if (outstyle != nullptr) dns_master_styledestroy(&outstyle, mctx);
}
}  // namespace

// Works in two stages: the greeting and header lines go straight to stdout, while the sections are
// rendered into outbuf and written in one piece at the end. It serves replies and also the query
// itself, recognised by msg being the lookup's sendmsg.
umo_result_t printmessage(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers) {
  trawl_lookup_t *l = query->lookup;
  unsigned int styleflags = DNS_STYLEFLAG_EXPLICITTTL;
  if (l->comments) styleflags |= DNS_STYLEFLAG_COMMENT;
  if (rrcomments) styleflags |= DNS_STYLEFLAG_RRCOMMENT;
  if (nottl) styleflags |= DNS_STYLEFLAG_NO_TTL;
  if (noclass) styleflags |= DNS_STYLEFLAG_NO_CLASS;
  if (multiline) styleflags |= 0x2f0005u;  // multi-line records with their comments

  const dns_master_style_t *style = output_style(styleflags);
  umo_result_t result = UMO_R_SUCCESS;

  // Clearing the text keeps the greeting from showing again with the next message of the same
  // lookup, for example in a transfer. In short form it is dropped unprinted.
  if (l->cmdline[0] != '\0') {
    if (!short_form) fputs(l->cmdline, stdout);
    l->cmdline[0] = '\0';
  }
  debug("printmessage(%s %s %s)", headers ? "headers" : "noheaders",
        l->comments ? "comments" : "nocomments", short_form ? "short_form" : "long_form");

  unsigned int flags = 0;
  if (!headers) flags |= DNS_MESSAGETEXTFLAG_NOHEADERS | DNS_MESSAGETEXTFLAG_NOCOMMENTS;
  // A zone transfer begins and ends with the same SOA record. Under +onesoa the first message,
  // while msg_count is 0, may show one, and the later messages leave it out.
  if (onesoa && l->rdtype == dns_rdatatype_axfr)
    flags |= query->msg_count == 0 ? DNS_MESSAGETEXTFLAG_ONESOA : DNS_MESSAGETEXTFLAG_OMITSOA;
  if (!l->comments) flags |= DNS_MESSAGETEXTFLAG_NOCOMMENTS;

  const bool is_query = msg == l->sendmsg;
  if (l->comments && !short_form) {
    printf(is_query ? ";; Sending:\n" : ";; Got answer:\n");
    if (headers) {
      printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", opcodetext[msg->opcode & 0xf],
             rcode_totext(msg->rcode), unsigned(msg->id));
      printf(";; flags:");
      if ((msg->flags & DNS_MESSAGEFLAG_QR) != 0) printf(" qr");
      if ((msg->flags & DNS_MESSAGEFLAG_AA) != 0) printf(" aa");
      if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0) printf(" tc");
      if ((msg->flags & DNS_MESSAGEFLAG_RD) != 0) printf(" rd");
      if ((msg->flags & DNS_MESSAGEFLAG_RA) != 0) printf(" ra");
      if ((msg->flags & DNS_MESSAGEFLAG_AD) != 0) printf(" ad");
      if ((msg->flags & DNS_MESSAGEFLAG_CD) != 0) printf(" cd");
      if ((msg->flags & DNS_MESSAGEFLAG_Z) != 0) printf("; MBZ: 0x4");
      printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
             msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
             msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
      // Recursion was asked for (RD) but is not offered (RA). A query on its way out has no RA
      // yet, so is_query keeps it from raising the warning.
      if (!is_query && (msg->flags & DNS_MESSAGEFLAG_RD) != 0 &&
          (msg->flags & DNS_MESSAGEFLAG_RA) == 0)
        printf(";; WARNING: recursion requested but not available\n");
    }
    // FORMERR or NOTIMP without an OPT record suggests a server that does not know EDNS. The hint
    // adds +nodnssec where needed, because +dnssec switches EDNS on again.
    if (!is_query && l->edns != -1 && msg->opt == nullptr &&
        (msg->rcode == dns_rcode_formerr || msg->rcode == dns_rcode_notimp))
      printf("\n;; WARNING: EDNS query returned status %s - retry with '%s+noedns'\n",
             rcode_totext(msg->rcode), l->dnssec ? "+nodnssec " : "");
    if (!is_query && extrabytes != 0U)
      printf(";; WARNING: Message has %u extra byte%s at end\n", extrabytes,
             extrabytes == 1 ? "" : "s");
  }

  unsigned int len = TRAWL_OUTPUTBUF;
  // Each pass renders the wanted sections from the start into an empty buffer. A step runs only
  // while result is success, so after a failure the rest are skipped and step still names the call
  // that failed.
  for (;;) {
    umo_buffer_t *buf = output_buffer(len);
    const char *step = nullptr;
    if (l->comments && headers && !short_form) {
      result = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, flags, buf);
      step = "dns_message_pseudosectiontotext";
    }
    if (result == UMO_R_SUCCESS && l->section_question && headers && !short_form) {
      result = dns_message_sectiontotext(msg, DNS_SECTION_QUESTION, style, flags, buf);
      step = "dns_message_sectiontotext";
    }
    if (result == UMO_R_SUCCESS && l->section_answer) {
      // The answer is the one section that short form prints; the others are all tested against
      // short_form.
      if (!short_form) {
        result = dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, style, flags, buf);
        step = "dns_message_sectiontotext";
      } else {
        result = short_answer(msg, flags, buf, query);
        step = "short_answer";
      }
    }
    if (result == UMO_R_SUCCESS && l->section_authority && !short_form) {
      result = dns_message_sectiontotext(msg, DNS_SECTION_AUTHORITY, style, flags, buf);
      step = "dns_message_sectiontotext";
    }
    if (result == UMO_R_SUCCESS && l->section_additional && !short_form) {
      result = dns_message_sectiontotext(msg, DNS_SECTION_ADDITIONAL, style, flags, buf);
      step = "dns_message_sectiontotext";
      // The two signature parts follow the additional section and are shown only together with it.
      if (result == UMO_R_SUCCESS && headers) {
        result = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, buf);
        step = "dns_message_pseudosectiontotext";
      }
      if (result == UMO_R_SUCCESS && headers) {
        result = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, buf);
        step = "dns_message_pseudosectiontotext";
      }
    }
    if (result == UMO_R_NOSPACE) {
      // Render everything again into a larger buffer.
      len = umo_buffer_length(buf) + TRAWL_OUTPUTBUF;
      // Back to success, or each step of the next pass would be skipped and nothing printed. The
      // room grows by one TRAWL_OUTPUTBUF per failed pass.
      result = UMO_R_SUCCESS;
      continue;
    }
    if (result != UMO_R_SUCCESS) check_result(result, step);
    break;
  }
  // The header lines are already out; this blank line sets them apart from the section text
  // written next.
  if (headers && l->comments && !short_form) putchar('\n');
  // The text ends at its first NUL, if any, as it always has.
  const char *text = reinterpret_cast<const char *>(umo_buffer_base(outbuf));
  fwrite(text, 1, strnlen(text, umo_buffer_usedlength(outbuf)), stdout);
  return UMO_R_SUCCESS;
}

int main(int argc, char **argv) {
  UMO_LIST_INIT(lookup_list);
  UMO_LIST_INIT(server_list);
  UMO_LIST_INIT(search_list);

  debug("main()");
  preparse_args(argc, argv);
  progname = argv[0];
  umo_result_t result = umo_app_start();
  check_result(result, "umo_app_start");
  setup_libs();
  parse_args(UMO_FALSE, UMO_FALSE, argc, argv);
  // Has to wait for parse_args, which copies the secret out of the arguments.
  scrub_secrets(argc, argv);
  setup_system();
  // +domain also turns searching on, whatever +nosearch said before.
  if (domainopt[0] != '\0') {
    set_search_domain(domainopt);
    usesearch = UMO_TRUE;
  }
  result = umo_app_onrun(mctx, global_task, onrun_callback, nullptr);
  check_result(result, "umo_app_onrun");
  (void)umo_app_run();
  // No more lookups are cloned once the loop has ended, so the template can go.
  destroy_lookup(default_lookup);
  // Still set only if the loop ended before the batch file was read through; at the normal end
  // trawlhost_shutdown has cleared it.
  if (batchname != nullptr) {
    if (batchfp != stdin) fclose(batchfp);
    batchname = nullptr;
  }
  cancel_all();
  free_output();
  destroy_libs();
  umo_app_finish();
  return exitcode;
}
