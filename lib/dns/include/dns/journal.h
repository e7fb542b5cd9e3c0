#pragma once
// Journals: the history of a zone's changes as a file of transactions, each the
// change from one SOA serial to the next. Dynamic updates and incoming IXFR
// append to it, outgoing IXFR reads the changes between two serials from it, and a
// zone load rolls the database forward from the serial of its zone file.
//
// File format (version 1; every integer big-endian, read and written through
// explicit helpers):
//
//   0     header slot A (1024 bytes)
//   1024  header slot B (1024 bytes)
//   2048  transactions, oldest first
//
//   header slot:
//     16  magic ";tarn journal\n" padded with NULs
//     u32 version (1), u32 slot size (1024), u64 generation,
//     u32 flags (0x1: the journal holds at least one transaction),
//     u32 begin serial, u64 begin offset (the first transaction),
//     u32 end serial,   u64 end offset (just past the last transaction),
//     u64 offset of the last transaction,
//     u32 index size (entries the slot has room for), u32 entries in use,
//     index: entries of (u32 serial, u64 offset), each the start of a
//            transaction, in file order; a sparse map for seeking,
//     ... zeros ..., u32 CRC-32 of the slot's first 1020 bytes (at 1020).
//   transaction:
//     u32 size (bytes of records that follow), u32 record count,
//     u32 serial before, u32 serial after, u32 CRC-32 of the 16 bytes before
//     it and of the records; then the records in RFC 1995 order: the old SOA,
//     the deletions, the new SOA, the additions.
//   record:
//     u32 size (bytes that follow), owner (wire form, uncompressed, absolute),
//     u16 type, u16 class, u32 TTL, u16 rdata length, rdata (uncompressed).
//
// Crash safety: a transaction is written past the end offset and synced before a
// header slot is rewritten (and synced) to include it. The two slots alternate:
// the new header goes to the slot not in force, with the next generation, so a
// header torn by a crash fails its CRC and the other slot still describes what
// was there. On open the valid slot of the highest generation wins; a slot whose
// end lies past the end of the file (the file lost its last transaction) is not
// valid, so the earlier slot is used. Bytes past the end offset (a torn or
// abandoned transaction) are ignored and cut off by the next write. A new
// journal is built in a temporary file and linked into place complete.
//
// Results: 23 (not found) for a journal that does not exist and is not to be
// created (never 38: outgoing IXFR falls back to AXFR on it); 30 (invalid file)
// for a file that is not a journal of a version we know, or whose header or
// records are corrupt (logged with the file name); I/O errors map from errno.
#include <cstdio>

#include <umo/types.h>

#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

typedef struct dns_journal dns_journal_t;

#define DNS_JOURNAL_MAGIC UMO_MAGIC('J', 'O', 'U', 'R')
#define DNS_JOURNAL_VALID(j) UMO_MAGIC_VALID(j, DNS_JOURNAL_MAGIC)

// dns_journal_open modes. false/true (0/1) are READ and CREATE.
#define DNS_JOURNAL_READ 0u    // read only; a missing journal is 23
#define DNS_JOURNAL_CREATE 1u  // read and append; a missing journal is created
#define DNS_JOURNAL_WRITE 2u   // read and append; a missing journal is 23

// The journal format version written and read.
#define DNS_JOURNAL_VERSION 1u

umo_result_t dns_journal_open(umo_mem_t *mctx, const char *filename, unsigned int mode,
                              dns_journal_t **journalp);
void dns_journal_destroy(dns_journal_t **journalp);

// Whether the journal holds no transaction.
bool dns_journal_empty(dns_journal_t *j);
// The serial before the first and after the last transaction (meaningless when
// the journal is empty).
uint32_t dns_journal_first_serial(dns_journal_t *j);
uint32_t dns_journal_last_serial(dns_journal_t *j);
const char *dns_journal_filename(dns_journal_t *j);

// --- Writing --------------------------------------------------------------------------
// Appends the diff as one transaction (journal opened CREATE or WRITE). The diff
// must delete exactly one SOA (the old serial) and add exactly one SOA (the new
// serial, greater in serial arithmetic); the records are stored in RFC 1995 order
// whatever their order in the diff; EXISTS tuples are not stored. Results: 0; 0
// for an empty diff (nothing is written); UMO_R_UNEXPECTED (34) when the diff does
// not change the SOA exactly once; DNS_R_BADSERIAL (0x10074) when the new serial
// is not greater than the old, or a non-empty journal does not end at the old
// serial; I/O errors. On any failure the journal is as it was.
umo_result_t dns_journal_write_transaction(dns_journal_t *j, const dns_diff_t *diff);
// The same in steps, for writers that produce the change in pieces: begin, any
// number of writediff (the tuples are copied), then commit writes them as one
// transaction. A journal destroyed between begin and commit writes nothing.
umo_result_t dns_journal_begin_transaction(dns_journal_t *j);
umo_result_t dns_journal_writediff(dns_journal_t *j, const dns_diff_t *diff);
umo_result_t dns_journal_commit(dns_journal_t *j);

