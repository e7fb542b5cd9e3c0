// tarn-seal: the zone signer.
//
// A run reads one zone file into an in-memory zone database, gathers the zone's
// keys, refreshes the DS records of delegations from the children's side files,
// removes duplicate records, builds the NSEC or NSEC3 chain, signs every RRset
// that needs a signature, proves the result complete with the zone verifier and
// writes the signed zone to a temporary file that is renamed into place only
// when everything succeeded.
//
// Threads: the main thread does everything except the hand-out, signing and
// writing of the names other than the apex, which run as events of one master
// task (hand-out and writing) and N worker tasks (signing one name each), all
// on one open database version.
//
// It never publishes a zone it knows to be wrong nor reports a failure as
// success: usage errors exit 1, a new signature that fails its check (-a) is
// fatal, inverted signature times are refused up front, the serial never moves
// backwards, a child side file that exists but cannot be read stops the run
// instead of silently dropping the delegation's DS records, and the output
// never replaces anything but a regular file.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>
#include <stdio_ext.h>
#include <strings.h>

#include <umo/app.h>
#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/event.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/hex.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/os.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/rwlock.h>
#include <umo/serial.h>
#include <umo/stdio.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/base32.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"
#include "dnssec/verify.h"

// Drives a zone through the numbered steps of main, which fill the file-wide state that the other
// functions read. Most helpers reach the zone through gdb and its one writable version gversion.
// The chain has to be finished before signing, because signname signs the sets it finds at a node.
// While signing, assignwork, sign and writenode pass batches round in a circle until the shared
// iterator runs out. Signing threads share keylist, which they read through thread_keylist and
// extend through keythatsigned, while thread_key gives each its own key objects.
const char *program = "tarn-seal";
int verbose = 0;

namespace {

// --- Process-wide state ---------------------------------------------------------------

umo_mem_t *mctx = nullptr;
// Created by -r while the options are parsed, or else right after them with the default source.
umo_entropy_t *ectx = nullptr;
dns_db_t *gdb = nullptr;
// Null until step 13. Code that runs earlier opens and closes a version of its own. Chain,
// signatures, verification and raw output all use this one open version, and the tear-down closes
// it without a commit, as the database is then discarded.
dns_dbversion_t *gversion = nullptr;
// Borrowed from the database, so it is valid only while gdb is attached.
dns_name_t *gorigin = nullptr;
dns_rdataclass_t gclass;
// The shared position in the zone. signapex uses it on the main thread before the workers start;
// from then on assignwork moves it, under namelock.
dns_dbiterator_t *gdbiter = nullptr;
// Seconds in 32 bits, compared with serial arithmetic rather than with a plain less-than.
// dnskey_endtime applies to DNSKEY sets and endtime to the others.
umo_stdtime_t starttime = 0, endtime = 0, dnskey_endtime = 0;
// Seconds before its end at which a signature is already replaced. -1 means not given; main then
// takes a quarter of the validity period.
int cycle = -1;
int jitter = 0;
// Read from the clock once, so that all signatures of a run are judged against the same moment.
umo_stdtime_t now;
bool tryverify = false;
bool printstats = false;
// Counted (only with -t) from every signing thread, each thread in a block of
// its own: one shared counter bumped for every signature would bounce its cache
// line (and the read-mostly settings beside it) between all the processors.
enum stat_t { nsigned, nretained, ndropped, nverified, nverifyfailed, kStats };
struct alignas(64) statblock {
  std::atomic<unsigned int> n[kStats];
};
std::mutex statlock;
std::vector<statblock *> statblocks;  // every thread's block (under statlock)
thread_local statblock *tstats = nullptr;
// Written by the main thread up to the apex and by the master task afterwards. The two do not
// overlap, so the stream needs no lock of ours.
FILE *fp = nullptr;
std::string tempfile;
// True from the opening of the temporary file until just before the rename. In between,
// removetempfile, which is registered to run on a fatal error, deletes the file.
bool removefile = false;
dns_masterformat_t inputformat = dns_masterformat_text;
dns_masterformat_t outputformat = dns_masterformat_text;
uint32_t rawversion = 1, serialnum = 0;
bool snset = false;
unsigned int serialformat = 0;  // 0 keep, 1 increment, 2 unixtime
const dns_master_style_t *masterstyle = &dns_master_style_explicitttl;
dns_master_style_t *dsstyle = nullptr;
const char *directory = nullptr, *dsdir = nullptr;
umo_taskmgr_t *taskmgr = nullptr;
umo_task_t *master = nullptr;
unsigned int ntasks = 0;
std::atomic<bool> shuttingdown{false};
// Set when gdbiter has run out of names. main also uses it after the event loop to tell a
// completed run from an interrupted one.
bool finished = false;
bool nokeys = false;
bool generateds = false;
bool ignore_kskflag = false;
bool keyset_kskonly = false;
dns_name_t *dlv = nullptr;
dns_fixedname_t dlv_fixed;
// The kind of chain to build. -3 selects NSEC3, an existing NSEC3 chain selects it in
// set_nsec3params, and -u without chain options selects NSEC. Pruning, signing and hand-out all
// branch on it.
dns_rdatatype_t nsec_datatype = dns_rdatatype_nsec;
unsigned int nsec3flags = 0;
uint32_t nsec3iter = 10;
// 255 bytes are enough for any salt, because the salt length in the records is a single octet.
unsigned char saltbuf[255];
unsigned char *salt = saltbuf;
size_t salt_length = 0;
// Bytes in a raw owner hash, 20 for SHA-1. It stays 0 when an NSEC chain is built.
unsigned int hash_length = 0;
bool unknownalg = false;
bool update_chain = false;
bool disable_zone_check = false;
dns_ttl_t keyttl = 0;
bool set_keyttl = false;
bool smartsign = false;
bool remove_orphansigs = false, remove_inactkeysigs = false;
bool output_dnssec_only = false;
bool output_stdout = false;
// zone_soa_min_ttl is the SOA's minimum field and becomes the TTL of the NSEC and NSEC3 records.
// soa_ttl is the TTL of the SOA set itself and the default for new DNSKEYs.
dns_ttl_t soa_ttl = 0, zone_soa_min_ttl = 0;
dns_dnsseckeylist_t keylist;
// Its own cache line: every read lock writes it.
alignas(64) umo_rwlock_t keylist_lock;
// The index the next key gets. signset uses these indexes as slots, so each list entry needs its
// own.
unsigned int keycount = 0;
std::atomic<unsigned int> keycount_seen{0};  // keycount, readable without the lock
// Guards what the hand-out in assignwork shares: gdbiter, finished, ended and zonecut.
alignas(64) std::mutex namelock;

constexpr umo_eventtype_t kSignerEventWrite = 0x44530000u;
constexpr umo_eventtype_t kSignerEventSign = 0x44530001u;

// Names on their way from the master to a worker and back. A worker gets a
// small batch at a time and renders the text of the names it signed, so that
// the master, which alone writes the output, only copies bytes: one master
// formatting every name would cap the speed-up of many workers.
constexpr unsigned int kBatch = 32;
// Batches in flight per worker: enough that a worker still has work when the
// master's thread waits for a processor (the machine busy with other work).
constexpr unsigned int kInFlight = 4;
// One batch. The same allocation travels from assignwork to sign and on to writenode, which frees
// it. Each filled slot owns a node reference and a name from mctx, and writenode gives both back.
struct sevent_t {
  // Must stay the first member: the task code sees a umo_event_t, and sign and writenode cast that
  // pointer back to the whole struct.
  umo_event_t event;
  unsigned int count;
  dns_fixedname_t *fname[kBatch];
  dns_dbnode_t *node[kBatch];
  // The rendered names (malloc'd), or NULL. The buffer goes round with the batches
  // of one worker (worker, master, the worker's next batch), so a worker renders
  // into memory it has already grown and nothing is allocated or freed per batch.
  char *text;
  // Bytes of text in use; textcap is the allocated size. A new batch starts with textlen 0 and
  // keeps the capacity.
  size_t textlen;
  size_t textcap;
};

// Each signing thread renders through one stream of its own, opened the first
// time and closed at exit, whose writes land in the text of the batch being
// signed: a stream opened per batch costs its allocations on every batch.
struct renderer {
  FILE *out = nullptr;
  sevent_t *target = nullptr;
};
thread_local renderer *trender = nullptr;
std::mutex renderers_lock;
std::vector<renderer *> renderers;  // every thread's stream (closed at exit)

// The write hook behind a renderer's stream. It appends to the target batch and doubles the buffer
// until the data fits: with 16000 of 16384 bytes used and 20000 to add, the capacity goes to 32768
// and then 65536. A missing target or a failed realloc returns -1, which render_done turns into a
// fatal error.
ssize_t render_write(void *cookie, const char *buf, size_t size) {
  sevent_t *se = static_cast<renderer *>(cookie)->target;
  if (se == nullptr) return -1;
  if (se->textcap - se->textlen < size) {
    size_t cap = se->textcap == 0 ? 16384 : se->textcap;
    while (cap - se->textlen < size) cap *= 2;
    auto *p = static_cast<char *>(realloc(se->text, cap));
    // After a failed realloc the old block is still valid and still belongs to se, so se->text is
    // replaced only on success.
    if (p == nullptr) return -1;
    se->text = p;
    se->textcap = cap;
  }
  memcpy(se->text + se->textlen, buf, size);
  se->textlen += size;
  return ssize_t(size);
}

// The calling thread's stream, now writing into the text of se.
FILE *render_into(sevent_t *se) {
  if (trender == nullptr) {
    // Kept for the life of the thread and also entered in renderers, because main closes the
    // streams once the threads are gone.
    auto *r = new renderer;
    cookie_io_functions_t io = {nullptr, render_write, nullptr, nullptr};
    r->out = fopencookie(r, "w", io);
    if (r->out == nullptr) fatal("out of memory");
    // Only its own thread uses it.
    (void)__fsetlocking(r->out, FSETLOCKING_BYCALLER);
    trender = r;
    std::lock_guard<std::mutex> g(renderers_lock);
    renderers.push_back(r);
  }
  se->textlen = 0;
  trender->target = se;
  return trender->out;
}

// Everything rendered since render_into is in the batch's text.
void render_done(FILE *out) {
  // stdio still holds the tail of the text. It has to be flushed while target is set and before
  // the batch is sent on, or the end of the batch would be missing from the output.
  if (fflush(out) != 0 || ferror(out)) fatal("out of memory");
  trender->target = nullptr;
}

// Each signing thread takes its scratch memory (diffs, signing contexts) from a
// memory context of its own: one shared context would make every allocation of
// every worker wait for the same lock.
std::mutex tmctx_lock;
std::vector<umo_mem_t *> tmctxs;
thread_local umo_mem_t *tmctx = nullptr;
// Returns the calling thread's context and creates it on the first call. It is recorded in tmctxs
// because the thread does not destroy it; main does that near the end of the tear-down.
umo_mem_t *thread_mctx(void) {
  if (tmctx == nullptr) {
    if (umo_mem_create(0, 0, &tmctx) != UMO_R_SUCCESS) fatal("out of memory");
    std::lock_guard<std::mutex> g(tmctx_lock);
    tmctxs.push_back(tmctx);
  }
  return tmctx;
}

// Counts one event, with -t only. Relaxed ordering is enough, since the totals are read after the
// worker threads have ended.
void inc(stat_t which) {
  if (!printstats) return;
  if (tstats == nullptr) {
    tstats = new statblock;  // freed with the others at exit
    for (auto &c : tstats->n) c.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(statlock);
    statblocks.push_back(tstats);
  }
  tstats->n[which].fetch_add(1, std::memory_order_relaxed);
}

// Sums one counter over the blocks of all threads that counted anything. The lock protects the
// vector of blocks, not the counters.
unsigned int stat_total(stat_t which) {
  std::lock_guard<std::mutex> g(statlock);
  unsigned int sum = 0;
  for (statblock *b : statblocks) sum += b->n[which].load(std::memory_order_relaxed);
  return sum;
}

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}
std::string typetext(dns_rdatatype_t type) {
  char buf[64];
  type_format(type, buf, sizeof(buf));
  return buf;
}
std::string keytext(const dst_key_t *key) {
  char buf[DST_KEY_FORMATSIZE];
  dst_key_format(key, buf, sizeof(buf));
  return buf;
}

void removetempfile(void) {
  if (removefile) (void)umo_file_remove(tempfile.c_str());
}

// Binds rds to a one-record list; the list and rdata must outlive rds.
void one_record(dns_rdatalist_t *list, dns_rdata_t *rdata, dns_rdatatype_t covers, dns_ttl_t ttl,
                dns_rdataset_t *rds) {
  dns_rdatalist_init(list);
  list->rdclass = rdata->rdclass;
  list->type = rdata->type;
  list->covers = covers;
  list->ttl = ttl;
  UMO_LIST_APPEND(list->rdata, rdata, link);
  dns_rdataset_init(rds);
  check_result(dns_rdatalist_tordataset(list, rds), "dns_rdatalist_tordataset()");
}

// The types (and covered types) of the rdatasets of a node in the signing version.
struct typepair {
  dns_rdatatype_t type, covers;
};
// Returns a snapshot, so that callers can delete sets from the node without an open iterator on
// it. failure is used as a printf format and needs exactly one %s for the result text.
std::vector<typepair> node_types(dns_dbnode_t *node, const char *failure) {
  std::vector<typepair> out;
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &it), "dns_db_allrdatasets()");
  umo_result_t r;
  for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    out.push_back({rds.type, rds.covers});
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  if (r != UMO_R_NOMORE) fatal(failure, umo_result_totext(r));
  return out;
}

void delete_set(dns_dbnode_t *node, dns_rdatatype_t type, dns_rdatatype_t covers,
                const char *what) {
  umo_result_t r = dns_db_deleterdataset(gdb, node, gversion, type, covers);
  // Unchanged means there was no such set to delete, which is the state the caller wants.
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  check_result(r, what);
}

// --- Usage -------------------------------------------------------------------------------

