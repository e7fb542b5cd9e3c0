#pragma once
// Routines shared by the DNSSEC tools (the signer, the verifier and the key
// tools): the fatal exit and result checks, verbose printing, logging and
// entropy set-up, the time and TTL grammar of the command lines, class parsing,
// the key-file format version rules, the key-tag collision test and the key
// input of the record tools.
//
// Every program that links this module defines the two globals below. All
// messages go to standard error; a fatal error prints "<program>: fatal: ",
// the message and a newline, runs the fatal callback and exits with status 1.
#include <cstdint>

#include <umo/types.h>

#include <dns/rdatastruct.h>
#include <dns/types.h>
#include <dst/dst.h>

// Defined by each program: its own name, the prefix of every message, and the
// verbosity of its -v option.
extern const char *program;
extern int verbose;

// Version text of the usage messages (a build setting).
#ifndef TARN_VERSION
#define TARN_VERSION "0.1"
#endif

typedef void (*fatalcallback_t)(void);

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The routine fatal calls before exiting (replaces an earlier one).
void setfatalcallback(fatalcallback_t callback);
// Fatal "<message>: <result text>" unless result is success.
void check_result(umo_result_t result, const char *message);
// Prints "<program>: " and the message when verbose is at least level.
void vbprintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The type's mnemonic into cp (at most size - 1 characters, terminated).
void type_format(dns_rdatatype_t type, char *cp, unsigned int size);
// "signer/ALGORITHM/tag" of an RRSIG, truncated to size.
void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size);

// A log context whose only channel is standard error, each line tagged with the
// program name and the level: verbosity 0 logs warnings, 1 information, n >= 2
// debug messages up to level n - 1. It becomes the base and DNS libraries'
// context.
void setup_logging(int level, umo_mem_t *mctx, umo_log_t **logp);
void cleanup_logging(umo_log_t **logp);

// Creates the entropy context on first use and adds one source: the random
// file, the terminal for "keyboard", or the kernel alone for NULL.
void setup_entropy(umo_mem_t *mctx, const char *randomfile, umo_entropy_t **ectx);
void cleanup_entropy(umo_entropy_t **ectx);

// The time and TTL grammar. Every bad text is fatal, naming the whole argument:
// a number followed by an optional unit (s, mi, h, d, w, mo, y; any case) and
// nothing else; results outside the unsigned 32-bit range are refused, never
// wrapped. strtotime accepts "0" or "-" (no time: 0), "YYYYMMDD" and
// "YYYYMMDDHHMMSS" (UTC), "now", each of the last three optionally followed by
// "+offset" or "-offset", and an offset alone counted from base.
dns_ttl_t strtottl(const char *str);
umo_stdtime_t strtotime(const char *str, int64_t now, int64_t base);
// IN without text; otherwise the class the whole text spells, else fatal.
dns_rdataclass_t strtoclass(const char *str);

// Whether the directory can be opened (it is closed again at once).
umo_result_t try_dir(const char *dirname);

// Returns when the key's private-key format is 1.3; otherwise fatal, asking
// for an upgrade (older) or a downgrade (newer) with -f.
void check_keyversion(dst_key_t *key, const char *keystr);
// Rewrites the format version to 1.3; a key coming from an older format gets
// its creation time set to now.
void set_keyversion(dst_key_t *key);

// True when a key pair of the same owner and algorithm in dir has the tag of
// key, or would have it (or key would have its tag) after a revocation. *exact
// (when given) tells whether some key has exactly the same tag.
bool key_collision(dst_key_t *key, const dns_name_t *name, const char *dir, umo_mem_t *mctx,
                   bool *exact);

// True when name is not the origin and the node holds an NS set in the
// version; *ttlp (when given) receives that set's TTL.
bool is_delegation(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin,
                   const dns_name_t *name, dns_dbnode_t *node, uint32_t *ttlp);

// --- Key input of the record tools (tarn-adopt, tarn-parentrec) ---------------

// The absolute name the text spells, into fixed; fatal "could not initialize
// name <text>" otherwise.
dns_name_t *name_fromtext_fatal(dns_fixedname_t *fixed, const char *text);
// Loads the master file filename ("-": standard input, then named "input" in
// messages) as a zone of name and class with the load options, and returns the
// DNSKEY set at name in rdataset. Every failure is fatal.
umo_result_t load_dnskeyset(umo_mem_t *mctx, const dns_name_t *name, dns_rdataclass_t rdclass,
                            const char *filename, unsigned int options,
                            dns_rdataset_t *rdataset);
// Reads the public key file filename (in dirname when given) into rdata as a
// DNSKEY, its wire form kept in keybuf; the key's owner goes into fixed
// (*namep points at it) and its class into *rdclassp. Every failure is fatal.
void load_dnskey_file(umo_mem_t *mctx, const char *filename, const char *dirname,
                      unsigned char *keybuf, unsigned int keybuflen, dns_rdata_t *rdata,
                      dns_fixedname_t *fixed, dns_name_t **namep,
                      dns_rdataclass_t *rdclassp);

// --- Options of the key makers (tarn-mint, tarn-hsmfetch) ----------------------

// One timing option (-P, -A, -R, -I, -D): "none" (any case) sets *unset,
// anything else is a time (strtotime from now) into *when and sets *set. A
// second use of the same letter is fatal.
void datetime_opt(char letter, const char *arg, umo_stdtime_t now, umo_stdtime_t *when,
                  bool *set, bool *unset);
// The owner flag bits of -n: none means a zone (refused for a KEY record),
// "zone", and for a KEY record "host"/"entity" or "user", for a DNSKEY
// "other". Anything else is fatal.
uint32_t nametype_flags(const char *nametype, bool keyrecord);
