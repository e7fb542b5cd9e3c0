// Zone objects: the settings the server gives a zone, its loads (the zone file in
// slices on the load task, journal replay on the first load, the journal of the
// differences of a reload, the load checks), its dumps (after the dump delay,
// through a temporary file and a rename) and its timer.
//
// Locking: `lock` guards the settings and the state; `dblock` serializes the
// writers of the database pointer (dns_zone_getdb reads it without a lock, see
// `db`); `dumplock` keeps dumps of one zone in order, so an older dump can never
// be renamed over a newer one. Order: dumplock, then lock, then dblock. Nothing
// is called out of the zone (loader, journal, database writes, callbacks) with
// `lock` held, except the timer calls and log writes.
//
// The zone's timer has one job per deadline (only the dump deadline and the
// maintenance poke so far); refresh, expire, NOTIFY and signing deadlines are
// added to zone_nexttime when they come.
#include <dns/zone.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/file.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/serial.h>
#include <umo/stats.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>
#include <umo/util.h>

#include <dns/acl.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/view.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

// Provided by the update-policy and additional-cache modules when they are linked
// in; until then the zone stores the pointers without counting them.
void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp) __attribute__((weak));
void dns_ssutable_detach(dns_ssutable_t **tablep) __attribute__((weak));
void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp) __attribute__((weak));
void dns_acache_detach(dns_acache_t **acachep) __attribute__((weak));

namespace {

// Holds from construction until zone_free writes 0 just before the memory goes back, so
// REQUIRE_ZONE stops a call made with null, with a foreign pointer or with a zone already torn
// down.
constexpr unsigned kZoneMagic = UMO_MAGIC('Z', 'O', 'N', 'E');

inline bool valid(const dns_zone_t *z);

// One party waiting for the load in progress. Waiters are kept by value in the zone and called
// once with the load's result, after `lock` has been released, so the callback may call back into
// the zone.
struct Waiter {
  dns_zone_loaddone_t done;
  void *arg;
};

// An address with an optional key name (masters, also-notify).
struct Target {
  umo_sockaddr_t addr;
  dns_fixedname_t key;
  // `key` means something only when this is true; set_targets leaves it false when the caller gave
  // no key array or a null entry in it.
  bool haskey;
};

// LOAD_THAW turns updates back on when the load ends well (up to date counts as well). LOAD_NEW
// makes the call do nothing for a zone that has had data before.
enum : unsigned { LOAD_THAW = 0x1, LOAD_NEW = 0x2 };

}  // namespace

// Built by placement new in memory from `mctx` and destroyed by hand in zone_free, so members with
// constructors (strings, vectors, mutexes) work as usual. It must not be copied or moved: `origin`
// points into the object itself.
struct dns_zone {
  unsigned int magic = kZoneMagic;
  umo_mem_t *mctx = nullptr;
  // Starts at 1, the reference dns_zone_create hands to its caller. The zone goes when the count
  // reaches zero, on its task when it has one.
  std::atomic<unsigned int> refs{1};
  std::mutex lock;
  std::mutex dblock;
  std::mutex dumplock;

  // Identity.
  dns_fixedname_t originfixed;
  // Null until dns_zone_setorigin, then the address of the name inside `originfixed`. Loading
  // requires it, while the log name falls back to "<UNKNOWN>" without it.
  dns_name_t *origin = nullptr;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  dns_zonetype_t type = dns_zone_none;
  dns_view_t *view = nullptr;  // weak reference

  // Files.
  std::vector<std::string> dbargv{"rbt"};
  std::string file;
  // Tells "no file configured" from an empty file name; `file` is read as a name only when this is
  // true.
  bool hasfile = false;
  dns_masterformat_t format = dns_masterformat_text;
  // While `journalset` is false this may hold the derived name that dns_zone_getjournal stored to
  // return a pointer to it. It is not a setting then, so journalname derives the name afresh from
  // `file`.
  std::string journal;
  bool journalset = false;  // set explicitly (else "<file>.jnl")
  // Negative means the journal is never compacted: both callers of dns_journal_compact test for a
  // value of 0 or more first.
  int32_t journalsize = -1;
  std::string keydirectory;
  // Seconds from the first unwritten change to the dump. It is read when a deadline is computed,
  // so a new value does not move a dump already scheduled.
  unsigned int dumpdelay = DNS_ZONE_DUMPDELAY;

  // Options and settings.
  std::atomic<unsigned int> options{0};
  // Like `options`, changed with atomic or/and and read without the lock, so two threads setting
  // different bits do not lose each other's change.
  std::atomic<unsigned int> keyopts{0};
  dns_acl_t *queryacl = nullptr, *queryonacl = nullptr, *notifyacl = nullptr;
  dns_acl_t *xfracl = nullptr, *updateacl = nullptr, *forwardacl = nullptr;
  dns_ssutable_t *ssutable = nullptr;
  dns_acache_t *acache = nullptr;
  umo_stats_t *stats = nullptr;
  umo_stats_t *requeststats = nullptr;
  dns_zonestat_level_t statlevel = dns_zonestat_none;
  bool added = false;
  bool rpz = false;
  dns_isselffunc_t isself = nullptr;
  void *isselfarg = nullptr;
  dns_checkmxfunc_t checkmx = nullptr;
  dns_checksrvfunc_t checksrv = nullptr;
  dns_checknsfunc_t checkns = nullptr;
  bool updatedisabled = false;
  bool zeronosoattl = false;
  unsigned int serialupdatemethod = DNS_UPDATEMETHOD_INCREMENT;
  uint32_t sigvalidityinterval = 30 * 24 * 3600;
  // In seconds, a quarter of the validity above: 2592000 / 4 = 648000, which is seven and a half
  // days.
  uint32_t sigresigninginterval = 30 * 24 * 3600 / 4;
  uint32_t signatures = 10;
  uint32_t nodes = 100;
  dns_rdatatype_t privatetype = 65534;
  // Kept in seconds although dns_zone_setrefreshkeyinterval takes minutes; the default is one
  // hour.
  uint32_t refreshkeyinterval = 3600;
  bool requestixfr = true;
  dns_notifytype_t notifytype = dns_notifytype_yes;
  uint32_t notifydelay = 5;
  dns_dialuptype_t dialup = dns_dialuptype_no;
  std::vector<Target> masters;
  std::vector<Target> alsonotify;
  umo_sockaddr_t notifysrc4, notifysrc6, xfrsource4, xfrsource6, altxfrsource4, altxfrsource6;
  uint32_t maxxfrin = 7200, maxxfrout = 7200, idlein = 3600, idleout = 3600;
  uint32_t minrefresh = 300, maxrefresh = 2419200, minretry = 500, maxretry = 1209600;

  // State.
  // Written under dblock (with lock held too), the stores seq_cst. dns_zone_getdb
  // reads it without a lock inside a read-side section and attaches what it read,
  // so a writer detaches the database it replaced only after a grace period
  // (release_db, where the ordering is argued).
  std::atomic<dns_db_t *> db{nullptr};
  // Set when data is first installed and not cleared by an unload, so dns_zone_loadnew leaves an
  // unloaded zone alone.
  bool everloaded = false;
  // At most one load runs per zone. zone_load sets this under `lock`, finish_load clears it, and a
  // caller that finds it set joins `waiters` instead of starting a second load.
  bool loading = false;
  // Someone asked for a thaw while or before the present load ran. finish_load lets updates in
  // again only if that load succeeds, and clears the request either way.
  bool thawpending = false;
  std::vector<Waiter> waiters;
  umo_time_t loadtime{0, 0};  // the zone file's time at the last load
  // The last load met an include directive. The time of the main file says nothing about the
  // included ones, so zone_load does not skip a reload on the file time while this is set.
  bool hasinclude = false;
  bool dirty = false;
  // Raised whenever the data changes through dns_zone_markdirty or a finished load. zone_dump
  // notes it before writing and compares it afterwards, to learn whether what it wrote is still
  // the latest.
  uint64_t dirtygen = 0;
  umo_time_t dumpdue{0, 0};  // epoch: no dump scheduled
  umo_time_t pokedue{0, 0};  // epoch: no maintenance requested
  dns_masterrawheader_t rawheader;
  // Until the loader or the server delivers a raw header, write_stream has no source serial or
  // transfer time to carry over into a dump.
  bool haverawheader = false;

  // Tasks and manager.
  umo_task_t *task = nullptr;
  umo_task_t *loadtask = nullptr;
  umo_timer_t *timer = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  void *mgrentry = nullptr;
  bool stopped = false;  // the manager shut down: no timer any more

  // NOTIFY: a refresh asked for by an accepted NOTIFY and not yet run.
  bool refreshpending = false;
  umo_time_t refreshdue{0, 0};
  uint32_t notifyserial = 0;  // the serial the last NOTIFY announced (when it had one)
};

namespace {

inline bool valid(const dns_zone_t *z) { return UMO_MAGIC_VALID(z, kZoneMagic); }
#define REQUIRE_ZONE(z) REQUIRE(valid(z))

// --- Small helpers --------------------------------------------------------------------

std::string journalname(const dns_zone_t *z) {
  // A name set explicitly wins; otherwise the file "db.example" gives "db.example.jnl". An empty
  // result means the zone has no journal, and callers test for that. Call with `lock` held, since
  // the strings can be replaced by the setters.
  if (z->journalset) return z->journal;
  if (z->hasfile) return z->file + ".jnl";
  return std::string();
}

bool file_exists(const std::string &path) {
  // Any answer other than success counts as absent, an empty path included.
  return !path.empty() && umo_file_exists(path.c_str()) == UMO_R_SUCCESS;
}

// Settings that every query reads (the query ACLs, the request counters) are
// read without the zone lock: writers, under the lock, publish the new pointer
// with one release store, readers load it with acquire.
template <typename T>
inline T *published(T *const &slot) {
  // atomic_ref needs a non-const object even for a load, hence the cast; nothing is written here.
  // The acquire pairs with the release in publish, so the object behind the pointer is seen fully
  // built.
  return std::atomic_ref<T *>(const_cast<T *&>(slot)).load(std::memory_order_acquire);
}
// Runs under the zone lock, which settles the order among writers; the release store is for
// readers that take no lock.
template <typename T>
inline void publish(T *&slot, T *value) {
  std::atomic_ref<T *>(slot).store(value, std::memory_order_release);
}

void acl_set(dns_acl_t **slot, dns_acl_t *acl) {
  // The new list is attached and published before the old one is detached. Setting the list that
  // is already in place therefore never lets its count drop to zero on the way. A null `acl`
  // clears the slot.
  dns_acl_t *old = *slot;
  dns_acl_t *now = nullptr;
  if (acl != nullptr) dns_acl_attach(acl, &now);
  publish(*slot, now);
  if (old != nullptr) dns_acl_detach(&old);
}

std::string vformat(const char *fmt, va_list ap) {
  char buf[2048];
  // The first vsnprintf uses up the list it is given, so it works on a copy and `ap` stays fresh
  // for a second pass. A text of 2047 bytes fits the stack buffer with its terminator; one of 2048
  // bytes takes the second pass, into a string of 2049 bytes that is then cut back to 2048.
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof(buf), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof(buf)) return std::string(buf, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(size_t(n));
  return big;
}

// View names come from the configuration: bytes outside the printable range,
// backslash and quote are written \DDD in the display name.
void append_escaped(std::string *out, const char *s) {
  // Read as unsigned char so that bytes above 0x7f do not turn negative and print wrongly. A space
  // becomes \032 and byte 255 becomes \255: four characters in each case, which with the
  // terminator fill the five-byte buffer.
  for (const unsigned char *p = (const unsigned char *)s; *p != 0; p++) {
    if (*p > 0x20 && *p < 0x7f && *p != '\\' && *p != '"') {
      out->push_back(char(*p));
    } else {
      char b[5];
      snprintf(b, sizeof(b), "\\%03u", *p);
      out->append(b);
    }
  }
}

std::string displayname(dns_zone_t *z) {
  // Gives "example.com/IN", or "example.com/IN/internal" for a zone in a view of that name; the
  // view "_default" is left out. It reads the zone without taking `lock`, because log calls reach
  // it both with the lock held and without.
  std::string s;
  if (z->origin == nullptr) {
    s = "<UNKNOWN>";
  } else {
    char buf[DNS_NAME_FORMATSIZE * 4];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_name_totext(z->origin, true, &b) == UMO_R_SUCCESS)
      s.assign(buf, umo_buffer_usedlength(&b));
    else
      s = "<UNKNOWN>";
  }
  char cls[DNS_RDATACLASS_FORMATSIZE];
  dns_rdataclass_format(z->rdclass, cls, sizeof(cls));
  s += "/";
  s += cls;
  if (z->view != nullptr && z->view->name != nullptr && strcmp(z->view->name, "_default") != 0) {
    s += "/";
    append_escaped(&s, z->view->name);
  }
  return s;
}

void zone_vlog(dns_zone_t *z, umo_logcategory_t *category, umo_logmodule_t *module, int level,
               const char *fmt, va_list ap) {
  // The level is tested before any formatting, so a debug message that nobody wants costs no
  // string work. `lock` is not taken here: zone_settimer and zone_load log while they hold it, and
  // std::mutex is not recursive.
  if (dns_lctx == nullptr || !umo_log_wouldlog(dns_lctx, level)) return;
  std::string msg = vformat(fmt, ap);
  std::string name = displayname(z);
  umo_log_write(dns_lctx, category, module, level, "zone %s: %s", name.c_str(), msg.c_str());
}

void zlog(dns_zone_t *z, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void zlog(dns_zone_t *z, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(z, DNS_LOGCATEGORY_ZONE, DNS_LOGMODULE_ZONE, level, fmt, ap);
  va_end(ap);
}

// The loader's messages already name the file and line.
void load_error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  // Called by the loader with the callbacks zone_load filled in: `error_private` is the zone, kept
  // alive through the load by the reference in LoadCtx.
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(static_cast<dns_zone_t *>(cb->error_private), DNS_LOGCATEGORY_ZONE,
            DNS_LOGMODULE_MASTER, UMO_LOG_ERROR, fmt, ap);
  va_end(ap);
}
void load_warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(static_cast<dns_zone_t *>(cb->warn_private), DNS_LOGCATEGORY_ZONE,
            DNS_LOGMODULE_MASTER, UMO_LOG_WARNING, fmt, ap);
  va_end(ap);
}
void load_rawdata(dns_zone_t *zone, const dns_masterrawheader_t *header) {
  // Takes the zone lock inside, one reason why the loader must never be started with `lock` held.
  dns_zone_setrawdata(zone, header);
}