// The usage text; status 0 when it was asked for (-h), 1 after a usage error.
[[noreturn]] void usage(int status) {
  FILE *e = stderr;
  fprintf(e, "Usage:\n");
  fprintf(e, "\t%s [options] zonefile [keys]\n", program);
  fprintf(e, "\n");
  fprintf(e, "Version: %s\n", TARN_VERSION);
  fprintf(e, "Options: (default value in parenthesis) \n");
  fprintf(e, "\t-S:\tsmart signing: automatically finds key files\n\t\tfor the zone and determines how they are to be used\n");
  fprintf(e, "\t-K directory:\n");
  fprintf(e, "\t\tdirectory to find key files (.)\n");
  fprintf(e, "\t-d directory:\n");
  fprintf(e, "\t\tdirectory to find dsset-* files (.)\n");
  fprintf(e, "\t-g:\t");
  fprintf(e, "update DS records based on child zones' dsset-* files\n");
  fprintf(e, "\t-s [YYYYMMDDHHMMSS|+offset]:\n");
  fprintf(e, "\t\tRRSIG start time - absolute|offset (now - 1 hour)\n");
  fprintf(e, "\t-e [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  fprintf(e, "\t\tRRSIG end time - absolute|from start|from now (now + 30 days)\n");
  fprintf(e, "\t-X [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  fprintf(e, "\t\tDNSKEY RRSIG end - absolute|from start|from now (matches -e)\n");
  fprintf(e, "\t-i interval:\n");
  fprintf(e, "\t\tcycle interval - resign if < interval from end ( (end-start)/4 )\n");
  fprintf(e, "\t-j jitter:\n");
  fprintf(e, "\t\trandomize signature end time up to jitter seconds\n");
  fprintf(e, "\t-v debuglevel (0)\n");
  fprintf(e, "\t-o origin:\n");
  fprintf(e, "\t\tzone origin (name of zonefile)\n");
  fprintf(e, "\t-f outfile:\n");
  fprintf(e, "\t\tfile the signed zone is written in (zonefile + .signed)\n");
  fprintf(e, "\t-I format:\n");
  fprintf(e, "\t\tfile format of input zonefile (text)\n");
  fprintf(e, "\t-O format:\n");
  fprintf(e, "\t\tfile format of signed zone file (text)\n");
  fprintf(e, "\t-N format:\n");
  fprintf(e, "\t\tsoa serial format of signed zone file (keep)\n");
  fprintf(e, "\t-D:\n");
  fprintf(e, "\t\toutput only DNSSEC-related records\n");
  fprintf(e, "\t-r randomdev:\n");
  fprintf(e, "\t\ta file containing random data\n");
  fprintf(e, "\t-a:\t");
  fprintf(e, "verify generated signatures\n");
  fprintf(e, "\t-c class (IN)\n");
  fprintf(e, "\t-E engine:\n");
  fprintf(e, "\t\tname of an OpenSSL engine to use\n");
  fprintf(e, "\t-p:\t");
  fprintf(e, "use pseudorandom data (faster but less secure)\n");
  fprintf(e, "\t-P:\t");
  fprintf(e, "disable post-sign verification\n");
  fprintf(e, "\t-Q:\t");
  fprintf(e, "remove signatures from keys that are no longer active\n");
  fprintf(e, "\t-R:\t");
  fprintf(e, "remove signatures from keys that no longer exist\n");
  fprintf(e, "\t-T TTL:\tTTL for newly added DNSKEYs\n");
  fprintf(e, "\t-t:\t");
  fprintf(e, "print statistics\n");
  fprintf(e, "\t-u:\t");
  fprintf(e, "update or replace an existing NSEC/NSEC3 chain\n");
  fprintf(e, "\t-x:\tsign DNSKEY record with KSKs only, not ZSKs\n");
  fprintf(e, "\t-z:\tsign all records with KSKs\n");
  fprintf(e, "\t-C:\tgenerate a keyset file, for compatibility\n\t\twith older versions of tarn-seal -g\n");
  fprintf(e, "\t-n ncpus (number of cpus present)\n");
  fprintf(e, "\t-k key_signing_key\n");
  fprintf(e, "\t-l lookasidezone\n");
  fprintf(e, "\t-3 NSEC3 salt\n");
  fprintf(e, "\t-H NSEC3 iterations (10)\n");
  fprintf(e, "\t-A NSEC3 optout\n");
  fprintf(e, "\n");
  fprintf(e, "Signing Keys: ");
  fprintf(e, "(default: all zone keys that have private keys)\n");
  fprintf(e, "\tkeyfile (Kname+alg+tag)\n");
  exit(status);
}

// --- Keys ----------------------------------------------------------------------------------

bool issigningkey(const dns_dnsseckey_t *k) { return k->force_sign || k->hint_sign; }
bool ispublishedkey(const dns_dnsseckey_t *k) {
  return (k->force_publish || k->hint_publish) && !k->hint_remove;
}
bool iszonekey(const dns_dnsseckey_t *k) {
  return dns_name_equal(dst_key_name(k->key), gorigin) && dst_key_iszonekey(k->key);
}
bool isksk(const dns_dnsseckey_t *k) { return k->ksk; }
// With -z every key counts as a ZSK, so a KSK then satisfies isksk and iszsk at once and signs
// ordinary data too.
bool iszsk(const dns_dnsseckey_t *k) { return ignore_kskflag || !k->ksk; }

// Whether key k made the signature (key ID, algorithm and signer name).
bool madesig(const dns_dnsseckey_t *k, const dns_rdata_rrsig_t *sig) {
  return dst_key_id(k->key) == sig->keyid && dst_key_alg(k->key) == sig->algorithm &&
         dns_name_equal(&sig->signer, dst_key_name(k->key));
}

// The caller must hold keylist_lock. keythatsigned calls it with the write lock held.
dns_dnsseckey_t *keythatsigned_unlocked(const dns_rdata_rrsig_t *sig) {
  for (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist); k != nullptr; k = UMO_LIST_NEXT(k, link))
    if (madesig(k, sig)) return k;
  return nullptr;
}

// Each thread walks a copy of the key list of its own, taken again whenever a
// key was added (keys are only ever appended while signing, and keycount_seen
// moves with every one): the list's read lock, taken for every RRset by every
// signing thread, made them all queue on the one mutex inside it.
thread_local std::vector<dns_dnsseckey_t *> tkeylist;
// UINT_MAX differs from any real count, so the first call in a thread takes a copy.
thread_local unsigned int tkeylist_seen = UINT_MAX;  // keycount_seen of the copy

// Refreshes the thread's copy if the count has moved. The acquire load pairs with the release
// store in keythatsigned. Inside the lock a relaxed load is enough, because the count changes
// while signing only under the write lock. A later call may rebuild the vector, so iterators into
// it must not be held across calls.
const std::vector<dns_dnsseckey_t *> &thread_keylist(void) {
  if (keycount_seen.load(std::memory_order_acquire) != tkeylist_seen) {
    RWLOCK(&keylist_lock, umo_rwlocktype_read);
    tkeylist.clear();
    for (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist); k != nullptr; k = UMO_LIST_NEXT(k, link))
      tkeylist.push_back(k);
    tkeylist_seen = keycount_seen.load(std::memory_order_relaxed);
    RWUNLOCK(&keylist_lock, umo_rwlocktype_read);
  }
  return tkeylist;
}

// The list entry of the key that made a signature. A key not listed yet is
// loaded from the key directory, but only for signatures by the zone itself:
// the signer name comes from the zone file, and keys of other names cannot be
// keys of this zone anyway.
dns_dnsseckey_t *keythatsigned(const dns_rdata_rrsig_t *sig) {
  for (dns_dnsseckey_t *k : thread_keylist())
    if (madesig(k, sig)) return k;

  RWLOCK(&keylist_lock, umo_rwlocktype_write);
  // Looked up again under the write lock: another thread may have added the key after this
  // thread's copy was searched, and a second entry for it must not be made.
  dns_dnsseckey_t *key = keythatsigned_unlocked(sig);
  if (key != nullptr || !dns_name_equal(&sig->signer, gorigin)) {
    RWUNLOCK(&keylist_lock, umo_rwlocktype_write);
    return key;
  }
  dst_key_t *pubkey = nullptr, *privkey = nullptr;
  // The public file is read first, as without it the key is unknown. The pair is tried next; if
  // that works it replaces the public-only object, and if not, the public key is still enough to
  // check a signature.
  umo_result_t r = dst_key_fromfile(&sig->signer, sig->keyid, sig->algorithm, DST_TYPE_PUBLIC,
                                    directory, mctx, &pubkey);
  if (r != UMO_R_SUCCESS) {
    RWUNLOCK(&keylist_lock, umo_rwlocktype_write);
    return nullptr;
  }
  r = dst_key_fromfile(&sig->signer, sig->keyid, sig->algorithm,
                       DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
  if (r == UMO_R_SUCCESS) dst_key_free(&pubkey);
  dst_key_t *use = privkey != nullptr ? privkey : pubkey;
  check_result(dns_dnsseckey_create(mctx, &use, &key), "dns_dnsseckey_create");
  // Being found in the directory is no request to publish the key or sign with it. It was loaded
  // to judge an existing signature.
  key->force_publish = false;
  key->force_sign = false;
  key->index = keycount++;
  UMO_LIST_APPEND(keylist, key, link);
  // Stored last, after the entry is on the list, so a thread that sees the new count also finds
  // the entry when it takes the lock.
  keycount_seen.store(keycount, std::memory_order_release);
  RWUNLOCK(&keylist_lock, umo_rwlocktype_write);
  return key;
}

// Whether a key of this name would live in this zone.
bool expecttofindkey(const dns_name_t *name) {
  dns_fixedname_t fname;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r = dns_db_find(gdb, name, gversion, dns_rdatatype_dnskey, DNS_DBFIND_NOWILD, 0,
                               nullptr, dns_fixedname_init(&fname), &rds, nullptr);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  // Names that do not exist count as yes too: a DNSKEY there would be this zone's business. Below
  // a delegation or a DNAME, or outside the zone, a missing key proves nothing, and signset then
  // treats the signature as an orphan instead of dropping it at once.
  switch (r) {
    case UMO_R_SUCCESS:
    case DNS_R_NXDOMAIN:
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
      return true;
    case DNS_R_DELEGATION:
    case DNS_R_DNAME:
    case DNS_R_CNAME:
    case UMO_R_NOTFOUND:  // outside the zone
      return false;
    default:
      break;
  }
  fatal("failure looking for '%s DNSKEY' in database: %s", nametext(name).c_str(),
        umo_result_totext(r));
}

// Key files given on the command line, by the key read from them.
std::vector<std::pair<const dst_key_t *, std::string>> keyfiles_read;

// Each signing thread signs with keys of its own, read again from the same files
// (and checked to be the same key): one key object shared by every thread makes
// them queue on its internal state (RSA blinding, cached operation contexts).
// Keys that cannot be read again are shared.
struct keycopy {
  const dst_key_t *orig;
  dst_key_t *copy;
};
thread_local std::vector<keycopy> tkeys;
std::mutex tkeys_lock;
std::vector<dst_key_t *> allcopies;

// Returns this thread's own object for key, or key itself when there is no usable copy. Failures
// are remembered too, as an entry with a null copy, so the files are tried once per thread and
// key.
dst_key_t *thread_key(dst_key_t *key) {
  for (const keycopy &c : tkeys)
    if (c.orig == key) return c.copy != nullptr ? c.copy : key;
  dst_key_t *copy = nullptr;
  // Keys without a private part are shared as they are; they serve for checking signatures and not
  // for making them.
  if (dst_key_isprivate(key)) {
    const std::string *file = nullptr;
    {
      std::lock_guard<std::mutex> g(tkeys_lock);
      for (const auto &kf : keyfiles_read)
        if (kf.first == key) file = &kf.second;
    }
    const int type = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
    // A key from the command line is read from the path it was given as. The others are found by
    // name, ID and algorithm.
    umo_result_t r =
        file != nullptr
            ? dst_key_fromtarndfile(file->c_str(), directory, type, mctx, &copy)
            : dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key), type,
                               directory, mctx, &copy);
    if (r != UMO_R_SUCCESS) copy = nullptr;
    // The file may have changed since the first read. A copy that is a different key, lacks the
    // private part or has other flags is discarded, and the shared object is used.
    if (copy != nullptr && (!dst_key_compare(copy, key) || !dst_key_isprivate(copy) ||
                            dst_key_flags(copy) != dst_key_flags(key)))
      dst_key_free(&copy);
    if (copy != nullptr) {
      std::lock_guard<std::mutex> g(tkeys_lock);
      allcopies.push_back(copy);
    }
  }
  tkeys.push_back({key, copy});
  return copy != nullptr ? copy : key;
}

// Checks an existing signature and counts the outcome. A failure is no error here: signset drops
// the signature.
bool setverifies(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                 dns_rdata_t *rrsig) {
  umo_result_t r = dns_dnssec_verify(name, set, key, false, thread_mctx(), rrsig);
  if (r == UMO_R_SUCCESS) {
    inc(nverified);
    return true;
  }
  inc(nverifyfailed);
  return false;
}

// Makes one signature over set and queues it in add; the database is not changed here. Failure to
// sign is fatal, so a caller may take the signature as made and mark the key as done.
void signwithkey(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, dns_ttl_t ttl,
                 dns_diff_t *add, const char *logmsg) {
  // The key's text only when it is printed: formatting it for every signature
  // costs more than the signature's own bookkeeping.
  if (verbose >= 1) vbprintf(1, "\t%s %s\n", logmsg, keytext(key).c_str());
  // DNSKEY sets have an end time of their own (-X). Jitter then varies the end from signature to
  // signature, so that they do not all fall due together. main has checked that jitter is smaller
  // than both validity periods.
  umo_stdtime_t expiry = set->type == dns_rdatatype_dnskey ? dnskey_endtime : endtime;
  if (jitter != 0) expiry = umo_random_jitter(expiry, uint32_t(jitter));
  unsigned char data[DNS_DNSSEC_SIGBUFFERSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, data, sizeof(data));
  dns_rdata_t trdata = DNS_RDATA_INIT;
  umo_result_t r = dns_dnssec_sign(name, set, key, &starttime, &expiry, thread_mctx(), &b, &trdata);
  umo_entropy_stopcallbacksources(ectx);
  if (r != UMO_R_SUCCESS)
    fatal("dnskey '%s' failed to sign data: %s", keytext(key).c_str(), umo_result_totext(r));
  inc(nsigned);
  if (tryverify) {
    r = dns_dnssec_verify(name, set, key, true, thread_mctx(), &trdata);
    if (r == UMO_R_SUCCESS) {
      vbprintf(3, "\tsignature verified\n");
      inc(nverified);
    } else {
      vbprintf(3, "\tsignature failed to verify\n");
      inc(nverifyfailed);
      // Never publish a signature known to be bad.
      fatal("signature by dnskey '%s' over '%s/%s' failed to verify: %s", keytext(key).c_str(),
            nametext(name).c_str(), typetext(set->type).c_str(), umo_result_totext(r));
    }
  }
  dns_difftuple_t *tuple = nullptr;
  check_result(dns_difftuple_create(thread_mctx(), DNS_DIFFOP_ADD, name, ttl, &trdata, &tuple),
               "dns_difftuple_create");
  dns_diff_append(add, &tuple);
}

void mark(std::vector<bool> *slots, unsigned int index) {
  if (index >= slots->size()) slots->resize(index + 1, false);
  (*slots)[index] = true;
}
bool marked(const std::vector<bool> &slots, unsigned int index) {
  return index < slots.size() && slots[index];
}

