#pragma once
// DNS messages: parsing wire form into sections of names and rdatasets, rendering
// sections back into wire form within a size limit, EDNS (OPT), TSIG and SIG(0)
// hooks, and the text form the lookup tools print.
//
// A message is made for parsing or for rendering. Each section is a list of names
// (linked through dns_name_t.link); each name carries its rdatasets on its `list`.
// Everything the message creates, and every temporary a caller borrows with
// dns_message_gettemp*, comes from the message's arena and free lists: after the
// first message has warmed them, parsing a typical query or rendering a typical
// reply takes nothing from the heap. dns_message_reset gives it all back at once
// (rdatasets still associated are disassociated, names filled by dns_name_dup are
// freed), keeping the memory for the next request.
//
// The OPT, TSIG and SIG(0) records of a parsed message are not left in the
// additional section: they are kept in `opt`, `tsig` (owner `tsigname`) and `sig0`
// (owner `sig0name`). When rendering, they are added by dns_message_renderend.
#include <umo/buffer.h>
#include <umo/list.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>
#include <dns/types.h>

#define DNS_MESSAGE_MAGIC UMO_MAGIC('M', 'S', 'G', '@')
#define DNS_MESSAGE_VALID(m) UMO_MAGIC_VALID(m, DNS_MESSAGE_MAGIC)

#define DNS_MESSAGE_HEADERLEN 12

// Intents.
#define DNS_MESSAGE_INTENTUNKNOWN 0
#define DNS_MESSAGE_INTENTPARSE 1
#define DNS_MESSAGE_INTENTRENDER 2

// Header flags (the opcode and rcode bits are kept apart in `opcode` and `rcode`).
#define DNS_MESSAGEFLAG_QR 0x8000u
#define DNS_MESSAGEFLAG_AA 0x0400u
#define DNS_MESSAGEFLAG_TC 0x0200u
#define DNS_MESSAGEFLAG_RD 0x0100u
#define DNS_MESSAGEFLAG_RA 0x0080u
#define DNS_MESSAGEFLAG_Z 0x0040u
#define DNS_MESSAGEFLAG_AD 0x0020u
#define DNS_MESSAGEFLAG_CD 0x0010u
// Flags a reply keeps from its request.
#define DNS_MESSAGE_REPLYPRESERVE (DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD)

// EDNS: the low 16 bits of the OPT TTL.
#define DNS_MESSAGEEXTFLAG_DO 0x8000u

// Parse options.
#define DNS_MESSAGEPARSE_PRESERVEORDER 0x0001u  // every record its own name and rdataset
#define DNS_MESSAGEPARSE_BESTEFFORT 0x0002u     // keep what parses; 0x1003f
#define DNS_MESSAGEPARSE_CLONEBUFFER 0x0004u    // keep a copy of the wire form
#define DNS_MESSAGEPARSE_IGNORETRUNCATION 0x0008u  // TC set and short: keep what came

// Render options.
#define DNS_MESSAGERENDER_ORDERED 0x0001u  // records in stored order (no rrset-order)
#define DNS_MESSAGERENDER_PARTIAL 0x0002u  // accepted; a section is always cut between RRsets
#define DNS_MESSAGERENDER_OMITDNSSEC 0x0004u
#define DNS_MESSAGERENDER_PREFER_A 0x0008u
#define DNS_MESSAGERENDER_PREFER_AAAA 0x0010u
#define DNS_MESSAGERENDER_FILTER_AAAA 0x0020u

// Text flags.
#define DNS_MESSAGETEXTFLAG_NOCOMMENTS 0x0001u
#define DNS_MESSAGETEXTFLAG_NOHEADERS 0x0002u
#define DNS_MESSAGETEXTFLAG_ONESOA 0x0004u
#define DNS_MESSAGETEXTFLAG_OMITSOA 0x0008u

// Pseudo-sections.
typedef int dns_pseudosection_t;
#define DNS_PSEUDOSECTION_OPT 0
#define DNS_PSEUDOSECTION_TSIG 1
#define DNS_PSEUDOSECTION_SIG0 2
#define DNS_PSEUDOSECTION_MAX 3

// EDNS options.
#define DNS_OPT_NSID 0x0003u
#define DNS_EDNSOPTIONS 8  // most options buildopt takes

typedef struct dns_ednsopt {
  uint16_t code;
  uint16_t length;
  const unsigned char *value;
} dns_ednsopt_t;

typedef UMO_LIST(dns_name_t) dns_namelist_t;

typedef struct dns_msgmem dns_msgmem_t;  // the message's arena and free lists

struct dns_message {
  unsigned int magic;
  dns_messageid_t id;
  unsigned int flags;
  dns_rcode_t rcode;  // with the extended bits from OPT
  dns_opcode_t opcode;
  dns_rdataclass_t rdclass;  // 0 when it cannot be told