bool isdynamic_locked(dns_zone_t *z, bool ignore_freeze) {
  // Data of these types comes from elsewhere than the zone file, so they count as dynamic whatever
  // their update settings are. A redirect zone belongs here only when it has masters.
  if (z->type == dns_zone_slave || z->type == dns_zone_stub || z->type == dns_zone_key ||
      (z->type == dns_zone_redirect && !z->masters.empty()))
    return true;
  // A master is dynamic when something could update it: a policy table, or an update ACL other
  // than "none". With updates frozen it counts as static unless ignore_freeze is set, which is how
  // a reload reads an edited file while zt_freeze still recognises the zone.
  if (z->type == dns_zone_master && (!z->updatedisabled || ignore_freeze) &&
      (z->ssutable != nullptr || (z->updateacl != nullptr && !dns_acl_isnone(z->updateacl))))
    return true;
  return false;
}

// Loader options from the zone's type and check options.
unsigned int master_options(dns_zone_t *z) {
  // One load of the atomic, so all the bits tested below come from the same moment.
  unsigned int o = z->options.load();
  unsigned int m = DNS_MASTER_ZONE;
  if (z->type == dns_zone_slave || z->type == dns_zone_redirect) m |= DNS_MASTER_SLAVE;
  if (z->type == dns_zone_key) m |= DNS_MASTER_KEY;
  // NOCHECKNS overrides both NS options: with it set, neither the check nor its fatal form reaches
  // the loader.
  if ((o & DNS_ZONEOPT_NOCHECKNS) == 0) {
    if (o & DNS_ZONEOPT_CHECKNS) m |= DNS_MASTER_CHECKNS;
    if (o & DNS_ZONEOPT_FATALNS) m |= DNS_MASTER_FATALNS;
  }
  if (o & DNS_ZONEOPT_CHECKNAMES) m |= DNS_MASTER_CHECKNAMES;
  if (o & DNS_ZONEOPT_CHECKNAMESFAIL) m |= DNS_MASTER_CHECKNAMESFAIL;
  if (o & DNS_ZONEOPT_CHECKMX) m |= DNS_MASTER_CHECKMX;
  if (o & DNS_ZONEOPT_CHECKMXFAIL) m |= DNS_MASTER_CHECKMXFAIL;
  if (o & DNS_ZONEOPT_CHECKWILDCARD) m |= DNS_MASTER_CHECKWILDCARD;
  return m;
}

// --- Timer ----------------------------------------------------------------------------

bool is_set(const umo_time_t &t) { return t.seconds != 0 || t.nanoseconds != 0; }

// The earliest deadline of the zone (epoch when there is none). Lock held.
umo_time_t zone_nexttime(dns_zone_t *z) {
  // With dumpdue at 100 and pokedue unset the answer is 100; a poke at 50 makes it 50. Unset
  // entries must be skipped, because the epoch would otherwise compare as the earliest of all.
  umo_time_t next{0, 0};
  for (const umo_time_t *t : {&z->dumpdue, &z->pokedue}) {
    if (!is_set(*t)) continue;
    if (!is_set(next) || umo_time_compare(t, &next) < 0) next = *t;
  }
  return next;
}

// Arms the timer for the earliest deadline. Lock held.
void zone_settimer(dns_zone_t *z) {
  // Without a manager there is no timer. The deadlines are recorded all the same, and
  // dns__zone_setmanager calls this again once the timer exists.
  if (z->timer == nullptr) return;
  umo_time_t next = zone_nexttime(z);
  umo_result_t r;
  if (!is_set(next))
    r = umo_timer_reset(z->timer, umo_timertype_inactive, nullptr, nullptr, true);
  else
    r = umo_timer_reset(z->timer, umo_timertype_once, &next, nullptr, false);
  if (r != UMO_R_SUCCESS)
    zlog(z, UMO_LOG_ERROR, "could not reset zone timer: %s", umo_result_totext(r));
}

umo_time_t now_plus(unsigned int seconds) {
  umo_time_t t;
  // A clock that cannot be read gives second 1 rather than 0, because the epoch means "not set".
  // With a delay of 900 the result is 901, long past, so the work is due at once instead of being
  // forgotten. A sum that overflows falls back to the present time, and the last test keeps the
  // result off the epoch.
  if (umo_time_now(&t) != UMO_R_SUCCESS) umo_time_set(&t, 1, 0);
  umo_interval_t i;
  umo_interval_set(&i, seconds, 0);
  umo_time_t r = t;
  if (umo_time_add(&t, &i, &r) != UMO_R_SUCCESS) r = t;
  if (!is_set(r)) umo_time_set(&r, 0, 1);
  return r;
}

umo_result_t zone_dump(dns_zone_t *z, bool onlyifdirty);

void zone_maintenance(dns_zone_t *z) {
  // One pass of the timer's work, run on the zone's task. The time is read once, so the decision
  // to dump and the later test for a failed dump judge the deadline by the same moment.
  umo_time_t now;
  if (umo_time_now(&now) != UMO_R_SUCCESS) return;
  bool dodump;
  {
    // The poke is cleared before the work starts, so one that arrives during the dump sets a new
    // deadline and gets its own pass. The lock is dropped before zone_dump, which takes `dumplock`
    // first and then `lock`.
    std::lock_guard<std::mutex> g(z->lock);
    z->pokedue = umo_time_t{0, 0};
    dodump = is_set(z->dumpdue) && umo_time_compare(&z->dumpdue, &now) <= 0;
  }
  if (dodump) (void)zone_dump(z, true);
  std::lock_guard<std::mutex> g(z->lock);
  // A dump that failed is tried again after the delay.
  if (z->dirty && is_set(z->dumpdue) && umo_time_compare(&z->dumpdue, &now) <= 0)
    z->dumpdue = now_plus(z->dumpdelay);
  // Needed even when nothing was dumped: the timer fires once per arming, so a later deadline
  // would pass unnoticed if it were not armed again here.
  if (!z->stopped) zone_settimer(z);
}

void zone_timer_action(umo_task_t *, umo_event_t *event) {
  // The zone pointer is taken out of the event before the event is freed.
  auto *z = static_cast<dns_zone_t *>(event->ev_arg);
  umo_event_free(&event);
  // The zone is freed on this task, so it is alive while this event runs.
  zone_maintenance(z);
}

// --- Release --------------------------------------------------------------------------

// Detaches the zone's former reference *oldp (when any) to a database that the
// zone's `db` no longer points to (no lock held, not inside a read-side section).
// dns_zone_getdb loads `db` and attaches inside a read-side section, so first every
// reader that may have loaded the old pointer must have left its section:
//  - the store that replaced the pointer (seq_cst, under dblock) precedes the
//    epoch increment of dns__rcu_synchronize, and that increment precedes its reads
//    of the reader slots (all seq_cst, so in that order in the single total order);
//  - a reader whose slot the scan saw at an epoch at or before the increment's is
//    waited for. A slot seen empty is a section already over (its attach done) or
//    one whose announcement the scan did not see: then its entry fence follows the
//    scan's read, hence the store, in the total order. A slot seen at a later
//    epoch is a section that read the epoch after the increment, so again its
//    fence follows the store. Either way its load of `db`, after that fence, reads
//    the new pointer (or a newer one), never the old.
// So when synchronize returns, every attach of the old database made through the
// zone's reference is done, and the zone's reference can go.
void release_db(dns_db_t **oldp) {
  // Nothing was replaced, as on a first load, so there is no reader to wait for and the grace
  // period is skipped.
  if (*oldp == nullptr) return;
  dns__rcu_synchronize();
  dns_db_detach(oldp);
}

void zone_free(dns_zone_t *z) {
  // The manager goes first: it must drop its entry and clear `zmgr`, as the next line insists,
  // before the parts of the zone it may use are released.
  if (z->zmgr != nullptr) dns_zonemgr_releasezone(z->zmgr, z);
  INSIST(z->zmgr == nullptr);
  if (z->timer != nullptr) umo_timer_detach(&z->timer);
  // A running load holds a reference to the zone, so the count cannot have reached zero while one
  // is in progress or has waiters.
  INSIST(!z->loading && z->waiters.empty());
  // No reader can be in dns_zone_getdb: a reader holds a reference to the zone.
  if (dns_db_t *db = z->db.exchange(nullptr, std::memory_order_relaxed)) dns_db_detach(&db);
  for (dns_acl_t **a : {&z->queryacl, &z->queryonacl, &z->notifyacl, &z->xfracl, &z->updateacl,
                        &z->forwardacl})
    if (*a != nullptr) dns_acl_detach(a);
  if (z->ssutable != nullptr) {
    // A weak function that was not linked in has a null address, hence the test before the call.
    // In that case the pointer was stored uncounted and is simply dropped.
    if (dns_ssutable_detach != nullptr) dns_ssutable_detach(&z->ssutable);
    z->ssutable = nullptr;
  }
  if (z->acache != nullptr) {
    if (dns_acache_detach != nullptr) dns_acache_detach(&z->acache);
    z->acache = nullptr;
  }
  if (z->stats != nullptr) umo_stats_detach(&z->stats);
  if (z->requeststats != nullptr) umo_stats_detach(&z->requeststats);
  if (z->view != nullptr) dns_view_weakdetach(&z->view);
  if (z->loadtask != nullptr) umo_task_detach(&z->loadtask);
  if (z->task != nullptr) umo_task_detach(&z->task);
  // Cleared while the memory is still ours, so that a stale pointer fails the magic test.
  z->magic = 0;
  // Copied out because the destructor ends the life of `z`, while its memory still has to go back
  // to this context. The size must match the one dns_zone_create asked for.
  umo_mem_t *mctx = z->mctx;
  z->~dns_zone();
  umo_mem_putanddetach(&mctx, z, sizeof(dns_zone_t));
}

void zone_free_action(umo_task_t *, umo_event_t *event) {
  // The event was allocated from the zone's memory context, so it is freed before zone_free, which
  // gives up the zone's hold on that context.
  auto *z = static_cast<dns_zone_t *>(event->ev_arg);
  umo_event_free(&event);
  zone_free(z);
}

// --- Loading --------------------------------------------------------------------------

struct LoadCtx {
  // This reference keeps the zone alive for the loader's callbacks and is handed back only after
  // the waiters have been told.
  dns_zone_t *zone = nullptr;  // attached
  // The load's single reference to the new database. zone_postload takes it over, and then either
  // installs it in the zone or detaches it.
  dns_db_t *db = nullptr;
  dns_rdatacallbacks_t callbacks;
  // The file's modification time as read before the load began. A file changed while it is being
  // read is therefore newer than this value, and the next reload picks it up.
  umo_time_t loadtime{0, 0};
  unsigned int flags = 0;
  std::string file;
};

// Ends the load in progress: updates are allowed again after a thaw that went
// well, and everyone waiting hears the result.
void finish_load(dns_zone_t *z, umo_result_t result) {
  // The list is swapped out under the lock and the callbacks run without it. `loading` is already
  // false by then, so a callback may start another load, and a waiter that joins it lands in the
  // new list rather than in this one.
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(z->lock);
    z->loading = false;
    // A failed load leaves the zone frozen: the operator's file was not taken over, so updates
    // must not start on top of the old data.
    if (z->thawpending && result == UMO_R_SUCCESS) z->updatedisabled = false;
    z->thawpending = false;
    waiters.swap(z->waiters);
  }
  for (const Waiter &w : waiters) w.done(w.arg, z, result);
}

// The SOA count and whether NS records exist at the apex of the current version.
void apex_counts(dns_db_t *db, const dns_name_t *origin, unsigned int *soacount, bool *hasns) {
  *soacount = 0;
  *hasns = false;
  // When the apex node is missing the outputs keep the 0 and false set above, which the caller
  // reports as a zone without an SOA.
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, origin, false, &node) != UMO_R_SUCCESS) return;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr) ==
      UMO_R_SUCCESS) {
    *soacount = dns_rdataset_count(&rds);
    dns_rdataset_disassociate(&rds);
  }
  if (dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ns, 0, 0, &rds, nullptr) ==
      UMO_R_SUCCESS) {
    *hasns = dns_rdataset_count(&rds) > 0;
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
}

// --- Integrity checks (check-integrity): targets of NS, MX and SRV records --------

enum class Target_ { address, cname, dname, missing };

Target_ lookup_address(dns_db_t *db, const dns_name_t *name) {
  // A is tried first, then AAAA, and one address of either kind settles it, glue included. A name
  // with only an AAAA record passes the first round as missing and returns `address` in the
  // second. An alias seen is remembered in case no address turns up.
  Target_ out = Target_::missing;
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_init(&ff);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    umo_result_t r = dns_db_find(db, name, nullptr, type, DNS_DBFIND_GLUEOK, 0, nullptr, found,
                                 &rds, nullptr);
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (r == UMO_R_SUCCESS || r == DNS_R_GLUE) return Target_::address;
    if (r == DNS_R_CNAME) out = Target_::cname;
    if (r == DNS_R_DNAME) out = Target_::dname;
  }
  return out;
}

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// The owner as the "owner/TYPE" findings name it: without the final dot.
std::string ownertext(const dns_name_t *name) {
  std::string t = nametext(name);
  // The root name is a dot alone and keeps it; the length test stops it from becoming an empty
  // string.
  if (t.size() > 1 && t.back() == '.') t.pop_back();
  return t;
}

// Walks a database that is loaded but not yet in service. `ok` only ever goes from true to false,
// and the walk goes on after a fatal finding, so one load attempt logs the problems of the whole
// zone. zone_postload fills the first four fields by position, so their order matters.
struct Checker {
  dns_zone_t *zone;
  dns_db_t *db;
  const dns_name_t *origin;
  unsigned int options;
  bool ok = true;

  // level and fatality of a finding
  void report(bool fatal, const char *what, const dns_name_t *target, const char *problem) {
    // A fatal finding is logged as an error and fails the load; the others are warnings and leave
    // `ok` as it is.
    zlog(zone, fatal ? UMO_LOG_ERROR : UMO_LOG_WARNING, "%s '%s' %s", what,
         nametext(target).c_str(), problem);
    if (fatal) ok = false;
  }