// Brings the signatures over one set up to date. The first part decides for each existing RRSIG
// whether it is kept, dropped or replaced; the second lets every signing key without a signature
// marked in nowsignedby make one. All changes are queued in del and add, which signname applies
// later.
void signset(dns_diff_t *del, dns_diff_t *add, dns_dbnode_t *node, const dns_name_t *name,
             dns_rdataset_t *set) {
  dns_ttl_t ttl = set->ttl;
  // A signature must not be cached for longer than it can be valid: with a set TTL of 86400 and a
  // validity of 3600 seconds the RRSIG gets 3600. The TTL of the set itself stays.
  if (endtime - starttime < ttl) ttl = endtime - starttime;

  dns_rdataset_t sigset;
  dns_rdataset_init(&sigset);
  umo_result_t r =
      dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_rrsig, set->type, 0, &sigset, nullptr);
  // Both of the tolerated failures mean that the set has no signatures yet.
  if (r != UMO_R_SUCCESS && r != UMO_R_NOTFOUND && r != DNS_R_NXRRSET)
    fatal("failed while looking for '%s RRSIG %s': %s", nametext(name).c_str(),
          typetext(set->type).c_str(), umo_result_totext(r));
  bool nosigs = !dns_rdataset_isassociated(&sigset);
  if (verbose >= 1) vbprintf(1, "%s/%s:\n", nametext(name).c_str(), typetext(set->type).c_str());

  // One slot per key index, grown when a key with a higher index is met (keys
  // appended by other tasks meanwhile): nothing outside it is ever touched.
  std::vector<bool> nowsignedby(keycount_seen.load(std::memory_order_relaxed) +
                                    (nosigs ? 0 : dns_rdataset_count(&sigset)),
                                false);

  if (!nosigs) {
    for (r = dns_rdataset_first(&sigset); r == UMO_R_SUCCESS; r = dns_rdataset_next(&sigset)) {
      dns_rdata_t sigrdata = DNS_RDATA_INIT;
      dns_rdataset_current(&sigset, &sigrdata);
      dns_rdata_rrsig_t sig;
      check_result(dns_rdata_tostruct(&sigrdata, &sig, nullptr), "dns_rdata_tostruct");
      // A signature that is not valid yet takes the same path as one with an unknown key: it is
      // not verified now, and it stays unless it has expired or -R is given.
      bool future = umo_serial_lt(now, sig.timesigned);
      dns_dnsseckey_t *key = keythatsigned(&sig);
      char sigstr[2048];
      sig_format(&sig, sigstr, sizeof(sigstr));
      // A signature that can be remade counts as expired cycle seconds early. With the default
      // cycle of 648000 seconds, one with 7 days left is renewed and one with 8 days left is kept.
      // A key that is not signing cannot make a new one, so its signature lasts to its real end.
      bool expired;
      if (key != nullptr && issigningkey(key))
        expired = umo_serial_gt(now + uint32_t(cycle), sig.timeexpire);
      else
        expired = umo_serial_gt(now, sig.timeexpire);

      // With both false the signature is dropped. The order of the tests below matters: the
      // branches that use key->key come after those that catch a null key.
      bool keep = false, resign = false;
      // The validity period ends before it begins, so no check of the key could make the signature
      // useful.
      if (umo_serial_gt(sig.timesigned, sig.timeexpire)) {
        vbprintf(2, "\trrsig by %s dropped - invalid validity period\n", sigstr);
      } else if (key == nullptr && !future && expecttofindkey(&sig.signer)) {
        vbprintf(2, "\trrsig by %s dropped - private dnskey not found\n", sigstr);
      } else if (key == nullptr || future) {
        // Without the key the signature cannot be checked, so its dates decide, and -R removes it
        // in any case.
        keep = !expired && !remove_orphansigs;
        vbprintf(2, "\trrsig by %s %s - dnskey not found\n", sigstr, keep ? "retained" : "dropped");
      } else if (!dns_dnssec_keyactive(key->key, now) && remove_inactkeysigs) {
        vbprintf(2, "\trrsig by %s dropped - key inactive\n", sigstr);
      } else if (issigningkey(key)) {
        // The original TTL is part of the signed data, so after a change of the set's TTL the
        // signature can no longer stand for the set.
        bool ttlok = sig.originalttl == set->ttl;
        if (!expired && ttlok && setverifies(name, set, thread_key(key->key), &sigrdata)) {
          vbprintf(2, "\trrsig by %s retained\n", sigstr);
          keep = true;
        } else {
          vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
                   expired ? "expired" : ttlok ? "failed to verify" : "ttl change");
          // The key is able to sign, so the replacement is made in this same turn and marked,
          // which keeps the second part from signing again with that key.
          resign = true;
        }
      } else if (!ispublishedkey(key) && remove_orphansigs) {
        vbprintf(2, "\trrsig by %s dropped - dnskey removed\n", sigstr);
      } else if (iszonekey(key)) {
        // The same checks as for a signing key, but without a replacement: this key is not in use
        // for signing, so a bad signature by it just goes.
        bool ttlok = sig.originalttl == set->ttl;
        if (!expired && ttlok && setverifies(name, set, thread_key(key->key), &sigrdata)) {
          vbprintf(2, "\trrsig by %s retained\n", sigstr);
          keep = true;
        } else {
          vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
                   expired ? "expired" : ttlok ? "failed to verify" : "ttl change");
        }
      } else if (!expired) {
        vbprintf(2, "\trrsig by %s retained\n", sigstr);
        keep = true;
      } else {
        vbprintf(2, "\trrsig by %s expired\n", sigstr);
      }

      if (keep) {
        // key is null for a retained orphan, which then has no slot to mark.
        if (key != nullptr) mark(&nowsignedby, key->index);
        inc(nretained);
        // A kept signature with another TTL is deleted and added again with the same data, because
        // a diff entry cannot alter a TTL in place.
        if (sigset.ttl != ttl) {
          vbprintf(2, "\tfixing ttl %s\n", sigstr);
          dns_difftuple_t *t = nullptr;
          check_result(dns_difftuple_create(thread_mctx(), DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata, &t),
                       "dns_difftuple_create");
          dns_diff_append(del, &t);
          check_result(dns_difftuple_create(thread_mctx(), DNS_DIFFOP_ADD, name, ttl, &sigrdata, &t),
                       "dns_difftuple_create");
          dns_diff_append(add, &t);
        }
      } else {
        vbprintf(2, "removing signature by %s\n", sigstr);
        dns_difftuple_t *t = nullptr;
        check_result(dns_difftuple_create(thread_mctx(), DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata, &t),
                     "dns_difftuple_create");
        dns_diff_append(del, &t);
        inc(ndropped);
      }
      if (resign) {
        signwithkey(name, set, thread_key(key->key), ttl, add, "resigning with dnskey");
        mark(&nowsignedby, key->index);
      }
    }
    if (r != UMO_R_NOMORE) check_result(r, "dns_rdataset_first/next");
    dns_rdataset_disassociate(&sigset);
  }

  // New signatures, by the keys of the thread's copy of the list (the KSK scan
  // included).
  bool apexkeys = set->type == dns_rdatatype_dnskey && dns_name_equal(name, gorigin);
  // The reference stays good for the loop below because nothing in it calls thread_keylist again;
  // the last chance for the list to grow through this thread was in the part above.
  const std::vector<dns_dnsseckey_t *> &keys = thread_keylist();
  for (dns_dnsseckey_t *key : keys) {
    if (marked(nowsignedby, key->index) || !issigningkey(key)) continue;
    if (apexkeys) {
      // Whether the key's algorithm has an unrevoked KSK, counting the key itself if it is one.
      // Each algorithm needs a signature over the DNSKEY set: with a KSK and a ZSK of one
      // algorithm both sign, or the KSK alone under -x, while an algorithm that has just a ZSK is
      // signed by that ZSK even under -x.
      bool have_ksk = isksk(key);
      for (size_t i = 0; i < keys.size() && !have_ksk; i++) {
        const dns_dnsseckey_t *k = keys[i];
        if (dst_key_alg(k->key) == dst_key_alg(key->key) &&
            (dst_key_flags(k->key) & DNS_KEYFLAG_REVOKE) == 0 && isksk(k))
          have_ksk = true;
      }
      if (isksk(key) || !have_ksk || (iszsk(key) && !keyset_kskonly))
        signwithkey(name, set, thread_key(key->key), ttl, add, "signing with dnskey");
    } else if (iszsk(key)) {
      signwithkey(name, set, thread_key(key->key), ttl, add, "signing with dnskey");
    }
  }
}

// Signs every set at a node that this zone is responsible for. The changes are applied after the
// iterator is gone, so the node is not altered under it. Deletions go first: a TTL fix in signset
// deletes and adds the same data, and the other order would lose the signature.
void signname(dns_dbnode_t *node, const dns_name_t *name) {
  bool isdelegation = is_delegation(gdb, gversion, gorigin, name, node, nullptr);
  dns_diff_t del, add;
  dns_diff_init(thread_mctx(), &del);
  dns_diff_init(thread_mctx(), &add);
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &it), "dns_db_allrdatasets()");
  umo_result_t r;
  for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    bool sign = rds.type != dns_rdatatype_rrsig;
    if (sign && isdelegation) {
      // At a delegation the NS set and any addresses belong to the child. The parent signs its own
      // chain record and the DS set.
      sign = rds.type == nsec_datatype || rds.type == dns_rdatatype_ds;
    } else if (sign && rds.type == dns_rdatatype_ds) {
      // A DS set describes a delegation, so at a name that is not one the zone data contradicts
      // itself.
      fatal("'%s': found DS RRset without NS RRset\n", nametext(name).c_str());
    }
    if (sign) signset(&del, &add, node, name, &rds);
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  if (r != UMO_R_NOMORE)
    fatal("rdataset iteration for name '%s' failed: %s", nametext(name).c_str(),
          umo_result_totext(r));
  r = dns_diff_applysilently(&del, gdb, gversion);
  if (r != UMO_R_SUCCESS)
    fatal("failed to delete SIGs at node '%s': %s", nametext(name).c_str(), umo_result_totext(r));
  r = dns_diff_applysilently(&add, gdb, gversion);
  if (r != UMO_R_SUCCESS)
    fatal("failed to add SIGs at node '%s': %s", nametext(name).c_str(), umo_result_totext(r));
  dns_diff_clear(&del);
  dns_diff_clear(&add);
}

// Passed to dns_dnssec_updatekeys as its message function. It ends each message with the newline
// itself.
void report(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

// Adds the keys of the apex DNSKEY set to keylist, together with the signatures over that set and
// over the SOA. If the zone lacks a SOA or DNSKEY set, the list stays as it is and no error is
// raised. load_public and preserve_keys are passed through; main explains their use by the order
// of its calls.
void loadzonekeys(bool preserve_keys, bool load_public) {
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_getoriginnode(gdb, &node);
  if (r != UMO_R_SUCCESS) fatal("failed to find the zone's origin: %s", umo_result_totext(r));
  dns_dbversion_t *ver = nullptr;
  // gversion is not open yet at this step, so the loaded data is read through the current version.
  dns_db_currentversion(gdb, &ver);
  dns_rdataset_t soasigs, keyset, keysigs, soaset;
  for (dns_rdataset_t *s : {&soasigs, &keyset, &keysigs, &soaset}) dns_rdataset_init(s);
  r = dns_db_findrdataset(gdb, node, ver, dns_rdatatype_soa, 0, 0, &soaset, &soasigs);
  if (r == UMO_R_SUCCESS)
    r = dns_db_findrdataset(gdb, node, ver, dns_rdatatype_dnskey, 0, 0, &keyset, &keysigs);
  if (r == UMO_R_SUCCESS) {
    // All records of a set share one TTL, so the TTL of the existing set wins over -T and also
    // becomes that of keys added later.
    if (set_keyttl && keyttl != keyset.ttl) {
      fprintf(stderr, "User-specified TTL (%d) conflicts with existing DNSKEY RRset TTL.\n",
              int(keyttl));
      fprintf(stderr, "Imported keys will use the RRSet TTL (%d) instead.\n", int(keyset.ttl));
    }
    keyttl = keyset.ttl;
    r = dns_dnssec_keylistfromrdataset(
        gorigin, directory, mctx, &keyset,
        dns_rdataset_isassociated(&keysigs) ? &keysigs : nullptr,
        dns_rdataset_isassociated(&soasigs) ? &soasigs : nullptr, preserve_keys, load_public,
        &keylist);
    if (r != UMO_R_SUCCESS) fatal("failed to load the zone keys: %s", umo_result_totext(r));
  }
  for (dns_rdataset_t *s : {&soasigs, &keyset, &keysigs, &soaset})
    if (dns_rdataset_isassociated(s)) dns_rdataset_disassociate(s);
  dns_db_closeversion(gdb, &ver, false);
  dns_db_detachnode(gdb, &node);
}

// Loads the key files named on the command line and forces them to be published and to sign. Each
// must belong to the zone's origin and have its private part; anything else is fatal. setksk, used
// for -k, makes the key a KSK whatever its flags say.
void loadexplicitkeys(char *keyfiles[], int n, bool setksk) {
  for (int i = 0; i < n; i++) {
    dst_key_t *newkey = nullptr;
    umo_result_t r = dst_key_fromtarndfile(keyfiles[i], directory,
                                           DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &newkey);
    if (r != UMO_R_SUCCESS) fatal("cannot load dnskey %s: %s", keyfiles[i], umo_result_totext(r));
    if (!dns_name_equal(gorigin, dst_key_name(newkey)))
      fatal("key %s not at origin\n", keytext(newkey).c_str());
    if (!dst_key_isprivate(newkey))
      fatal("cannot sign zone with non-private dnskey %s", keytext(newkey).c_str());
    // Recorded before newkey is passed on by address below, after which the variable need not hold
    // the pointer any more. thread_key looks the file up by this pointer.
    keyfiles_read.emplace_back(newkey, keyfiles[i]);
    dns_dnsseckey_t *key = nullptr;
    // A key may already be listed from the DNSKEY set. That entry then takes over the object just
    // read, private part included, so the same key does not sign twice.
    for (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist); k != nullptr; k = UMO_LIST_NEXT(k, link))
      if (dst_key_id(k->key) == dst_key_id(newkey) && dst_key_alg(k->key) == dst_key_alg(newkey)) {
        key = k;
        break;
      }
    if (key != nullptr) {
      dst_key_free(&key->key);
      key->key = newkey;
    } else {
      check_result(dns_dnsseckey_create(mctx, &newkey, &key), "dns_dnsseckey_create");
      key->source = dns_keysource_user;
      UMO_LIST_APPEND(keylist, key, link);
    }
    key->force_publish = true;
    key->force_sign = true;
    if (setksk) key->ksk = true;
  }
}

// The key step of smart signing: merges the key files found in the directory into keylist and
// brings the DNSKEY set into line. It commits its own database version, and the signing version
// that main opens later starts from the result.
void build_final_keylist(void) {
  dns_dnsseckeylist_t matchkeys;
  UMO_LIST_INIT(matchkeys);
  umo_result_t r = dns_dnssec_findmatchingkeys(gorigin, directory, mctx, &matchkeys);
  // A directory without key files for the zone is no error; the keys already on the list remain.
  if (r == UMO_R_NOTFOUND) r = UMO_R_SUCCESS;
  check_result(r, "dns_dnssec_findmatchingkeys");
  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(gdb, &ver), "dns_db_newversion");
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  r = dns_dnssec_updatekeys(&keylist, &matchkeys, nullptr, gorigin, keyttl, &diff,
                            ignore_kskflag, mctx, report);
  check_result(r, "dns_dnssec_updatekeys");
  r = dns_diff_apply(&diff, gdb, ver);
  if (r != UMO_R_SUCCESS)
    fatal("failed to update DNSKEY RRset at node '%s': %s", nametext(gorigin).c_str(),
          umo_result_totext(r));
  dns_db_closeversion(gdb, &ver, true);
  dns_diff_clear(&diff);
  // What is still on matchkeys was not moved to keylist and has to be freed here.
  while (dns_dnsseckey_t *k = UMO_LIST_HEAD(matchkeys)) {
    UMO_LIST_UNLINK(matchkeys, k, link);
    dns_dnsseckey_destroy(mctx, &k);
  }
}

// Looks at the published DNSKEY set rather than at keylist. If every key there has the KSK flag,
// nothing would sign the ordinary data, which is fatal, or a warning under -P. With -z KSKs sign
// everything, so it does not matter. A missing DNSKEY set is fatal.
void warnifallksk(dns_db_t *db) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_findnode(db, gorigin, false, &node);
  if (r != UMO_R_SUCCESS) fatal("failed to find the zone's origin: %s", umo_result_totext(r));
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  r = dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rds, nullptr);
  if (r != UMO_R_SUCCESS) fatal("failed to find keys at the zone apex: %s", umo_result_totext(r));
  bool have_non_ksk = false;
  for (r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS && !have_non_ksk;
       r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    dns_rdata_dnskey_t k;
    check_result(dns_rdata_tostruct(&rd, &k, nullptr), "dns_rdata_tostruct");
    if ((k.flags & DNS_KEYFLAG_KSK) == 0) have_non_ksk = true;
  }
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &ver, false);
  if (!have_non_ksk && !ignore_kskflag) {
    if (disable_zone_check)
      fprintf(stderr, "%s: warning: No non-KSK DNSKEY found; supply a ZSK or use '-z'.\n",
              program);
    else
      fatal("No non-KSK DNSKEY found; supply a ZSK or use '-z'.");
  }
}

// --- Child DS records and side files -------------------------------------------------------

// A child's side file into a fresh database (*dbp), or nothing when the file
// does not exist. Side files are always text: the signer writes them so. A file
// that exists but does not load is fatal, since going on would silently make a
// secure delegation insecure.
void opendb(const char *prefix, const dns_name_t *name, dns_rdataclass_t rdclass,
            dns_db_t **dbp) {
  char filename[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, filename, sizeof(filename));
  if (dsdir != nullptr) {
    size_t len = strlen(dsdir);
    // The extra byte is for the slash that may have to be added.
    if (len + 1 > umo_buffer_availablelength(&b)) fatal("path '%s' is too long", dsdir);
    umo_buffer_putmem(&b, reinterpret_cast<const unsigned char *>(dsdir), unsigned(len));
    if (len == 0 || dsdir[len - 1] != '/') umo_buffer_putuint8(&b, '/');
  }
  size_t plen = strlen(prefix);
  if (plen > umo_buffer_availablelength(&b)) fatal("path '%s' is too long", dsdir);
  umo_buffer_putmem(&b, reinterpret_cast<const unsigned char *>(prefix), unsigned(plen));
  umo_result_t tr = dns_name_tofilenametext(name, false, &b);
  // A name that fits exactly is refused as well, since the terminating zero needs one more byte.
  if (tr == UMO_R_NOSPACE || (tr == UMO_R_SUCCESS && umo_buffer_availablelength(&b) == 0))
    fatal("name '%s' is too long", nametext(name).c_str());
  check_result(tr, "dns_name_tofilenametext()");
  umo_buffer_putuint8(&b, 0);

  if (umo_file_exists(filename) != UMO_R_SUCCESS) {
    vbprintf(2, "no %s file for %s\n", prefix, nametext(name).c_str());
    return;
  }
  // The origin is the root, so the file may hold any absolute owner name, whatever zone the
  // child's parent is.
  check_result(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, dbp),
               "dns_db_create()");
  // dsset- and dlvset- files carry no TTLs (the DS records take the NS TTL).
  umo_result_t r =
      dns_db_load3(*dbp, filename, dns_masterformat_text, DNS_MASTER_HINT | DNS_MASTER_NOTTL);
  // DNS_R_SEENINCLUDE also reports a complete load, of a file that contained an $INCLUDE.
  if (r != UMO_R_SUCCESS && r != DNS_R_SEENINCLUDE)
    fatal("failed loading '%s': %s", filename, umo_result_totext(r));
  vbprintf(2, "using %s\n", filename);
}