  unsigned int counts[DNS_SECTION_MAX];
  dns_namelist_t sections[DNS_SECTION_MAX];
  dns_name_t *cursors[DNS_SECTION_MAX];

  dns_rdataset_t *opt;
  dns_rdataset_t *sig0;
  dns_name_t *sig0name;
  dns_rdataset_t *tsig;
  dns_name_t *tsigname;

  unsigned int from_to_wire;  // intent
  bool header_ok;             // header parsed
  bool question_ok;           // question section parsed
  bool tcp_continuation;      // a later message of a signed TCP stream
  bool verified_sig;          // TSIG or SIG(0) checked and good
  bool verify_attempted;

  // Rendering.
  umo_buffer_t *buffer;
  dns_compress_t *cctx;
  unsigned int reserved;      // bytes kept back at the end of the buffer
  unsigned int opt_reserved;  // part of `reserved` for the OPT record
  unsigned int sig_reserved;  // part of `reserved` for TSIG or SIG(0)
  int state;                  // last section rendered, -1 none
  dns_rdatasetorderfunc_t order;  // rank of each rdata (lower first), or NULL
  const void *order_arg;

  // Wire form of a parsed message, kept when it is signed or when CLONEBUFFER was
  // given; `sigstart` is where its TSIG or SIG(0) record begins (-1: none).
  umo_region_t saved;
  int sigstart;

  // Signatures.
  dns_tsigkey_t *tsigkey;
  dns_rdataset_t *querytsig;     // the MAC this message chains on
  dns_tsigctx_t *tsigctx;        // running MAC of a TCP stream across unsigned messages
  dns_rcode_t tsigstatus;        // result of checking this message's TSIG
  dns_rcode_t querytsigstatus;   // the request's, carried into its reply
  dns_rcode_t sig0status;
  dst_key_t *sig0key;            // signs at renderend (counted)
  // Tests and fuzzing: when set, signing and checking take `now` as the time.
  bool fixedtime;
  umo_stdtime_t now;

  umo_mem_t *mctx;
  dns_msgmem_t *mem;
};

// --- Life cycle ----------------------------------------------------------------------
umo_result_t dns_message_create(umo_mem_t *mctx, unsigned int intent, dns_message_t **msgp);
void dns_message_reset(dns_message_t *msg, unsigned int intent);
void dns_message_destroy(dns_message_t **msgp);

// --- Parsing ---------------------------------------------------------------------------
// Parses the remaining region of source (the message starts there) and consumes
// what was parsed; bytes after the last record stay unconsumed (extra bytes).
// Results: 0; 0x1003f when BESTEFFORT kept a partial message, or when
// IGNORETRUNCATION met the end of a TC message; otherwise a result that
// dns_result_torcode maps to FORMERR.
umo_result_t dns_message_parse(dns_message_t *msg, umo_buffer_t *source, unsigned int options);
// Id and flags (the whole second 16-bit word) without parsing; 24 under 12 bytes.
umo_result_t dns_message_peekheader(umo_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp);
// The kept wire form (see `saved`), or NULL.
const umo_region_t *dns_message_getrawmessage(dns_message_t *msg);

// --- Names and rdatasets ---------------------------------------------------------------
umo_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section);  // 0 / 29
umo_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section);   // 0 / 29
void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name);
// 0 (found: *foundname and *rdataset set when asked for), 0x30003 no such name,
// 0x30008 the name without that type. type 0 (or ANY) with rdataset NULL finds the name.
umo_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **foundname,
                                  dns_rdataset_t **rdataset);
// 0 / 23.
umo_result_t dns_message_findtype(dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset);
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section);
void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section);
// Moves a name (with its rdatasets) from one section to the end of another.
void dns_message_movename(dns_message_t *msg, dns_name_t *name, dns_section_t fromsection,
                          dns_section_t tosection);
void dns_message_setclass(dns_message_t *msg, dns_rdataclass_t rdclass);

// --- Temporaries -------------------------------------------------------------------------
// A temporary name comes initialised with an offsets table of its own and no buffer.
umo_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item);
umo_result_t dns_message_gettempoffsets(dns_message_t *msg, unsigned char **item);
umo_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item);
umo_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);
umo_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item);
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item);
void dns_message_puttempoffsets(dns_message_t *msg, unsigned char **item);
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item);
void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);
// The rdataset must be disassociated.
void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item);
// The message frees the buffer at reset or destroy.
void dns_message_takebuffer(dns_message_t *msg, umo_buffer_t **buffer);