  void ns(const dns_name_t *owner, const dns_name_t *target) {
    // A server of another zone: the callback resolves it; there is no glue here.
    if (!dns_name_issubdomain(target, origin)) {
      if (zone->checkns != nullptr && !zone->checkns(zone, target, owner, nullptr, nullptr))
        ok = false;
      return;
    }
    dns_rdataset_t a, aaaa;
    dns_rdataset_init(&a);
    dns_rdataset_init(&aaaa);
    // The two sets may still be bound when the callback returns or at any of the exits below; the
    // guard releases whichever is.
    auto guard = umo::make_guard([&a, &aaaa] {
      if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
      if (dns_rdataset_isassociated(&aaaa)) dns_rdataset_disassociate(&aaaa);
    });
    umo_result_t ra = find_address(dns_rdatatype_a, target, &a);
    umo_result_t raaaa = find_address(dns_rdatatype_aaaa, target, &aaaa);
    // One address family is enough: a server with only AAAA records passes although its A lookup
    // failed. This must come before the glue test, since authoritative data inside the zone needs
    // no comparison with the child.
    if (ra == UMO_R_SUCCESS || raaaa == UMO_R_SUCCESS) return;
    if (ra == DNS_R_GLUE || raaaa == DNS_R_GLUE) {
      // Below a delegation: the glue must match what the child's servers are.
      if (zone->checkns != nullptr && !zone->checkns(zone, target, owner, &a, &aaaa)) ok = false;
      return;
    }
    if (ra == DNS_R_DELEGATION) {
      // Below a delegation without any glue. Glue below the delegation itself
      // is required; a server below another delegation (sibling glue) is only
      // checked on request.
      if (!dns_name_issubdomain(target, owner) && (options & DNS_ZONEOPT_CHECKSIBLING) == 0)
        return;
      report(true, "NS", target, "has no address records (A or AAAA)");
      // The callback's answer is not needed: report has already failed the load. Both sets are
      // unbound here, which tells the callback that the zone holds no glue.
      if (zone->checkns != nullptr) (void)zone->checkns(zone, target, owner, &a, &aaaa);
      return;
    }
    if (ra == DNS_R_CNAME || raaaa == DNS_R_CNAME) {
      report(true, "NS", target, "is a CNAME (illegal)");
    } else if (ra == DNS_R_DNAME || raaaa == DNS_R_DNAME) {
      report(true, "NS", target, "is below a DNAME (illegal)");
    } else {
      report(true, "NS", target, "has no address records (A or AAAA)");
    }
  }

  // An address set of the name, glue included. Only a glue answer leaves the set
  // bound (a delegation answer would bind the cut's NS set).
  umo_result_t find_address(dns_rdatatype_t type, const dns_name_t *name, dns_rdataset_t *rds) {
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_init(&ff);
    // A plain success unbinds the set as well: `ns` needs only the result code then, and looks at
    // the records themselves just for glue.
    umo_result_t r =
        dns_db_find(db, name, nullptr, type, DNS_DBFIND_GLUEOK, 0, nullptr, found, rds, nullptr);
    if (r != DNS_R_GLUE && dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
    return r;
  }

  void mx(const dns_name_t *owner, const dns_name_t *target) {
    // Governs only targets without addresses. An alias is judged by its own two options in
    // in_zone_target, so it can fail the load even when this is false.
    bool fatal = (options & DNS_ZONEOPT_CHECKMXFAIL) != 0;
    if (!dns_name_issubdomain(target, origin)) {
      // The callback reports what it finds; false means the finding is fatal.
      if (zone->checkmx != nullptr && !zone->checkmx(zone, target, owner)) ok = false;
      return;
    }
    in_zone_target("MX", target, DNS_ZONEOPT_IGNOREMXCNAME, DNS_ZONEOPT_WARNMXCNAME, fatal);
  }

  void srv(const dns_name_t *owner, const dns_name_t *target) {
    // The root name has a single label, so a count of 1 or less is the "." target.
    if (dns_name_countlabels(target) <= 1) return;  // "." : no service
    if (!dns_name_issubdomain(target, origin)) {
      if (zone->checksrv != nullptr && !zone->checksrv(zone, target, owner)) ok = false;
      return;
    }
    in_zone_target("SRV", target, DNS_ZONEOPT_IGNORESRVCNAME, DNS_ZONEOPT_WARNSRVCNAME, true);
  }

  // An MX or SRV target inside the zone must own addresses, not be an alias:
  // the option bits say whether an alias is passed over or only warned of, and
  // missingfatal whether a target with no addresses fails the load.
  void in_zone_target(const char *what, const dns_name_t *target, unsigned int ignorecname,
                      unsigned int warncname, bool missingfatal) {
    // Covers each outcome of lookup_address. An MX to a CNAME inside the zone is silent with the
    // ignore bit, a warning with the warn bit and a failed load with neither.
    switch (lookup_address(db, target)) {
      case Target_::address: return;
      case Target_::cname:
        if (options & ignorecname) return;
        report((options & warncname) == 0, what, target, "is a CNAME (illegal)");
        return;
      case Target_::dname:
        report((options & warncname) == 0, what, target, "is below a DNAME (illegal)");
        return;
      case Target_::missing:
        report(missingfatal, what, target, "has no address records (A or AAAA)");
        return;
    }
  }

  // Records of one set that the set keeps apart but that differ only in the
  // case of names inside them: resolvers that compare them without regard to
  // case see the same record twice.
  void duplicates(const dns_name_t *owner, dns_rdataset_t *rds) {
    // Each record is compared with those before it, so a set of n records takes up to n(n-1)/2
    // comparisons: 3 for three records. The entries refer to data held by the set and must not be
    // used after it is unbound.
    std::vector<dns_rdata_t> seen;
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      for (const dns_rdata_t &other : seen) {
        if (dns_rdata_casecompare(&rdata, &other) != 0) continue;
        bool fatal = (options & DNS_ZONEOPT_CHECKDUPRRFAIL) != 0;
        char type[DNS_RDATATYPE_FORMATSIZE];
        dns_rdatatype_format(rds->type, type, sizeof(type));
        zlog(zone, fatal ? UMO_LOG_ERROR : UMO_LOG_WARNING,
             "%s/%s has records that differ only in the case of names", ownertext(owner).c_str(),
             type);
        if (fatal) ok = false;
        return;  // one report per set
      }
      seen.push_back(rdata);  // the data stays with the bound set
    }
  }

  // The TXT set holds a record whose first string starts "v=spf1".
  static bool has_spf_txt(dns_rdataset_t *txt) {
    for (umo_result_t r = dns_rdataset_first(txt); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(txt)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(txt, &rdata);
      // TXT data starts with a length byte followed by that many characters. Seven bytes are the
      // least that can hold the length and "v=spf1", and a length that runs past the data is
      // skipped. Byte 7 is read only when the string is longer than six characters; it must be a
      // space, so "v=spf10" does not count.
      const unsigned char *d = rdata.data;
      if (rdata.length < 7 || d[0] < 6 || d[0] + 1u > rdata.length) continue;
      if (strncasecmp(reinterpret_cast<const char *>(d + 1), "v=spf1", 6) == 0 &&
          (d[0] == 6 || d[7] == ' '))
        return true;
    }
    return false;
  }

  // Every set of the node: duplicates, and SPF records without their TXT twin.
  void sets(dns_dbnode_t *node, const dns_name_t *owner) {
    bool dup = (options & DNS_ZONEOPT_CHECKDUPRR) != 0;
    bool spf = (options & DNS_ZONEOPT_CHECKSPF) != 0;
    // Neither check is wanted, so the node's sets are not walked at all.
    if (!dup && !spf) return;
    dns_rdatasetiter_t *it = nullptr;
    if (dns_db_allrdatasets(db, node, nullptr, 0, &it) != UMO_R_SUCCESS) return;
    bool hasspf = false, hastxt = false;
    for (umo_result_t r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS;
         r = dns_rdatasetiter_next(it)) {
      dns_rdataset_t rds;
      // A fresh set for each step, released at the end of the step; its type and records are read
      // before that.
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(it, &rds);
      if (dup) duplicates(owner, &rds);
      if (rds.type == dns_rdatatype_spf) hasspf = true;
      if (rds.type == dns_rdatatype_txt && has_spf_txt(&rds)) hastxt = true;
      dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&it);
    if (spf && hasspf && !hastxt)
      zlog(zone, UMO_LOG_WARNING,
           "%s/SPF: SPF record without a TXT record holding the same policy (v=spf1)",
           ownertext(owner).c_str());
  }

  void node(dns_dbnode_t *node, const dns_name_t *owner) {
    // The duplicate and SPF checks have their own options and apply to every class. The address
    // checks below need CHECKINTEGRITY and class IN, since A, AAAA and SRV data is read in its IN
    // form.
    sets(node, owner);
    if ((options & DNS_ZONEOPT_CHECKINTEGRITY) == 0 || zone->rdclass != dns_rdataclass_in)
      return;
    for (dns_rdatatype_t type : {dns_rdatatype_ns, dns_rdatatype_mx, dns_rdatatype_srv}) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      if (dns_db_findrdataset(db, node, nullptr, type, 0, 0, &rds, nullptr) != UMO_R_SUCCESS)
        continue;
      for (umo_result_t r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS;
           r = dns_rdataset_next(&rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rdata);
        if (type == dns_rdatatype_ns) {
          dns_rdata_ns_t s;
          // The names in the decoded record are used while the set is still bound; it is released
          // only after the loop over its records.
          if (dns_rdata_tostruct(&rdata, &s, nullptr) == UMO_R_SUCCESS) ns(owner, &s.name);
        } else if (type == dns_rdatatype_mx) {
          dns_rdata_mx_t s;
          if (dns_rdata_tostruct(&rdata, &s, nullptr) == UMO_R_SUCCESS) mx(owner, &s.mx);
        } else {
          dns_rdata_in_srv_t s;
          if (dns_rdata_tostruct(&rdata, &s, nullptr) == UMO_R_SUCCESS) srv(owner, &s.target);
        }
      }
      dns_rdataset_disassociate(&rds);
    }
  }

  void run() {
    dns_dbiterator_t *it = nullptr;
    // NSEC3 names are left out of the walk: they are hashes and own no NS, MX, SRV, TXT or SPF
    // data.
    if (dns_db_createiterator(db, DNS_DB_NONSEC3, &it) != UMO_R_SUCCESS) return;
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_init(&fn);
    for (umo_result_t r = dns_dbiterator_first(it); r == UMO_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
      dns_dbnode_t *n = nullptr;
      umo_result_t cr = dns_dbiterator_current(it, &n, name);
      // DNS_R_NEWORIGIN is a good answer too: it only says that the origin of the names changed,
      // and the node is valid. Each node obtained here is detached before the next step.
      if (cr != UMO_R_SUCCESS && cr != DNS_R_NEWORIGIN) continue;
      node(n, name);
      dns_db_detachnode(db, &n);
    }
    dns_dbiterator_destroy(&it);
  }
};

// The journal no longer leads to the data: keep it only when it ends where the
// data is.
void drop_stale_journal(dns_zone_t *z, const std::string &journal, uint32_t serial) {
  dns_journal_t *j = nullptr;
  if (dns_journal_open(z->mctx, journal.c_str(), DNS_JOURNAL_READ, &j) != UMO_R_SUCCESS) return;
  // With the data at serial 9, a journal ending at 9 stays and one ending at 7 is removed. An
  // empty journal contradicts nothing and stays. The journal is closed before its file is removed.
  bool stale = !dns_journal_empty(j) && dns_journal_last_serial(j) != serial;
  dns_journal_destroy(&j);
  if (stale) {
    zlog(z, UMO_LOG_WARNING, "journal file is out of date: removing journal file");
    (void)umo_file_remove(journal.c_str());
  }
}