// Gets a child's DS set, from its dsset- file if that has one and otherwise computed from the
// DNSKEYs in its keyset- file. ttl replaces whatever the files say. On success the caller has to
// disassociate dsset. If neither file exists the result is UMO_R_NOTFOUND, which add_ds takes as
// no DS records.
umo_result_t loadds(const dns_name_t *name, uint32_t ttl, dns_rdataset_t *dsset) {
  dns_db_t *db = nullptr;
  opendb("dsset-", name, gclass, &db);
  if (db != nullptr) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, name, false, &node) == UMO_R_SUCCESS) {
      umo_result_t r =
          dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
      dns_db_detachnode(db, &node);
      if (r == UMO_R_SUCCESS) {
        vbprintf(2, "found DS records\n");
        dsset->ttl = ttl;
        dns_db_detach(&db);
        return UMO_R_SUCCESS;
      }
    }
    dns_db_detach(&db);
  }

  opendb("keyset-", name, gclass, &db);
  if (db == nullptr) return UMO_R_NOTFOUND;
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_findnode(db, name, false, &node);
  if (r != UMO_R_SUCCESS) {
    dns_db_detach(&db);
    return r;
  }
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  r = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, &keyset, nullptr);
  if (r != UMO_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return r;
  }
  vbprintf(2, "found DNSKEY records\n");
  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  for (r = dns_rdataset_first(&keyset); r == UMO_R_SUCCESS; r = dns_rdataset_next(&keyset)) {
    dns_rdata_t key = DNS_RDATA_INIT;
    dns_rdataset_current(&keyset, &key);
    // Digest types 1 and 2 are SHA-1 and SHA-256, so a keyset with three keys yields six DS
    // records.
    for (unsigned int digest : {1u, 2u}) {
      unsigned char dsbuf[DNS_DS_BUFFERSIZE];
      dns_rdata_t ds = DNS_RDATA_INIT;
      check_result(dns_ds_buildrdata(name, &key, digest, dsbuf, &ds), "dns_ds_buildrdata");
      dns_difftuple_t *t = nullptr;
      check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, name, ttl, &ds, &t),
                   "dns_difftuple_create");
      dns_diff_append(&diff, &t);
    }
  }
  dns_rdataset_disassociate(&keyset);
  check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
  dns_diff_clear(&diff);
  // The commit has to come before the lookup below, which passes no version and therefore sees
  // committed data.
  dns_db_closeversion(db, &ver, true);
  r = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
  check_result(r, "dns_db_findrdataset");
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  return UMO_R_SUCCESS;
}

// Whether a delegation has a DS set. The apex answers false, since it is not a delegation of this
// zone.
bool secure(const dns_name_t *name, dns_dbnode_t *node) {
  if (dns_name_equal(name, gorigin)) return false;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ds, 0, 0, &rds, nullptr);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return r == UMO_R_SUCCESS;
}

// Replaces the DS set of a delegation by the one from the child's side files. The old set is
// removed before the lookup, so a child that has no records to offer ends up without DS, and a
// warning is printed if it had one before.
void add_ds(const dns_name_t *name, dns_dbnode_t *node, uint32_t nsttl) {
  dns_rdataset_t dsset, sigdsset;
  dns_rdataset_init(&dsset);
  dns_rdataset_init(&sigdsset);
  umo_result_t r =
      dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ds, 0, 0, &dsset, &sigdsset);
  bool had_ds = r == UMO_R_SUCCESS;
  bool had_sig = dns_rdataset_isassociated(&sigdsset);
  if (had_ds) {
    dns_rdataset_disassociate(&dsset);
    if (had_sig) dns_rdataset_disassociate(&sigdsset);
    check_result(dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_ds, 0),
                 "dns_db_deleterdataset");
  }
  r = loadds(name, nsttl, &dsset);
  if (r == UMO_R_SUCCESS) {
    r = dns_db_addrdataset(gdb, node, gversion, 0, &dsset, 0, nullptr);
    dns_rdataset_disassociate(&dsset);
    if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
    check_result(r, "dns_db_addrdataset");
    return;
  }
  if (had_ds)
    fprintf(stderr, "%s: warning: no DS records for '%s' in the child's side files; the "
                    "delegation becomes insecure\n",
            program, nametext(name).c_str());
  if (had_sig) {
    r = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, dns_rdatatype_ds);
    if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
    check_result(r, "dns_db_deleterdataset");
  }
}

// The keys whose DS (or DNSKEY) records go into the side files.
std::vector<dns_dnsseckey_t *> chosen_keys(void) {
  std::vector<dns_dnsseckey_t *> out;
  auto unrevoked = [](const dns_dnsseckey_t *k) {
    return (dst_key_flags(k->key) & DNS_KEYFLAG_REVOKE) == 0;
  };
  for (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist); k != nullptr; k = UMO_LIST_NEXT(k, link)) {
    if (!unrevoked(k)) continue;
    bool has_ksk = false, has_other = false;
    for (dns_dnsseckey_t *o = UMO_LIST_HEAD(keylist); o != nullptr; o = UMO_LIST_NEXT(o, link)) {
      if (!unrevoked(o) || dst_key_alg(o->key) != dst_key_alg(k->key)) continue;
      if (o->ksk)
        has_ksk = true;
      else
        has_other = true;
    }
    if (has_ksk && has_other && !k->ksk) continue;
    out.push_back(k);
  }
  return out;
}

// Writes one side file for the parent: DS, DLV or DNSKEY records of chosen_keys. The records are
// put into a throwaway database through a diff and dumped from its uncommitted version, so the
// zone being signed is not touched.
void writeset(const char *prefix, dns_rdatatype_t type) {
  const dns_master_style_t *style = type == dns_rdatatype_dnskey ? masterstyle : dsstyle;
  char namebuf[DNS_NAME_FORMATSIZE * 4];
  umo_buffer_t nb;
  umo_buffer_init(&nb, namebuf, sizeof(namebuf) - 1);
  check_result(dns_name_tofilenametext(gorigin, false, &nb), "dns_name_tofilenametext()");
  std::string filename;
  if (dsdir != nullptr) filename = std::string(dsdir) + "/";
  filename += prefix;
  filename.append(namebuf, umo_buffer_usedlength(&nb));

  dns_fixedname_t fowner;
  dns_name_t *owner = gorigin;
  if (type == dns_rdatatype_dlv) {
    dns_name_t stripped;
    dns_name_init(&stripped, nullptr);
    // The last label, the root, is cut off so that the lookaside zone can follow: "example.com."
    // has three labels, two are kept, and with "dlv.test." the owner becomes
    // "example.com.dlv.test.".
    dns_name_getlabelsequence(gorigin, 0, dns_name_countlabels(gorigin) - 1, &stripped);
    owner = dns_fixedname_init(&fowner);
    check_result(dns_name_concatenate(&stripped, dlv, owner, nullptr), "dns_name_concatenate");
  }

  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  for (dns_dnsseckey_t *k : chosen_keys()) {
    unsigned char keybuf[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, keybuf, sizeof(keybuf));
    check_result(dst_key_todns(k->key, &b), "dst_key_todns");
    dns_rdata_t key = DNS_RDATA_INIT;
    umo_region_t r = {keybuf, umo_buffer_usedlength(&b)};
    dns_rdata_fromregion(&key, gclass, dns_rdatatype_dnskey, &r);
    if (type == dns_rdatatype_dnskey) {
      dns_difftuple_t *t = nullptr;
      check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, owner, zone_soa_min_ttl, &key, &t),
                   "dns_difftuple_create");
      dns_diff_append(&diff, &t);
      continue;
    }
    for (unsigned int digest : {1u, 2u}) {
      unsigned char dsbuf[DNS_DS_BUFFERSIZE];
      dns_rdata_t ds = DNS_RDATA_INIT;
      check_result(dns_ds_buildrdata(gorigin, &key, digest, dsbuf, &ds), "dns_ds_buildrdata");
      // DLV data has the same layout as DS data, so changing the type is enough.
      if (type == dns_rdatatype_dlv) ds.type = dns_rdatatype_dlv;
      dns_difftuple_t *t = nullptr;
      // TTL 0 does not reach the file, because dsstyle leaves TTLs out. The parent gives these
      // records the TTL of its NS set.
      check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, owner, 0, &ds, &t),
                   "dns_difftuple_create");
      dns_diff_append(&diff, &t);
    }
  }
  dns_db_t *db = nullptr;
  check_result(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, gclass, 0, nullptr, &db),
               "dns_db_create");
  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
  check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
  dns_diff_clear(&diff);
  check_result(dns_master_dump(mctx, db, ver, style, filename.c_str()), "dns_master_dump");
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
}

// --- NSEC and NSEC3 chains ----------------------------------------------------------------

// Sorted raw NSEC3 owner hashes, each followed by a flag byte (1: the hash of a
// wildcard that does not exist, never part of the chain).
struct hashlist_t {
  std::vector<unsigned char> hashbuf;
  size_t entries = 0;
  // Entries that fit into hashbuf, as opposed to entries, which are in use.
  size_t size = 0;
  // Bytes per entry with the flag byte, so 21 for SHA-1.
  size_t length = 0;
};
hashlist_t hashlist;
size_t hashlist_entry_length = 0;  // for the qsort and bsearch comparisons

// nodes is a first guess at the number of entries. With 0 nothing is allocated, and hashlist_add
// makes room when the first entry comes.
void hashlist_init(hashlist_t *l, unsigned int nodes, unsigned int length) {
  l->entries = 0;
  l->length = length + 1;
  l->size = nodes;
  if (nodes > 0) l->hashbuf.assign(size_t(nodes) * l->length, 0);
}

// Appends one entry and leaves the list unsorted. When it is full it grows to twice its size plus
// 100 entries, so 0 becomes 100 and 100 becomes 300. Growth can move the buffer, so pointers into
// the list must not be kept across a call.
void hashlist_add(hashlist_t *l, const unsigned char *hash, size_t len) {
  REQUIRE(len <= l->length);
  if (l->entries == l->size) {
    l->size = l->size * 2 + 100;
    l->hashbuf.resize(l->size * l->length);
  }
  unsigned char *p = l->hashbuf.data() + l->entries * l->length;
  memset(p, 0, l->length);
  memcpy(p, hash, len);
  l->entries++;
}

// Hashes name and appends the flag byte behind the hash. As the flag is compared last, a real
// entry sorts directly before a speculative one with the same hash.
void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, unsigned int hashalg,
                           unsigned int iterations, const unsigned char *s, size_t saltlen,
                           bool speculative) {
  unsigned char hash[NSEC3_MAX_HASH_LENGTH + 1];
  size_t len = 0;
  check_result(dns_nsec3_hashname(nullptr, hash, &len, name, nullptr, hashalg, iterations, s,
                                  saltlen),
               "dns_nsec3_hashname");
  if (verbose) {
    for (size_t i = 0; i < len; i++) fprintf(stderr, "%02x", hash[i]);
    fprintf(stderr, " %s\n", nametext(name).c_str());
  }
  hash[len++] = speculative ? 1 : 0;
  hashlist_add(l, hash, len);
}

int hashlist_comp(const void *a, const void *b) { return memcmp(a, b, hashlist_entry_length); }

void hashlist_sort(hashlist_t *l) {
  // The comparison function gets no context from qsort or bsearch, so each caller sets the length
  // in this global first. The chain is built on the main thread alone, which keeps this free of
  // races.
  hashlist_entry_length = l->length;
  if (l->entries > 0) qsort(l->hashbuf.data(), l->entries, l->length, hashlist_comp);
}

// Needs a sorted list, where equal hashes are neighbours. Speculative entries are passed over, so
// just two real names with one hash count as a duplicate.
bool hashlist_hasdup(hashlist_t *l) {
  const unsigned char *current = nullptr;
  for (size_t i = 0; i < l->entries; i++) {
    const unsigned char *e = l->hashbuf.data() + i * l->length;
    if (e[l->length - 1] != 0) continue;
    if (current != nullptr && memcmp(current, e, l->length - 1) == 0) return true;
    current = e;
  }
  return false;
}

// Returns the hash that follows in the chain. hash must be a real entry of the sorted list, or the
// INSIST stops the program. The search skips speculative entries and wraps at the end: with real
// A, speculative B and real C, A leads to C and C to A. A lone real entry leads to itself.
const unsigned char *hashlist_findnext(hashlist_t *l, const unsigned char *hash) {
  std::vector<unsigned char> key(hash, hash + l->length - 1);
  key.push_back(0);
  hashlist_entry_length = l->length;
  auto *next = static_cast<const unsigned char *>(
      bsearch(key.data(), l->hashbuf.data(), l->entries, l->length, hashlist_comp));
  INSIST(next != 0L);
  size_t index = size_t(next - l->hashbuf.data()) / l->length;
  for (size_t n = 0; n < l->entries; n++) {
    index = (index + 1) % l->entries;
    const unsigned char *e = l->hashbuf.data() + index * l->length;
    if (e[l->length - 1] == 0) return e;
  }
  INSIST(l->entries != 0U);
  return nullptr;
}

// Whether hash is a real entry. The appended 0 is the flag of real entries, so a hash that is only
// speculative is not found. The list must be sorted.
bool hashlist_exists(hashlist_t *l, const unsigned char *hash) {
  std::vector<unsigned char> key(hash, hash + l->length - 1);
  key.push_back(0);
  hashlist_entry_length = l->length;
  return bsearch(key.data(), l->hashbuf.data(), l->entries, l->length, hashlist_comp) != nullptr;
}

// Adds the hash of the wildcard below name, marked as speculative, if the zone has no such name.
// If the wildcard exists, the walk reaches it as a name of its own and adds it as real. A wildcard
// name that would be too long cannot exist and is passed over.
void addnowildcardhash(hashlist_t *l, const dns_name_t *name, unsigned int hashalg,
                       unsigned int iterations, const unsigned char *s, size_t saltlen) {
  dns_fixedname_t fixed;
  dns_name_t *wild = dns_fixedname_init(&fixed);
  umo_result_t r = dns_name_concatenate(dns_wildcardname, name, wild, nullptr);
  if (r == UMO_R_NOSPACE || r == DNS_R_NAMETOOLONG) return;
  check_result(r, "addnowildcardhash: dns_name_concatenate()");
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(gdb, wild, false, &node) == UMO_R_SUCCESS) {
    dns_db_detachnode(gdb, &node);
    return;
  }
  if (verbose) fprintf(stderr, "adding no-wildcardhash for %s\n", nametext(wild).c_str());
  hashlist_add_dns_name(l, wild, hashalg, iterations, s, saltlen, true);
}