// --- Rendering ---------------------------------------------------------------------------
// The buffer must be empty (compression offsets count from its base). 19 when it
// cannot hold the header and the reserved space.
umo_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     umo_buffer_t *buffer);
// Renders the rdatasets of a section not yet rendered. When the space runs out the
// section stops after the last whole RRset that fitted (compression rolled back),
// TC is set for the answer and authority sections, and 19 is returned.
umo_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                       unsigned int options);
// Writes the header, the OPT record and the TSIG or SIG(0) record.
umo_result_t dns_message_renderend(dns_message_t *msg);
// Forgets the rendering so far (the message can be rendered again).
void dns_message_renderreset(dns_message_t *msg);
umo_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space);
void dns_message_renderrelease(dns_message_t *msg, unsigned int space);
// Changes the rendering buffer to a larger one holding a copy of what was written.
umo_result_t dns_message_renderchangebuffer(dns_message_t *msg, umo_buffer_t *buffer);
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg);

// Turns a parsed request into its reply in place: QR set, flags other than RD and
// CD cleared, rcode NOERROR, every section but (optionally) the question emptied,
// OPT dropped; the TSIG becomes the query TSIG and the key stays. FORMERR when the
// header, or the wanted question, did not parse; the message is then unchanged.
umo_result_t dns_message_reply(dns_message_t *msg, bool want_question_section);

// --- EDNS --------------------------------------------------------------------------------
// Gives the message an OPT rdataset (a temporary of this message, which owns it
// from now on, also when 19 is returned because the reserved room does not fit).
// NULL removes the current one.
umo_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt);
dns_rdataset_t *dns_message_getopt(dns_message_t *msg);
// Builds an OPT rdataset into *rdsp: class = udpsize, TTL = version << 16 | flags
// (the extended rcode is filled in at renderend), rdata = the options in order.
umo_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **rdsp,
                                  unsigned int version, uint16_t udpsize, unsigned int flags,
                                  const dns_ednsopt_t *ednsopts, size_t count);

// --- Signatures --------------------------------------------------------------------------
// Signs the message with key at renderend (NULL: no TSIG). Reserves the room.
umo_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key);
dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg);
// The TSIG record the next message chains on (a buffer holding its rdata, copied).
umo_result_t dns_message_setquerytsig(dns_message_t *msg, umo_buffer_t *querytsig);
// A new buffer (from mctx) holding this message's TSIG rdata; *querytsig NULL when
// the message has none.
umo_result_t dns_message_getquerytsig(dns_message_t *msg, umo_mem_t *mctx,
                                      umo_buffer_t **querytsig);
// The TSIG rdataset and its owner, or NULL.
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner);
// Signs the message with a SIG(0) record at renderend (NULL: none), valid from
// five minutes before the signing time to five minutes after it. The key is
// attached and room for the record reserved; DST_R_NOTPRIVATEKEY for a key
// without its private part. Not with a TSIG key.
umo_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key);
dst_key_t *dns_message_getsig0key(dns_message_t *msg);
dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner);
// Checks the message's TSIG (against msg->tsigkey, or the view's key rings when a
// view is given) or SIG(0). Success when it carries neither and none is expected.
umo_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view);
// SIG(0) through a view needs the signer's KEY record, which views cannot look
// up yet: such a message gives 27 there.
//
// Checks the message's SIG(0) against key: 23 when the message has none; the
// record must name the key (owner, algorithm, tag: else 0x10028 with sig0status
// BADKEY); 0x10029 after its expiration or 0x1002a before its inception (status
// BADTIME); 0x10028 for a bad signature (BADSIG); a FORMERR class result for a
// malformed record. On success sig0status is 0 and dns_message_signer gives the
// signer name.
umo_result_t dns_message_checksig_sig0(dns_message_t *msg, dst_key_t *key);
// Forgets an earlier check (and the key it found) and checks again.
umo_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view);
// The name the message is signed by: 0 with the name copied into signer, 23 when
// unsigned, 0x10036 when signed but not yet checked, 0x10037 for a key without
// identity, or the check's failure (0x10026, 0x10027).
umo_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer);

// --- Text --------------------------------------------------------------------------------
// Every function appends to target and returns 19, leaving target as it was, when
// the text does not fit.
umo_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style, unsigned int flags,
                                       umo_buffer_t *target);
umo_result_t dns_message_pseudosectiontotext(dns_message_t *msg, dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             unsigned int flags, umo_buffer_t *target);
// The ";; ->>HEADER<<-" and ";; flags:" lines.
umo_result_t dns_message_headertotext(dns_message_t *msg, const dns_master_style_t *style,
                                      unsigned int flags, umo_buffer_t *target);
// OPT pseudo-section, the four sections, then TSIG and SIG(0) pseudo-sections.
umo_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                unsigned int flags, umo_buffer_t *target);