// Writes the differences old -> new to the journal (ixfr-from-differences).
umo_result_t journal_differences(dns_zone_t *z, const std::string &journal, dns_db_t *olddb,
                                 dns_db_t *db, uint32_t serial) {
  uint32_t oldserial = 0;
  // Old data without a serial has no point from which differences could start, so nothing is
  // journaled and the load goes on.
  if (dns_db_getsoaserial(olddb, nullptr, &oldserial) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  dns_diff_t diff;
  dns_diff_init(z->mctx, &diff);
  auto guard = umo::make_guard([&diff] { dns_diff_clear(&diff); });
  umo_result_t r = dns_db_diffx(&diff, olddb, nullptr, db, nullptr);
  if (r != UMO_R_SUCCESS) {
    zlog(z, UMO_LOG_ERROR, "ixfr-from-differences: comparing versions failed: %s",
         dns_result_totext(r));
    return r;
  }
  // Tested before the serials: a reload of identical data keeps its serial, and the range check
  // below would reject it.
  if (UMO_LIST_EMPTY(diff.tuples)) {
    zlog(z, UMO_LOG_DEBUG(1), "ixfr-from-differences: unchanged");
    return UMO_R_SUCCESS;
  }
  // Serial arithmetic wraps at 32 bits. From 10 the accepted range is 11 to 2147483657, and from
  // 4294967295 a new serial of 5 counts as greater. Secondaries would not notice a change whose
  // serial did not advance, so the new data is refused.
  if (!umo_serial_gt(serial, oldserial)) {
    zlog(z, UMO_LOG_ERROR, "ixfr-from-differences: new serial (%u) out of range [%u - %u]",
         serial, oldserial + 1, oldserial + 0x7fffffffu);
    return UMO_R_RANGE;
  }
  // Two attempts at most. When the journal does not end at the old serial the first write returns
  // DNS_R_BADSERIAL, the file is removed and the second attempt starts a new journal at this
  // transaction. A second failure is returned.
  for (int attempt = 0; attempt < 2; attempt++) {
    dns_journal_t *j = nullptr;
    r = dns_journal_open(z->mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j);
    if (r != UMO_R_SUCCESS) break;
    r = dns_journal_write_transaction(j, &diff);
    dns_journal_destroy(&j);
    // A journal that ends elsewhere belongs to an older history of the zone.
    if (r != DNS_R_BADSERIAL || attempt > 0) break;
    zlog(z, UMO_LOG_WARNING, "journal file is out of date: removing journal file");
    (void)umo_file_remove(journal.c_str());
  }
  if (r != UMO_R_SUCCESS)
    zlog(z, UMO_LOG_ERROR, "ixfr-from-differences: writing journal failed: %s",
         dns_result_totext(r));
  return r;
}

// Checks a loaded database, brings it forward with the journal and puts it in
// service. Returns the load's final result; on a failure the data in service (if
// any) stays.
umo_result_t zone_postload(dns_zone_t *z, dns_db_t *db, umo_time_t loadtime, umo_result_t result,
                           bool fromfile) {
  // Consumes the caller's reference to `db` on every path: `fail` detaches it, the exchange
  // further down gives it to the zone. An include seen by the loader is a success with extra news,
  // so it is noted and turned into plain success here.
  bool seeninclude = false;
  if (result == DNS_R_SEENINCLUDE) {
    seeninclude = true;
    result = UMO_R_SUCCESS;
  }
  std::string file, journal;
  dns_zonetype_t type;
  unsigned int options;
  int32_t journalsize;
  {
    // A copy of the settings, so the long work below runs without the lock and uses one consistent
    // set even if the server changes them meanwhile.
    std::lock_guard<std::mutex> g(z->lock);
    file = z->file;
    journal = journalname(z);
    type = z->type;
    options = z->options.load();
    journalsize = z->journalsize;
  }
  // The one way out on errors: it releases the new database and leaves `z->db` untouched. The
  // closing summary line is written for master, key and redirect zones only.
  auto fail = [&](umo_result_t r) {
    if (db != nullptr) dns_db_detach(&db);
    if (type == dns_zone_master || type == dns_zone_key || type == dns_zone_redirect)
      zlog(z, UMO_LOG_ERROR, "not loaded due to errors.");
    return r;
  };
  if (result != UMO_R_SUCCESS) {
    zlog(z, UMO_LOG_ERROR, "loading from master file %s failed: %s",
         file.empty() ? "(none)" : file.c_str(), dns_result_totext(result));
    return fail(result);
  }

  uint32_t serial = 0;
  // Only data read from a zone file is held to the apex rules. A database that keeps its own data
  // may come without an SOA; it is then not journaled and no serial is logged.
  if (fromfile) {
    unsigned int soacount;
    bool hasns;
    apex_counts(db, z->origin, &soacount, &hasns);
    if (soacount != 1) {
      if (soacount == 0)
        zlog(z, UMO_LOG_ERROR, "has no SOA record");
      else
        zlog(z, UMO_LOG_ERROR, "has %u SOA records", soacount);
      return fail(DNS_R_BADZONE);
    }
    // Key zones have no servers of their own, and NOCHECKNS waives the rule for the others.
    if (!hasns && type != dns_zone_key && (options & DNS_ZONEOPT_NOCHECKNS) == 0) {
      zlog(z, UMO_LOG_ERROR, "has no NS records");
      return fail(DNS_R_BADZONE);
    }
  }
  bool hassoa = dns_db_getsoaserial(db, nullptr, &serial) == UMO_R_SUCCESS;
  if (!hassoa && fromfile) return fail(DNS_R_BADZONE);

  dns_db_t *olddb = nullptr;
  {
    // Writers exchange the pointer under `dblock`, so between the load and the attach nobody can
    // replace and release it. The mutex also gives the ordering, which is why a relaxed load is
    // enough.
    std::lock_guard<std::mutex> g(z->dblock);
    if (dns_db_t *cur = z->db.load(std::memory_order_relaxed)) dns_db_attach(cur, &olddb);
  }
  auto oldguard = umo::make_guard([&olddb] {
    if (olddb != nullptr) dns_db_detach(&olddb);
  });

  // Journal: replayed on the first load; on a reload the differences are
  // journaled (ixfr-from-differences) or a journal that no longer leads to the
  // data is removed.
  bool replayed = false;
  // Without a serial the data cannot be placed in a journal's history, and NOJOURNALREPLAY turns
  // journaling off as a whole. The flag guards the replay, the differences and the compaction
  // alike.
  bool journaling = hassoa && !journal.empty() && (options & DNS_ZONEOPT_NOJOURNALREPLAY) == 0 &&
                    (type == dns_zone_master || type == dns_zone_slave ||
                     type == dns_zone_redirect || type == dns_zone_key);
  // No database in service means the file alone may lag behind: changes made since it was last
  // written exist only in the journal. After dns_zone_unload this is the case again, so the next
  // load replays once more.
  if (journaling && olddb == nullptr && file_exists(journal)) {
    umo_result_t r = dns_journal_rollforward(z->mctx, db, 0, journal.c_str());
    if (r == UMO_R_SUCCESS) {
      replayed = true;
      zlog(z, UMO_LOG_INFO, "journal rollforward completed successfully");
      (void)dns_db_getsoaserial(db, nullptr, &serial);
    } else if (r == UMO_R_RANGE) {
      // The file's serial lies outside the journal. With a journal covering 10 to 20, a file at 25
      // has overtaken it and the journal is removed. A file at 5 is refused: the journal may hold
      // changes the file lacks, and removing it would lose them.
      dns_journal_t *j = nullptr;
      bool older = false;
      if (dns_journal_open(z->mctx, journal.c_str(), DNS_JOURNAL_READ, &j) == UMO_R_SUCCESS) {
        older = dns_journal_empty(j) || umo_serial_gt(serial, dns_journal_last_serial(j));
        dns_journal_destroy(&j);
      }
      if (!older) {
        zlog(z, UMO_LOG_ERROR, "journal rollforward failed: journal out of sync with zone");
        return fail(r);
      }
      zlog(z, UMO_LOG_WARNING, "journal file is out of date: removing journal file");
      (void)umo_file_remove(journal.c_str());
    } else if (r != DNS_R_UPTODATE && r != UMO_R_NOTFOUND) {
      zlog(z, UMO_LOG_ERROR, "journal rollforward failed: %s", dns_result_totext(r));
      return fail(r);
    }
  } else if (journaling && olddb != nullptr) {
    if ((options & DNS_ZONEOPT_IXFRFROMDIFFS) != 0 &&
        (type == dns_zone_master || type == dns_zone_slave)) {
      // Written before the new data is in service, so a journal that cannot be written fails the
      // reload and the old data keeps answering.
      umo_result_t r = journal_differences(z, journal, olddb, db, serial);
      if (r != UMO_R_SUCCESS) return fail(r);
    } else if (file_exists(journal)) {
      drop_stale_journal(z, journal, serial);
    }
  }

  constexpr unsigned int kLoadChecks =
      DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKSPF;
  // Runs after the replay, so the checks see the data as it would be served and not just what the
  // file holds.
  if (fromfile && type == dns_zone_master && (options & kLoadChecks) != 0) {
    Checker c{z, db, z->origin, options};
    c.run();
    if (!c.ok) return fail(DNS_R_BADZONE);
  }

  dns_db_t *old = nullptr;
  {
    // The pointer and the state that describes it change under one hold of `lock`, so a dump or a
    // markdirty sees either all of the old load or all of the new one. `dblock` is nested inside
    // it, as the order at the top of the file demands.
    std::lock_guard<std::mutex> g(z->lock);
    {
      std::lock_guard<std::mutex> d(z->dblock);
      // The reference moves into the zone; from here on `db` must not be used, and `old` holds the
      // zone's former reference.
      old = z->db.exchange(db, std::memory_order_seq_cst);
      db = nullptr;
    }
    z->loadtime = loadtime;
    z->hasinclude = seeninclude;
    z->everloaded = true;
    // A dump of the previous database may still be writing. The new generation stops it from
    // marking this data as written when it finishes.
    z->dirtygen++;
    if (replayed) {
      // The file is behind the data: write it after the delay.
      z->dirty = true;
      if (!is_set(z->dumpdue)) z->dumpdue = now_plus(z->dumpdelay);
    } else {
      // Data and file agree, so a dump still pending for the replaced data is called off; it would
      // only write the file again.
      z->dirty = false;
      z->dumpdue = umo_time_t{0, 0};
    }
    if (!z->stopped) zone_settimer(z);
  }
  // Waits for readers, so it stands outside both locks.
  release_db(&old);

  if (hassoa) {
    // The zone owns the new database now and another thread may already have replaced or unloaded
    // it. It is therefore fetched again with a reference of its own, and may come back null.
    dns_db_t *cur = nullptr;
    (void)dns_zone_getdb(z, &cur);
    bool secure = cur != nullptr && dns_db_issecure(cur);
    if (cur != nullptr) dns_db_detach(&cur);
    zlog(z, UMO_LOG_INFO, "loaded serial %u%s", serial, secure ? " (DNSSEC signed)" : "");
  }
  // Failure is only logged: the data is already in service, and a journal that stays larger than
  // wanted does no harm to it.
  if (journaling && journalsize >= 0 && file_exists(journal)) {
    umo_result_t r = dns_journal_compact(z->mctx, journal.c_str(), serial, journalsize);
    if (r != UMO_R_SUCCESS)
      zlog(z, UMO_LOG_ERROR, "journal compaction failed: %s", dns_result_totext(r));
  }
  return UMO_R_SUCCESS;
}

void load_done(void *arg, umo_result_t result) {
  // Runs on the load task when the loader has finished the last slice. From the moment the loader
  // answered DNS_R_CONTINUE this function alone owns the context.
  auto *lc = static_cast<LoadCtx *>(arg);
  dns_zone_t *z = lc->zone;
  // Called after a failed load too, since every dns_db_beginload must be closed. Its error counts
  // only when the loader had none, so the first cause is the one reported.
  umo_result_t eresult = dns_db_endload(lc->db, &lc->callbacks);
  if (eresult != UMO_R_SUCCESS && (result == UMO_R_SUCCESS || result == DNS_R_SEENINCLUDE))
    result = eresult;
  result = zone_postload(z, lc->db, lc->loadtime, result, true);
  // The context can go once its database reference has been consumed; its zone reference lives on
  // in `z` until the waiters have been called.
  delete lc;
  finish_load(z, result);
  dns_zone_detach(&z);
}

// Every path calls `waiter` exactly once (when given): at once for loads that end
// in this call, later (on the load task) for a load that goes on.
umo_result_t zone_load(dns_zone_t *z, unsigned int flags, const Waiter *waiter) {
  std::unique_lock<std::mutex> g(z->lock);
  // For loads that end without reading anything. The lock is released before the callback runs,
  // because the callback may call into the zone. "Up to date" allows a thaw as well: the data in
  // service is already what the file says.
  auto early = [&](umo_result_t r) {
    if ((flags & LOAD_THAW) != 0 && (r == UMO_R_SUCCESS || r == DNS_R_UPTODATE))
      z->updatedisabled = false;
    g.unlock();
    if (waiter != nullptr) waiter->done(waiter->arg, z, r);
    return r;
  };
  // The caller joins the running load and learns its result through the waiter; a thaw request is
  // remembered for finish_load. DNS_R_CONTINUE tells a caller without a waiter that the outcome is
  // still open.
  if (z->loading) {
    if (waiter != nullptr) z->waiters.push_back(*waiter);
    if (flags & LOAD_THAW) z->thawpending = true;
    return DNS_R_CONTINUE;
  }
  if ((flags & LOAD_NEW) != 0 && z->everloaded) return early(UMO_R_SUCCESS);
  REQUIRE(z->origin != nullptr);
  // Static-stub and module zones get their data from the server.
  if (z->type == dns_zone_staticstub || z->type == dns_zone_dlz) return early(UMO_R_SUCCESS);
  bool hasdb = z->db.load(std::memory_order_relaxed) != nullptr;
  // Data is in service and there is no file to compare or read, so a reload has nothing to do.
  if (hasdb && !z->hasfile) return early(UMO_R_SUCCESS);
  // Freezing makes a dynamic master count as static here, so loadandthaw can read a file edited
  // during the freeze. With updates enabled the file is not read, since that would throw away the
  // newer data.
  if (hasdb && isdynamic_locked(z, false)) {
    // Updates or transfers keep the data newer than the file.
    return early(z->type == dns_zone_master ? umo_result_t(DNS_R_UPTODATE) : umo_result_t(UMO_R_SUCCESS));
  }
  umo_time_t loadtime;
  // The present time is only the fallback; a file that can be examined replaces it with its own
  // time.
  if (umo_time_now(&loadtime) != UMO_R_SUCCESS) umo_time_set(&loadtime, 0, 0);
  bool fileexists = false;
  if (z->hasfile) {
    umo_time_t filetime;
    if (umo_file_getmodtime(z->file.c_str(), &filetime) == UMO_R_SUCCESS) {
      fileexists = true;
      // With a last load at 1000, a file dated 1000 is skipped and one dated 1001 is read. An
      // unset loadtime, left by an unload or a change of file, forces a read, and so does an
      // include seen last time.
      if (hasdb && !z->hasinclude && is_set(z->loadtime) &&
          umo_time_compare(&filetime, &z->loadtime) <= 0) {
        zlog(z, UMO_LOG_DEBUG(1), "skipping load: master file older than last load");
        return early(DNS_R_UPTODATE);
      }
      loadtime = filetime;
    }
  }
  // Only the built-in type is known to depend on the file. Another database type may bring its own
  // data, so it is created even when a transferred zone has no file on disk.
  bool rbt = z->dbargv[0] == "rbt";
  bool transferred = z->type == dns_zone_slave || z->type == dns_zone_stub ||
                     (z->type == dns_zone_redirect && !z->masters.empty());
  if (transferred && rbt && !fileexists) {
    // Nothing on disk yet: the data comes with the first transfer.
    if (z->hasfile) zlog(z, UMO_LOG_DEBUG(1), "no master file");
    return early(UMO_R_SUCCESS);
  }
  if (z->type == dns_zone_key && z->hasfile && !fileexists) {
    // The managed-keys file is made when there is something to keep.
    zlog(z, UMO_LOG_DEBUG(1), "no master file");
    return early(UMO_R_SUCCESS);
  }

  // From here on this call owns the load.
  z->loading = true;
  // Joined under the same hold of `lock` that set `loading`, so finish_load is certain to find
  // this waiter.
  if (waiter != nullptr) z->waiters.push_back(*waiter);
  if (flags & LOAD_THAW) z->thawpending = true;
  // Copies of the settings, because the setters may change them as soon as the lock is released.
  std::vector<std::string> argv = z->dbargv;
  std::string file = z->file;
  bool hasfile = z->hasfile;
  dns_masterformat_t format = z->format;
  dns_zonetype_t type = z->type;
  dns_rdataclass_t rdclass = z->rdclass;
  unsigned int options = master_options(z);
  // Used after the unlock without a reference of its own. That holds because a load task, once
  // set, is not replaced and is detached only when the zone is freed.
  umo_task_t *loadtask = z->loadtask;
  g.unlock();

  zlog(z, UMO_LOG_DEBUG(1), "starting load");
  std::vector<char *> args;
  // The first word is the type and is passed separately; "rbt" alone gives no arguments. The
  // pointers lead into the local `argv`, so they are good only as long as this function runs.
  for (size_t i = 1; i < argv.size(); i++) args.push_back(argv[i].data());
  dns_db_t *db = nullptr;
  umo_result_t result =
      dns_db_create(z->mctx, argv[0].c_str(), z->origin,
                    type == dns_zone_stub ? dns_dbtype_stub : dns_dbtype_zone, rdclass,
                    unsigned(args.size()), args.empty() ? nullptr : args.data(), &db);
  if (result != UMO_R_SUCCESS) {
    zlog(z, UMO_LOG_ERROR, "loading zone: creating database: %s", dns_result_totext(result));
    finish_load(z, result);
    return result;
  }
  if (z->task != nullptr) dns_db_settask(db, z->task);
  // Such a database already holds its data. It skips the file, and with `fromfile` false also the
  // apex and integrity checks.
  if (dns_db_ispersistent(db)) {
    result = zone_postload(z, db, loadtime, UMO_R_SUCCESS, false);
    finish_load(z, result);
    return result;
  }
  if (!hasfile) {
    dns_db_detach(&db);
    // A zone that is the source of its data cannot be served without a file. Other types may get
    // their data later, so for them the load ends well with no database installed.
    if (type == dns_zone_master || (type == dns_zone_redirect && !transferred)) {
      zlog(z, UMO_LOG_ERROR, "loading zone: no master file configured");
      finish_load(z, DNS_R_NOMASTERFILE);
      return DNS_R_NOMASTERFILE;
    }
    zlog(z, UMO_LOG_INFO, "loading zone: no master file configured: continuing");
    finish_load(z, UMO_R_SUCCESS);
    return UMO_R_SUCCESS;
  }

  auto *lc = new LoadCtx;
  // The zone must outlive a load that continues after this call returns, whatever the caller does
  // with its own reference.
  dns_zone_attach(z, &lc->zone);
  // Shares the one reference held in `db`; it is not a second one, so only one of the two may be
  // given to zone_postload.
  lc->db = db;
  lc->loadtime = loadtime;
  lc->flags = flags;
  lc->file = file;
  dns_rdatacallbacks_init(&lc->callbacks);
  lc->callbacks.error = load_error;
  lc->callbacks.warn = load_warn;
  lc->callbacks.error_private = z;
  lc->callbacks.warn_private = z;
  lc->callbacks.rawdata = load_rawdata;
  lc->callbacks.zone = z;
  result = dns_db_beginload(db, &lc->callbacks);
  // With a load task the file is read in slices. On DNS_R_CONTINUE load_done has taken over the
  // context and the database, and neither may be touched here again. Any other answer means
  // load_done will not be called, so the load is closed and falls through to the common ending.
  if (result == UMO_R_SUCCESS && loadtask != nullptr) {
    result = dns_master_loadfileinc(file.c_str(), z->origin, z->origin, rdclass, options,
                                    &lc->callbacks, loadtask, load_done, lc, nullptr, z->mctx,
                                    format);
    if (result == DNS_R_CONTINUE) return DNS_R_CONTINUE;
    (void)dns_db_endload(db, &lc->callbacks);
  } else if (result == UMO_R_SUCCESS) {
    // Without a load task the whole file is read inside this call. The endload error is merged by
    // the same rule as in load_done.
    result = dns_master_loadfile2(file.c_str(), z->origin, z->origin, rdclass, options,
                                  &lc->callbacks, z->mctx, format);
    umo_result_t eresult = dns_db_endload(db, &lc->callbacks);
    if (eresult != UMO_R_SUCCESS && (result == UMO_R_SUCCESS || result == DNS_R_SEENINCLUDE))
      result = eresult;
  }
  // Takes the zone reference over from the context, so the zone survives until finish_load has
  // called the waiters.
  dns_zone_t *ref = lc->zone;
  delete lc;
  result = zone_postload(z, db, loadtime, result, true);
  finish_load(z, result);
  dns_zone_detach(&ref);
  return result;
}

struct LoadEvent {
  // Must stay the first member: the task system handles the whole object as a umo_event_t, and
  // asyncload_action casts it back.
  umo_event_t ev;
  dns_zone_t *zone;
  Waiter waiter;
};

void asyncload_action(umo_task_t *, umo_event_t *event) {
  // The fields are copied out before the event is freed. The load's return value is dropped
  // because the waiter hears the result on every path; the reference taken by dns_zone_asyncload
  // is returned last.
  auto *le = reinterpret_cast<LoadEvent *>(event);
  dns_zone_t *z = le->zone;
  Waiter w = le->waiter;
  umo_event_free(&event);
  (void)zone_load(z, 0, &w);
  dns_zone_detach(&z);
}

// --- Dumping --------------------------------------------------------------------------

umo_result_t write_stream(dns_zone_t *z, dns_db_t *db, dns_dbversion_t *ver, FILE *fp,
                          dns_masterformat_t format, const dns_master_style_t *style,
                          uint32_t rawversion) {
  // Builds a new header rather than reusing the stored one: only the source serial and the time of
  // the last transfer are carried over, each when its flag says it was set. A raw version of 0
  // asks for the compatible layout.
  dns_masterrawheader_t header;
  dns_master_initrawheader(&header);
  if (rawversion == 0) header.flags |= DNS_MASTERRAW_COMPAT;
  {
    // Held just to copy the header fields. The dump itself can take long and runs without it.
    std::lock_guard<std::mutex> g(z->lock);
    if (z->haverawheader) {
      if (z->rawheader.flags & DNS_MASTERRAW_SOURCESERIALSET) {
        header.flags |= DNS_MASTERRAW_SOURCESERIALSET;
        header.sourceserial = z->rawheader.sourceserial;
      }
      if (z->rawheader.flags & DNS_MASTERRAW_LASTXFRINSET) {
        header.flags |= DNS_MASTERRAW_LASTXFRINSET;
        header.lastxfrin = z->rawheader.lastxfrin;
      }
    }
  }
  return dns_master_dumptostream3(z->mctx, db, ver, style, format, &header, fp);
}

const dns_master_style_t *zone_style(dns_zone_t *z) {
  return z->type == dns_zone_key ? &dns_master_style_keyzone : &dns_master_style_default;
}

umo_result_t zone_dump(dns_zone_t *z, bool onlyifdirty) {
  // Held through the rename and the compaction. Of two dumps the later one starts reading the
  // database after the earlier has renamed its file, so the newer data ends up on disk.
  std::lock_guard<std::mutex> dg(z->dumplock);
  std::string file, journal;
  dns_masterformat_t format;
  uint64_t gen;
  int32_t journalsize;
  {
    std::lock_guard<std::mutex> g(z->lock);
    // Having no file, or nothing unwritten when only changes are wanted, is a success:
    // dns_zone_flush and the timer can call this for any zone.
    if (!z->hasfile) return UMO_R_SUCCESS;
    if (onlyifdirty && !z->dirty) return UMO_R_SUCCESS;
    file = z->file;
    journal = journalname(z);
    format = z->format;
    // Noted before the database is fetched. A change that slips in between is perhaps written
    // twice, but it is never taken for written when it was not.
    gen = z->dirtygen;
    journalsize = z->journalsize;
  }
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(z, &db) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  dns_dbversion_t *ver = nullptr;
  // An open version is a fixed view: updates that commit during the dump do not mix into the file,
  // and the serial read next belongs to exactly what is written.
  dns_db_currentversion(db, &ver);
  uint32_t serial = 0;
  bool hasserial = dns_db_getsoaserial(db, ver, &serial) == UMO_R_SUCCESS;

  char templ[4096];
  umo_result_t r = umo_file_mktemplate(file.c_str(), templ, sizeof(templ));
  FILE *fp = nullptr;
  if (r == UMO_R_SUCCESS) r = umo_file_openunique(templ, &fp);
  if (r == UMO_R_SUCCESS) {
    r = write_stream(z, db, ver, fp, format, zone_style(z), DNS_RAWFORMAT_VERSION);
    // The order matters: the stream's buffer goes to the system, the system's to the disk, and
    // only then does the new name take effect. A crash leaves either the old file or the complete
    // new one. The stream is closed even after an error, and the first error is the one kept.
    if (r == UMO_R_SUCCESS && fflush(fp) != 0) r = umo_result_fromerrno(errno);
    if (r == UMO_R_SUCCESS && fsync(fileno(fp)) != 0) r = umo_result_fromerrno(errno);
    if (fclose(fp) != 0 && r == UMO_R_SUCCESS) r = umo_result_fromerrno(errno);
    if (r == UMO_R_SUCCESS) r = umo_file_rename(templ, file.c_str());
    // Every failure after the temporary file was made removes it again; the zone file itself is
    // untouched in that case.
    if (r != UMO_R_SUCCESS) (void)umo_file_remove(templ);
  }
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  if (r != UMO_R_SUCCESS) {
    zlog(z, UMO_LOG_ERROR, "dumping to master file %s failed: %s", file.c_str(),
         dns_result_totext(r));
    return r;
  }
  {
    std::lock_guard<std::mutex> g(z->lock);
    // Changes made while the dump ran are written next time.
    if (z->dirtygen == gen) {
      z->dirty = false;
      z->dumpdue = umo_time_t{0, 0};
      if (!z->stopped) zone_settimer(z);
    }
  }
  zlog(z, UMO_LOG_DEBUG(1), "dumped zone file %s", file.c_str());
  // Only now may the journal shrink, since the changes up to `serial` are in the file. The serial
  // is that of the version written, not the newest, so later changes keep their journal entries.
  if (hasserial && journalsize >= 0 && file_exists(journal)) {
    umo_result_t cr = dns_journal_compact(z->mctx, journal.c_str(), serial, journalsize);
    if (cr != UMO_R_SUCCESS)
      zlog(z, UMO_LOG_ERROR, "journal compaction failed: %s", dns_result_totext(cr));
  }
  return UMO_R_SUCCESS;
}

// --- Zone-table methods ---------------------------------------------------------------

const dns_name_t *zt_getorigin(dns_zone_t *zone) { return dns_zone_getorigin(zone); }

umo_result_t zt_freeze(dns_zone_t *z, bool freeze) {
  bool frozen;
  {
    std::lock_guard<std::mutex> g(z->lock);
    // The freeze is ignored in this test, or a frozen zone would look static and could never be
    // thawed. Zones that cannot be updated answer success, as there is nothing to freeze.
    if (z->type != dns_zone_master || !isdynamic_locked(z, true)) return UMO_R_SUCCESS;
    frozen = z->updatedisabled;
  }
  if (freeze) {
    if (frozen) return UMO_R_SUCCESS;
    // The file must hold all changes before the operator edits it. If it cannot be written, the
    // zone is not frozen and the error is returned.
    umo_result_t r = dns_zone_flush(z);
    if (r != UMO_R_SUCCESS) return r;
    dns_zone_setupdatedisabled(z, true);
    return UMO_R_SUCCESS;
  }
  if (!frozen) return UMO_R_SUCCESS;
  umo_result_t r = dns_zone_loadandthaw(z);
  // A load still running counts as success here; updates return when finish_load sees it end well.
  return (r == DNS_R_UPTODATE || r == DNS_R_CONTINUE) ? umo_result_t(UMO_R_SUCCESS) : r;
}

// Inside the table's read-side section: the database stays allocated until it
// ends (dns_zone_getdb's readers are waited for before one is released).
uint32_t zt_prefetch(dns_zone_t *z, const umo_region_t *names, unsigned int n, uint32_t which) {
  dns_db_t *db = z->db.load(std::memory_order_acquire);
  return db != nullptr ? dns_db_prefetch(db, names, n, which) : 0;
}

const dns_zt_zonemethods_t zone_ztmethods = {dns_zone_attach, dns_zone_detach, zt_getorigin,
                                             dns_zone_load,   dns_zone_loadnew, zt_freeze,
                                             zt_prefetch};

// Zone tables made with dns_zt_create hold zones of this module.
struct InstallZtMethods {
  // Runs during static initialization, so the methods are in place before main creates a zone
  // table. The table itself holds only function addresses and needs no initialization order.
  InstallZtMethods() { dns_zt_setzonemethods(&zone_ztmethods); }
} install_zt_methods;

umo_result_t set_targets(dns_zone_t *z, std::vector<Target> *out, const umo_sockaddr_t *addrs,
                         dns_name_t **keys, uint32_t count) {
  REQUIRE(count == 0 || addrs != nullptr);
  // The new list is built outside the lock and swapped in whole, so a failed name copy leaves the
  // old list in force. It has its full size from the start and a swap moves no elements, so each
  // fixed name stays where it was initialized. After the swap `v` holds the old list and frees it
  // once the lock is released.
  std::vector<Target> v(count);
  for (uint32_t i = 0; i < count; i++) {
    v[i].addr = addrs[i];
    // The copied address brings the caller's list link along; it is reset because this copy is in
    // no list.
    UMO_LINK_INIT(&v[i].addr, link);
    dns_fixedname_init(&v[i].key);
    v[i].haskey = keys != nullptr && keys[i] != nullptr;
    if (v[i].haskey) {
      umo_result_t r = dns_name_copy(keys[i], dns_fixedname_name(&v[i].key), nullptr);
      if (r != UMO_R_SUCCESS) return r;
    }
  }
  std::lock_guard<std::mutex> g(z->lock);
  out->swap(v);
  return UMO_R_SUCCESS;
}

}  // namespace

