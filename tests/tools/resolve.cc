// tarn-test-resolve: runs the library's resolver without the server, so system
// tests can check iteration against a hierarchy of independent servers.
//
//   tarn-test-resolve [-p PORT] [-H HINTS] [-t SECONDS] [-f ADDR[#PORT]]... [-o]
//                     [-n] [-B ADDR] [-E ADDR] NAME[/TYPE]...
//
//   -p PORT   port of every server asked (53)
//   -H HINTS  root hints file (else the built-in hints)
//   -t SEC    resolver timeout per fetch
//   -f ADDR   forwarder for the root (several allowed); -o: forward only
//   -n        no EDNS in any query
//   -B ADDR   a `server` statement marking ADDR bogus; -E ADDR: ADDR without EDNS
//   -A FILE   trust anchors: DNSKEY records, one a line ("name ttl IN DNSKEY
//             flags protocol algorithm key"); answers are then validated
//
// NAME/TYPE/cd asks without validation (checking disabled).
// The names are resolved one after the other with one cache, so a later name can
// show what an earlier one left in the cache. For each name it prints
//   NAME TYPE result=<result text> queries=<queries sent for it> trust=<trust>
// then the records handed back (owner, TTL, class, type, data), one a line, and
// a blank line. At the end: "counters:" and the resolver's non-zero counters.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/task.h>
#include <umo/timer.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/forward.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <dst/dst.h>

namespace {

// Guards finished and outcome, which a task thread writes in fetch_done and the main thread waits
// for. Names are resolved one at a time, so one slot is enough.
std::mutex lock;
std::condition_variable cv;
bool finished = false;

// What a fetch leaves for the main thread, as plain values and strings, so that nothing in it
// depends on the event or the rdatasets once these are released.
struct Outcome {
  umo_result_t result = 0;
  unsigned int trust = 0;
  std::string text;
  std::string target;  // of a CNAME answer
};
Outcome outcome;

// Status 2 means that the tool itself could not go on; a name that does not resolve gives 1 at the
// end of main.
[[noreturn]] void fail(const char *what, umo_result_t r) {
  fprintf(stderr, "%s: %s\n", what, dns_result_totext(r));
  exit(2);
}

void check(umo_result_t r, const char *what) {
  if (r != UMO_R_SUCCESS) fail(what, r);
}

// Adds the set in text form to out; a set that cannot be written as text adds nothing.
void append_rdataset(std::string &out, dns_rdataset_t *rds, const dns_name_t *owner) {
  std::vector<char> buf(65536);
  umo_buffer_t b;
  umo_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
  if (dns_rdataset_totext(rds, owner, false, false, &b) == UMO_R_SUCCESS)
    out.append(buf.data(), umo_buffer_usedlength(&b));
}

// Runs on a task thread when a fetch ends. It copies what main wants into a local Outcome,
// releases everything the event carries and only then publishes the copy.
void fetch_done(umo_task_t *, umo_event_t *ev) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(ev);
  Outcome o;
  o.result = fev->result;
  dns_name_t *found = dns_fixedname_name(&fev->foundname);
  // A failed fetch may bring no data at all; then only the result is kept, with trust 0 and empty
  // text.
  if (fev->rdataset != nullptr && dns_rdataset_isassociated(fev->rdataset)) {
    o.trust = fev->rdataset->trust;
    // A negative cache entry is packed: each of its records holds a whole rdataset, which has to
    // be unpacked one by one before it can be printed.
    if (fev->rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) {
      // The proof: the records the negative entry holds.
      for (umo_result_t r = dns_rdataset_first(fev->rdataset); r == UMO_R_SUCCESS;
           r = dns_rdataset_next(fev->rdataset)) {
        dns_fixedname_t fn;
        dns_name_t *n = dns_fixedname_init(&fn);
        dns_rdataset_t part;
        dns_rdataset_init(&part);
        dns_ncache_current(fev->rdataset, n, &part);
        o.text += "; negative ";
        append_rdataset(o.text, &part, n);
        dns_rdataset_disassociate(&part);
      }
    } else {
      append_rdataset(o.text, fev->rdataset, found);
      // The question was for another type and met an alias. The target is saved so that main can
      // ask for it next.
      if (fev->result == DNS_R_CNAME && dns_rdataset_first(fev->rdataset) == UMO_R_SUCCESS) {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(fev->rdataset, &rdata);
        dns_rdata_cname_t cn;
        // Without a memory context the struct borrows the bytes of rdata, so there is nothing to
        // free, but the name must be formatted before the rdataset is released below.
        if (dns_rdata_tostruct(&rdata, &cn, nullptr) == UMO_R_SUCCESS) {
          char buf[DNS_NAME_FORMATSIZE];
          dns_name_format(&cn.cname, buf, sizeof(buf));
          o.target = buf;
        }
      }
    }
    // These are the rds and sig of main's current step, so they have to be released before main is
    // woken and leaves that step.
    dns_rdataset_disassociate(fev->rdataset);
  }
  if (fev->sigrdataset != nullptr && dns_rdataset_isassociated(fev->sigrdataset))
    dns_rdataset_disassociate(fev->sigrdataset);
  // The node goes before its database, because releasing a node needs the database.
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  // Saved first, because the event that holds the pointer is freed before the fetch is destroyed.
  // main therefore never destroys a fetch itself.
  dns_fetch_t *fetch = fev->fetch;
  umo_event_free(&ev);
  dns_resolver_destroyfetch(&fetch);
  // Publishing comes last: as soon as finished is seen, main may start another step or tear
  // everything down.
  std::lock_guard<std::mutex> g(lock);
  outcome = o;
  finished = true;
  cv.notify_all();
}