// Prunes a node: whether it holds data other than NSEC, NSEC3 and RRSIG.
bool active_node(dns_dbnode_t *node) {
  std::vector<typepair> types = node_types(node, "rdataset iteration failed: %s");
  bool active = false;
  for (const auto &t : types)
    if (t.type != dns_rdatatype_nsec && t.type != dns_rdatatype_nsec3 &&
        t.type != dns_rdatatype_rrsig)
      active = true;
  // For an NSEC chain a node with nothing but leftovers of an earlier signing is emptied
  // completely, so the name vanishes from the zone.
  if (!active && nsec_datatype == dns_rdatatype_nsec) {
    for (const auto &t : types) delete_set(node, t.type, t.covers, "dns_db_deleterdataset()");
    return false;
  }
  for (const auto &t : types) {
    // When an NSEC3 chain is built, old NSEC records and the signatures over them go from every
    // node visited, active or not.
    if (nsec_datatype == dns_rdatatype_nsec3 &&
        (t.type == dns_rdatatype_nsec ||
         (t.type == dns_rdatatype_rrsig && t.covers == dns_rdatatype_nsec))) {
      delete_set(node, t.type, t.covers, "dns_db_deleterdataset(nsec/rrsig)");
      continue;
    }
    if (t.type != dns_rdatatype_rrsig) continue;
    // A signature whose covered set is not at the node any more has nothing left to sign for and
    // is deleted.
    bool covered = false;
    for (const auto &o : types) covered = covered || (o.type == t.covers && o.type != dns_rdatatype_rrsig);
    if (!covered) delete_set(node, t.type, t.covers, "dns_db_deleterdataset(rrsig)");
  }
  return active;
}

// Deletes the sets of type which and the signatures covering it. With checknsec, which the callers
// pass for the apex, finding such a set without -u is fatal, so a zone does not change from one
// kind of chain to the other unasked.
void remove_records(dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec) {
  for (const auto &t : node_types(node, "rdataset iteration failed: %s")) {
    if (t.type != which && t.covers != which) continue;
    if (checknsec && !update_chain) {
      if (which == dns_rdatatype_nsec)
        fatal("Zone contains NSEC records.  Use -u to update to NSEC3.");
      if (which == dns_rdatatype_nsec3param)
        fatal("Zone contains NSEC3 chains.  Use -u to update to NSEC.");
    }
    delete_set(node, t.type, t.covers, "dns_db_deleterdataset()");
  }
}

// Deletes signatures: those covering which, or all of them when which is 0.
void remove_sigs(dns_dbnode_t *node, dns_rdatatype_t which) {
  for (const auto &t : node_types(node, "rdataset iteration failed: %s"))
    if (t.type == dns_rdatatype_rrsig && (which == 0 || t.covers == which))
      delete_set(node, t.type, t.covers, "dns_db_deleterdataset(rrsig)");
}

umo_result_t iter_current(dns_dbiterator_t *it, dns_dbnode_t **node, dns_name_t *name) {
  // The iterator reports a change of origin as a special result although node and name are filled
  // in, so it is turned into success for the callers.
  umo_result_t r = dns_dbiterator_current(it, node, name);
  return r == DNS_R_NEWORIGIN ? umo_result_t(UMO_R_SUCCESS) : r;
}

// Builds the NSEC chain. All NSEC3 nodes are emptied first; then each active name is linked to the
// next active one, and the last back to the apex. With a, b (delegated), ns.b and c in zone
// example, the chain runs example, a, b, c, example, and ns.b below the cut is left out.
void nsecify(void) {
  dns_dbiterator_t *it = nullptr;
  check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &it), "dns_db_createiterator()");
  dns_fixedname_t fname, fnext, fcut;
  dns_name_t *name = dns_fixedname_init(&fname), *nextname = dns_fixedname_init(&fnext);
  dns_name_t *zonecut = nullptr;
  umo_result_t r;
  for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(it, &node, name), "dns_dbiterator_current()");
    for (const auto &t : node_types(node, "rdataset iteration failed: %s"))
      delete_set(node, t.type, t.covers, "dns_db_deleterdataset(nsec3param/rrsig)");
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&it);

  check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &it), "dns_db_createiterator()");
  r = dns_dbiterator_first(it);
  bool done = r != UMO_R_SUCCESS;
  while (!done) {
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(it, &node, name), "dns_dbiterator_current()");
    if (!dns_name_issubdomain(name, gorigin)) {
      dns_db_detachnode(gdb, &node);
      r = dns_dbiterator_next(it);
      if (r == UMO_R_NOMORE) break;
      check_result(r, "dns_dbiterator_next()");
      continue;
    }
    // The old chain's NSEC3PARAM sits at the apex. This removes it, or stops the run if -u was not
    // given.
    if (dns_name_equal(name, gorigin)) remove_records(node, dns_rdatatype_nsec3param, true);
    uint32_t nsttl = 0;
    if (is_delegation(gdb, gversion, gorigin, name, node, &nsttl)) {
      zonecut = dns_fixedname_init(&fcut);
      check_result(dns_name_copy(name, zonecut, nullptr), "dns_name_copy()");
      // Old signatures at the cut go, and signname makes the ones a delegation needs. The DS set
      // is refreshed before dns_nsec_build runs, because the NSEC record lists the types present
      // at the name.
      remove_sigs(node, 0);
      if (generateds) add_ds(name, node, nsttl);
    }
    // Looks for the name the NSEC record will point to. When the loop stops, the iterator stands
    // on that name, and the next turn of the outer loop picks it up as the current one.
    r = dns_dbiterator_next(it);
    while (r == UMO_R_SUCCESS) {
      dns_dbnode_t *nextnode = nullptr;
      check_result(iter_current(it, &nextnode, nextname), "dns_dbiterator_current()");
      bool active = active_node(nextnode);
      if (!active) {
        dns_db_detachnode(gdb, &nextnode);
        r = dns_dbiterator_next(it);
        continue;
      }
      if (!dns_name_issubdomain(nextname, gorigin) ||
          (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut))) {
        // Names below a cut are not authoritative and carry neither signatures nor chain records,
        // so what an earlier signing left there is removed.
        remove_sigs(nextnode, 0);
        remove_records(nextnode, dns_rdatatype_nsec, false);
        dns_db_detachnode(gdb, &nextnode);
        r = dns_dbiterator_next(it);
        continue;
      }
      dns_db_detachnode(gdb, &nextnode);
      break;
    }
    if (r == UMO_R_NOMORE) {
      // No further name: the last record points to the apex and closes the ring.
      check_result(dns_name_copy(gorigin, nextname, nullptr), "dns_name_copy()");
      done = true;
    } else if (r != UMO_R_SUCCESS) {
      fatal("iterating through the database failed: %s", umo_result_totext(r));
    }
    // Pausing lets the iterator give up its hold on the database before the node is changed.
    dns_dbiterator_pause(it);
    check_result(dns_nsec_build(gdb, gversion, node, nextname, zone_soa_min_ttl),
                 "dns_nsec_build()");
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&it);
}

// Reconciles the chain options with a chain the zone already has. Without one, the options stand
// as they are. With one, NSEC3 is selected, each parameter not given is taken from the chain, and
// a given one that differs is fatal unless update is set.
void set_nsec3params(bool update, bool set_salt, bool set_optout, bool set_iter) {
  uint8_t orig_hash, orig_flags;
  uint16_t orig_iter;
  unsigned char orig_salt[255];
  size_t orig_saltlen = 0;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(gdb, &ver);
  umo_result_t r = dns_db_getnsec3parameters(gdb, ver, &orig_hash, &orig_flags, &orig_iter,
                                             orig_salt, &orig_saltlen);
  if (r != UMO_R_SUCCESS) {
    dns_db_closeversion(gdb, &ver, false);
    return;
  }
  nsec_datatype = dns_rdatatype_nsec3;
  if (!update && set_salt) {
    if (salt_length != orig_saltlen ||
        (salt_length > 0 && memcmp(salt, orig_salt, salt_length) != 0))
      fatal("An NSEC3 chain exists with a different salt. Use -u to update it.");
  } else if (!set_salt) {
    salt_length = orig_saltlen;
    if (orig_saltlen > 0) memcpy(saltbuf, orig_salt, orig_saltlen);
    salt = saltbuf;
  }
  // For a chain with 5 iterations, -H 10 stops the run unless -u is there too. Without -H the 5 is
  // kept and replaces the default of 10.
  if (!update && set_iter) {
    if (nsec3iter != orig_iter)
      fatal("An NSEC3 chain exists with different iterations. Use -u to update it.");
  } else if (!set_iter) {
    nsec3iter = orig_iter;
  }

  // The opt-out flag lives in the chain's records: read the apex's. Owner
  // hashes are SHA-1 even in a chain that claims another algorithm (-U).
  dns_fixedname_t fixed;
  check_result(dns_nsec3_hashname(&fixed, nullptr, nullptr, gorigin, gorigin,
                                  DNS_NSEC3_HASH_SHA1, orig_iter, orig_salt, orig_saltlen),
               "dns_nsec3_hashname");
  dns_dbnode_t *node = nullptr;
  unsigned int flags = 0;
  bool found = false;
  if (dns_db_findnsec3node(gdb, dns_fixedname_name(&fixed), false, &node) == UMO_R_SUCCESS) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(gdb, node, ver, dns_rdatatype_nsec3, 0, 0, &rds, nullptr) ==
        UMO_R_SUCCESS) {
      if (dns_rdataset_first(&rds) == UMO_R_SUCCESS) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rd);
        dns_rdata_nsec3_t nsec3;
        check_result(dns_rdata_tostruct(&rd, &nsec3, nullptr), "dns_rdata_tostruct");
        flags = nsec3.flags;
        found = true;
      }
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(gdb, &node);
  }
  dns_db_closeversion(gdb, &ver, false);
  // No readable NSEC3 record at the apex hash, so there is no flag to compare with or to inherit.
  if (!found) return;
  bool optout = (flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  if (!update && set_optout) {
    if (optout != ((nsec3flags & DNS_NSEC3FLAG_OPTOUT) != 0))
      fatal("An NSEC3 chain exists with%s OPTOUT. Use -u -%s to %s it.", optout ? "" : "out",
            optout ? "AA" : "A", optout ? "clear" : "set");
  } else if (!set_optout) {
    // Just the opt-out bit is taken over; other bits of the old flags are not carried into the new
    // records.
    nsec3flags = flags & DNS_NSEC3FLAG_OPTOUT;
  }
}

// Puts the NSEC3PARAM record at the apex, which tells servers the parameters of the chain. The old
// set is deleted first so that one record remains. Its flags are 0 even for an opt-out chain,
// because that flag belongs in the NSEC3 records.
void addnsec3param(const unsigned char *s, size_t saltlen, unsigned int iterations) {
  dns_rdata_nsec3param_t param;
  memset(&param, 0, sizeof(param));
  DNS_RDATACOMMON_INIT(&param, dns_rdatatype_nsec3param, gclass);
  param.mctx = nullptr;
  param.hash = unknownalg ? 245 : DNS_NSEC3_HASH_SHA1;
  param.flags = 0;
  param.iterations = uint16_t(iterations);
  param.salt_length = uint8_t(saltlen);
  param.salt = const_cast<unsigned char *>(s);
  unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  check_result(dns_rdata_fromstruct(&rdata, gclass, dns_rdatatype_nsec3param, &param, &b),
               "dns_rdata_fromstruct()");
  dns_rdatalist_t list;
  dns_rdataset_t rds;
  one_record(&list, &rdata, 0, 0, &rds);
  dns_dbnode_t *node = nullptr;
  check_result(dns_db_findnode(gdb, gorigin, false, &node), "dns_db_find(gorigin)");
  umo_result_t r = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_nsec3param, 0);
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  check_result(r, "dddnsec3param: dns_db_deleterdataset()");
  r = dns_db_addrdataset(gdb, node, gversion, 0, &rds, 0, nullptr);
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  check_result(r, "addnsec3param: dns_db_addrdataset()");
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(gdb, &node);
}

// Adds the NSEC3 record of one name under its hashed owner name, creating the node if needed. An
// empty non-terminal has no node of its own, so nsec3ify passes null for it and the record lists
// no types.
void addnsec3(const dns_name_t *name, dns_dbnode_t *node, const unsigned char *s, size_t saltlen,
              unsigned int iterations, hashlist_t *l, dns_ttl_t ttl) {
  dns_fixedname_t flower, fhash;
  dns_name_t *lower = dns_fixedname_init(&flower);
  check_result(dns_name_downcase(name, lower, nullptr), "dns_name_downcase");
  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  size_t hlen = 0;
  check_result(dns_nsec3_hashname(&fhash, hash, &hlen, lower, gorigin, DNS_NSEC3_HASH_SHA1,
                                  iterations, s, saltlen),
               "addnsec3: dns_nsec3_hashname()");
  // The hash was entered in the list by the first pass of nsec3ify. Salt and iterations must be
  // the same as there, or the lookup would fail.
  const unsigned char *next = hashlist_findnext(l, hash);
  unsigned char buf[DNS_NSEC3_BUFFERSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  check_result(dns_nsec3_buildrdata(gdb, gversion, node, unknownalg ? 245 : DNS_NSEC3_HASH_SHA1,
                                    nsec3flags, iterations, s, saltlen, next, hash_length, &b,
                                    &rdata),
               "addnsec3: dns_nsec3_buildrdata()");
  dns_rdatalist_t list;
  dns_rdataset_t rds;
  one_record(&list, &rdata, 0, ttl, &rds);
  dns_dbnode_t *nsec3node = nullptr;
  check_result(dns_db_findnsec3node(gdb, dns_fixedname_name(&fhash), true, &nsec3node),
               "addnsec3: dns_db_findnode()");
  umo_result_t r = dns_db_addrdataset(gdb, nsec3node, gversion, 0, &rds, 0, nullptr);
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  check_result(r, "addnsec3: dns_db_addrdataset()");
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(gdb, &nsec3node);
}

// Removes NSEC3 records that are not part of the new chain (other parameters, or
// an owner hash the zone no longer has), with the signatures over their set.
void nsec3clean(const dns_name_t *name, dns_dbnode_t *node, unsigned int iterations,
                const unsigned char *s, size_t saltlen, hashlist_t *l) {
  umo_region_t label;
  dns_name_getlabel(name, 0, &label);
  if (label.length == 0) return;
  // The label starts with its length octet, which is not part of the base32 text. A SHA-1 hash is
  // 32 characters long there and decodes to 20 bytes.
  label.base++;
  label.length--;
  unsigned char decoded[155];
  umo_buffer_t b;
  umo_buffer_init(&b, decoded, sizeof(decoded));
  // An owner name that is not a hash is left as it is.
  if (umo_base32hex_decoderegion(&label, &b) != UMO_R_SUCCESS) return;
  bool exists = umo_buffer_usedlength(&b) == hash_length && hashlist_exists(l, decoded);

  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_nsec3, 0, 0, &rds, nullptr) !=
      UMO_R_SUCCESS)
    return;
  unsigned int alg = unknownalg ? 245 : DNS_NSEC3_HASH_SHA1;
  // The data is copied out because the set is disassociated before the records are subtracted, and
  // so that the set is not changed while it is being read.
  std::vector<std::vector<unsigned char>> doomed;
  for (umo_result_t r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rd, &nsec3, nullptr), "dns_rdata_tostruct");
    bool keep = exists && nsec3.hash == alg && nsec3.iterations == iterations &&
                nsec3.salt_length == saltlen &&
                (saltlen == 0 || memcmp(nsec3.salt, s, saltlen) == 0);
    if (!keep) doomed.emplace_back(rd.data, rd.data + rd.length);
  }
  dns_ttl_t ttl = rds.ttl;
  dns_rdataset_disassociate(&rds);
  for (auto &d : doomed) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    umo_region_t reg = {d.data(), unsigned(d.size())};
    dns_rdata_fromregion(&rd, gclass, dns_rdatatype_nsec3, &reg);
    dns_rdatalist_t list;
    dns_rdataset_t one;
    one_record(&list, &rd, 0, ttl, &one);
    umo_result_t r = dns_db_subtractrdataset(gdb, node, gversion, &one, 0, nullptr);
    if (r == DNS_R_NXRRSET || r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
    check_result(r, "dns_db_subtractrdataset(NSEC3)");
    dns_rdataset_disassociate(&one);
  }
  // The old signature covered the set with the removed records, so it cannot fit what remains.
  if (!doomed.empty())
    delete_set(node, dns_rdatatype_rrsig, dns_rdatatype_nsec3,
               "dns_db_deleterdataset(RRSIG(NSEC3))");
}