// --- Life cycle ----------------------------------------------------------------------

umo_result_t dns_zone_create(dns_zone_t **zonep, umo_mem_t *mctx) {
  REQUIRE(zonep != nullptr && *zonep == nullptr && mctx != nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_zone_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  // Placement new runs the member initializers in memory the context supplied, which is why
  // zone_free calls the destructor itself. The reference count of 1 set there belongs to the
  // caller.
  auto *z = new (mem) dns_zone;
  umo_mem_attach(mctx, &z->mctx);
  dns_fixedname_init(&z->originfixed);
  dns_master_initrawheader(&z->rawheader);
  // The source addresses start as wildcards, leaving the choice to the system: IPv4 here, IPv6 in
  // the loop below.
  for (umo_sockaddr_t *sa : {&z->notifysrc4, &z->xfrsource4, &z->altxfrsource4}) {
    umo_sockaddr_any(sa);
    UMO_LINK_INIT(sa, link);
  }
  for (umo_sockaddr_t *sa : {&z->notifysrc6, &z->xfrsource6, &z->altxfrsource6}) {
    umo_sockaddr_any6(sa);
    UMO_LINK_INIT(sa, link);
  }
  *zonep = z;
  return UMO_R_SUCCESS;
}

void dns_zone_attach(dns_zone_t *source, dns_zone_t **target) {
  REQUIRE_ZONE(source);
  REQUIRE(target != nullptr && *target == nullptr);
  // Relaxed is enough because the caller already holds a reference, so the zone cannot go away
  // meanwhile. A former count of 0 would mean reviving a zone that is being freed.
  unsigned int prev = source->refs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev > 0);
  *target = source;
}