// Reads ADDR or ADDR#PORT, IPv4 tried before IPv6. With "#5300" at the end the port is 5300 and
// the text is cut at the mark; without it defport holds. On false, sa has not been filled in.
bool parse_addr(const char *text, in_port_t defport, umo_sockaddr_t *sa) {
  std::string s(text);
  in_port_t port = defport;
  auto hash = s.find('#');
  if (hash != std::string::npos) {
    port = static_cast<in_port_t>(atoi(s.c_str() + hash + 1));
    s.resize(hash);
  }
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) umo_sockaddr_fromin(sa, &a4, port);
  else if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) umo_sockaddr_fromin6(sa, &a6, port);
  else return false;
  // The address may be linked into a list, as main does with forwarders, and a link has to be
  // initialised before that.
  UMO_LINK_INIT(sa, link);
  return true;
}

// Indexed by counter number when the totals are printed, so the order must be that of the
// library's enumeration; a counter added there needs its name at the same place here.
const char *counter_names[dns_resstatscounter_max] = {
    "queryv4",  "queryv6",    "responsev4", "responsev6",   "nxdomain",     "servfail",
    "formerr",  "othererror", "edns0fail",  "mismatch",     "truncated",    "lame",
    "retry",    "gluefetchv4", "gluefetchv6", "gluefetchv4fail", "gluefetchv6fail", "val",
    "valsuccess", "valnegsuccess", "valfail", "dispabort",  "dispsockfail", "querytimeout",
    "rtt0",     "rtt1",       "rtt2",       "rtt3",         "rtt4",         "rtt5"};