// --- Reading --------------------------------------------------------------------------
// Positions an iteration over the changes from begin_serial to end_serial: every
// transaction from the one that starts at begin_serial to the one that ends at
// end_serial, each in RFC 1995 order. Results:
//   0  the journal covers the range (begin == end, at a transaction boundary,
//      gives an empty iteration);
//   23 begin_serial is not where a transaction starts nor the end serial (the
//      journal does not reach back that far, or never held that serial), or
//      the journal is empty;
//   41 end_serial is not where a transaction at or after begin ends (the
//      journal does not reach that far).
// The iteration sees the journal as it was at open: later appends are not part
// of it.
umo_result_t dns_journal_iter_init(dns_journal_t *j, uint32_t begin_serial,
                                   uint32_t end_serial);
// 0 and positioned on the first / next record, 29 at the end of the range, or 30
// for a corrupt record or transaction (the rest of the range is then unusable).
umo_result_t dns_journal_first_rr(dns_journal_t *j);
umo_result_t dns_journal_next_rr(dns_journal_t *j);
// The record at the position; the pointers are valid until the next call on the
// journal. *ttl receives the TTL.
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, uint32_t *ttl,
                            dns_rdata_t **rdata);

// --- Whole-file operations -----------------------------------------------------------
// Writes the text of every transaction to file: a line "transaction <n>: serial
// <from> to <to>" and then one line per record as dns_diff_print writes them
// ("del ..." for the old SOA and the deletions, "add ..." for the new SOA and the
// additions). DNS_R_NOJOURNAL (0x10038) when the file does not exist; 30 for a
// corrupt journal (after what could be printed).
umo_result_t dns_journal_print(umo_mem_t *mctx, const char *filename, FILE *file);
// Keeps the journal within `size` bytes by dropping its oldest transactions, whole.
// Transactions after `serial` (the serial of the zone file; they are needed to
// roll the file forward) are never dropped; when `serial` is none of the journal's
// transaction boundaries, the journal does not describe the file and any may go.
// The journal is rewritten to a temporary file beside it and renamed into place.
// A size below 0 means no limit. A journal that does not exist is nothing to do (0).
umo_result_t dns_journal_compact(umo_mem_t *mctx, const char *filename, uint32_t serial,
                                 int64_t size);
// Applies the journal's transactions from the database's current SOA serial to
// the journal's end, in a new version that is committed when all applied (the
// zone load does this after reading the zone file). Results: 0 applied;
// DNS_R_UPTODATE (0x10025) the database is at the journal's end already;
// UMO_R_NOTFOUND (23) there is no journal; UMO_R_RANGE (41) the journal does not
// hold the database's serial (it belongs to another history of the zone: the
// caller should not use it); apply and I/O errors (nothing committed). `options`
// is reserved (0).
umo_result_t dns_journal_rollforward(umo_mem_t *mctx, dns_db_t *db, unsigned int options,
                                     const char *filename);

// --- Database helpers built on diffs and journals -------------------------------------
// A tuple holding the apex SOA of version ver (NULL: current) of db, with its TTL
// and operation op. 23 when the version has no SOA.
umo_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver, umo_mem_t *mctx,
                                   dns_diffop_t op, dns_difftuple_t **tp);
// The differences that turn version vera of dba into version verb of dbb (two
// databases, as after a reload with ixfr-from-differences; one database with two
// versions works too), written to the journal `filename` as one transaction
// (created when absent). Every name, NSEC3 owners included, is compared set by
// set: records only in a are deleted, records only in b added, and a set whose
// TTL changed is replaced whole. 0 when there is no difference (nothing is
// written); otherwise the results of dns_journal_write_transaction, which needs
// the SOA to change.
umo_result_t dns_db_diff(umo_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                         dns_dbversion_t *verb, const char *filename);
// The same differences into diff (appended) instead of a journal.
umo_result_t dns_db_diffx(dns_diff_t *diff, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                          dns_dbversion_t *verb);
