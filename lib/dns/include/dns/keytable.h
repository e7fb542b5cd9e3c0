#pragma once
// Key tables: the trust anchors of a view. Each name of the table holds one or
// more key nodes, each with a DNSKEY (as a dst key) and whether it came from
// "managed-keys" (kept up to date by the key zone) or "trusted-keys". A name may
// also be marked secure with no usable key (a managed anchor whose keys were all
// revoked): data below it can then never validate.
//
// Names are compared without regard to case. The table is guarded by a
// reader/writer lock: lookups may run on any thread while the key zone changes
// it. Key nodes are reference counted, so a node found by one thread stays
// valid while another deletes it from the table.
#include <cstdio>

#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dst/dst.h>

typedef struct dns_keytable dns_keytable_t;
typedef struct dns_keynode dns_keynode_t;

#define DNS_KEYTABLE_MAGIC UMO_MAGIC('K', 'T', 'b', 'l')
#define DNS_KEYNODE_MAGIC UMO_MAGIC('K', 'N', 'o', 'd')

umo_result_t dns_keytable_create(umo_mem_t *mctx, dns_keytable_t **keytablep);
void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp);
// Clears *keytablep; the last detach frees the table and its keys.
void dns_keytable_detach(dns_keytable_t **keytablep);

// Adds *keyp under its own name (dst_key_name) and takes it over (*keyp cleared,
// also on failure). A key equal to one already held at the name (same public
// key) is not added twice: the held one stays, and a trusted key turns a
// managed one into trusted. A name that was only marked secure gets its first
// real key. 0.
umo_result_t dns_keytable_add(dns_keytable_t *keytable, bool managed, dst_key_t **keyp);
// Marks name secure without a key (no-op when the name has keys). 0.
umo_result_t dns_keytable_marksecure(dns_keytable_t *keytable, const dns_name_t *name);
// Removes name and every key under it: 0, or 23 when the table has no such name.
umo_result_t dns_keytable_delete(dns_keytable_t *keytable, const dns_name_t *keyname);
// Removes the one key equal to dstkey (name and public key); when it was the
// last key of its name the name stays, marked secure. 0, 23 when absent.
umo_result_t dns_keytable_deletekeynode(dns_keytable_t *keytable, dst_key_t *dstkey);

// The first key node at exactly keyname (attached; release with
// dns_keytable_detachkeynode): 0, or 23. Walk the others with nextkeynode.
umo_result_t dns_keytable_find(dns_keytable_t *keytable, const dns_name_t *keyname,
                               dns_keynode_t **keynodep);
// The key node at name with that algorithm and key tag (attached): 0; 23 when
// the name is not in the table; DNS_R_PARTIALMATCH when it is but no key matches.
umo_result_t dns_keytable_findkeynode(dns_keytable_t *keytable, const dns_name_t *name,
                                      dns_secalg_t algorithm, dns_keytag_t tag,
                                      dns_keynode_t **keynodep);
// The next key node of the same name after keynode (attached): 0, or 29 (no more).
umo_result_t dns_keytable_nextkeynode(dns_keytable_t *keytable, dns_keynode_t *keynode,
                                      dns_keynode_t **nextnodep);
// The next node after keynode with the same algorithm and tag: 0, or 23.
umo_result_t dns_keytable_findnextkeynode(dns_keytable_t *keytable, dns_keynode_t *keynode,
                                          dns_keynode_t **nextnodep);
// The deepest name of the table at or above name, copied to foundname: 0, or 23.
umo_result_t dns_keytable_finddeepestmatch(dns_keytable_t *keytable, const dns_name_t *name,
                                           dns_name_t *foundname);
// *wantdnssecp: whether name is at or below some name of the table. 0.
umo_result_t dns_keytable_issecuredomain(dns_keytable_t *keytable, const dns_name_t *name,
                                         bool *wantdnssecp);

void dns_keytable_attachkeynode(dns_keytable_t *keytable, dns_keynode_t *source,
                                dns_keynode_t **target);
void dns_keytable_detachkeynode(dns_keytable_t *keytable, dns_keynode_t **keynodep);

// The node's key (NULL for a name only marked secure) and origin.
dst_key_t *dns_keynode_key(dns_keynode_t *keynode);
bool dns_keynode_managed(dns_keynode_t *keynode);

// Number of key nodes (marked-secure names count as one each).
unsigned int dns_keytable_count(dns_keytable_t *keytable);

// One line per node in canonical name order:
//   "<name>/<algorithm>/<tag> ; managed" (or "; trusted"), and for a name
//   without keys "<name> ; secure (no key)".
// Names are escaped as in presentation form. 0, or the stream's failure.
umo_result_t dns_keytable_dump(dns_keytable_t *keytable, FILE *fp);
// The same text appended to text (19 when it does not fit; text unchanged).
umo_result_t dns_keytable_totext(dns_keytable_t *keytable, umo_buffer_t *text);