// Walks the ordinary names as both NSEC3 passes do, calling visit(name, node,
// nextname) for each name of the chain. `first` prunes signatures below cuts
// and refreshes DS records.
template <typename Visit>
void nsec3walk(bool first, Visit visit) {
  dns_dbiterator_t *it = nullptr;
  check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &it), "dns_db_createiterator()");
  dns_fixedname_t fname, fnext, fcut;
  dns_name_t *name = dns_fixedname_init(&fname), *nextname = dns_fixedname_init(&fnext);
  dns_name_t *zonecut = nullptr;
  umo_result_t r = dns_dbiterator_first(it);
  bool done = r != UMO_R_SUCCESS;
  bool optout = (nsec3flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  while (!done) {
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(it, &node, name), "dns_dbiterator_current()");
    if (!dns_name_issubdomain(name, gorigin)) {
      dns_db_detachnode(gdb, &node);
      r = dns_dbiterator_next(it);
      if (r == UMO_R_NOMORE) break;
      check_result(r, "dns_dbiterator_next()");
      continue;
    }
    if (first && dns_name_equal(name, gorigin)) remove_records(node, dns_rdatatype_nsec, true);
    // Moves on to the next name of the chain. node still refers to the current name and is held
    // until visit has run.
    r = dns_dbiterator_next(it);
    while (r == UMO_R_SUCCESS) {
      dns_dbnode_t *nextnode = nullptr;
      check_result(iter_current(it, &nextnode, nextname), "dns_dbiterator_current()");
      bool active = active_node(nextnode);
      if (!active) {
        dns_db_detachnode(gdb, &nextnode);
        r = dns_dbiterator_next(it);
        continue;
      }
      if (!dns_name_issubdomain(nextname, gorigin) ||
          (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut))) {
        if (first) remove_sigs(nextnode, 0);
        dns_db_detachnode(gdb, &nextnode);
        r = dns_dbiterator_next(it);
        continue;
      }
      uint32_t nsttl = 0;
      if (is_delegation(gdb, gversion, gorigin, nextname, nextnode, &nsttl)) {
        zonecut = dns_fixedname_init(&fcut);
        check_result(dns_name_copy(nextname, zonecut, nullptr), "dns_name_copy()");
        if (first) {
          remove_sigs(nextnode, 0);
          if (generateds) add_ds(nextname, nextnode, nsttl);
        }
        // Tested after add_ds, so that the refreshed DS set, not the old one, decides whether the
        // delegation belongs in the chain.
        if (optout && !secure(nextname, nextnode)) {
          dns_db_detachnode(gdb, &nextnode);
          r = dns_dbiterator_next(it);
          continue;
        }
      }
      dns_db_detachnode(gdb, &nextnode);
      break;
    }
    if (r == UMO_R_NOMORE) {
      check_result(dns_name_copy(gorigin, nextname, nullptr), "dns_name_copy()");
      done = true;
    } else if (r != UMO_R_SUCCESS) {
      fatal("iterating through the database failed: %s", umo_result_totext(r));
    }
    dns_dbiterator_pause(it);
    // nextname is the apex for the last name, so visit gets a valid successor each time.
    visit(name, node, nextname);
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&it);
}

// Calls f on every empty non-terminal between name and nextname: the proper
// ancestors of nextname below their common part, longest first.
template <typename F>
void for_each_ent(const dns_name_t *name, const dns_name_t *nextname, F f) {
  int order;
  unsigned int nlabels;
  dns_name_fullcompare(name, nextname, &order, &nlabels);
  unsigned int count = dns_name_countlabels(nextname);
  for (unsigned int i = count - 1; i > nlabels; i--) {
    dns_name_t ent;
    dns_name_init(&ent, nullptr);
    dns_name_getlabelsequence(nextname, count - i, i, &ent);
    f(&ent);
  }
}

// Builds the NSEC3 chain in two walks. Each record has to name the next hash in hash order, so all
// hashes must be collected and sorted before the first record can be written. Old records that do
// not fit the new chain are cleaned out between the walks.
void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *s,
              size_t saltlen, hashlist_t *l) {
  nsec3walk(true, [&](const dns_name_t *name, dns_dbnode_t *, const dns_name_t *nextname) {
    dns_fixedname_t f;
    dns_name_t *lower = dns_fixedname_init(&f);
    // Hashes are taken over the lower-case name, so the spelling in the zone file makes no
    // difference.
    check_result(dns_name_downcase(name, lower, nullptr), "dns_name_downcase");
    hashlist_add_dns_name(l, lower, hashalg, iterations, s, saltlen, false);
    addnowildcardhash(l, lower, hashalg, iterations, s, saltlen);
    dns_fixedname_t fn;
    dns_name_t *nextlower = dns_fixedname_init(&fn);
    check_result(dns_name_downcase(nextname, nextlower, nullptr), "dns_name_downcase");
    for_each_ent(lower, nextlower, [&](const dns_name_t *ent) {
      hashlist_add_dns_name(l, ent, hashalg, iterations, s, saltlen, false);
      addnowildcardhash(l, ent, hashalg, iterations, s, saltlen);
    });
  });

  // The duplicate check and the binary searches of the later steps rely on the sorted order. No
  // hash may be added after this.
  hashlist_sort(l);
  // Two names with one hash would need the same owner name, and the chain could not tell them
  // apart.
  if (hashlist_hasdup(l)) fatal("Duplicate hash detected. Pick a different salt.");

  addnsec3param(s, saltlen, iterations);

  dns_dbiterator_t *it = nullptr;
  check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &it), "dns_db_createiterator()");
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  umo_result_t r;
  for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(it, &node, name), "dns_dbiterator_current()");
    dns_dbiterator_pause(it);
    nsec3clean(name, node, iterations, s, saltlen, l);
    dns_db_detachnode(gdb, &node);
  }
  if (r != UMO_R_NOMORE) check_result(r, "dns_dbiterator_next()");
  dns_dbiterator_destroy(&it);

  nsec3walk(false, [&](const dns_name_t *name, dns_dbnode_t *node, const dns_name_t *nextname) {
    addnsec3(name, node, s, saltlen, iterations, l, zone_soa_min_ttl);
    dns_fixedname_t fl, fn;
    dns_name_t *lower = dns_fixedname_init(&fl), *nextlower = dns_fixedname_init(&fn);
    check_result(dns_name_downcase(name, lower, nullptr), "dns_name_downcase");
    check_result(dns_name_downcase(nextname, nextlower, nullptr), "dns_name_downcase");
    for_each_ent(lower, nextlower, [&](const dns_name_t *ent) {
      addnsec3(ent, nullptr, s, saltlen, iterations, l, zone_soa_min_ttl);
    });
  });
}

// Queues the deletion of records that equal an earlier one in the set, so the first copy of each
// stays: from A, B, A the third is removed. Every pair is compared at most once.
void rrset_remove_duplicates(const dns_name_t *name, dns_rdataset_t *rds, dns_diff_t *diff) {
  std::vector<dns_rdata_t> rdatas;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    rdatas.push_back(rd);
  }
  std::vector<bool> removed(rdatas.size(), false);
  for (size_t i = 0; i < rdatas.size(); i++) {
    if (removed[i]) continue;
    for (size_t j = i + 1; j < rdatas.size(); j++) {
      if (removed[j] || dns_rdata_casecompare(&rdatas[i], &rdatas[j]) != 0) continue;
      removed[j] = true;
      dns_difftuple_t *t = nullptr;
      check_result(dns_difftuple_create(mctx, DNS_DIFFOP_DEL, name, rds->ttl, &rdatas[j], &t),
                   "dns_difftuple_create");
      dns_diff_append(diff, &t);
    }
  }
}

// Collects the duplicates of the whole zone in one diff and applies it after the walk, so the sets
// are not changed under the iterators. It runs before signing because a signature covers the exact
// records of its set.
void remove_duplicates(void) {
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  dns_dbiterator_t *it = nullptr;
  check_result(dns_db_createiterator(gdb, 0, &it), "dns_db_createiterator()");
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  umo_result_t r;
  for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(it, &node, name), "dns_dbiterator_current()");
    dns_rdatasetiter_t *rit = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rit), "dns_db_allrdatasets()");
    umo_result_t rr;
    for (rr = dns_rdatasetiter_first(rit); rr == UMO_R_SUCCESS; rr = dns_rdatasetiter_next(rit)) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(rit, &rds);
      if (dns_rdataset_count(&rds) > 1) rrset_remove_duplicates(name, &rds, &diff);
      dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&rit);
    if (rr != UMO_R_NOMORE) fatal("rdatasets iteration failed.");
    dns_db_detachnode(gdb, &node);
  }
  if (r != UMO_R_NOMORE) fatal("zone iteration failed.");
  dns_dbiterator_destroy(&it);
  if (!UMO_LIST_EMPTY(diff.tuples))
    check_result(dns_diff_applysilently(&diff, gdb, gversion), "dns_diff_applysilently");
  dns_diff_clear(&diff);
}

// --- Work scheduling and output -------------------------------------------------------------

void dumpnode(const dns_name_t *name, dns_dbnode_t *node, FILE *out) {
  if (outputformat != dns_masterformat_text) return;
  if (!output_dnssec_only) {
    // The calling thread's memory: workers render their names at once.
    check_result(dns_master_dumpnodetostream(thread_mctx(), gdb, gversion, node, name,
                                             masterstyle, out),
                 "dns_master_dumpnodetostream");
    return;
  }
  std::vector<char> buf(4096);
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &it), "dns_db_allrdatasets");
  for (umo_result_t r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS;
       r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    // The DNSKEY set is included for smart signing, because build_final_keylist may have changed
    // it compared with the input file.
    bool want = rds.type == dns_rdatatype_rrsig || rds.type == dns_rdatatype_nsec ||
                rds.type == dns_rdatatype_nsec3 || rds.type == dns_rdatatype_nsec3param ||
                (smartsign && rds.type == dns_rdatatype_dnskey);
    if (want) {
      for (;;) {
        umo_buffer_t b;
        umo_buffer_init(&b, buf.data(), unsigned(buf.size()));
        umo_result_t tr = dns_master_rdatasettotext(name, &rds, masterstyle, &b);
        if (tr == UMO_R_NOSPACE) {
          // The set is rendered again from the start with twice the room, 4096 bytes, then 8192
          // and so on, until it fits.
          buf.resize(buf.size() * 2);
          continue;
        }
        check_result(tr, "dns_master_rdatasettotext");
        check_result(umo_stdio_write(buf.data(), 1, umo_buffer_usedlength(&b), out, nullptr),
                     "umo_stdio_write");
        break;
      }
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
}

// Written names give their signatures back early when nothing reads them later.
void cleannode(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node) {
  // The verifier and the raw dump read the signatures after all names are written, so they may go
  // early only when neither will run.
  if (outputformat != dns_masterformat_text || !disable_zone_check) return;
  std::vector<typepair> sigs;
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(db, node, ver, 0, &it), "dns_db_allrdatasets");
  umo_result_t r;
  for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    if (rds.type == dns_rdatatype_rrsig) sigs.push_back({rds.type, rds.covers});
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  if (r != UMO_R_NOMORE) fatal("rdataset iteration failed: %s", umo_result_totext(r));
  for (const auto &t : sigs) {
    umo_result_t d = dns_db_deleterdataset(db, node, ver, t.type, t.covers);
    if (d != UMO_R_SUCCESS && d != DNS_R_UNCHANGED)
      fatal("rdataset iteration failed: %s", umo_result_totext(d));
  }
}

void presign(void) {
  check_result(dns_db_createiterator(gdb, 0, &gdbiter), "dns_db_createiterator()");
}
void postsign(void) { dns_dbiterator_destroy(&gdbiter); }

// Signs and writes the apex on the main thread before any worker starts, so it comes first in the
// output. Then the iterator is put back to the first name for the hand-out, where assignwork
// passes over the apex.
void signapex(void) {
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_init(&fixed);
  check_result(dns_dbiterator_seek(gdbiter, gorigin), "dns_dbiterator_seek()");
  dns_dbnode_t *node = nullptr;
  check_result(iter_current(gdbiter, &node, name), "dns_dbiterator_current()");
  signname(node, name);
  dumpnode(name, node, fp);
  cleannode(gdb, gversion, node);
  dns_db_detachnode(gdb, &node);
  umo_result_t r = dns_dbiterator_first(gdbiter);
  if (r == UMO_R_NOMORE)
    finished = true;
  else if (r != UMO_R_SUCCESS)
    fatal("failure iterating database: %s", umo_result_totext(r));
}

void sign(umo_task_t *task, umo_event_t *event);
void writenode(umo_task_t *task, umo_event_t *event);

// Number of batch circuits that have come to an end. Like zonecut it is used under namelock.
unsigned int ended = 0;
dns_fixedname_t fzonecut;
dns_name_t *zonecut = nullptr;

void all_ended(void) {
  // Each worker has kInFlight circuits, so with 8 workers the 32nd call ends the event loop. The
  // master task is released here because no more batches come back to it.
  if (++ended == ntasks * kInFlight) {
    umo_task_detach(&master);
    umo_app_shutdown();
  }
}

// Gives the worker its next batch of names to sign, writing every name on the
// way that needs no signature.
// The worker's text buffer of the batch before (text, cap), if any, goes with the
// new batch.
void assignwork(umo_task_t *task, umo_task_t *worker, char *text = nullptr, size_t cap = 0) {
  // The text buffer was handed over with the call, so each way out that sends no batch has to free
  // it.
  if (shuttingdown) {
    free(text);
    return;
  }
  std::lock_guard<std::mutex> g(namelock);
  if (finished) {
    free(text);
    all_ended();
    return;
  }
  auto *se = reinterpret_cast<sevent_t *>(
      umo_event_allocate(mctx, task, kSignerEventSign, sign, nullptr, sizeof(sevent_t)));
  if (se == nullptr) fatal("failed to allocate event\n");
  se->count = 0;
  se->text = text;
  se->textlen = 0;
  se->textcap = cap;
  dns_fixedname_t *fname = nullptr;
  while (se->count < kBatch && !finished) {
    if (fname == nullptr) {
      fname = static_cast<dns_fixedname_t *>(umo_mem_get(mctx, sizeof(dns_fixedname_t)));
      if (fname == nullptr) fatal("out of memory");
    }
    dns_name_t *name = dns_fixedname_init(fname);
    dns_dbnode_t *node = nullptr;
    check_result(iter_current(gdbiter, &node, name), "dns_dbiterator_current()");
    bool found = false;
    // signapex has already signed and written the apex.
    if (dns_name_equal(name, gorigin)) {
      dns_db_detachnode(gdb, &node);
    } else {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      // A name needs signing if it has a record of the chain. That covers the names of an NSEC
      // chain as well as the hashed names of an NSEC3 chain; the ordinary names of a zone with
      // NSEC3 have no such record and are sorted out below.
      found = dns_db_findrdataset(gdb, node, gversion, nsec_datatype, 0, 0, &rds, nullptr) ==
              UMO_R_SUCCESS;
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      if (!found && nsec_datatype == dns_rdatatype_nsec3 && dns_name_issubdomain(name, gorigin) &&
          (zonecut == nullptr || !dns_name_issubdomain(name, zonecut))) {
        if (is_delegation(gdb, gversion, gorigin, name, node, nullptr)) {
          // Names below a cut follow it directly in the iteration, so remembering the latest cut
          // is enough to recognise them.
          zonecut = dns_fixedname_init(&fzonecut);
          check_result(dns_name_copy(name, zonecut, nullptr), "dns_name_copy()");
          // Under opt-out a delegation without DS has no set for this zone to sign, so it goes
          // straight to the output.
          found = (nsec3flags & DNS_NSEC3FLAG_OPTOUT) == 0 || secure(name, node);
        } else {
          found = true;
        }
      }
      if (found) {
        // The batch takes over the name and the node reference, and a new name is allocated for
        // the next turn. On the other path the same allocation is used again.
        se->fname[se->count] = fname;
        se->node[se->count] = node;
        se->count++;
        fname = nullptr;
      } else {
        // Names that need no signature are written here by the master itself, ahead of the batch
        // being filled, so the output does not follow the zone's order.
        dumpnode(name, node, fp);
        dns_db_detachnode(gdb, &node);
      }
    }
    umo_result_t r = dns_dbiterator_next(gdbiter);
    if (r == UMO_R_NOMORE)
      finished = true;
    else if (r != UMO_R_SUCCESS)
      fatal("failure iterating database: %s", umo_result_totext(r));
  }
  if (fname != nullptr) umo_mem_put(mctx, fname, sizeof(dns_fixedname_t));
  // The rest of the zone held nothing to sign, so the event is given back unsent and this circuit
  // ends.
  if (se->count == 0) {
    free(se->text);
    umo_event_t *ev = &se->event;
    umo_event_free(&ev);
    all_ended();
    return;
  }
  umo_event_t *ev = &se->event;
  umo_task_send(worker, &ev);
}