// Trust anchors from DNSKEY lines.
void load_anchors(dns_view_t *view, umo_mem_t *mctx, const char *path) {
  // Creates the view's key table, which has to exist before the first key is added below.
  check(dns_view_initsecroots(view, mctx), "trust anchors");
  FILE *f = fopen(path, "r");
  if (f == nullptr) fail(path, UMO_R_FILENOTFOUND);
  char line[8192];
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (char *comment = strchr(line, ';')) *comment = '\0';
    std::vector<std::string> w;
    for (char *t = strtok(line, " \t\r\n"); t != nullptr; t = strtok(nullptr, " \t\r\n"))
      w.push_back(t);
    // name [ttl] [class] DNSKEY flags protocol algorithm key...
    size_t k = 1;
    while (k < w.size() && w[k] != "DNSKEY") k++;
    // Four fields must follow the word DNSKEY. In "example. 300 IN DNSKEY 257 3 8 KEY" k is 3 and
    // there are eight words, so 7 is still in range. Blank lines, comments and other record types
    // fail the test and are passed over silently.
    if (k + 4 >= w.size()) continue;
    std::string key;
    // Base64 may be split by blanks, so all remaining words are joined into one key.
    for (size_t i = k + 4; i < w.size(); i++) key += w[i];
    unsigned char wire[4096];
    umo_buffer_t b;
    umo_buffer_init(&b, wire, sizeof(wire));
    unsigned flags = unsigned(atoi(w[k + 1].c_str()));
    // The fixed front of DNSKEY rdata: flags with the high byte first, then protocol and
    // algorithm. Flags 257, protocol 3 and algorithm 8 give 01 01 03 08; the decoded key follows
    // directly.
    unsigned char head[4] = {uint8_t(flags >> 8), uint8_t(flags),
                             uint8_t(atoi(w[k + 2].c_str())), uint8_t(atoi(w[k + 3].c_str()))};
    umo_buffer_putmem(&b, head, 4);
    check(umo_base64_decodestring(key.c_str(), &b), "anchor key");
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_init(&fn);
    check(dns_name_fromstring(name, w[0].c_str(), 0, nullptr), "anchor name");
    dst_key_t *dk = nullptr;
    check(dst_key_fromdns(name, dns_rdataclass_in, &b, mctx, &dk), "anchor");
    // The key is passed by address because the table takes it over, so it is not freed here.
    check(dns_keytable_add(view->secroots_priv, false, &dk), "anchor");
  }
  fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  in_port_t port = 53;
  const char *hints = nullptr;
  const char *anchors = nullptr;
  unsigned int timeout = 0;
  bool fwdonly = false, noedns = false;
  std::vector<std::string> forwarders, bogus, plain, names;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not read that value as an option or a
    // name. An option at the very end without its value stops the run.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "-p") port = static_cast<in_port_t>(atoi(next()));
    else if (a == "-H") hints = next();
    else if (a == "-t") timeout = static_cast<unsigned int>(atoi(next()));
    else if (a == "-f") forwarders.push_back(next());
    else if (a == "-o") fwdonly = true;
    else if (a == "-n") noedns = true;
    else if (a == "-B") bogus.push_back(next());
    else if (a == "-E") plain.push_back(next());
    else if (a == "-A") anchors = next();
    else names.push_back(a);
  }
  if (names.empty()) {
    fprintf(stderr, "usage: tarn-test-resolve [options] NAME[/TYPE]...\n");
    return 2;
  }

  umo_mem_t *mctx = nullptr;
  check(umo_mem_create(0, 0, &mctx), "memory");
  dns_result_register();
  check(dst_lib_init(mctx, nullptr, 0), "crypto");
  umo_taskmgr_t *taskmgr = nullptr;
  umo_socketmgr_t *sockmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  check(umo_taskmgr_create(mctx, 2, 0, &taskmgr), "task manager");
  check(umo_socketmgr_create(mctx, &sockmgr), "socket manager");
  check(umo_timermgr_create(mctx, &timermgr), "timer manager");
  umo_task_t *task = nullptr;
  check(umo_task_create(taskmgr, 0, &task), "task");
  umo_stats_t *stats = nullptr;
  check(umo_stats_create(mctx, &stats, dns_resstatscounter_max), "counters");
  dns_dispatchmgr_t *dispmgr = nullptr;
  check(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), "dispatch manager");
  // The view gets this same set of counters further down, so query counts and the final totals are
  // all read from one place.
  dns_dispatchmgr_setstats(dispmgr, stats);
  umo_sockaddr_t any;
  // Only an IPv4 dispatch is made, and the resolver is given none for IPv6. That is why the
  // per-name count further down looks at queryv4 alone.
  umo_sockaddr_any(&any);
  dns_dispatch_t *disp4 = nullptr;
  check(dns_dispatch_getudp(dispmgr, sockmgr, taskmgr, &any, 4096, 4096, 32768, 16411, 16433,
                            DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                DNS_DISPATCHATTR_RANDOMPORT,
                            0x1e, &disp4),
        "dispatch");

  dns_view_t *view = nullptr;
  check(dns_view_create(mctx, dns_rdataclass_in, "_default", &view), "view");
  dns_cache_t *cache = nullptr;
  check(dns_cache_create(mctx, nullptr, nullptr, dns_rdataclass_in, "rbt", 0, nullptr, &cache),
        "cache");
  dns_view_setcache(view, cache);
  // The view holds its own reference to the cache by now, so this one is given up; the hints
  // database below is handled the same way.
  dns_cache_detach(&cache);
  dns_db_t *hintsdb = nullptr;
  check(dns_rootns_create(mctx, dns_rdataclass_in, hints, &hintsdb), "hints");
  dns_view_sethints(view, hintsdb);
  dns_db_detach(&hintsdb);
  dns_view_setdstport(view, port);
  dns_view_setresstats(view, stats);
  // Without anchors there is nothing to validate against, so validation is turned on only when -A
  // was given.
  view->enablevalidation = anchors != nullptr;
  if (anchors != nullptr) load_anchors(view, mctx, anchors);
  check(dns_view_createresolver(view, taskmgr, 4, 1, sockmgr, timermgr, 0, dispmgr, disp4, nullptr),
        "resolver");
  if (timeout != 0) dns_resolver_settimeout(view->resolver, timeout);
  if (!forwarders.empty()) {
    umo_sockaddrlist_t list;
    UMO_LIST_INIT(list);
    // Sized in advance, because the list links the elements themselves; growing the vector later
    // would move them and break the links.
    std::vector<umo_sockaddr_t> addrs(forwarders.size());
    for (size_t i = 0; i < forwarders.size(); i++) {
      if (!parse_addr(forwarders[i].c_str(), port, &addrs[i])) fail("forwarder", UMO_R_FAILURE);
      UMO_LIST_APPEND(list, &addrs[i], link);
    }
    // Entered under the root name, so the forwarders apply to every question.
    check(dns_fwdtable_add(view->fwdtable, dns_rootname, &list,
                           fwdonly ? dns_fwdpolicy_only : dns_fwdpolicy_first),
          "forwarders");
  }
  if (!bogus.empty() || !plain.empty()) {
    dns_peerlist_t *peers = nullptr;
    check(dns_peerlist_new(mctx, &peers), "peers");
    // The first pass handles the -B addresses and the second the -E ones; they differ only in the
    // one property set on the peer.
    for (int pass = 0; pass < 2; pass++) {
      for (const std::string &t : pass == 0 ? bogus : plain) {
        umo_sockaddr_t sa;
        // Only the address is kept for a peer, so the port does not matter here.
        if (!parse_addr(t.c_str(), 0, &sa)) fail("server", UMO_R_FAILURE);
        umo_netaddr_t na;
        umo_netaddr_fromsockaddr(&na, &sa);
        dns_peer_t *peer = nullptr;
        check(dns_peer_new(mctx, &na, &peer), "server");
        if (pass == 0) dns_peer_setbogus(peer, true);
        else dns_peer_setsupportedns(peer, false);
        dns_peerlist_addpeer(peers, peer);
        dns_peer_detach(&peer);
      }
    }
    view->peers = peers;
  }
  // Configuration ends here: all settings of the view must be made above, and look-ups start only
  // below.
  dns_view_freeze(view);

  int failures = 0;
  for (const std::string &spec : names) {
    std::string qname = spec, qtype = "A";
    unsigned int fopts = noedns ? DNS_FETCHOPT_NOEDNS0 : 0;
    // The suffix comes off before the type is looked for: "example.com/MX/cd" becomes
    // "example.com/MX" with validation off, then the name example.com and type MX. The length test
    // keeps a bare "/cd" from turning into an empty name.
    if (spec.size() > 3 && spec.compare(spec.size() - 3, 3, "/cd") == 0) {
      qname = spec.substr(0, spec.size() - 3);
      fopts |= DNS_FETCHOPT_NOVALIDATE;
    }
    // The last slash is the separator, so a name that has a slash of its own can be asked for if
    // its type is written out.
    auto slash = qname.rfind('/');
    if (slash != std::string::npos) {
      qtype = qname.substr(slash + 1);
      qname = qname.substr(0, slash);
    }
    dns_rdatatype_t type;
    umo_textregion_t tr{const_cast<char *>(qtype.c_str()), static_cast<unsigned int>(qtype.size())};
    check(dns_rdatatype_fromtext(&type, &tr), "type");
    // Like the server: the cache first, then a fetch; CNAMEs are followed.
    umo_result_t last = 0;
    // Eight steps bound a CNAME chain, so a loop of aliases ends as well; last is then still
    // DNS_R_CNAME and the name counts as failed.
    for (int step = 0; step < 8; step++) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_init(&fn);
      check(dns_name_fromstring(name, qname.c_str(), 0, nullptr), "name");
      dns_rdataset_t rds, sig;
      dns_rdataset_init(&rds);
      dns_rdataset_init(&sig);
      dns_db_t *db = nullptr;
      dns_dbnode_t *node = nullptr;
      dns_fixedname_t ffound;
      dns_name_t *found = dns_fixedname_init(&ffound);
      umo_result_t cr = dns_view_find(view, name, type, 0, 0, false, &db, &node, found, &rds, &sig);
      // Only these results answer the question from the cache. Anything else, such as a delegation
      // or no data found, leads to a fetch.
      bool cached = cr == UMO_R_SUCCESS || cr == DNS_R_CNAME || cr == DNS_R_NCACHENXDOMAIN ||
                    cr == DNS_R_NCACHENXRRSET;
      // Trust is read before the sets are released. The release itself is needed because the same
      // two sets are handed to the fetch, which must get them empty.
      unsigned int ctrust = dns_rdataset_isassociated(&rds) ? rds.trust : 0;
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
      if (node != nullptr) dns_db_detachnode(db, &node);
      if (db != nullptr) dns_db_detach(&db);
      // Read before the fetch starts; the difference to the later reading is what this step sent.
      // From 12 to 15 makes three queries.
      uint64_t before = umo_stats_get(stats, dns_resstatscounter_queryv4);
      {
        // Cleared before the fetch is created, since the callback can run on its own thread before
        // the create call has even returned.
        std::lock_guard<std::mutex> g(lock);
        finished = false;
      }
      if (cached) {
        // Hand the cached data over the same way: a fetch would not be asked.
        printf("%s %s result=%s queries=0 trust=%u cached\n", qname.c_str(), qtype.c_str(),
               dns_result_totext(cr), ctrust);
        last = cr;
        // A cached alias goes on to the fetch, because only fetch_done extracts the target. Such a
        // step therefore prints two result lines, the first marked as cached.
        if (cr != DNS_R_CNAME) break;
        // Follow the cached CNAME by fetching its target's owner again.
      }
      dns_fetch_t *fetch = nullptr;
      check(dns_resolver_createfetch(view->resolver, name, type, nullptr, nullptr, nullptr,
                                     fopts, task, fetch_done, nullptr, &rds, &sig, &fetch),
            "fetch");
      std::unique_lock<std::mutex> g(lock);
      // The condition is tested before sleeping and after each wake-up, so a callback that was
      // quicker than this wait is not missed.
      cv.wait(g, [] { return finished; });
      g.unlock();
      // The root priming fetch runs beside the first fetch that starts at the
      // root and may still be sending: its queries belong to this step, not to
      // the next one. Wait until the count stands still.
      uint64_t seen = umo_stats_get(stats, dns_resstatscounter_queryv4);
      // Five equal readings in a row, 10 ms apart, count as quiet, so this takes at least about 50
      // ms; a change starts the count again, and after 100 readings, about a second, it stops
      // regardless.
      for (int i = 0, still = 0; i < 100 && still < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint64_t now = umo_stats_get(stats, dns_resstatscounter_queryv4);
        still = now == seen ? still + 1 : 0;
        seen = now;
      }
      uint64_t sent = seen - before;
      printf("%s %s result=%s queries=%llu trust=%u\n", qname.c_str(), qtype.c_str(),
           dns_result_totext(outcome.result), static_cast<unsigned long long>(sent),
           outcome.trust);
      printf("%s\n", outcome.text.c_str());
      fflush(stdout);
      last = outcome.result;
      // Goes round again only for an alias with a known target; any other result is final for this
      // name.
      if (outcome.result != DNS_R_CNAME || outcome.target.empty()) break;
      qname = outcome.target;
    }
    // A cached proof that the name or type does not exist is a proper answer, so it does not make
    // the exit status 1.
    if (last != UMO_R_SUCCESS && last != DNS_R_NCACHENXDOMAIN && last != DNS_R_NCACHENXRRSET)
      failures++;
  }
  printf("counters:");
  for (int i = 0; i < dns_resstatscounter_max; i++) {
    uint64_t v = umo_stats_get(stats, i);
    if (v != 0) printf(" %s=%llu", counter_names[i], static_cast<unsigned long long>(v));
  }
  printf("\n");
  fflush(stdout);

  // Users go before what they use: the view with its resolver, then the task and the dispatch, and
  // only then the managers these ran on. The counters follow, as the view and the dispatch manager
  // both referred to them.
  dns_view_detach(&view);
  umo_task_detach(&task);
  dns_dispatch_detach(&disp4);
  umo_taskmgr_destroy(&taskmgr);
  dns_dispatchmgr_destroy(&dispmgr);
  umo_socketmgr_destroy(&sockmgr);
  umo_timermgr_destroy(&timermgr);
  umo_stats_detach(&stats);
  dst_lib_destroy();
  return failures == 0 ? 0 : 1;
}