void dns_zone_detach(dns_zone_t **zonep) {
  REQUIRE(zonep != nullptr && valid(*zonep));
  dns_zone_t *z = *zonep;
  *zonep = nullptr;
  // Release makes this holder's writes visible to whoever drops the last reference, and acquire
  // lets that last one see them all before tearing the zone down.
  if (z->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Freed on the zone's task, after any of its events that is running.
  if (z->task != nullptr) {
    umo_event_t *ev = umo_event_allocate(z->mctx, z, DNS_EVENT_ZONEFREE, zone_free_action, z,
                                         sizeof(umo_event_t));
    // Without an event, or when the task takes no more, the zone is freed in this call instead of
    // being left behind.
    if (ev != nullptr) {
      if (umo_task_send(z->task, &ev) == UMO_R_SUCCESS) return;
      umo_event_free(&ev);
    }
  }
  zone_free(z);
}

void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target) { dns_zone_attach(source, target); }
void dns_zone_idetach(dns_zone_t **zonep) { dns_zone_detach(zonep); }

umo_mem_t *dns_zone_getmctx(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->mctx;
}

void dns_zone_gettask(dns_zone_t *zone, umo_task_t **target) {
  REQUIRE_ZONE(zone);
  REQUIRE(target != nullptr && *target == nullptr);
  std::lock_guard<std::mutex> g(zone->lock);
  // `*target` stays null when the zone has no task yet, so callers must test it.
  if (zone->task != nullptr) umo_task_attach(zone->task, target);
}

dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->zmgr;
}

// --- Identity ------------------------------------------------------------------------

umo_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin) {
  REQUIRE_ZONE(zone);
  REQUIRE(DNS_NAME_VALID(origin) && dns_name_isabsolute(origin));
  std::lock_guard<std::mutex> g(zone->lock);
  dns_fixedname_t tmp;
  // Copied through a temporary first: `origin` may be the zone's own name, and initializing
  // `originfixed` would wipe it before it was read.
  dns_name_t *n = dns_fixedname_init(&tmp);
  umo_result_t r = dns_name_copy(origin, n, nullptr);
  if (r != UMO_R_SUCCESS) return r;
  r = dns_name_copy(n, dns_fixedname_init(&zone->originfixed), nullptr);
  if (r != UMO_R_SUCCESS) return r;
  zone->origin = dns_fixedname_name(&zone->originfixed);
  return UMO_R_SUCCESS;
}

dns_name_t *dns_zone_getorigin(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->origin;
}

void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->rdclass = rdclass;
}
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->rdclass;
}
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->type = type;
}
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->type;
}

void dns_zone_setview(dns_zone_t *zone, dns_view_t *view) {
  REQUIRE_ZONE(zone);
  dns_view_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    // The new view is attached before the old one is let go, so setting the same view again keeps
    // it referenced throughout. The detach comes after the unlock, as it may do work of its own.
    old = zone->view;
    zone->view = nullptr;
    if (view != nullptr) dns_view_weakattach(view, &zone->view);
  }
  if (old != nullptr) dns_view_weakdetach(&old);
}
dns_view_t *dns_zone_getview(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->view;
}

umo_result_t dns_zone_name(dns_zone_t *zone, char *buf, size_t length) {
  REQUIRE_ZONE(zone);
  REQUIRE(buf != nullptr && length > 0);
  std::string s;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    s = displayname(zone);
  }
  // A name too long for the buffer is cut and still terminated: with 12 characters and a length of
  // 8, seven are stored and the answer is UMO_R_NOSPACE.
  size_t n = std::min(s.size(), length - 1);
  memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return n == s.size() ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(UMO_R_NOSPACE);
}

void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...) {
  REQUIRE_ZONE(zone);
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(zone, DNS_LOGCATEGORY_ZONE, DNS_LOGMODULE_ZONE, level, fmt, ap);
  va_end(ap);
}

void dns_zone_logc(dns_zone_t *zone, umo_logcategory_t *category, int level, const char *fmt,
                   ...) {
  REQUIRE_ZONE(zone);
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(zone, category, DNS_LOGMODULE_ZONE, level, fmt, ap);
  va_end(ap);
}

// --- Database and files --------------------------------------------------------------

umo_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc,
                                const char *const *dbargv) {
  REQUIRE_ZONE(zone);
  REQUIRE(dbargc >= 1 && dbargv != nullptr);
  // The words are copied before the lock is taken and then swapped in. At least one is required,
  // since zone_load and dns_zone_rpz_enable read the first without testing for an empty list.
  std::vector<std::string> v;
  for (unsigned int i = 0; i < dbargc; i++) {
    REQUIRE(dbargv[i] != nullptr);
    v.emplace_back(dbargv[i]);
  }
  std::lock_guard<std::mutex> g(zone->lock);
  zone->dbargv.swap(v);
  return UMO_R_SUCCESS;
}

umo_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, umo_mem_t *mctx) {
  REQUIRE_ZONE(zone);
  REQUIRE(argv != nullptr && *argv == nullptr && mctx != nullptr);
  std::lock_guard<std::mutex> g(zone->lock);
  // Everything goes into one block that the caller frees in a single call: first the pointers with
  // a closing null, then the strings. For the list "rbt" with 8-byte pointers that is 2 * 8 + 4 =
  // 20 bytes.
  size_t n = zone->dbargv.size();
  size_t size = (n + 1) * sizeof(char *);
  for (const std::string &s : zone->dbargv) size += s.size() + 1;
  auto *block = static_cast<char **>(umo_mem_allocate(mctx, size));
  if (block == nullptr) return UMO_R_NOMEMORY;
  char *p = reinterpret_cast<char *>(block + n + 1);
  for (size_t i = 0; i < n; i++) {
    block[i] = p;
    memcpy(p, zone->dbargv[i].c_str(), zone->dbargv[i].size() + 1);
    p += zone->dbargv[i].size() + 1;
  }
  block[n] = nullptr;
  *argv = block;
  return UMO_R_SUCCESS;
}

umo_result_t dns_zone_setfile(dns_zone_t *zone, const char *file) {
  return dns_zone_setfile2(zone, file, dns_masterformat_text);
}

umo_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file, dns_masterformat_t format) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Setting the same file and format again keeps the load time, so a reconfiguration that changes
  // nothing does not force the next reload to read the file.
  bool changed = (file == nullptr) != !zone->hasfile || (file != nullptr && zone->file != file) ||
                 zone->format != format;
  zone->hasfile = file != nullptr;
  zone->file = file != nullptr ? file : "";
  zone->format = format;
  // Another file must be read whatever its time says.
  if (changed) zone->loadtime = umo_time_t{0, 0};
  return UMO_R_SUCCESS;
}

const char *dns_zone_getfile(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  // Points into the zone's own string; the next call that sets the file may invalidate it.
  return zone->hasfile ? zone->file.c_str() : nullptr;
}

dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->format;
}

umo_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Null goes back to the name derived from the zone file; it does not turn journaling off.
  zone->journalset = journal != nullptr;
  zone->journal = journal != nullptr ? journal : "";
  return UMO_R_SUCCESS;
}

const char *dns_zone_getjournal(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  if (zone->journalset) return zone->journal.c_str();
  if (!zone->hasfile) return nullptr;
  // The derived name is kept so the pointer stays valid.
  std::string derived = zone->file + ".jnl";
  // Assigned only when it differs, so repeated calls return the same pointer. `journalset` stays
  // false, so a later change of the file still changes the derived name.
  if (zone->journal != derived) zone->journal = derived;
  return zone->journal.c_str();
}

void dns_zone_setjournalsize(dns_zone_t *zone, int32_t size) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->journalsize = size;
}
int32_t dns_zone_getjournalsize(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->journalsize;
}

umo_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->keydirectory = directory != nullptr ? directory : "";
  return UMO_R_SUCCESS;
}
const char *dns_zone_getkeydirectory(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  // An unset directory is stored as an empty string and reported as null.
  return zone->keydirectory.empty() ? nullptr : zone->keydirectory.c_str();
}

void dns_zone_setdumpdelay(dns_zone_t *zone, unsigned int seconds) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->dumpdelay = seconds;
}

void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header) {
  REQUIRE_ZONE(zone);
  if (header == nullptr) return;
  std::lock_guard<std::mutex> g(zone->lock);
  // Also reached from the loader through load_rawdata. Being a plain copy, the header stays in use
  // for later dumps until another one replaces it.
  zone->rawheader = *header;
  zone->haverawheader = true;
}

// --- Loading -------------------------------------------------------------------------

umo_result_t dns_zone_load(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  // DNS_R_CONTINUE means the load goes on on the load task; this caller is not told the outcome
  // and can use dns_zone_asyncload if it needs it.
  return zone_load(zone, 0, nullptr);
}

umo_result_t dns_zone_loadnew(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone_load(zone, LOAD_NEW, nullptr);
}

umo_result_t dns_zone_loadandthaw(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  // Updates come back even when the file turns out to be unchanged, as "up to date" counts as a
  // good end.
  return zone_load(zone, LOAD_THAW, nullptr);
}

umo_result_t dns_zone_asyncload(dns_zone_t *zone, dns_zone_loaddone_t done, void *arg) {
  REQUIRE_ZONE(zone);
  REQUIRE(done != nullptr);
  // `done` is called once when this returns success and not at all when it returns an error.
  // Without a load task the load starts in this call, so `done` may run before the function
  // returns.
  Waiter w{done, arg};
  umo_task_t *loadtask;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    loadtask = zone->loadtask;
  }
  if (loadtask == nullptr) {
    (void)zone_load(zone, 0, &w);
    return UMO_R_SUCCESS;
  }
  auto *le = reinterpret_cast<LoadEvent *>(umo_event_allocate(
      zone->mctx, zone, DNS_EVENT_ZONELOAD, asyncload_action, nullptr, sizeof(LoadEvent)));
  if (le == nullptr) return UMO_R_NOMEMORY;
  // The event's memory is raw beyond its header, and dns_zone_attach insists on a null target.
  le->zone = nullptr;
  dns_zone_attach(zone, &le->zone);
  le->waiter = w;
  umo_event_t *ev = &le->ev;
  umo_result_t r = umo_task_send(loadtask, &ev);
  if (r != UMO_R_SUCCESS) {
    // The zone pointer is saved before the event that holds it is freed, then the reference taken
    // for the event is given back.
    dns_zone_t *z = le->zone;
    umo_event_free(&ev);
    dns_zone_detach(&z);
  }
  return r;
}

bool dns_zone_isloading(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->loading;
}

bool dns_zone_isloaded(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  // Only a momentary answer, since the database can go right after. Callers that want to use it go
  // through dns_zone_getdb.
  return zone->db.load(std::memory_order_acquire) != nullptr;
}

// --- The database --------------------------------------------------------------------

umo_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp) {
  REQUIRE_ZONE(zone);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  // Acquire: the database is seen as its writer built it before publishing it.
  dns__rcu_enter();
  dns_db_t *db = zone->db.load(std::memory_order_acquire);
  // The attach has to happen inside the section: release_db waits for sections that are open, and
  // after the exit the pointer alone keeps nothing alive.
  if (db != nullptr) dns_db_attach(db, dbp);
  dns__rcu_exit();
  return db == nullptr ? umo_result_t(UMO_R_NOTFOUND) : umo_result_t(UMO_R_SUCCESS);
}

umo_result_t dns_zone_getdb2(dns_zone_t *zone, dns_db_t **dbp, dns_db_t **parkedp,
                             dns_dbversion_t **parkedversionp) {
  REQUIRE_ZONE(zone);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  REQUIRE(parkedp != nullptr && parkedversionp != nullptr);
  REQUIRE(*parkedp != nullptr || *parkedversionp == nullptr);
  // A caller that keeps its last database parked gets it back without touching the reference count
  // when the zone still serves it; the parked version then stays open for reuse. Otherwise the
  // current database is fetched and the parked pair is released, even if the fetch finds none.
  dns_db_t *parked = *parkedp;
  // The same database: the pointer is only compared, never followed, so no
  // read-side section is needed (the parked reference keeps the database, hence
  // its address, from being reused). Acquire as in dns_zone_getdb.
  if (parked != nullptr && zone->db.load(std::memory_order_acquire) == parked) {
    *dbp = parked;
    *parkedp = nullptr;
    return UMO_R_SUCCESS;
  }
  umo_result_t result = dns_zone_getdb(zone, dbp);
  if (parked != nullptr) {
    // Its version first: the version does not keep the database.
    if (*parkedversionp != nullptr) dns_db_closeversion(parked, parkedversionp, false);
    dns_db_detach(parkedp);
  }
  return result;
}

umo_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump) {
  REQUIRE_ZONE(zone);
  REQUIRE(DNS_DB_VALID(db));
  uint32_t serial;
  // Refused before anything is changed: the journal work below and later transfers need a serial.
  if (dns_db_getsoaserial(db, nullptr, &serial) != UMO_R_SUCCESS) {
    zlog(zone, UMO_LOG_ERROR, "new database has no SOA record");
    return DNS_R_BADZONE;
  }
  std::string journal;
  unsigned int options;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    journal = journalname(zone);
    options = zone->options.load();
  }
  dns_db_t *old = nullptr;
  {
    // Held only to take a reference; the comparison in journal_differences can be long and runs
    // without any lock.
    std::lock_guard<std::mutex> g(zone->dblock);
    if (dns_db_t *cur = zone->db.load(std::memory_order_relaxed)) dns_db_attach(cur, &old);
  }
  if (!journal.empty() && (options & DNS_ZONEOPT_NOJOURNALREPLAY) == 0) {
    if (old != nullptr && (options & DNS_ZONEOPT_IXFRFROMDIFFS) != 0) {
      umo_result_t r = journal_differences(zone, journal, old, db, serial);
      if (r != UMO_R_SUCCESS) {
        // The journal could not follow the change, so the zone keeps serving its old data.
        dns_db_detach(&old);
        return r;
      }
    } else if (file_exists(journal)) {
      drop_stale_journal(zone, journal, serial);
    }
  }
  // This gives back the temporary reference used for the comparison. The variable is then reused
  // for a different one, the zone's own, which the exchange returns.
  if (old != nullptr) dns_db_detach(&old);
  {
    std::lock_guard<std::mutex> g(zone->lock);
    {
      std::lock_guard<std::mutex> d(zone->dblock);
      dns_db_t *ref = nullptr;
      // The caller keeps its reference; the zone takes a separate one.
      dns_db_attach(db, &ref);
      old = zone->db.exchange(ref, std::memory_order_seq_cst);
    }
    zone->everloaded = true;
  }
  release_db(&old);
  // Comes after the exchange, so a dump started by this mark finds the new database and not the
  // one it replaced.
  if (dump) dns_zone_markdirty(zone);
  return UMO_R_SUCCESS;
}