// Runs in the master task, with the worker as its argument, and starts one circuit. main queues it
// kInFlight times per worker.
void startworker(umo_task_t *task, umo_event_t *event) {
  auto *worker = static_cast<umo_task_t *>(event->ev_arg);
  umo_event_free(&event);
  assignwork(task, worker);
}

// Signs a batch and renders it; the same event goes back to the master.
void sign(umo_task_t *task, umo_event_t *event) {
  auto *se = reinterpret_cast<sevent_t *>(event);
  FILE *out = nullptr;
  if (outputformat == dns_masterformat_text) out = render_into(se);
  for (unsigned int i = 0; i < se->count; i++) {
    const dns_name_t *name = dns_fixedname_name(se->fname[i]);
    // The order within a turn matters: the signatures have to be in the database before the name
    // is rendered, and cleannode may remove them only after that.
    signname(se->node[i], name);
    if (out != nullptr) dumpnode(name, se->node[i], out);
    cleannode(gdb, gversion, se->node[i]);
  }
  if (out != nullptr) render_done(out);
  // The event is turned round rather than replaced. The sender field carries the worker task,
  // which is how writenode knows whom to give the next batch.
  event->ev_type = kSignerEventWrite;
  event->ev_action = writenode;
  event->ev_sender = task;
  umo_task_send(master, &event);
}

// Writes a finished batch, releases its nodes and names and gives the worker new work. It runs in
// the master task, so the writes of different batches do not mix, and batches appear in the order
// in which they are finished.
void writenode(umo_task_t *task, umo_event_t *event) {
  auto *se = reinterpret_cast<sevent_t *>(event);
  auto *worker = static_cast<umo_task_t *>(event->ev_sender);
  if (se->textlen > 0)
    check_result(umo_stdio_write(se->text, 1, se->textlen, fp, nullptr), "umo_stdio_write");
  for (unsigned int i = 0; i < se->count; i++) {
    dns_db_detachnode(gdb, &se->node[i]);
    umo_mem_put(mctx, se->fname[i], sizeof(dns_fixedname_t));
  }
  // The text buffer passes to the next batch here. Freeing the event afterwards gives back the
  // struct and leaves the text alone.
  assignwork(task, worker, se->text, se->textcap);
  umo_event_free(&event);
}

void print_time(FILE *f) {
  if (outputformat != dns_masterformat_text) return;
  time_t t = time(nullptr);
  fprintf(f, "; File written on %s", ctime(&t));
}
void print_version(FILE *f) {
  if (outputformat != dns_masterformat_text) return;
  fprintf(f, "; tarn_seal version %s\n", TARN_VERSION);
}

// --- Zone, serial, statistics ----------------------------------------------------------------

void loadzone(const char *file, const char *origin, dns_rdataclass_t rdclass, dns_db_t **db) {
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  umo_buffer_t b;
  size_t len = strlen(origin);
  umo_buffer_init(&b, const_cast<char *>(origin), unsigned(len));
  umo_buffer_add(&b, unsigned(len));
  // The origin is read relative to the root, so "example.com" and "example.com." name the same
  // zone.
  umo_result_t r = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (r != UMO_R_SUCCESS)
    fatal("failed converting name '%s' to dns format: %s", origin, umo_result_totext(r));
  check_result(dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, db),
               "dns_db_create()");
  r = dns_db_load2(*db, file, inputformat);
  if (r != UMO_R_SUCCESS && r != DNS_R_SEENINCLUDE)
    fatal("failed loading zone from '%s': %s", file, umo_result_totext(r));
}

// Reads the two TTLs that later steps need from the apex SOA. A zone without one is refused, as
// there would be no TTL for the chain.
void get_soa_ttls(void) {
  dns_fixedname_t fname;
  dns_rdataset_t soaset;
  dns_rdataset_init(&soaset);
  umo_result_t r = dns_db_find(gdb, gorigin, gversion, dns_rdatatype_soa, 0, 0, nullptr,
                               dns_fixedname_init(&fname), &soaset, nullptr);
  if (r != UMO_R_SUCCESS)
    fatal("failed to find an SOA at the zone apex: %s", umo_result_totext(r));
  check_result(dns_rdataset_first(&soaset), "dns_rdataset_first");
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&soaset, &rd);
  dns_rdata_soa_t soa;
  check_result(dns_rdata_tostruct(&rd, &soa, nullptr), "dns_rdata_tostruct");
  zone_soa_min_ttl = soa.minimum;
  soa_ttl = soaset.ttl;
  dns_rdataset_disassociate(&soaset);
}

// Gives the SOA a new serial in the signing version: serial itself, or the old one plus 1 when
// serial is 0. Without a SOA it returns and changes nothing.
void setsoaserial(uint32_t serial) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(gdb, &node) != UMO_R_SUCCESS) return;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_soa, 0, 0, &rds, nullptr) !=
      UMO_R_SUCCESS) {
    dns_db_detachnode(gdb, &node);
    return;
  }
  check_result(dns_rdataset_first(&rds), "dns_rdataset_first");
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&rds, &rd);
  dns_rdata_soa_t soa;
  check_result(dns_rdata_tostruct(&rd, &soa, nullptr), "dns_rdata_tostruct");
  uint32_t old = soa.serial;
  // 0 is skipped when the count wraps: 4294967295 is followed by 1.
  uint32_t incremented = old + 1 == 0 ? 1 : old + 1;
  uint32_t newserial = serial != 0 ? serial : incremented;
  // A serial that does not move forward stops every secondary from
  // transferring: when the clock is not ahead of the serial, count up instead.
  if (serial != 0 && !umo_serial_gt(newserial, old)) {
    // For example, an old serial of 2024010101 lies ahead of a clock at 1700000000, so the new
    // serial is 2024010102.
    fprintf(stderr, "%s: warning: the clock is not ahead of serial number %u; serial "
                    "incremented instead\n",
            program, old);
    newserial = incremented;
  }
  if (newserial == old || (newserial - old) > 0x7fffffffu)
    fprintf(stderr, "%s: warning: Serial number not advanced, zone may not transfer\n", program);
  soa.serial = newserial;
  // A SOA holds two names and five 32-bit numbers, hence twice the longest name plus 20 bytes.
  unsigned char buf[DNS_NAME_MAXWIRE * 2 + 20];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t newrd = DNS_RDATA_INIT;
  check_result(dns_rdata_fromstruct(&newrd, rd.rdclass, dns_rdatatype_soa, &soa, &b),
               "dns_rdata_fromstruct");
  dns_ttl_t ttl = rds.ttl;
  dns_rdataset_disassociate(&rds);
  dns_rdatalist_t list;
  dns_rdataset_t newset;
  one_record(&list, &newrd, 0, ttl, &newset);
  check_result(dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_soa, 0),
               "dns_db_deleterdataset");
  check_result(dns_db_addrdataset(gdb, node, gversion, 0, &newset, 0, nullptr),
               "dns_db_addrdataset");
  dns_rdataset_disassociate(&newset);
  dns_db_detachnode(gdb, &node);
}

using clock_type = std::chrono::steady_clock;
uint64_t micros(clock_type::time_point a, clock_type::time_point b) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

void print_stats(clock_type::time_point timer_start, clock_type::time_point timer_finish,
                 clock_type::time_point sign_start, clock_type::time_point sign_finish) {
  // When the zone itself goes to standard output, the figures must not end up in it.
  FILE *out = output_stdout ? stderr : stdout;
  fprintf(out, "Signatures generated:               %10d\n", int(stat_total(nsigned)));
  fprintf(out, "Signatures retained:                %10d\n", int(stat_total(nretained)));
  fprintf(out, "Signatures dropped:                 %10d\n", int(stat_total(ndropped)));
  fprintf(out, "Signatures successfully verified:   %10d\n", int(stat_total(nverified)));
  fprintf(out, "Signatures unsuccessfully verified: %10d\n", int(stat_total(nverifyfailed)));
  uint64_t us = micros(sign_start, sign_finish);
  fprintf(out, "Signing time in seconds:           %7u.%03u\n", unsigned(us / 1000000),
          unsigned((us % 1000000) / 1000));
  if (us != 0) {
    // The rate is kept in thousandths to get three decimals from integers: 5000 signatures in
    // 2000000 microseconds give 2500000, printed as 2500.000.
    uint64_t rate = uint64_t(stat_total(nsigned)) * 1000000000ull / us;
    fprintf(out, "Signatures per second:             %7u.%03u\n", unsigned(rate / 1000),
            unsigned(rate % 1000));
  }
  uint64_t run = micros(timer_start, timer_finish);
  fprintf(out, "Runtime in seconds:                %7u.%03u\n", unsigned(run / 1000000),
          unsigned((run % 1000000) / 1000));
}

// Numbers of the options: base prefixes allowed, nothing after the number.
bool whole_number(const char *text, long *value) {
  char *end;
  errno = 0;
  *value = strtol(text, &end, 0);
  return *text != '\0' && *end == '\0' && errno == 0;
}
bool whole_unsigned(const char *text, unsigned long *value) {
  char *end;
  errno = 0;
  *value = strtoul(text, &end, 0);
  return *text != '\0' && *end == '\0' && errno == 0;
}

}  // namespace

