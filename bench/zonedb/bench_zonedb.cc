// Zone database benchmark: dns_db_load of a zone file (wall time and the process's
// peak resident memory), then a fixed query mix answered with dns_db_findext on
// the current version — found names, absent names, names below delegations and
// wildcard-free misses — from 1 thread and from N threads (default 8), each thread
// running the same number of finds. Prints "key value" lines for run.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <umo/mem.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

namespace {

// Loads a zone into a database, reports the cost, then measures lookups on it. main lists the
// names in the loaded zone, derives a query vector from them and passes it to rate, which starts
// threads that each execute run over a different stretch. The queries are built before any thread
// starts and are only read afterwards, while each run call keeps its own result name, rdatasets
// and node. The load figures are printed before the query data exists, so that data does not
// inflate them.
struct Query {
  dns_fixedname_t name;
  dns_rdatatype_t type;
};

// Seconds from an arbitrary starting point; only the difference of two calls has a meaning.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long maxrss_kib() {
  struct rusage ru;
  // A high-water mark that does not fall when memory is freed, in KiB on Linux.
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs `count` finds over the queries, starting at `start`; returns answers that
// came back with an unexpected failure.
long run(dns_db_t *db, const std::vector<Query> &qs, size_t start, size_t count) {
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_init(&ff);
  dns_rdataset_t rds, sig;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&sig);
  long bad = 0;
  size_t n = qs.size();
  for (size_t i = 0; i < count; i++) {
    // The index wraps: with 200,000 queries, start 175,000 and i 30,000 give 205,000 % 200,000 =
    // 5,000.
    const Query &q = qs[(start + i) % n];
    dns_dbnode_t *node = nullptr;
    umo_result_t r = dns_db_findext(db, &q.name.name, nullptr, q.type, 0, 0, &node, found,
                                    nullptr, nullptr, &rds, &sig);
    // These results are normal outcomes of the query mix, such as an absent name, a missing type
    // or a delegation; other codes count as failures.
    if (r != UMO_R_SUCCESS && r != DNS_R_NXDOMAIN && r != DNS_R_NXRRSET &&
        r != DNS_R_DELEGATION && r != DNS_R_CNAME && r != DNS_R_EMPTYNAME)
      bad++;
    // The rdatasets and the node are released on each pass, since the next find reuses the same
    // variables and a kept reference would pin the node.
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
    if (node != nullptr) dns_db_detachnode(db, &node);
  }
  return bad;
}