void dns_zone_setdb(dns_zone_t *zone, dns_db_t *db) {
  REQUIRE_ZONE(zone);
  dns_db_t *old = nullptr;
  {
    // Replaces the pointer and nothing else: no journal is written and no dump is scheduled, so
    // callers that need either use dns_zone_replacedb. A null `db` takes the zone out of service.
    std::lock_guard<std::mutex> g(zone->lock);
    std::lock_guard<std::mutex> d(zone->dblock);
    dns_db_t *ref = nullptr;
    if (db != nullptr) {
      dns_db_attach(db, &ref);
      zone->everloaded = true;
    }
    old = zone->db.exchange(ref, std::memory_order_seq_cst);
  }
  release_db(&old);
}

umo_result_t dns_zone_dlzpostload(dns_zone_t *zone, dns_db_t *db) {
  REQUIRE_ZONE(zone);
  REQUIRE(DNS_DB_VALID(db));
  // zone_postload consumes the reference it is given, so it gets its own and the caller's stays
  // valid.
  dns_db_t *ref = nullptr;
  dns_db_attach(db, &ref);
  umo_time_t now;
  if (umo_time_now(&now) != UMO_R_SUCCESS) umo_time_set(&now, 0, 0);
  return zone_postload(zone, ref, now, UMO_R_SUCCESS, false);
}

void dns_zone_unload(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  dns_db_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    {
      std::lock_guard<std::mutex> d(zone->dblock);
      old = zone->db.exchange(nullptr, std::memory_order_seq_cst);
    }
    // Clearing the time makes the next load read the file even if it has not changed since. A
    // pending dump is dropped with the data it was for, so unwritten changes must be flushed
    // before the unload.
    zone->loadtime = umo_time_t{0, 0};
    zone->dirty = false;
    zone->dumpdue = umo_time_t{0, 0};
    if (!zone->stopped) zone_settimer(zone);
  }
  release_db(&old);
}

umo_result_t dns_zone_getserial2(dns_zone_t *zone, uint32_t *serialp) {
  REQUIRE_ZONE(zone);
  REQUIRE(serialp != nullptr);
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != UMO_R_SUCCESS) return DNS_R_NOTLOADED;
  umo_result_t r = dns_db_getsoaserial(db, nullptr, serialp);
  dns_db_detach(&db);
  // A database without a readable serial is reported like a missing one, so callers have a single
  // failure to handle.
  return r == UMO_R_SUCCESS ? r : umo_result_t(DNS_R_NOTLOADED);
}

bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return isdynamic_locked(zone, ignore_freeze);
}

// --- Dumping -------------------------------------------------------------------------

void dns_zone_markdirty(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->dirty = true;
  // Raised on every call, even when the zone is already dirty, so that a dump in progress notices
  // the change.
  zone->dirtygen++;
  if (!zone->hasfile) return;
  // A deadline already set is not moved. With a delay of 900 seconds and changes at 0 and 600, the
  // dump is due at 900, so steady updates cannot put it off for ever.
  if (!is_set(zone->dumpdue)) zone->dumpdue = now_plus(zone->dumpdelay);
  if (!zone->stopped) zone_settimer(zone);
}

bool dns_zone_isdirty(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->dirty;
}

umo_result_t dns_zone_flush(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone_dump(zone, true);
}

umo_result_t dns_zone_dump(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone_dump(zone, false);
}

umo_result_t dns_zone_dumptostream3(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style, uint32_t rawversion) {
  REQUIRE_ZONE(zone);
  REQUIRE(fd != nullptr);
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != UMO_R_SUCCESS) return DNS_R_NOTLOADED;
  // The same fixed view as in zone_dump, but the dirty state is left alone because the zone's file
  // is not written. `dumplock` is not needed either, as nothing is renamed. The stream stays open
  // for the caller.
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  umo_result_t r = write_stream(zone, db, ver, fd, format,
                                style != nullptr ? style : zone_style(zone), rawversion);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  return r;
}

// --- Options -------------------------------------------------------------------------

void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value) {
  REQUIRE_ZONE(zone);
  // `option` may hold several bits; they are set or cleared in one atomic step, without the zone
  // lock, and the other bits keep their values.
  if (value)
    zone->options.fetch_or(option);
  else
    zone->options.fetch_and(~option);
}
unsigned int dns_zone_getoptions(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->options.load();
}
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value) {
  REQUIRE_ZONE(zone);
  if (value)
    zone->keyopts.fetch_or(keyopt);
  else
    zone->keyopts.fetch_and(~keyopt);
}
unsigned int dns_zone_getkeyopts(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->keyopts.load();
}

// --- Access lists --------------------------------------------------------------------

#define ZONE_ACL(field, setname, clearname, getname)        \
  void setname(dns_zone_t *zone, dns_acl_t *acl) {          \
    REQUIRE_ZONE(zone);                                     \
    REQUIRE(DNS_ACL_VALID(acl));                            \
    std::lock_guard<std::mutex> g(zone->lock);              \
    acl_set(&zone->field, acl);                             \
  }                                                         \
  void clearname(dns_zone_t *zone) {                        \
    REQUIRE_ZONE(zone);                                     \
    std::lock_guard<std::mutex> g(zone->lock);              \
    acl_set(&zone->field, nullptr);                         \
  }                                                         \
  dns_acl_t *getname(dns_zone_t *zone) {                    \
    REQUIRE_ZONE(zone);                                     \
    return published(zone->field);                          \
  }

// Each line makes a setter, a clearing function and a getter for one list. The setters take the
// zone's own reference under the lock; the getters take no lock and return the bare pointer, null
// when no list is set, without a reference for the caller.
ZONE_ACL(queryacl, dns_zone_setqueryacl, dns_zone_clearqueryacl, dns_zone_getqueryacl)
ZONE_ACL(queryonacl, dns_zone_setqueryonacl, dns_zone_clearqueryonacl, dns_zone_getqueryonacl)
ZONE_ACL(notifyacl, dns_zone_setnotifyacl, dns_zone_clearnotifyacl, dns_zone_getnotifyacl)
ZONE_ACL(xfracl, dns_zone_setxfracl, dns_zone_clearxfracl, dns_zone_getxfracl)
ZONE_ACL(updateacl, dns_zone_setupdateacl, dns_zone_clearupdateacl, dns_zone_getupdateacl)
ZONE_ACL(forwardacl, dns_zone_setforwardacl, dns_zone_clearforwardacl, dns_zone_getforwardacl)
#undef ZONE_ACL

void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table) {
  REQUIRE_ZONE(zone);
  dns_ssutable_t *old;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    // The old table is let go after the new one is in place and the lock is free. When the policy
    // module is not linked in, the pointer is stored uncounted and the old one is simply
    // forgotten.
    old = zone->ssutable;
    zone->ssutable = nullptr;
    if (table != nullptr) {
      if (dns_ssutable_attach != nullptr)
        dns_ssutable_attach(table, &zone->ssutable);
      else
        zone->ssutable = table;
    }
  }
  if (old != nullptr && dns_ssutable_detach != nullptr) dns_ssutable_detach(&old);
}
dns_ssutable_t *dns_zone_getssutable(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->ssutable;
}

// --- Statistics ----------------------------------------------------------------------

void dns_zone_setstats(dns_zone_t *zone, umo_stats_t *stats) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Unlike the request counters these are not published for lock-free reading: dns_zone_incstats
  // uses them under the same lock, so the old set cannot go while a count is being added.
  if (zone->stats != nullptr) umo_stats_detach(&zone->stats);
  if (stats != nullptr) umo_stats_attach(stats, &zone->stats);
}

void dns_zone_incstats(dns_zone_t *zone, unsigned int counter) {
  REQUIRE_ZONE(zone);
  REQUIRE(counter < DNS_ZONESTATS_COUNT);
  std::lock_guard<std::mutex> g(zone->lock);
  // Counting is optional; without a counter set the event is dropped.
  if (zone->stats != nullptr) umo_stats_increment(zone->stats, counter);
}

void dns_zone_setstatlevel(dns_zone_t *zone, dns_zonestat_level_t level) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->statlevel = level;
}
dns_zonestat_level_t dns_zone_getstatlevel(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->statlevel;
}
void dns_zone_setrequeststats(dns_zone_t *zone, umo_stats_t *stats) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // The same order as in acl_set: attach the new set, publish it, then detach the old, since
  // queries read this pointer without the lock.
  umo_stats_t *old = zone->requeststats;
  umo_stats_t *now = nullptr;
  if (stats != nullptr) umo_stats_attach(stats, &now);
  publish(zone->requeststats, now);
  if (old != nullptr) umo_stats_detach(&old);
}
umo_stats_t *dns_zone_getrequeststats(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return published(zone->requeststats);
}

// --- Plain settings ------------------------------------------------------------------

#define ZONE_FIELD(type, field, setname, getname)  \
  void setname(dns_zone_t *zone, type value) {     \
    REQUIRE_ZONE(zone);                            \
    std::lock_guard<std::mutex> g(zone->lock);     \
    zone->field = value;                           \
  }                                                \
  type getname(dns_zone_t *zone) {                 \
    REQUIRE_ZONE(zone);                            \
    std::lock_guard<std::mutex> g(zone->lock);     \
    return zone->field;                            \
  }

// Each line makes a setter and a getter that hold the lock for one plain assignment or copy. The
// values are stored unchecked and take effect when they are next read. `updatedisabled` is the
// freeze flag, which zone_load and finish_load also clear at the end of a thaw.
ZONE_FIELD(bool, added, dns_zone_setadded, dns_zone_getadded)
ZONE_FIELD(bool, updatedisabled, dns_zone_setupdatedisabled, dns_zone_getupdatedisabled)
ZONE_FIELD(bool, zeronosoattl, dns_zone_setzeronosoattl, dns_zone_getzeronosoattl)
ZONE_FIELD(unsigned int, serialupdatemethod, dns_zone_setserialupdatemethod,
           dns_zone_getserialupdatemethod)
ZONE_FIELD(uint32_t, sigvalidityinterval, dns_zone_setsigvalidityinterval,
           dns_zone_getsigvalidityinterval)
ZONE_FIELD(uint32_t, sigresigninginterval, dns_zone_setsigresigninginterval,
           dns_zone_getsigresigninginterval)
ZONE_FIELD(uint32_t, signatures, dns_zone_setsignatures, dns_zone_getsignatures)
ZONE_FIELD(dns_rdatatype_t, privatetype, dns_zone_setprivatetype, dns_zone_getprivatetype)
ZONE_FIELD(bool, requestixfr, dns_zone_setrequestixfr, dns_zone_getrequestixfr)
ZONE_FIELD(dns_notifytype_t, notifytype, dns_zone_setnotifytype, dns_zone_getnotifytype)
ZONE_FIELD(uint32_t, notifydelay, dns_zone_setnotifydelay, dns_zone_getnotifydelay)
ZONE_FIELD(dns_dialuptype_t, dialup, dns_zone_setdialup, dns_zone_getdialup)
ZONE_FIELD(uint32_t, maxxfrin, dns_zone_setmaxxfrin, dns_zone_getmaxxfrin)
ZONE_FIELD(uint32_t, maxxfrout, dns_zone_setmaxxfrout, dns_zone_getmaxxfrout)
ZONE_FIELD(uint32_t, idlein, dns_zone_setidlein, dns_zone_getidlein)
ZONE_FIELD(uint32_t, idleout, dns_zone_setidleout, dns_zone_getidleout)
#undef ZONE_FIELD

void dns_zone_setnodes(dns_zone_t *zone, uint32_t nodes) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Zero is raised to 1, so a stored quantum always allows some progress.
  zone->nodes = nodes == 0 ? 1 : nodes;
}
uint32_t dns_zone_getnodes(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->nodes;
}

void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache) {
  REQUIRE_ZONE(zone);
  dns_acache_t *old;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    // Handled like the policy table: the new cache is attached first, and the old one is detached
    // outside the lock if that module is linked in.
    old = zone->acache;
    zone->acache = nullptr;
    if (acache != nullptr) {
      if (dns_acache_attach != nullptr)
        dns_acache_attach(acache, &zone->acache);
      else
        zone->acache = acache;
    }
  }
  if (old != nullptr && dns_acache_detach != nullptr) dns_acache_detach(&old);
}

void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Function and argument change together under the lock, so they cannot end up mismatched by two
  // setters running at once.
  zone->isself = isself;
  zone->isselfarg = arg;
}
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Read by Checker while a zone is being checked, and called then without the zone lock. Null
  // turns off the callback for targets outside the zone; the same holds for the SRV and NS setters
  // below.
  zone->checkmx = checkmx;
}
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->checksrv = checksrv;
}
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->checkns = checkns;
}

umo_result_t dns_zone_setrefreshkeyinterval(dns_zone_t *zone, uint32_t interval) {
  REQUIRE_ZONE(zone);
  // The value is in minutes: 0 becomes 60 and anything above 1440 becomes one day. It is stored in
  // seconds, so 5 gives 300 and 2000 gives 86400. The limit is applied before the multiplication,
  // which therefore cannot overflow.
  if (interval == 0) interval = 60;
  if (interval > 1440) interval = 1440;
  std::lock_guard<std::mutex> g(zone->lock);
  zone->refreshkeyinterval = interval * 60;
  return UMO_R_SUCCESS;
}

umo_result_t dns_zone_setmasters(dns_zone_t *zone, const umo_sockaddr_t *masters,
                                 uint32_t count) {
  REQUIRE_ZONE(zone);
  // Replaces the whole list; a count of 0 empties it. For a redirect zone that also changes how it
  // loads, since only one with masters counts as transferred.
  return set_targets(zone, &zone->masters, masters, nullptr, count);
}
umo_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const umo_sockaddr_t *masters,
                                         dns_name_t **keynames, uint32_t count) {
  REQUIRE_ZONE(zone);
  return set_targets(zone, &zone->masters, masters, keynames, count);
}
uint32_t dns_zone_getmastercount(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return uint32_t(zone->masters.size());
}
umo_result_t dns_zone_setalsonotify(dns_zone_t *zone, const umo_sockaddr_t *notify,
                                    uint32_t count) {
  REQUIRE_ZONE(zone);
  return set_targets(zone, &zone->alsonotify, notify, nullptr, count);
}
umo_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const umo_sockaddr_t *notify,
                                            dns_name_t **keynames, uint32_t count) {
  REQUIRE_ZONE(zone);
  return set_targets(zone, &zone->alsonotify, notify, keynames, count);
}