// Runs the steps in order; each relies on state that earlier ones have set. Errors end the program
// through fatal, which also removes the temporary file once it exists, so the tear-down at the end
// serves the successful run.
int main(int argc, char *argv[]) {
  const char *classname = nullptr, *origin = nullptr, *file = nullptr, *output = nullptr,
             *inputformatstr = nullptr, *outputformatstr = nullptr, *serialformatstr = nullptr,
             *startstr = nullptr, *endstr = nullptr, *dnskey_endstr = nullptr, *engine = nullptr;
  bool set_salt = false, set_optout = false, set_iter = false, make_keyset = false,
       nonsecify = false, pseudorandom = false;
  char *dskeyfile[8];
  int ndskeys = 0;
  // Both passes over the options use this one string, so they agree on which options take an
  // argument.
  const char kOptions[] = "3:AaCc:Dd:E:e:f:FghH:i:I:j:K:k:L:l:m:n:N:o:O:PpQRr:s:ST:tuUv:X:xzZ:";
  int ch;

  // Memory debugging must be set before the first memory context exists.
  umo_commandline_errprint = false;
  while ((ch = umo_commandline_parse(argc, argv, kOptions)) != -1) {
    if (ch != 'm') continue;
    const char *w = umo_commandline_argument;
    if (strcasecmp(w, "record") == 0) umo_mem_debugging |= UMO_MEM_DEBUGRECORD;
    if (strcasecmp(w, "trace") == 0) umo_mem_debugging |= UMO_MEM_DEBUGTRACE;
    if (strcasecmp(w, "usage") == 0) umo_mem_debugging |= UMO_MEM_DEBUGUSAGE;
    if (strcasecmp(w, "size") == 0) umo_mem_debugging |= UMO_MEM_DEBUGSIZE;
    if (strcasecmp(w, "mctx") == 0) umo_mem_debugging |= UMO_MEM_DEBUGCTX;
  }
  // Makes the parser start again at the first argument for the main pass below.
  umo_commandline_reset = true;

  check_result(umo_app_start(), "umo_app_start");
  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = false;

  while ((ch = umo_commandline_parse(argc, argv, kOptions)) != -1) {
    const char *arg = umo_commandline_argument;
    long lv;
    unsigned long uv;
    switch (ch) {
      case '3':
        set_salt = true;
        nsec_datatype = dns_rdatatype_nsec3;
        // "-3 -" asks for NSEC3 with an empty salt: salt_length stays 0, but set_salt records that
        // the choice was made.
        if (strcmp(arg, "-") != 0) {
          umo_buffer_t b;
          umo_buffer_init(&b, saltbuf, sizeof(saltbuf));
          check_result(umo_hex_decodestring(arg, &b), "umo_hex_decodestring(salt)");
          salt_length = umo_buffer_usedlength(&b);
        }
        break;
      case 'A':
        set_optout = true;
        // Each -A flips the flag, so -A sets opt-out and -AA clears it. set_optout keeps the
        // second case apart from no option at all, which set_nsec3params needs to know.
        nsec3flags ^= DNS_NSEC3FLAG_OPTOUT;
        break;
      case 'a':
        tryverify = true;
        break;
      case 'C':
        make_keyset = true;
        break;
      case 'c':
        classname = arg;
        break;
      case 'D':
        output_dnssec_only = true;
        break;
      case 'd':
        dsdir = arg;
        if (*dsdir == '\0') fatal("DS directory must be non-empty string");
        {
          umo_result_t r = try_dir(dsdir);
          if (r != UMO_R_SUCCESS) fatal("cannot open directory %s: %s", dsdir, umo_result_totext(r));
        }
        break;
      case 'E':
        engine = arg;
        break;
      case 'e':
        endstr = arg;
        break;
      case 'f':
        output = arg;
        if (strcmp(output, "-") == 0) output_stdout = true;
        break;
      case 'g':
        generateds = true;
        break;
      case 'H':
        set_iter = true;
        if (!whole_unsigned(arg, &uv)) fatal("iterations must be numeric");
        // The iteration count is a 16-bit field in the records.
        if (uv > 0xffff) fatal("iterations too big");
        nsec3iter = uint32_t(uv);
        break;
      case 'I':
        inputformatstr = arg;
        break;
      case 'i':
        if (!whole_number(arg, &lv) || lv < 0 || lv > INT_MAX)
          fatal("cycle period must be numeric and positive");
        cycle = int(lv);
        break;
      case 'j':
        if (!whole_number(arg, &lv) || lv < 0 || lv > INT_MAX)
          fatal("jitter must be numeric and positive");
        jitter = int(lv);
        break;
      case 'K':
        directory = arg;
        break;
      case 'k':
        // dskeyfile has eight slots, and this check keeps the index inside it.
        if (ndskeys == 8) fatal("too many key-signing keys specified");
        dskeyfile[ndskeys++] = umo_commandline_argument;
        break;
      case 'L':
        snset = true;
        if (!whole_unsigned(arg, &uv) || uv > 0xffffffffUL) {
          fprintf(stderr, "source serial number must be numeric");
          exit(1);
        }
        serialnum = uint32_t(uv);
        break;
      case 'l': {
        dlv = dns_fixedname_init(&dlv_fixed);
        umo_buffer_t b;
        size_t len = strlen(arg);
        umo_buffer_init(&b, const_cast<char *>(arg), unsigned(len));
        umo_buffer_add(&b, unsigned(len));
        check_result(dns_name_fromtext(dlv, &b, dns_rootname, 0, nullptr), "dns_name_fromtext(dlv)");
        break;
      }
      case 'm':
        break;
      case 'N':
        serialformatstr = arg;
        break;
      case 'n':
        if (!whole_unsigned(arg, &uv) || uv > 2147483647UL) fatal("number of cpus must be numeric");
        ntasks = unsigned(uv);
        break;
      case 'O':
        outputformatstr = arg;
        break;
      case 'o':
        origin = arg;
        break;
      case 'P':
        disable_zone_check = true;
        break;
      case 'p':
        pseudorandom = true;
        break;
      case 'Q':
        remove_inactkeysigs = true;
        break;
      case 'R':
        remove_orphansigs = true;
        break;
      case 'r':
        setup_entropy(mctx, arg, &ectx);
        break;
      case 'S':
        smartsign = true;
        break;
      case 's':
        startstr = arg;
        break;
      case 'T':
        set_keyttl = true;
        keyttl = strtottl(arg);
        break;
      case 't':
        printstats = true;
        break;
      case 'U':
        unknownalg = true;
        break;
      case 'u':
        update_chain = true;
        break;
      case 'v':
        if (!whole_number(arg, &lv) || lv < INT_MIN || lv > INT_MAX)
          fatal("verbose level must be numeric");
        verbose = int(lv);
        break;
      case 'X':
        dnskey_endstr = arg;
        break;
      case 'x':
        keyset_kskonly = true;
        break;
      case 'z':
        ignore_kskflag = true;
        break;
      case 'Z':
        if (strcasecmp(arg, "nonsecify") == 0) nonsecify = true;
        break;
      case 'F':
        fprintf(stderr, "%s: invalid argument -%c\n", program, ch);
        usage(1);
      case 'h':
        usage(0);
      case '?':
      default:
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage(1);
    }
  }

  // 2. Entropy and the key library.
  if (ectx == nullptr) setup_entropy(mctx, nullptr, &ectx);
  unsigned int eflags = UMO_ENTROPY_BLOCKING;
  if (!pseudorandom) eflags |= UMO_ENTROPY_GOODONLY;
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS) fatal("could not create hash context");
  umo_result_t result = dst_lib_init2(mctx, ectx, engine, eflags);
  if (result != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(result));

  // 3. Times.
  umo_stdtime_get(&now);
  // By default the validity starts one hour ago and ends 2592000 seconds, 30 days, after the
  // start. A relative start counts from now, and a relative end from the start time.
  starttime = startstr != nullptr ? strtotime(startstr, now, now) : now - 3600;
  endtime = endstr != nullptr ? strtotime(endstr, now, starttime) : starttime + 2592000;
  if (dnskey_endstr != nullptr) {
    dnskey_endtime = strtotime(dnskey_endstr, now, starttime);
    if (endstr != nullptr && dnskey_endtime == endtime)
      fprintf(stderr, "WARNING: -e and -X were both set, but have identical values.\n");
  } else {
    dnskey_endtime = endtime;
  }
  // Every signature would be invalid from the start: refuse before any work.
  if (!umo_serial_lt(starttime, endtime))
    fatal("signature start time (-s) must be before the end time (-e)");
  if (!umo_serial_lt(starttime, dnskey_endtime))
    fatal("signature start time (-s) must be before the DNSKEY end time (-X)");
  // The same jitter is applied to both kinds of end time, so the shorter of the two periods sets
  // the limit.
  if (jitter != 0 && uint32_t(jitter) >= std::min(endtime - starttime, dnskey_endtime - starttime))
    fatal("jitter must be smaller than the signature validity period");
  // For the default period of 2592000 seconds this gives 648000, or seven and a half days.
  if (cycle == -1) cycle = int((endtime - starttime) / 4);

  // 4.
  if (ntasks == 0) ntasks = umo_os_ncpus() * 2;
  vbprintf(4, "using %d cpus\n", int(ntasks));
  gclass = strtoclass(classname);
  if (directory == nullptr) directory = ".";
  umo_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  // 5. Arguments.
  argc -= umo_commandline_index;
  argv += umo_commandline_index;
  if (argc < 1) usage(1);
  file = argv[0];
  argc--;
  argv++;
  // A zone file named after its zone needs no -o.
  if (origin == nullptr) origin = file;
  std::string defaultoutput;
  if (output == nullptr) {
    defaultoutput = std::string(file) + ".signed";
    output = defaultoutput.c_str();
  }
  // The output replaces its target by a rename: never do that to a device, a
  // directory or anything else that is not a regular file.
  if (!output_stdout && umo_file_exists(output) == UMO_R_SUCCESS &&
      umo_file_isplainfile(output) != UMO_R_SUCCESS)
    fatal("output file %s exists and is not a regular file", output);

  // 6. Formats.
  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0) {
      inputformat = dns_masterformat_text;
    } else if (strcasecmp(inputformatstr, "raw") == 0) {
      inputformat = dns_masterformat_raw;
    } else if (strncasecmp(inputformatstr, "raw=", 4) == 0) {
      inputformat = dns_masterformat_raw;
      fprintf(stderr, "WARNING: input format version ignored\n");
    } else {
      fatal("unknown file format: %s", inputformatstr);
    }
  }
  if (outputformatstr != nullptr) {
    if (strcasecmp(outputformatstr, "text") == 0) {
      outputformat = dns_masterformat_text;
    } else if (strcasecmp(outputformatstr, "full") == 0) {
      outputformat = dns_masterformat_text;
      masterstyle = &dns_master_style_full;
    } else if (strcasecmp(outputformatstr, "raw") == 0) {
      outputformat = dns_masterformat_raw;
    } else if (strncasecmp(outputformatstr, "raw=", 4) == 0) {
      outputformat = dns_masterformat_raw;
      const char *v = outputformatstr + 4;
      char *end;
      unsigned long n = strtoul(v, &end, 10);
      // Exactly the versions 0 and 1 are accepted. The digit test refuses forms that strtoul would
      // take, such as a leading space or plus sign.
      if (*v == '\0' || *end != '\0' || n > 1 || !isdigit((unsigned char)*v)) {
        fprintf(stderr, "unknown raw format version\n");
        exit(1);
      }
      rawversion = uint32_t(n);
    } else {
      fatal("unknown file format: %s\n", outputformatstr);
    }
  }
  if (serialformatstr != nullptr) {
    if (strcasecmp(serialformatstr, "keep") == 0)
      serialformat = 0;
    else if (strcasecmp(serialformatstr, "increment") == 0 ||
             strcasecmp(serialformatstr, "incr") == 0)
      serialformat = 1;
    else if (strcasecmp(serialformatstr, "unixtime") == 0)
      serialformat = 2;
    else
      fatal("unknown soa serial format: %s\n", serialformatstr);
  }
  if (output_dnssec_only && outputformat != dns_masterformat_text)
    fatal("option -D can only be used with \"-O text\"\n");
  // -D does not write the SOA record, so a new serial would be missing from the output while its
  // signature covered it.
  if (output_dnssec_only && serialformat != 0)
    fatal("option -D can only be used with \"-N keep\"\n");

  // 7.
  check_result(dns_master_stylecreate(&dsstyle, DNS_STYLEFLAG_NO_TTL, 0, 24, 0, 0, 0, 8, 0, mctx),
               "dns_master_stylecreate");
  auto timer_start = clock_type::now();

  // 8. The zone.
  loadzone(file, origin, gclass, &gdb);
  // From here on the origin and the class are those of the database, not the text of the options.
  gorigin = dns_db_origin(gdb);
  gclass = dns_db_class(gdb);
  get_soa_ttls();
  if (!set_keyttl) keyttl = soa_ttl;

  // 9. Chain type.
  if (update_chain && !set_salt && !set_optout && !set_iter)
    nsec_datatype = dns_rdatatype_nsec;
  else
    set_nsec3params(update_chain, set_salt, set_optout, set_iter);
  // If the type is still NSEC here, neither -3 nor an existing chain has asked for NSEC3, so these
  // options have nothing to act on.
  if (nsec_datatype == dns_rdatatype_nsec && (set_optout || set_iter))
    fprintf(stderr, "%s: warning: -A and -H apply to NSEC3 chains only; use -3 to build one\n",
            program);

  // 10. Keys.
  UMO_LIST_INIT(keylist);
  check_result(umo_rwlock_init(&keylist_lock, 0, 0), "umo_rwlock_init");
  // The first load is skipped when keys are named on the command line without -S, so that just
  // those are forced to sign. Explicit keys come next and replace entries that are already listed.
  // The last load, with load_public on, adds the remaining published keys, whose old signatures
  // then can be judged.
  if (argc == 0 || smartsign) loadzonekeys(!smartsign, false);
  loadexplicitkeys(argv, argc, false);
  loadexplicitkeys(dskeyfile, ndskeys, true);
  loadzonekeys(!smartsign, true);
  if (smartsign) build_final_keylist();
  for (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist); k != nullptr; k = UMO_LIST_NEXT(k, link))
    k->index = keycount++;
  // Published after all indexes are assigned. Threads take their first copy of the list when they
  // see this count.
  keycount_seen = keycount;

  // 11.
  if (UMO_LIST_EMPTY(keylist)) {
    if (disable_zone_check) {
      fprintf(stderr, "%s: warning: No keys specified or found\n", program);
      nokeys = true;
    } else {
      fatal("No signing keys specified or found.");
    }
  } else {
    warnifallksk(gdb);
  }

  // 12. NSEC3 checks.
  if (nsec_datatype == dns_rdatatype_nsec3) {
    hash_length = dns_nsec3_hashlength(DNS_NSEC3_HASH_SHA1);
    // Twice the number of nodes leaves room for a hash and a wildcard hash per name. Empty
    // non-terminals can need more, and then the list grows.
    hashlist_init(&hashlist, dns_db_nodecount(gdb) * 2, hash_length);
    // Some older key algorithms are defined for NSEC zones only; validators that know just these
    // would not understand an NSEC3 chain.
    bool answer = false;
    result = dns_nsec_nseconly(gdb, nullptr, &answer);
    if (result == UMO_R_NOTFOUND)
      fprintf(stderr, "%s: warning: NSEC3 generation requested with no DNSKEY; ignoring\n",
              program);
    else if (result != UMO_R_SUCCESS)
      check_result(result, "dns_nsec_nseconly");
    else if (answer)
      fatal("NSEC3 generation requested with NSEC-only DNSKEY");
    unsigned int max = 0;
    check_result(dns_nsec3_maxiterations(gdb, nullptr, mctx, &max), "dns_nsec3_maxiterations()");
    // 0: no key to measure, so no limit.
    if (max != 0 && nsec3iter > max)
      fatal("NSEC3 iterations too big for weakest DNSKEY strength. Maximum iterations allowed %u.",
            max);
  }

  // 13. The signing version and the serial.
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");
  // The serial has to change before the signing step, because the signature over the SOA covers
  // it.
  if (serialformat == 1) setsoaserial(0);
  if (serialformat == 2) setsoaserial(now);

  // 14.
  remove_duplicates();
  if (!nonsecify) {
    if (nsec_datatype == dns_rdatatype_nsec3)
      nsec3ify(DNS_NSEC3_HASH_SHA1, nsec3iter, salt, salt_length, &hashlist);
    else
      nsecify();
  }

  // 15. Side files.
  if (!nokeys) {
    writeset("dsset-", dns_rdatatype_ds);
    if (make_keyset) writeset("keyset-", dns_rdatatype_dnskey);
    if (dlv != nullptr) writeset("dlvset-", dns_rdatatype_dlv);
  }

  // 16. The output stream.
  if (output_stdout) {
    fp = stdout;
    // Without -O the version for standard output uses the full style, with every record complete
    // on its own.
    if (outputformatstr == nullptr) masterstyle = &dns_master_style_full;
  } else {
    std::vector<char> templ(strlen(output) + 20);
    check_result(umo_file_mktemplate(output, templ.data(), templ.size()), "umo_file_mktemplate");
    result = outputformat == dns_masterformat_text ? umo_file_openunique(templ.data(), &fp)
                                                   : umo_file_bopenunique(templ.data(), &fp);
    if (result != UMO_R_SUCCESS)
      fatal("failed to open temporary output file: %s", umo_result_totext(result));
    // From here until the rename a fatal error deletes the temporary file, and an existing output
    // file is left as it was.
    tempfile = templ.data();
    removefile = true;
    setfatalcallback(removetempfile);
  }
  print_time(fp);
  print_version(fp);

  // 17. Tasks.
  // The master gets a loop of its own (it is created first): sharing one with a
  // worker would hold every write-back behind that worker's batch.
  result = umo_taskmgr_create(mctx, ntasks + 1, 0, &taskmgr);
  if (result != UMO_R_SUCCESS) fatal("failed to create task manager: %s", umo_result_totext(result));
  result = umo_task_create(taskmgr, 0, &master);
  if (result != UMO_R_SUCCESS) fatal("failed to create task: %s", umo_result_totext(result));
  // The worker tasks exist now but have nothing to do until startworker gives them their first
  // batches.
  std::vector<umo_task_t *> tasks(ntasks, nullptr);
  for (unsigned int i = 0; i < ntasks; i++) {
    result = umo_task_create(taskmgr, 0, &tasks[i]);
    if (result != UMO_R_SUCCESS) fatal("failed to create task: %s", umo_result_totext(result));
  }

  // 18. Signing.
  presign();
  auto sign_start = clock_type::now();
  signapex();
  if (!finished) {
    // Several batches in flight per worker, so that a worker never waits for the
    // master between batches.
    for (unsigned int slot = 0; slot < kInFlight; slot++) {
      for (unsigned int i = 0; i < ntasks; i++) {
        // Queued on the master task and not on the worker, as assignwork writes unsigned names to
        // the output itself. The events run once the event loop starts.
        result = umo__app_onrun(mctx, master, startworker, tasks[i]);
        if (result != UMO_R_SUCCESS) fatal("failed to start task: %s", umo_result_totext(result));
      }
    }
    (void)umo__app_run();
    // The loop also ends on a request from outside. Names are then still left, and the incomplete
    // zone must not replace the output.
    if (!finished) fatal("process aborted by user");
  } else {
    // No circuit was started, so all_ended will not run and release the master task.
    umo_task_detach(&master);
  }

  // 19.
  shuttingdown = true;
  // The workers are finished before the shared iterator is destroyed below, since a task still
  // running could use it.
  for (unsigned int i = 0; i < ntasks; i++) umo_task_detach(&tasks[i]);
  umo_taskmgr_destroy(&taskmgr);
  postsign();
  auto sign_finish = clock_type::now();

  // 20. Verification.
  if (!disable_zone_check)
    verifyzone(gdb, gversion, gorigin, mctx, ignore_kskflag, keyset_kskonly);

  // 21. Raw output.
  if (outputformat != dns_masterformat_text) {
    // With version 0 the compatibility flag is all that is set. The source serial from -L goes
    // into the header for version 1 only.
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    if (rawversion == 0) {
      header.flags = DNS_MASTERRAW_COMPAT;
    } else if (snset) {
      header.flags = DNS_MASTERRAW_SOURCESERIALSET;
      header.sourceserial = serialnum;
    }
    check_result(dns_master_dumptostream3(mctx, gdb, gversion, masterstyle, outputformat, &header,
                                          fp),
                 "dns_master_dumptostream3");
  }

  // 22. Into place.
  umo_rwlock_destroy(&keylist_lock);
  if (!output_stdout) {
    // Closing writes out what stdio still holds, so a full disk can show up as late as here. It
    // must be noticed before the rename.
    check_result(umo_stdio_close(fp), "umo_stdio_close");
    fp = nullptr;
    removefile = false;
    result = umo_file_rename(tempfile.c_str(), output);
    if (result != UMO_R_SUCCESS)
      fatal("failed to rename temp file to %s: %s\n", output, umo_result_totext(result));
    printf("%s\n", output);
  } else {
    fflush(stdout);
  }

  // 23. Tear-down.
  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  // Removes the head until the list is empty. The workers have ended, so no thread still walks a
  // copy of these pointers.
  while (dns_dnsseckey_t *k = UMO_LIST_HEAD(keylist)) {
    UMO_LIST_UNLINK(keylist, k, link);
    dns_dnsseckey_destroy(mctx, &k);
  }
  dns_master_styledestroy(&dsstyle, mctx);
  cleanup_logging(&log);
  // The signing threads' keys go before the key layer they belong to.
  for (dst_key_t *&k : allcopies) dst_key_free(&k);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  dns_name_destroy();
  dns__rcu_barrier();
  // These contexts held the signing threads' scratch memory. They go after the key library, which
  // may have worked with them, has been shut down.
  for (umo_mem_t *&m : tmctxs) umo_mem_destroy(&m);
  // Their threads are gone and each batch was flushed in render_done, so closing has nothing left
  // to write.
  for (renderer *r : renderers) {
    (void)fclose(r->out);
    delete r;
  }
  renderers.clear();
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_destroy(&mctx);
  umo_app_finish();
  // Reported after the tear-down, so the run time includes it. The counter blocks are needed until
  // then and are freed right after.
  if (printstats) {
    auto timer_finish = clock_type::now();
    print_stats(timer_start, timer_finish, sign_start, sign_finish);
  }
  for (statblock *b : statblocks) delete b;
  statblocks.clear();
  return 0;
}
