#pragma once
// Command-channel messages: building requests and replies, reading their fields,
// and the signed wire form.
//
// A message is an alist with three tables: _auth (the MAC), _ctrl (serial _ser,
// time _tim, expiry _exp, nonce _nonce, reply mark _rpl, optional _frm and _to)
// and _data (the command: type, and in replies err and text).
//
// Wire form, big-endian throughout:
//   message = version (4 bytes, 1) entry*
//   entry   = key length (1 byte, 1..255) key value
//   value   = type (1 byte: 1 binary, 2 table, 3 list) length (4 bytes) bytes
// A table's bytes are entries, a list's bytes are values. Integers travel as
// decimal text. The first entry is _auth, a table holding hsha: the base64 text
// of HMAC-SHA256, keyed with the shared secret, over every byte that follows the
// _auth entry. At most UMOCC_MAXDEPTH tables and lists nest.
#include <umocc/alist.h>
#include <umocc/result.h>
#include <umocc/sexpr.h>
#include <umocc/types.h>

#define UMOCC_CC_VERSION 1u
#define UMOCC_MAXDEPTH 10u
// Bytes the _auth entry takes in front of the signed part of every message.
#define UMOCC_CC_AUTHLENGTH 65u

// A request: _ctrl with _ser = serial, _tim = now, _exp = expires (left out when
// expires is 0), _frm and _to when not NULL; an empty _data. 27 for a version
// other than 1.
umo_result_t umocc_cc_createmessage(uint32_t version, const char *from, const char *to,
                                    uint32_t serial, umocc_time_t now, umocc_time_t expires,
                                    umocc_sexpr_t **alistp);
// A reply to request: _ctrl with _rpl = "1", the request's _ser, _tim = now,
// _exp = expires (left out when 0), _frm and _to swapped; _data with the
// request's type when it has one. 0x50001 when the request has no _ctrl, no
// _ser or no _data.
umo_result_t umocc_cc_createresponse(umocc_sexpr_t *request, umocc_time_t now,
                                     umocc_time_t expires, umocc_sexpr_t **alistp);
// True when _ctrl holds _rpl = "1".
umo_boolean_t umocc_cc_isreply(umocc_sexpr_t *message);

// Defines a field of a section (an alist such as _ctrl or _data); NULL when the
// section is NULL or no alist (see umocc/alist.h).
umocc_sexpr_t *umocc_cc_definestring(umocc_sexpr_t *alist, const char *key, const char *str);
umocc_sexpr_t *umocc_cc_defineuint32(umocc_sexpr_t *alist, const char *key, uint32_t value);
// 0 with *strp set (strp may be NULL), 23 when the key is absent (or alist is
// NULL), 0x50001 when the value is not text or holds a NUL byte.
umo_result_t umocc_cc_lookupstring(umocc_sexpr_t *alist, const char *key, char **strp);
// 0, 23 when absent, 0x50001 when the value is not decimal text of an unsigned
// 32-bit number.
umo_result_t umocc_cc_lookupuint32(umocc_sexpr_t *alist, const char *key, uint32_t *uintp);

// Encodes and signs the message at target->rstart, advancing it past the bytes
// written. 19 when it does not fit (target unchanged), 0x50001 when the tree
// cannot be encoded (not an alist, a T atom, nesting deeper than the limit).
// An _auth table in the tree is replaced by the new MAC.
umo_result_t umocc_cc_towire(umocc_sexpr_t *alist, umocc_region_t *target, umocc_region_t *secret);
// Decodes the whole source region and verifies its MAC with secret; on success
// *alistp is the message (with its _auth) and source->rstart = source->rend.
// 24 when the bytes end inside the message, 0x50001 when they are malformed
// (bad version, bad key, unknown type, a length that overruns its table, nesting
// too deep), 0x50002 when there is no MAC or it does not verify with this
// secret (the caller may try another key). The structure is checked and the MAC
// verified before any of the message is built.
umo_result_t umocc_cc_fromwire(umocc_region_t *source, umocc_sexpr_t **alistp,
                               umocc_region_t *secret);