// The setter resets the link of its copy, which belongs to no list. The getter returns the address
// inside the zone, without the lock, so it stays valid as long as the caller holds its reference
// and shows later changes.
#define ZONE_SOURCE(field, setname, getname)                              \
  umo_result_t setname(dns_zone_t *zone, const umo_sockaddr_t *src) {     \
    REQUIRE_ZONE(zone);                                                   \
    REQUIRE(src != nullptr);                                              \
    std::lock_guard<std::mutex> g(zone->lock);                            \
    zone->field = *src;                                                   \
    UMO_LINK_INIT(&zone->field, link);                                    \
    return UMO_R_SUCCESS;                                                 \
  }                                                                       \
  umo_sockaddr_t *getname(dns_zone_t *zone) {                             \
    REQUIRE_ZONE(zone);                                                   \
    return &zone->field;                                                  \
  }

ZONE_SOURCE(notifysrc4, dns_zone_setnotifysrc4, dns_zone_getnotifysrc4)
ZONE_SOURCE(notifysrc6, dns_zone_setnotifysrc6, dns_zone_getnotifysrc6)
ZONE_SOURCE(xfrsource4, dns_zone_setxfrsource4, dns_zone_getxfrsource4)
ZONE_SOURCE(xfrsource6, dns_zone_setxfrsource6, dns_zone_getxfrsource6)
ZONE_SOURCE(altxfrsource4, dns_zone_setaltxfrsource4, dns_zone_getaltxfrsource4)
ZONE_SOURCE(altxfrsource6, dns_zone_setaltxfrsource6, dns_zone_getaltxfrsource6)
#undef ZONE_SOURCE

void dns_zone_setminrefreshtime(dns_zone_t *zone, uint32_t val) {
  REQUIRE_ZONE(zone);
  // Zero is a caller's error and stops the program rather than being corrected. The four limits
  // are stored as given and are not compared with each other.
  REQUIRE(val > 0);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->minrefresh = val;
}
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, uint32_t val) {
  REQUIRE_ZONE(zone);
  REQUIRE(val > 0);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->maxrefresh = val;
}
void dns_zone_setminretrytime(dns_zone_t *zone, uint32_t val) {
  REQUIRE_ZONE(zone);
  REQUIRE(val > 0);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->minretry = val;
}
void dns_zone_setmaxretrytime(dns_zone_t *zone, uint32_t val) {
  REQUIRE_ZONE(zone);
  REQUIRE(val > 0);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->maxretry = val;
}

// --- Response policy -----------------------------------------------------------------

umo_result_t dns_zone_rpz_enable(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Looks at the database type set so far, so dns_zone_setdbtype has to come first. Another type
  // leaves `rpz` as it was.
  if (zone->dbargv[0] != "rbt") return UMO_R_NOTIMPLEMENTED;
  zone->rpz = true;
  return UMO_R_SUCCESS;
}
bool dns_zone_get_rpz(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->rpz;
}

// --- Incoming NOTIFY -----------------------------------------------------------------

// NOTIFY messages go to the notify category, so operators can follow them apart
// from loads and transfers.
static void notify_log(dns_zone_t *z, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void notify_log(dns_zone_t *z, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(z, DNS_LOGCATEGORY_NOTIFY, DNS_LOGMODULE_NOTIFY, level, fmt, ap);
  va_end(ap);
}

// A NOTIFY is taken only from one of the zone's masters (by address; the port is
// not compared, masters send from any port) or from a sender that allow-notify
// admits (address and TSIG signer). For a slave or stub zone whose data is older
// than the announced serial (or when none was announced) a refresh is asked for
// at once; while one is pending further NOTIFYs ride on it.
umo_result_t dns_zone_notifyreceive(dns_zone_t *zone, umo_sockaddr_t *from, dns_message_t *msg) {
  REQUIRE_ZONE(zone);
  REQUIRE(from != nullptr && msg != nullptr);
  char fromtext[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(from, fromtext, sizeof(fromtext));

  // The serial the sender announces: the zone's SOA in the answer section.
  bool haveserial = false;
  uint32_t serial = 0;
  dns_name_t *soaname = nullptr;
  dns_rdataset_t *soards = nullptr;
  // A NOTIFY without a usable SOA is still valid; `haveserial` stays false and the serial
  // comparison further down is skipped.
  if (zone->origin != nullptr &&
      dns_message_findname(msg, DNS_SECTION_ANSWER, zone->origin, dns_rdatatype_soa, 0,
                           &soaname, &soards) == UMO_R_SUCCESS &&
      soards != nullptr && dns_rdataset_first(soards) == UMO_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(soards, &rdata);
    // An SOA ends in five 32-bit numbers, 20 bytes in all, with the serial the first of them.
    // Shorter data cannot hold it and is treated as if no serial had been announced.
    if (rdata.length >= 20) {
      serial = dns_soa_getserial(&rdata);
      haveserial = true;
    }
  }

  dns_fixedname_t signerfixed;
  dns_name_t *signer = dns_fixedname_init(&signerfixed);
  // An unsigned message, or one whose signer is not established, is matched by address alone.
  if (dns_message_signer(msg, signer) != UMO_R_SUCCESS) signer = nullptr;
  umo_netaddr_t netaddr;
  umo_netaddr_fromsockaddr(&netaddr, from);

  bool accepted = false;
  dns_zonetype_t type;
  {
    // The setters replace the masters and the ACL under this lock, so both are examined while it
    // is held. The type is copied out for use after it.
    std::lock_guard<std::mutex> g(zone->lock);
    type = zone->type;
    for (const Target &m : zone->masters) {
      if (umo_sockaddr_eqaddr(&m.addr, from)) {
        accepted = true;
        break;
      }
    }
    if (!accepted && zone->notifyacl != nullptr) {
      dns_aclenv_t noenv = {nullptr, nullptr, false};
      // The view supplies the environment its lists are matched in; a zone without a view gets an
      // empty one.
      const dns_aclenv_t *env = zone->view != nullptr ? &zone->view->aclenv : &noenv;
      int match = 0;
      if (dns_acl_match(&netaddr, signer, zone->notifyacl, env, &match, nullptr) ==
              UMO_R_SUCCESS &&
          match > 0)
        accepted = true;
    }
  }
  if (!accepted) {
    // dns_zone_incstats takes the zone lock itself, so it can be called only after the block above
    // has released it.
    dns_zone_incstats(zone, dns_zonestatscounter_notifyrej);
    notify_log(zone, UMO_LOG_INFO, "refused notify from non-master: %s", fromtext);
    return DNS_R_REFUSED;
  }
  dns_zone_incstats(zone, umo_sockaddr_pf(from) == AF_INET6 ? dns_zonestatscounter_notifyinv6
                                                            : dns_zonestatscounter_notifyinv4);
  if (type != dns_zone_slave && type != dns_zone_stub) {
    // A master zone is the source of its data: there is nothing to fetch.
    notify_log(zone, UMO_LOG_DEBUG(3), "notify from %s: not a slave zone: nothing to refresh",
         fromtext);
    return UMO_R_SUCCESS;
  }

  if (haveserial) {
    uint32_t current;
    dns_db_t *db = nullptr;
    bool havecurrent = false;
    if (dns_zone_getdb(zone, &db) == UMO_R_SUCCESS) {
      havecurrent = dns_db_getsoaserial(db, nullptr, &current) == UMO_R_SUCCESS;
      dns_db_detach(&db);
    }
    // With the zone at serial 10, an announced 10 or 9 needs no refresh and 11 does, compared in
    // wrapping serial arithmetic. A zone without data has no current serial and goes on to ask for
    // a refresh.
    if (havecurrent && umo_serial_ge(current, serial)) {
      notify_log(zone, UMO_LOG_INFO, "notify from %s: zone is up to date", fromtext);
      return UMO_R_SUCCESS;
    }
  }

  bool queued;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    // The first NOTIFY sets the due time and later ones leave it alone, though a serial they bring
    // replaces the recorded one. If the clock fails, the smallest time after the epoch stands in,
    // so that the field still reads as set.
    queued = zone->refreshpending;
    zone->refreshpending = true;
    if (!queued && umo_time_now(&zone->refreshdue) != UMO_R_SUCCESS)
      umo_time_set(&zone->refreshdue, 0, 1);
    if (haveserial) zone->notifyserial = serial;
  }
  if (haveserial)
    notify_log(zone, UMO_LOG_INFO, "notify from %s: serial %u", fromtext, serial);
  else
    notify_log(zone, UMO_LOG_INFO, "notify from %s: no serial", fromtext);
  if (queued)
    notify_log(zone, UMO_LOG_INFO, "refresh already pending: notify queued behind it");
  else
    notify_log(zone, UMO_LOG_INFO, "refresh requested");
  return UMO_R_SUCCESS;
}
// --- Not built yet -------------------------------------------------------------------
// Each of these belongs to a part of zone maintenance that has not been written:
// NOTIFY out, refresh and inbound transfer (an accepted NOTIFY only records that a
// refresh is due), update forwarding, DNSSEC maintenance, inline signing and
// managed keys. They answer 27 so callers can tell "not available" from a real
// failure; their settings are already kept.

umo_result_t dns_zone_notify(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_refresh(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_forcereload(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *, dns_updatecallback_t,
                                    void *) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_rekey(dns_zone_t *zone, bool) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t, uint16_t, bool) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_addnsec3chain(dns_zone_t *zone, dns_rdata_t *) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_setnsec3param(dns_zone_t *zone, uint8_t, uint8_t, uint16_t, uint8_t,
                                    unsigned char *, bool) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_keydone(dns_zone_t *zone, const char *) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *, dns_dbversion_t *, unsigned int *) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *, dns_rdata_t *) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
// Joins an inline-signing pair: the raw (unsigned) zone runs on the signed zone's
// tasks, so its loads and events are serialised with the zone that is served.
// The caller keeps its own reference to the raw zone.
umo_result_t dns_zone_link(dns_zone_t *zone, dns_zone_t *raw) {
  REQUIRE_ZONE(zone);
  REQUIRE_ZONE(raw);
  REQUIRE(zone != raw);
  // References of this function's own keep the tasks alive between the two locked blocks. The zone
  // locks are taken one after the other and never together, so two links in opposite directions
  // cannot deadlock.
  umo_task_t *task = nullptr, *loadtask = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->task != nullptr) umo_task_attach(zone->task, &task);
    if (zone->loadtask != nullptr) umo_task_attach(zone->loadtask, &loadtask);
  }
  {
    std::lock_guard<std::mutex> g(raw->lock);
    // A task the raw zone already has is kept: its events may be queued there, and a task once set
    // is relied on not to change.
    if (raw->task == nullptr && task != nullptr) umo_task_attach(task, &raw->task);
    if (raw->loadtask == nullptr && loadtask != nullptr) umo_task_attach(loadtask, &raw->loadtask);
  }
  if (task != nullptr) umo_task_detach(&task);
  if (loadtask != nullptr) umo_task_detach(&loadtask);
  return UMO_R_SUCCESS;
}
void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **raw) {
  REQUIRE_ZONE(zone);
  REQUIRE(raw != nullptr && *raw == nullptr);
}
umo_result_t dns_zone_synckeyzone(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return UMO_R_NOTIMPLEMENTED;
}
void dns_zone_dialup(dns_zone_t *zone) { REQUIRE_ZONE(zone); }

// --- Between the zone and its manager ------------------------------------------------

void dns__zone_settasks(dns_zone_t *zone, umo_task_t *task, umo_task_t *loadtask) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // The first assignment wins and later calls change nothing. zone_load depends on that when it
  // uses the load task after releasing the lock.
  if (zone->task == nullptr && task != nullptr) umo_task_attach(task, &zone->task);
  if (zone->loadtask == nullptr && loadtask != nullptr) umo_task_attach(loadtask, &zone->loadtask);
}

umo_result_t dns__zone_setmanager(dns_zone_t *zone, dns_zonemgr_t *zmgr, void *entry,
                                  umo_timermgr_t *timermgr) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  REQUIRE(zone->zmgr == nullptr);
  // The timer delivers its events to the zone's task, so dns__zone_settasks must come first; a
  // zone without a task is managed without a timer. If the timer cannot be made, the manager
  // fields are still unset and the call can be repeated.
  if (timermgr != nullptr && zone->task != nullptr && zone->timer == nullptr) {
    umo_result_t r = umo_timer_create(timermgr, umo_timertype_inactive, nullptr, nullptr,
                                      zone->task, zone_timer_action, zone, &zone->timer);
    if (r != UMO_R_SUCCESS) return r;
  }
  zone->zmgr = zmgr;
  zone->mgrentry = entry;
  zone->stopped = false;
  // Deadlines recorded before there was a timer, such as a dump after an early load, are armed
  // now.
  zone_settimer(zone);
  return UMO_R_SUCCESS;
}

void *dns__zone_clearmanager(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Undoes dns__zone_setmanager and returns the manager's entry for it to release. The deadlines
  // stay recorded, so another manager can take the zone on and arm them again.
  if (zone->timer != nullptr) umo_timer_detach(&zone->timer);
  void *entry = zone->mgrentry;
  zone->zmgr = nullptr;
  zone->mgrentry = nullptr;
  return entry;
}

void *dns__zone_getmgrentry(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  return zone->mgrentry;
}

bool dns__zone_hastask(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->task != nullptr;
}

void dns__zone_poke(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // A poke with no timer to carry it is dropped, not stored for later.
  if (zone->stopped || zone->timer == nullptr) return;
  // A deadline of "now" makes the timer fire at once, so the maintenance runs on the zone's task
  // and not in the caller's thread.
  if (umo_time_now(&zone->pokedue) != UMO_R_SUCCESS) umo_time_set(&zone->pokedue, 0, 1);
  zone_settimer(zone);
}

void dns__zone_stoptimer(dns_zone_t *zone) {
  REQUIRE_ZONE(zone);
  std::lock_guard<std::mutex> g(zone->lock);
  // Set before the timer is switched off and under the same lock. Other functions test it before
  // they arm the timer again, so a later change or load cannot restart it; only a new
  // dns__zone_setmanager clears it.
  zone->stopped = true;
  if (zone->timer != nullptr)
    (void)umo_timer_reset(zone->timer, umo_timertype_inactive, nullptr, nullptr, true);
}

const dns_zt_zonemethods_t *dns__zone_ztmethods(void) { return &zone_ztmethods; }