// Returns finds per second over all threads together: 8 threads of 2,000,000 finds in 4 s give
// 4,000,000. Failed finds are reported on stderr but stay in the figure.
double rate(dns_db_t *db, const std::vector<Query> &qs, unsigned threads, size_t per) {
  std::vector<std::thread> ts;
  std::atomic<long> bad{0};
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  for (unsigned t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      // Threads announce themselves and spin until go is set, so the cost of creating them stays
      // outside the timed interval.
      ready++;
      while (!go.load()) std::this_thread::yield();
      // Spreads the starting points evenly: 200,000 queries and 8 threads put them 25,000 apart,
      // so the threads do not ask for the same names in step.
      bad += run(db, qs, t * (qs.size() / threads), per);
    });
  while (ready.load() != threads) std::this_thread::yield();
  // Read before go is set, so that no find runs untimed.
  double t0 = now();
  go = true;
  for (auto &t : ts) t.join();
  double el = now() - t0;
  if (bad.load() != 0) fprintf(stderr, "%ld finds failed\n", bad.load());
  return double(per) * threads / el;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench-zonedb zonefile origin [threads [finds-per-thread]]\n");
    return 2;
  }
  unsigned threads = argc > 3 ? unsigned(atoi(argv[3])) : 8;
  size_t per = argc > 4 ? size_t(atol(argv[4])) : 2000000;
  umo_mem_t *mctx = nullptr;
  umo_mem_create(0, 0, &mctx);
  dns_fixedname_t of;
  dns_name_t *origin = dns_fixedname_init(&of);
  if (dns_name_fromstring(origin, argv[2], 0, nullptr) != UMO_R_SUCCESS) {
    fprintf(stderr, "bad origin %s\n", argv[2]);
    return 2;
  }
  long rss0 = maxrss_kib();
  dns_db_t *db = nullptr;
  umo_result_t r =
      dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db);
  if (r != UMO_R_SUCCESS) return 1;
  double t0 = now();
  r = dns_db_load(db, argv[1]);
  double loadtime = now() - t0;
  if (r != UMO_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
    fprintf(stderr, "load: %s\n", dns_result_totext(r));
    return 1;
  }
  long rss = maxrss_kib();
  printf("load_seconds %.3f\n", loadtime);
  printf("nodes %u\n", dns_db_nodecount(db));
  printf("peak_rss_kib %ld\n", rss);
  printf("rss_before_load_kib %ld\n", rss0);
  printf("db_bytes %zu\n", umo_mem_inuse(mctx));
  // _exit does not flush stdio buffers, so without this the figures could be lost when output goes
  // to a pipe or file.
  fflush(stdout);
  if (per == 0) _exit(0);  // load figures only (profiling the load)

  // The query mix: 200,000 queries drawn from the zone's names.
  std::vector<std::string> names;
  {
    dns_dbiterator_t *it = nullptr;
    // The flag leaves the NSEC3 names out of the iteration, so the queries are drawn from ordinary
    // names.
    dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
    dns_fixedname_t nf;
    dns_name_t *n = dns_fixedname_init(&nf);
    char buf[DNS_NAME_FORMATSIZE];
    for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
      dns_dbiterator_current(it, nullptr, n);
      dns_name_format(n, buf, sizeof(buf));
      names.push_back(buf);
    }
    dns_dbiterator_destroy(&it);
  }
  // A fixed seed repeats the same random sequence in each run, which keeps results for the same
  // zone comparable.
  std::mt19937 rng(42);
  std::vector<Query> qs(200000);
  // A is listed twice, so about 40% of the queries ask for it and 20% for each other type.
  static const dns_rdatatype_t types[] = {dns_rdatatype_a, dns_rdatatype_a, dns_rdatatype_aaaa,
                                          dns_rdatatype_mx, dns_rdatatype_txt};
  for (size_t i = 0; i < qs.size(); i++) {
    std::string qn;
    // Of the ten values, 0 to 6 (70%) take a name from the zone, 7 and 8 (20%) make up a name
    // under the origin, and 9 (10%) puts a label in front of a zone name, which lands below a
    // delegation if that name is one.
    unsigned kind = rng() % 10;
    if (kind < 7) {
      qn = names[rng() % names.size()];
    } else if (kind < 9) {
      qn = "nx" + std::to_string(rng()) + "." + argv[2];
    } else {
      qn = "x" + std::to_string(rng() % 1000) + "." + names[rng() % names.size()];
    }
    dns_name_t *qname = dns_fixedname_init(&qs[i].name);
    if (dns_name_fromstring(qname, qn.c_str(), 0, nullptr) != UMO_R_SUCCESS) return 1;
    qs[i].type = types[rng() % 5];
  }
  // Run untimed, so the single-thread measurement, which comes first, does not alone pay for cold
  // caches.
  run(db, qs, 0, qs.size());  // warm the caches
  double r1 = rate(db, qs, 1, per);
  double rn = rate(db, qs, threads, per);
  printf("finds_per_sec_1 %.0f\n", r1);
  printf("finds_per_sec_%u %.0f\n", threads, rn);
  printf("threads %u\n", threads);
  // Perfect scaling would equal the thread count, 8.00 for 8 threads.
  printf("scaling %.2f\n", rn / r1);
  dns_db_detach(&db);
  // Waits for RCU callbacks already queued, so that frees deferred by the detach finish before
  // their memory context is destroyed.
  dns__rcu_barrier();
  umo_mem_destroy(&mctx);
  return 0;
}
