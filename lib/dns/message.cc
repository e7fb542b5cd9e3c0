// Messages: wire parsing into sections, rendering within a size limit, the reply
// turn-around, EDNS and the TSIG/SIG(0) hooks. Text output is at the end.
//
// Memory. Every object a message makes or lends comes from its arena, recycled
// through free lists while the message lives and released in one step at reset.
// Names and rdatasets are wrapped so the message can find, at reset, those still
// holding something outside the arena (a name filled by dns_name_dup, an rdataset
// bound to a database node) and release it. Rdata is decoded into a scratch area
// inside the message and copied into the arena at its exact size; only rdata
// larger than the scratch area (big TXT or key records) uses a heap scratch
// buffer, which is kept for later messages.
//
// Parsing never trusts a count: every field is checked against the bytes left,
// and every failure is a result that dns_result_torcode turns into FORMERR.
#include <dns/message.h>

#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>

// Checking against a view's key rings belongs to the view module; it is reached
// through this hook so that programs without views link without it.
umo_result_t dns_view_checksig(dns_view_t *view, umo_buffer_t *source, dns_message_t *msg)
    __attribute__((weak));

namespace {

constexpr size_t ARENA_CHUNK = 8192;
// Decoding starts in the 2048 bytes kept inside the message. When they do not suffice, read_rdata
// runs the decoder a second time into the big buffer.
constexpr unsigned int SCRATCH_SIZE = 2048;
// Holds an rdata of the greatest legal length with a byte to spare. The same constant is given
// back as the size when dns_message_destroy frees the buffer, so both uses must change together.
constexpr unsigned int BIGSCRATCH_SIZE = DNS_RDATA_MAXLENGTH + 1;
// The three masks split the header's second word without overlap: 0x87f0, 0x7800 and 0x000f add up
// to 0xffff. A word of 0x8583 gives flags 0x8580, opcode 0 and rcode 3.
constexpr unsigned int FLAG_MASK = 0x87f0u;  // QR AA TC RD RA Z AD CD
// An UPDATE, opcode 5, stands in the word as 0x2800: masked with 0x7800 and shifted right by 11 it
// gives 5 again, and write_header goes the other way.
constexpr unsigned int OPCODE_MASK = 0x7800u;
constexpr unsigned int OPCODE_SHIFT = 11;
constexpr unsigned int RCODE_MASK = 0x000fu;

// The magics mark a wrapper made by a message. Putting back a name or rdataset that came from
// elsewhere then stops at a REQUIRE in as_tempname or as_temprdataset instead of entering a free
// list. They do not tell which message made it.
constexpr unsigned int TEMPNAME_MAGIC = UMO_MAGIC('M', 't', 'N', 'm');
constexpr unsigned int TEMPRDS_MAGIC = UMO_MAGIC('M', 't', 'R', 's');

// Callers hold a plain dns_name_t pointer and as_tempname casts it back, so the name must stay the
// first member. A wrapper stays on the allnext chain from its making until the reset, while
// freenext is used only while it lies on the free list.
struct tempname {
  dns_name_t name;  // first: the name's address is the wrapper's
  unsigned int magic;
  // True between get and put. msg_clear releases only wrappers in use, as those on the free list
  // were already emptied, and the put functions refuse a wrapper that is returned twice.
  bool inuse;
  tempname *allnext;   // every wrapper of the message
  tempname *freenext;  // free list
  // Label offsets for the name, attached by dns_name_init. One byte per offset is enough because a
  // wire name is at most 255 bytes long.
  unsigned char offsets[DNS_NAME_MAXLABELS];
};

// The same arrangement for rdatasets: the rdataset comes first for the cast back, one chain holds
// all wrappers for the reset and the other holds the free ones.
struct temprdataset {
  dns_rdataset_t rds;  // first
  unsigned int magic;
  bool inuse;
  temprdataset *allnext;
  temprdataset *freenext;
};

// Laid over the first bytes of a returned rdata, rdatalist or offsets block, so the free lists
// need no memory of their own. The object's old content is partly overwritten and has to be
// initialized when it is taken again.
struct freenode {
  freenode *next;
};

// Open hash of the names of one section while it is parsed (chained through the
// names' hashlink, which the name module leaves to the owner).
struct nametable {
  // Null means the section is searched linearly, either because it is small or because the arena
  // had no room for the table.
  dns_name_t **buckets = nullptr;
  // Bucket count minus one. The count is a power of two, so hash & mask picks a bucket without a
  // division.
  unsigned int mask = 0;
};

}  // namespace

// Wrappers held in the message itself, outside the arena: after every reset the
// first ones made come from there, so that the names and rdatasets of a usual
// query and its answer cost no arena slice each. They are made, listed and
// recycled exactly as the arena's are.
constexpr unsigned int KEPT_NAMES = 4;
constexpr unsigned int KEPT_RDATASETS = 4;

// The message's memory bookkeeping, allocated beside the message and freed with it. The list heads
// may point into the arena, so msg_clear drops them whenever it resets the arena.
struct dns_msgmem {
  umo_arena_t *arena;
  tempname *allnames;
  tempname *freenames;
  temprdataset *allrdatasets;
  temprdataset *freerdatasets;
  freenode *freerdata;
  freenode *freerdatalists;
  freenode *freeoffsets;
  // These buffers live outside the arena. Names and rdata that point into them stay valid until
  // msg_clear frees them.
  UMO_LIST(umo_buffer_t) buffers;  // taken over with dns_message_takebuffer
  unsigned char *bigscratch;       // heap, kept across resets
  // Counts wrappers handed out of the array for the first time. It does not go down when a name is
  // put back, since that wrapper then comes round again through the free list.
  unsigned int kept_names_made;      // of kept_names, since the last reset
  unsigned int kept_rdatasets_made;  // of kept_rdatasets
  // Set once the question buffer below has been lent out. Returning the name does not clear it;
  // only a reset does.
  bool question_taken;               // since the last reset
  tempname kept_names[KEPT_NAMES];
  temprdataset kept_rdatasets[KEPT_RDATASETS];
  unsigned char question[DNS_NAME_MAXWIRE];  // the data of a query's one question name
  // Its content lasts until the next read_rdata call, so nothing may keep a pointer into it.
  unsigned char scratch[SCRATCH_SIZE];
};

// --- Memory ------------------------------------------------------------------------------

static void *arena_get(dns_message_t *msg, size_t size) {
  void *p = umo_arena_get(msg->mem->arena, size);
  return p;
}

// Gets from a name to its wrapper by a cast, which works because the name is the wrapper's first
// member. The magic check comes before any other wrapper field is used.
static tempname *as_tempname(dns_name_t *name) {
  auto *t = reinterpret_cast<tempname *>(name);
  REQUIRE(t->magic == TEMPNAME_MAGIC);
  return t;
}

static temprdataset *as_temprdataset(dns_rdataset_t *rds) {
  auto *t = reinterpret_cast<temprdataset *>(rds);
  REQUIRE(t->magic == TEMPRDS_MAGIC);
  return t;
}

// Looks in the free list, then among the wrappers held in the message, then in the arena. The
// caller's pointer must be null on entry, which catches a name about to be leaked by overwriting.
umo_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item == nullptr);
  dns_msgmem_t *mem = msg->mem;
  tempname *t = mem->freenames;
  if (t != nullptr) {
    mem->freenames = t->freenext;
  } else {
    t = mem->kept_names_made < KEPT_NAMES
            ? &mem->kept_names[mem->kept_names_made++]
            : static_cast<tempname *>(arena_get(msg, sizeof(tempname)));
    if (t == nullptr) return UMO_R_NOMEMORY;
    // Only a wrapper being made gets its magic and joins allnames. A recycled one is still on that
    // list, and adding it again would tie the list into a loop.
    t->magic = TEMPNAME_MAGIC;
    t->allnext = mem->allnames;
    mem->allnames = t;
  }
  t->inuse = true;
  t->freenext = nullptr;
  // Runs for recycled names too, because dns_message_puttempname left them invalidated. It also
  // ties the name to the wrapper's own offsets table.
  dns_name_init(&t->name, t->offsets);
  *item = &t->name;
  return UMO_R_SUCCESS;
}

// The name must be off its section's list and own no rdatasets, or those lists would go on
// pointing at a recycled wrapper. release_name does the emptying first. Name data in the arena is
// not given back before the reset.
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item != nullptr);
  tempname *t = as_tempname(*item);
  REQUIRE(t->inuse);
  REQUIRE(!UMO_LINK_LINKED(&t->name, link));
  REQUIRE(UMO_LIST_EMPTY(t->name.list));
  // A name filled by dns_name_dup owns memory from the message's memory context, which the arena
  // reset would not return.
  if (dns_name_dynamic(&t->name))
    dns_name_free(&t->name, msg->mctx);  // also invalidates
  else
    dns_name_invalidate(&t->name);
  t->inuse = false;
  t->freenext = msg->mem->freenames;
  msg->mem->freenames = t;
  *item = nullptr;
}

// Same order of sources as dns_message_gettempname. The rdataset comes back initialized but bound
// to nothing; the caller binds it to a list, a question or a database node.
umo_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item == nullptr);
  dns_msgmem_t *mem = msg->mem;
  temprdataset *t = mem->freerdatasets;
  if (t != nullptr) {
    mem->freerdatasets = t->freenext;
  } else {
    t = mem->kept_rdatasets_made < KEPT_RDATASETS
            ? &mem->kept_rdatasets[mem->kept_rdatasets_made++]
            : static_cast<temprdataset *>(arena_get(msg, sizeof(temprdataset)));
    if (t == nullptr) return UMO_R_NOMEMORY;
    t->magic = TEMPRDS_MAGIC;
    // Recycled rdatasets skip this step, as they never left the list that msg_clear walks.
    t->allnext = mem->allrdatasets;
    mem->allrdatasets = t;
  }
  t->inuse = true;
  t->freenext = nullptr;
  dns_rdataset_init(&t->rds);
  *item = &t->rds;
  return UMO_R_SUCCESS;
}

// The rdataset must already be disassociated, since recycling a bound one would lose the reference
// to its source. release_rdataset does both steps for the code here. It must also be off any
// name's list.
void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item != nullptr);
  temprdataset *t = as_temprdataset(*item);
  REQUIRE(t->inuse);
  REQUIRE(!dns_rdataset_isassociated(&t->rds));
  dns_rdataset_invalidate(&t->rds);
  t->inuse = false;
  t->freenext = msg->mem->freerdatasets;
  msg->mem->freerdatasets = t;
  *item = nullptr;
}

// Shared by the object types that need no wrapper. They carry no in-use mark and msg_clear does
// not visit them, so they must not own anything outside the arena. The free list head is passed by
// reference and moves on to the next node when one is taken.
template <class T> static T *get_plain(dns_message_t *msg, freenode *&freelist) {
  static_assert(sizeof(T) >= sizeof(freenode));
  void *p;
  if (freelist != nullptr) {
    p = freelist;
    freelist = freelist->next;
  } else {
    p = arena_get(msg, sizeof(T));
  }
  return static_cast<T *>(p);
}

// Writes the link over the object's first bytes, so the object must be off every list and out of
// use before it gets here.
template <class T> static void put_plain(freenode *&freelist, T *p) {
  auto *n = reinterpret_cast<freenode *>(p);
  n->next = freelist;
  freelist = n;
}

umo_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item == nullptr);
  auto *r = get_plain<dns_rdata_t>(msg, msg->mem->freerdata);
  if (r == nullptr) return UMO_R_NOMEMORY;
  // Needed for each rdata taken, because recycled memory still holds the free list's link and
  // fresh arena memory has not been set up as an rdata.
  dns_rdata_init(r);
  *item = r;
  return UMO_R_SUCCESS;
}

// The rdata has to be unlinked from its rdatalist first. Bytes it points to in the arena stay
// there until the reset.
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item != nullptr);
  put_plain(msg->mem->freerdata, *item);
  *item = nullptr;
}

umo_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item == nullptr);
  auto *l = get_plain<dns_rdatalist_t>(msg, msg->mem->freerdatalists);
  if (l == nullptr) return UMO_R_NOMEMORY;
  dns_rdatalist_init(l);
  *item = l;
  return UMO_R_SUCCESS;
}

// The list must no longer back a bound rdataset, because its first bytes become a free list link
// at once.
void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item != nullptr);
  put_plain(msg->mem->freerdatalists, *item);
  *item = nullptr;
}

namespace {
// Gives get_plain and put_plain a type to work with. The array is the sole member, so its address
// is also the block's address, which the cast in dns_message_puttempoffsets relies on.
struct offsetsblock {
  unsigned char offsets[DNS_NAME_MAXLABELS];
};
}  // namespace

umo_result_t dns_message_gettempoffsets(dns_message_t *msg, unsigned char **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item == nullptr);
  auto *o = get_plain<offsetsblock>(msg, msg->mem->freeoffsets);
  if (o == nullptr) return UMO_R_NOMEMORY;
  *item = o->offsets;
  return UMO_R_SUCCESS;
}

void dns_message_puttempoffsets(dns_message_t *msg, unsigned char **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(item != nullptr && *item != nullptr);
  put_plain(msg->mem->freeoffsets, reinterpret_cast<offsetsblock *>(*item));
  *item = nullptr;
}

// The message becomes the buffer's owner and frees it at the next reset or at destruction. The
// caller's pointer is cleared so that it is not freed twice.
void dns_message_takebuffer(dns_message_t *msg, umo_buffer_t **buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(buffer != nullptr && UMO_BUFFER_VALID(*buffer));
  UMO_LIST_APPEND(msg->mem->buffers, *buffer, link);
  *buffer = nullptr;
}

// Disassociates and returns an rdataset the message owns.
static void release_rdataset(dns_message_t *msg, dns_rdataset_t **rdsp) {
  // Null is accepted, so callers can pass optional fields such as msg->opt without testing them.
  if (*rdsp == nullptr) return;
  // Comes before the put, which refuses an rdataset that is still bound. The rdatalist and rdata
  // behind it are not put on their free lists here.
  if (dns_rdataset_isassociated(*rdsp)) dns_rdataset_disassociate(*rdsp);
  dns_message_puttemprdataset(msg, rdsp);
}

// Releases the rdatasets before the name, because dns_message_puttempname demands an empty list.
// The caller must have unlinked the name from its section.
static void release_name(dns_message_t *msg, dns_name_t **namep) {
  dns_name_t *name = *namep;
  if (name == nullptr) return;
  while (!UMO_LIST_EMPTY(name->list)) {
    dns_rdataset_t *rds = UMO_LIST_HEAD(name->list);
    UMO_LIST_UNLINK(name->list, rds, link);
    release_rdataset(msg, &rds);
  }
  dns_message_puttempname(msg, namep);
}

// Unlinks each name before releasing it, then clears the cursor, which could otherwise point at a
// recycled wrapper. The section's count is left alone; dns_message_reply sets the counts itself.
static void release_section(dns_message_t *msg, dns_section_t section) {
  dns_namelist_t &list = msg->sections[section];
  while (!UMO_LIST_EMPTY(list)) {
    dns_name_t *name = UMO_LIST_HEAD(list);
    UMO_LIST_UNLINK(list, name, link);
    release_name(msg, &name);
  }
  msg->cursors[section] = nullptr;
}

// --- Life cycle --------------------------------------------------------------------------

static void init_fields(dns_message_t *msg, unsigned int intent) {
  msg->id = 0;
  msg->flags = 0;
  msg->rcode = 0;
  msg->opcode = 0;
  msg->rdclass = 0;
  for (int i = 0; i < DNS_SECTION_MAX; i++) {
    msg->counts[i] = 0;
    UMO_LIST_INIT(msg->sections[i]);
    msg->cursors[i] = nullptr;
  }
  msg->opt = nullptr;
  msg->sig0 = nullptr;
  msg->sig0name = nullptr;
  msg->tsig = nullptr;
  msg->tsigname = nullptr;
  msg->from_to_wire = intent;
  msg->header_ok = false;
  msg->question_ok = false;
  msg->tcp_continuation = false;
  msg->verified_sig = false;
  msg->verify_attempted = false;
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->reserved = 0;
  msg->opt_reserved = 0;
  msg->sig_reserved = 0;
  // No section has been rendered yet; dns_message_rendersection stores the section number here.
  msg->state = -1;
  msg->order = nullptr;
  msg->order_arg = nullptr;
  msg->saved.base = nullptr;
  msg->saved.length = 0;
  // No signature record has been seen. Parsing stores the byte offset at which the TSIG or SIG(0)
  // record begins.
  msg->sigstart = -1;
  msg->tsigkey = nullptr;
  msg->querytsig = nullptr;
  msg->tsigctx = nullptr;
  msg->tsigstatus = 0;
  msg->querytsigstatus = 0;
  msg->sig0status = 0;
  msg->sig0key = nullptr;
  msg->fixedtime = false;
  msg->now = 0;
}

umo_result_t dns_message_create(umo_mem_t *mctx, unsigned int intent, dns_message_t **msgp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(msgp != nullptr && *msgp == nullptr);
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  auto *msg = static_cast<dns_message_t *>(umo_mem_get(mctx, sizeof(dns_message_t)));
  auto *mem = static_cast<dns_msgmem_t *>(umo_mem_get(mctx, sizeof(dns_msgmem_t)));
  msg->magic = DNS_MESSAGE_MAGIC;
  msg->mctx = nullptr;
  // Holds a reference to the memory context for the message's whole life; dns_message_destroy
  // gives it up together with the message's own memory.
  umo_mem_attach(mctx, &msg->mctx);
  msg->mem = mem;
  mem->arena = nullptr;
  umo_result_t result = umo_arena_create(mctx, ARENA_CHUNK, &mem->arena);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  mem->allnames = nullptr;
  mem->freenames = nullptr;
  mem->allrdatasets = nullptr;
  mem->freerdatasets = nullptr;
  mem->freerdata = nullptr;
  mem->freerdatalists = nullptr;
  mem->freeoffsets = nullptr;
  // The two arrays of kept wrappers are not initialized here. An entry counts as valid only when
  // its index is below the counter.
  mem->kept_names_made = 0;
  mem->kept_rdatasets_made = 0;
  mem->question_taken = false;
  UMO_LIST_INIT(mem->buffers);
  // Allocated at the first rdata that needs it, in read_rdata.
  mem->bigscratch = nullptr;
  init_fields(msg, intent);
  *msgp = msg;
  return UMO_R_SUCCESS;
}

// Releases everything the message holds outside its arena, then the arena's content.
static void msg_clear(dns_message_t *msg) {
  // The order matters: wrappers and their chains may lie in the arena, so all that they hold is
  // released first and the arena is reset last. The caller then has to run init_fields or free the
  // message, since released rdatasets are still referred to.
  dns_msgmem_t *mem = msg->mem;
  for (temprdataset *t = mem->allrdatasets; t != nullptr; t = t->allnext)
    if (t->inuse) dns_rdataset_release(&t->rds);  // dropped (or set up afresh) next
  for (tempname *t = mem->allnames; t != nullptr; t = t->allnext)
    if (t->inuse && dns_name_dynamic(&t->name)) dns_name_free(&t->name, msg->mctx);
  // Comes after the rdatasets and names, which may point into these buffers.
  while (!UMO_LIST_EMPTY(mem->buffers)) {
    umo_buffer_t *b = UMO_LIST_HEAD(mem->buffers);
    UMO_LIST_UNLINK(mem->buffers, b, link);
    umo_buffer_free(&b);
  }
  if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
  if (msg->tsigctx != nullptr) dns_tsigctx_destroy(&msg->tsigctx);
  if (msg->sig0key != nullptr) dst_key_free(&msg->sig0key);
  // These heads would point into recycled arena memory once it is reset. Wrappers kept in the
  // message are dropped from the lists as well and made anew when next needed.
  mem->allnames = nullptr;
  mem->freenames = nullptr;
  mem->allrdatasets = nullptr;
  mem->freerdatasets = nullptr;
  mem->freerdata = nullptr;
  mem->freerdatalists = nullptr;
  mem->freeoffsets = nullptr;
  mem->kept_names_made = 0;  // made afresh, as the arena's are
  mem->kept_rdatasets_made = 0;
  mem->question_taken = false;
  umo_arena_reset(mem->arena);
}

// Makes the message ready for another parse or rendering. The arena and the big scratch buffer
// stay allocated, so names, rdatasets and raw bytes obtained earlier from the message must not be
// used afterwards.
void dns_message_reset(dns_message_t *msg, unsigned int intent) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  msg_clear(msg);
  init_fields(msg, intent);
}

void dns_message_destroy(dns_message_t **msgp) {
  REQUIRE(msgp != nullptr && DNS_MESSAGE_VALID(*msgp));
  dns_message_t *msg = *msgp;
  *msgp = nullptr;
  msg_clear(msg);
  // The bookkeeping block holds the arena and big buffer pointers, so it is freed after them and
  // before the message.
  dns_msgmem_t *mem = msg->mem;
  umo_arena_destroy(&mem->arena);
  if (mem->bigscratch != nullptr) umo_mem_put(msg->mctx, mem->bigscratch, BIGSCRATCH_SIZE);
  umo_mem_put(msg->mctx, mem, sizeof(dns_msgmem_t));
  msg->magic = 0;
  // Copied to a local because the next call frees the memory in which msg->mctx is stored. Freeing
  // and detaching in one call keeps the context alive until the message has been returned to it.
  umo_mem_t *mctx = msg->mctx;
  umo_mem_putanddetach(&mctx, msg, sizeof(dns_message_t));
}

// --- Parsing -----------------------------------------------------------------------------

umo_result_t dns_message_peekheader(umo_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp) {
  REQUIRE(UMO_BUFFER_VALID(source));
  umo_region_t r;
  // Looks at the bytes without consuming them, so the source can still be handed to
  // dns_message_parse. Both outputs are optional. The flags are the raw word, opcode and rcode
  // bits included, unlike msg->flags.
  umo_buffer_remainingregion(source, &r);
  if (r.length < DNS_MESSAGE_HEADERLEN) return UMO_R_UNEXPECTEDEND;
  if (idp != nullptr) *idp = umo::get16(r.base);
  if (flagsp != nullptr) *flagsp = umo::get16(r.base + 2);
  return UMO_R_SUCCESS;
}

// Null unless dns_message_parse kept a copy, which it does for signed messages, for those of a
// signed stream or on request. The region lies in the arena and ends with the next reset.
const umo_region_t *dns_message_getrawmessage(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->saved.base != nullptr ? &msg->saved : nullptr;
}

namespace {

// A failure while parsing, as a FORMERR-class result.
umo_result_t as_formerr(umo_result_t result) {
  // A result that already maps to FORMERR keeps its detail; another failure is replaced by the
  // general one. An out-of-memory result must be tested before it gets here, or it would look like
  // a malformed message.
  if (dns_result_torcode(result) == dns_rcode_formerr) return result;
  return DNS_R_FORMERR;
}

// Rounds up to a power of two: 9 gives 16, and 0 or 1 gives 1. The doubling would wrap to zero for
// values above 2^31, but the counts passed here come from 16-bit header fields.
unsigned int pow2_at_least(unsigned int n) {
  unsigned int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// State of one dns_message_parse call, living on its stack. The section parsers share the read
// position, the decompression context and the name table, which table_init sets up again for each
// section that uses one.
struct parser {
  dns_message_t *msg;
  umo_buffer_t src;  // the message alone: offsets count from its first byte
  dns_decompress_t dctx;
  unsigned int options;
  // Set when a record was skipped or parsing ended early in a permitted way. It turns the final
  // result into DNS_R_RECOVERABLE.
  bool seen_problem = false;
  bool rdclass_set = false;  // the message's class is known (it may be 0)
  nametable table;

  bool best_effort() const { return (options & DNS_MESSAGEPARSE_BESTEFFORT) != 0; }
  // Bytes left in the message, not in the record being read.
  unsigned int remaining() const { return umo_buffer_remaininglength(&src); }
};

// Prepares the name table of a section about to be parsed. Small sections are
// searched linearly.
void table_init(parser &p, unsigned int count) {
  p.table.buckets = nullptr;
  p.table.mask = 0;
  // A header may claim up to 65535 records before one has been seen, so the table is capped. A
  // count of 9 gives 16 buckets and mask 15; a count of 5000 rounds to 8192 and is cut to 4096.
  if (count <= 8) return;
  unsigned int size = pow2_at_least(count);
  if (size > 4096) size = 4096;
  auto **b = static_cast<dns_name_t **>(arena_get(p.msg, size * sizeof(dns_name_t *)));
  // No failure: the buckets stay null and the section is searched linearly.
  if (b == nullptr) return;
  std::memset(b, 0, size * sizeof(dns_name_t *));
  p.table.buckets = b;
  p.table.mask = size - 1;
}

dns_name_t *table_find(parser &p, dns_namelist_t &section, const dns_name_t *name) {
  // Without a table the names are compared from the end of the section.
  if (p.table.buckets == nullptr) {
    // The previous record's owner is the most likely match.
    for (dns_name_t *n = UMO_LIST_TAIL(section); n != nullptr; n = UMO_LIST_PREV(n, link))
      if (dns_name_equal(n, name)) return n;
    return nullptr;
  }
  // Must be computed with the same arguments as in table_add, or names would be sought in the
  // wrong bucket. The stored hash is compared first, so the full comparison is mostly spared for
  // names that merely share a bucket.
  unsigned int h = dns_name_fullhash(name, false);
  for (dns_name_t *n = p.table.buckets[h & p.table.mask]; n != nullptr; n = n->hashlink.next)
    if (n->hashval == h && dns_name_equal(n, name)) return n;
  return nullptr;
}

void table_add(parser &p, dns_name_t *name) {
  if (p.table.buckets == nullptr) return;
  unsigned int h = dns_name_fullhash(name, false);
  name->hashval = h;
  dns_name_t **bucket = &p.table.buckets[h & p.table.mask];
  // New names go to the front of their bucket. The chain uses hashlink and not link, since the
  // name is on the section's list at the same time.
  name->hashlink.prev = nullptr;
  name->hashlink.next = *bucket;
  *bucket = name;
}

// A temporary name holding a copy of `wire` in the arena.
umo_result_t copy_name(parser &p, const dns_name_t *wire, dns_name_t **namep) {
  // The caller's name is overwritten by the next record, which is why each name that stays needs
  // its own copy.
  dns_name_t *name = nullptr;
  umo_result_t result = dns_message_gettempname(p.msg, &name);
  if (result != UMO_R_SUCCESS) return result;
  umo_region_t r;
  dns_name_toregion(wire, &r);
  auto *data = static_cast<unsigned char *>(arena_get(p.msg, r.length));
  if (data == nullptr) {
    dns_message_puttempname(p.msg, &name);
    return UMO_R_NOMEMORY;
  }
  std::memcpy(data, r.base, r.length);
  // The parsed name's labels and offsets hold for the copy: take them over
  // instead of scanning the copy again.
  dns_name_clone(wire, name);
  // Has to follow the clone, which leaves the name pointing at the bytes of the source name. Those
  // bytes are reused for the next record.
  name->ndata = data;
  *namep = name;
  return UMO_R_SUCCESS;
}

// Reads one rdata of rdlen bytes into the arena. Leaves src after the rdata on
// success and untouched on failure.
umo_result_t read_rdata(parser &p, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                        unsigned int rdlen, dns_rdata_t *rdata) {
  dns_message_t *msg = p.msg;
  // Limits the decoder to this record's rdata, so a field inside it cannot run on into the next
  // record.
  umo_buffer_setactive(&p.src, rdlen);
  umo_buffer_t target;
  umo_buffer_init(&target, msg->mem->scratch, SCRATCH_SIZE);
  umo_result_t result =
      dns_rdata_fromwire(rdata, rdclass, type, &p.src, &p.dctx, 0, &target);
  // The second try starts from the same place and relies on a failed decode leaving the read
  // position unchanged. The active region is set again for it.
  if (result == UMO_R_NOSPACE) {
    if (msg->mem->bigscratch == nullptr)
      msg->mem->bigscratch = static_cast<unsigned char *>(umo_mem_get(msg->mctx, BIGSCRATCH_SIZE));
    umo_buffer_init(&target, msg->mem->bigscratch, BIGSCRATCH_SIZE);
    umo_buffer_setactive(&p.src, rdlen);
    result = dns_rdata_fromwire(rdata, rdclass, type, &p.src, &p.dctx, 0, &target);
    // Decompressed beyond what any message could carry.
    if (result == UMO_R_NOSPACE) result = DNS_R_FORMATERR;
  }
  if (result != UMO_R_SUCCESS) return as_formerr(result);
  if (rdata->length > 0) {
    // Moves the result out of the scratch area, which the next record overwrites. rdata->length is
    // the decoded length, which can exceed rdlen when names in the rdata were compressed.
    auto *data = static_cast<unsigned char *>(arena_get(msg, rdata->length));
    if (data == nullptr) return UMO_R_NOMEMORY;
    std::memcpy(data, rdata->data, rdata->length);
    rdata->data = data;
  } else {
    // Keeps an rdata without content from pointing into the scratch area.
    rdata->data = nullptr;
  }
  return UMO_R_SUCCESS;
}

// A fresh rdataset over a fresh rdatalist.
umo_result_t new_rdataset(dns_message_t *msg, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t **rdsp,
                          dns_rdatalist_t **listp) {
  // Hands back the list as well, when asked, so that the caller can append rdata after the
  // binding. Failures leave the outputs unset and nothing on loan.
  dns_rdatalist_t *list = nullptr;
  dns_rdataset_t *rds = nullptr;
  umo_result_t result = dns_message_gettemprdatalist(msg, &list);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_message_gettemprdataset(msg, &rds);
  if (result != UMO_R_SUCCESS) {
    dns_message_puttemprdatalist(msg, &list);
    return result;
  }
  // Filled in before the binding. parse_section later compares the rdataset's own type, covers and
  // class, and lowers its TTL separately from the list's.
  list->rdclass = rdclass;
  list->type = type;
  list->covers = covers;
  list->ttl = ttl;
  result = dns_rdatalist_tordataset(list, rds);
  INSIST(result == UMO_R_SUCCESS);
  *rdsp = rds;
  if (listp != nullptr) *listp = list;
  return UMO_R_SUCCESS;
}

// Length of the uncompressed name at the start of d (n bytes) with its label
// offsets and count: what dns_name_fromwire reads there when the name has no
// pointer and breaks no limit. 0 for anything else, which is left to it.
unsigned int plain_name(const unsigned char *d, unsigned int n, unsigned char *offsets,
                        unsigned int *labels) {
  // For the bytes 3 'w' 'w' 'w' 0, the first round notes offset 0 and moves to 4, the second notes
  // offset 4 and meets the root label. The result is length 5 with 2 labels.
  unsigned int pos = 0, count = 0;
  for (;;) {
    if (pos >= n) return 0;
    unsigned int c = d[pos];
    // Gives up on a length byte above 63, which is how a compression pointer shows itself, on a
    // name that would pass 255 bytes, and on a label that does not end within the n bytes.
    if (c > DNS_NAME_LABELLEN || pos + 1 + c > DNS_NAME_MAXWIRE || c >= n - pos) return 0;
    offsets[count++] = (unsigned char)pos;
    pos += 1 + c;
    if (c == 0) break;
  }
  *labels = count;
  return pos;
}

// The one question of a query whose name is written out in full, the usual
// request: read in place into the message's own name, with the same results
// (and the same bytes consumed on failure) as the general loop below, which
// takes several questions and any name plain_name leaves to dns_name_fromwire.
// False when it does not apply; then nothing was consumed or allocated.
bool quick_question(parser &p, umo_result_t *result) {
  dns_message_t *msg = p.msg;
  if (msg->counts[DNS_SECTION_QUESTION] != 1) return false;
  umo_buffer_setactive(&p.src, p.remaining());
  unsigned char offsets[DNS_NAME_MAXLABELS];
  unsigned int labels = 0;
  // Stays at the start of the name while the read position moves on, so type and class are read at
  // fixed distances from it. A 13-byte name makes a question of 17 bytes.
  const unsigned char *d = umo_buffer_current(&p.src);
  unsigned int len = plain_name(d, p.remaining(), offsets, &labels);
  if (len == 0) return false;
  // Moved before the length check so that a question cut off after its name has consumed the name,
  // as in the general loop.
  p.src.current += len;
  if (p.remaining() < 4) {
    *result = UMO_R_UNEXPECTEDEND;
    return true;
  }
  dns_rdatatype_t type = umo::get16(d + len);
  dns_rdataclass_t rdclass = umo::get16(d + len + 2);
  p.src.current += 4;
  // Set before the type is judged, as in the general loop, so a question refused for its type
  // still leaves its class in the message.
  msg->rdclass = rdclass;
  p.rdclass_set = true;
  if (type == dns_rdatatype_opt || type == dns_rdatatype_tsig) {
    *result = DNS_R_FORMERR;
    return true;
  }

  dns_name_t *name = nullptr;
  *result = dns_message_gettempname(msg, &name);
  if (*result != UMO_R_SUCCESS) return true;
  // The name's data lives in the message, like the arena's, until the reset.
  dns_msgmem_t *mem = msg->mem;
  // The buffer in the message can hold one name between resets. If it has been lent already, the
  // data goes to the arena like that of other names.
  unsigned char *data = mem->question_taken ? static_cast<unsigned char *>(arena_get(msg, len))
                                            : mem->question;
  mem->question_taken = true;
  if (data == nullptr) {
    // Gives back the unlinked name. Later failures leave the linked name in the section, where the
    // next reset finds it.
    dns_message_puttempname(msg, &name);
    *result = UMO_R_NOMEMORY;
    return true;
  }
  std::memcpy(data, d, len);
  // The fields are set directly, as plain_name has found all that a scan would. The name is
  // absolute because plain_name accepts a name only when it ends in the root label.
  name->ndata = data;
  name->length = len;
  name->labels = labels;
  name->attributes = DNS_NAMEATTR_ABSOLUTE;
  for (unsigned int i = 0; i < labels; i++) name->offsets[i] = offsets[i];  // a few
  UMO_LIST_APPEND(msg->sections[DNS_SECTION_QUESTION], name, link);

  dns_rdataset_t *rds = nullptr;
  *result = dns_message_gettemprdataset(msg, &rds);
  if (*result != UMO_R_SUCCESS) return true;
  // A question rdataset has a class and a type but no data. The attribute set below also keeps
  // write_rdataset from using the sorted renderer for it.
  dns_rdataset_makequestion(rds, rdclass, type);
  rds->attributes |= DNS_RDATASETATTR_QUESTION;
  UMO_LIST_APPEND(name->list, rds, link);
  return true;
}

// Also reads the zone section of an UPDATE, which has the same place and form. The class found
// here becomes the one against which later records are checked.
umo_result_t parse_question(parser &p) {
  dns_message_t *msg = p.msg;
  dns_namelist_t &section = msg->sections[DNS_SECTION_QUESTION];
  umo_result_t quick;
  if (quick_question(p, &quick)) return quick;
  dns_fixedname_t fixed;
  // One fixed buffer serves all the questions in turn; copy_name saves those that open a new
  // entry.
  dns_name_t *wire = dns_fixedname_init(&fixed);
  table_init(p, msg->counts[DNS_SECTION_QUESTION]);

  for (unsigned int i = 0; i < msg->counts[DNS_SECTION_QUESTION]; i++) {
    umo_buffer_setactive(&p.src, p.remaining());
    umo_result_t result = dns_name_fromwire(wire, &p.src, &p.dctx, 0, nullptr);
    if (result != UMO_R_SUCCESS) return as_formerr(result);
    // Two bytes of type and two of class must follow the name.
    if (p.remaining() < 4) return UMO_R_UNEXPECTEDEND;
    dns_rdatatype_t type = umo_buffer_getuint16(&p.src);
    dns_rdataclass_t rdclass = umo_buffer_getuint16(&p.src);

    // Every question asks about one class; OPT and TSIG are never asked for.
    if (i == 0) {
      msg->rdclass = rdclass;
      p.rdclass_set = true;
    } else if (rdclass != msg->rdclass) {
      return DNS_R_FORMERR;
    }
    if (type == dns_rdatatype_opt || type == dns_rdatatype_tsig) return DNS_R_FORMERR;

    // Questions for the same name share one entry: A and AAAA for one name give a single name with
    // two rdatasets, whereas A asked twice is refused.
    dns_name_t *name = table_find(p, section, wire);
    if (name == nullptr) {
      result = copy_name(p, wire, &name);
      if (result != UMO_R_SUCCESS) return result;
      UMO_LIST_APPEND(section, name, link);
      table_add(p, name);
    } else {
      for (dns_rdataset_t *r = UMO_LIST_HEAD(name->list); r != nullptr;
           r = UMO_LIST_NEXT(r, link))
        if (r->type == type) return DNS_R_FORMERR;  // asked twice
    }
    dns_rdataset_t *rds = nullptr;
    result = dns_message_gettemprdataset(msg, &rds);
    if (result != UMO_R_SUCCESS) return result;
    dns_rdataset_makequestion(rds, rdclass, type);
    rds->attributes |= DNS_RDATASETATTR_QUESTION;
    UMO_LIST_APPEND(name->list, rds, link);
  }
  return UMO_R_SUCCESS;
}

// How an UPDATE record of the prerequisite or update section carries its data.
enum class updform { normal, empty, zoneclass };

// In an UPDATE the class states the operation rather than the class of the data. parse_section
// calls this only when the opcode is UPDATE.
updform update_form(dns_section_t section, dns_rdataclass_t rdclass) {
  if (section == DNS_SECTION_PREREQUISITE &&
      (rdclass == dns_rdataclass_any || rdclass == dns_rdataclass_none))
    return updform::empty;  // RRset / name (not) in use: no data
  if (section == DNS_SECTION_UPDATE && rdclass == dns_rdataclass_any)
    return updform::empty;  // delete an RRset or a name
  if (section == DNS_SECTION_UPDATE && rdclass == dns_rdataclass_none)
    return updform::zoneclass;  // delete one record: data in the zone's class
  return updform::normal;
}

// Types that make sense in a question but not as stored data, so a record of such a type is
// malformed. UPDATE is exempt in the caller, where type ANY in a deletion stands for all RRsets of
// a name.
bool is_query_meta(dns_rdatatype_t type) {
  return type == dns_rdatatype_any || type == dns_rdatatype_axfr ||
         type == dns_rdatatype_ixfr || type == dns_rdatatype_maila ||
         type == dns_rdatatype_mailb;
}

// Parses one record section. Returns a failure when parsing must stop; a record
// that is malformed but skippable is skipped under best effort.
umo_result_t parse_section(parser &p, dns_section_t sectionid) {
  dns_message_t *msg = p.msg;
  const unsigned int count = msg->counts[sectionid];
  if (count == 0) return UMO_R_SUCCESS;  // the usual query: nothing past the question
  dns_namelist_t &section = msg->sections[sectionid];
  const bool update = msg->opcode == dns_opcode_update;
  // With separate set, each record gets a name and an rdataset of its own, in wire order. UPDATE
  // needs this because its records are operations carried out in sequence, and merging by owner
  // would lose that sequence.
  const bool separate = (p.options & DNS_MESSAGEPARSE_PRESERVEORDER) != 0 ||
                        (update && (sectionid == DNS_SECTION_PREREQUISITE ||
                                    sectionid == DNS_SECTION_UPDATE));
  dns_fixedname_t fixed;
  dns_name_t *wire = dns_fixedname_init(&fixed);
  if (!separate) table_init(p, count);

  for (unsigned int i = 0; i < count; i++) {
    // Kept for a signature record: its starting offset is where the signed part of the message
    // ends.
    const unsigned int recstart = p.src.current;
    umo_buffer_setactive(&p.src, p.remaining());
    umo_result_t result = dns_name_fromwire(wire, &p.src, &p.dctx, 0, nullptr);
    if (result != UMO_R_SUCCESS) return as_formerr(result);
    // The fixed fields after the owner take 10 bytes: type 2, class 2, TTL 4 and rdata length 2.
    if (p.remaining() < 10) return UMO_R_UNEXPECTEDEND;
    dns_rdatatype_t type = umo_buffer_getuint16(&p.src);
    dns_rdataclass_t rdclass = umo_buffer_getuint16(&p.src);
    dns_ttl_t ttl = umo_buffer_getuint32(&p.src);
    unsigned int rdlen = umo_buffer_getuint16(&p.src);
    // Checked before the record is judged, so that datastart + rdlen lies inside the message and a
    // bad record can be skipped.
    if (p.remaining() < rdlen) return UMO_R_UNEXPECTEDEND;
    const unsigned int datastart = p.src.current;

    const bool last = i + 1 == count;
    const bool additional = sectionid == DNS_SECTION_ADDITIONAL;
    // Checks that need no rdata. A failure here leaves the record skippable.
    umo_result_t check = UMO_R_SUCCESS;
    // One OPT at most, in the additional section and owned by the root, whose name counts as one
    // label.
    if (type == dns_rdatatype_opt) {
      if (!additional || msg->opt != nullptr || dns_name_countlabels(wire) != 1)
        check = DNS_R_FORMERR;
    } else if (type == dns_rdatatype_tsig) {
      // TSIG has to be the last record of the message, with class ANY, and cannot stand beside a
      // SIG(0), which also claims the last place.
      if (!additional || !last || rdclass != dns_rdataclass_any || msg->sig0 != nullptr)
        check = DNS_R_FORMERR;
    } else if (type == dns_rdatatype_tkey || type == dns_rdatatype_sig) {
      // Class ANY is theirs (TKEY, SIG(0)).
    } else if (!update && is_query_meta(type)) {
      check = DNS_R_FORMERR;
    } else if (!p.rdclass_set && !update) {
      // With no question to give the class, the first ordinary record sets it. An UPDATE takes its
      // class from the zone section instead.
      msg->rdclass = rdclass;
      p.rdclass_set = true;
    } else if (rdclass != msg->rdclass) {
      // ANY and NONE are operations in the prerequisite and update sections of an UPDATE.
      // Elsewhere a record must have the message's class.
      if (!update || (rdclass != dns_rdataclass_any && rdclass != dns_rdataclass_none) ||
          sectionid == DNS_SECTION_ADDITIONAL)
        check = DNS_R_FORMERR;
    }
    // OPT is left alone because its TTL field carries the extended rcode, the version and the
    // flags, where a set top bit is legal.
    if (type != dns_rdatatype_opt && type != dns_rdatatype_tsig && ttl > 0x7fffffffu)
      ttl = 0;  // a TTL with the top bit set means zero

    dns_rdata_t *rdata = nullptr;
    if (check == UMO_R_SUCCESS) {
      result = dns_message_gettemprdata(msg, &rdata);
      if (result != UMO_R_SUCCESS) return result;
      updform form = update ? update_form(sectionid, rdclass) : updform::normal;
      // These operations name an RRset or an owner and carry no data, so a nonzero rdata length is
      // an error. The flag marks the rdata as an operation without content.
      if (form == updform::empty) {
        if (rdlen != 0) {
          check = DNS_R_FORMERR;
        } else {
          rdata->data = nullptr;
          rdata->length = 0;
          rdata->rdclass = rdclass;
          rdata->type = type;
          rdata->flags = DNS_RDATA_UPDATE;
        }
      } else {
        // Class NONE says nothing about how the data is laid out, so a record to be deleted is
        // decoded in the zone's class. The rdataset made below still gets NONE, which shows the
        // deletion.
        dns_rdataclass_t dataclass = form == updform::zoneclass ? msg->rdclass : rdclass;
        check = read_rdata(p, dataclass, type, rdlen, rdata);
        // Running out of memory ends the parse even under best effort; skipping is meant for
        // malformed records.
        if (check == UMO_R_NOMEMORY) return check;
      }
      // Nothing has linked the rdata yet, so it can be used again by the next record.
      if (check != UMO_R_SUCCESS) dns_message_puttemprdata(msg, &rdata);
    }

    dns_rdatatype_t covers = 0;
    bool sig0 = false;
    // The covered type is the first two bytes of the rdata. The length test matters for an UPDATE
    // that deletes signatures, where the rdata is empty and covers stays 0.
    if (check == UMO_R_SUCCESS &&
        (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) && rdata->length >= 2) {
      covers = dns_rdata_covers(rdata);
      if (type == dns_rdatatype_sig && covers == 0) {
        // SIG(0): the last record of the additional section, class ANY.
        if (!additional || !last || rdclass != dns_rdataclass_any) {
          check = DNS_R_FORMERR;
          dns_message_puttemprdata(msg, &rdata);
        } else {
          sig0 = true;
        }
      }
    }

    if (check != UMO_R_SUCCESS) {
      if (!p.best_effort()) return check;
      // Skip the record: its length is known.
      p.seen_problem = true;
      // The read position depends on which check failed, so it is set to the record's end. The
      // next round then begins at the next owner name.
      p.src.current = datastart + rdlen;
      continue;
    }

    // Records that leave the sections.
    if (type == dns_rdatatype_opt || type == dns_rdatatype_tsig || sig0) {
      dns_rdataset_t *rds = nullptr;
      dns_rdatalist_t *list = nullptr;
      // For OPT the class and TTL are kept as they came, since they hold the UDP size and the EDNS
      // fields. Its owner is not kept, being the root by the check above.
      result = new_rdataset(msg, rdclass, type, covers, ttl, &rds, &list);
      if (result != UMO_R_SUCCESS) return result;
      UMO_LIST_APPEND(list->rdata, rdata, link);
      if (type == dns_rdatatype_opt) {
        msg->opt = rds;
        continue;
      }
      dns_name_t *owner = nullptr;
      result = copy_name(p, wire, &owner);
      if (result != UMO_R_SUCCESS) {
        release_rdataset(msg, &rds);
        return result;
      }
      // Signature owners are written out in full if they are rendered again.
      owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;
      // checksig_sig0 hashes the saved message up to this offset.
      msg->sigstart = int(recstart);
      if (type == dns_rdatatype_tsig) {
        msg->tsig = rds;
        msg->tsigname = owner;
      } else {
        msg->sig0 = rds;
        msg->sig0name = owner;
      }
      continue;
    }

    dns_name_t *name = separate ? nullptr : table_find(p, section, wire);
    if (name == nullptr) {
      result = copy_name(p, wire, &name);
      if (result != UMO_R_SUCCESS) return result;
      UMO_LIST_APPEND(section, name, link);
      if (!separate) table_add(p, name);
    }
    dns_rdataset_t *rds = nullptr;
    if (!separate) {
      // Records belong to one rdataset when type, covered type and class agree. RRSIGs over A and
      // over AAAA therefore stay in two rdatasets.
      for (dns_rdataset_t *r = UMO_LIST_TAIL(name->list); r != nullptr;
           r = UMO_LIST_PREV(r, link)) {
        if (r->type == type && r->covers == covers && r->rdclass == rdclass) {
          rds = r;
          break;
        }
      }
    }
    dns_rdatalist_t *list = nullptr;
    if (rds == nullptr) {
      result = new_rdataset(msg, rdclass, type, covers, ttl, &rds, &list);
      if (result != UMO_R_SUCCESS) return result;
      UMO_LIST_APPEND(name->list, rds, link);
    } else {
      // The list behind the rdataset is what new rdata is appended to; rdatasets in the sections
      // were bound to one by new_rdataset.
      result = dns_rdatalist_fromrdataset(rds, &list);
      INSIST(result == UMO_R_SUCCESS);
      // One TTL per RRset: the smallest seen.
      if (ttl < rds->ttl) {
        // Changed in the rdataset and in its list, so the two agree. TTLs of 300 and then 60 leave
        // both at 60.
        rds->ttl = ttl;
        list->ttl = ttl;
      }
    }
    UMO_LIST_APPEND(list->rdata, rdata, link);
  }
  return UMO_R_SUCCESS;
}

}  // namespace

// Fills a fresh or reset message. A failure returns before the source is advanced and leaves what
// was read so far in the message until the reset; since header_ok is then already set, a second
// parse needs a reset first. DNS_R_RECOVERABLE means usable but incomplete.
umo_result_t dns_message_parse(dns_message_t *msg, umo_buffer_t *source, unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(UMO_BUFFER_VALID(source));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTPARSE);
  REQUIRE(!msg->header_ok);

  umo_region_t r;
  umo_buffer_remainingregion(source, &r);
  if (r.length < DNS_MESSAGE_HEADERLEN) return UMO_R_UNEXPECTEDEND;

  parser p;
  p.msg = msg;
  p.options = options;
  // A private buffer over the unread bytes. Compression pointers count from the message's first
  // byte, which need not be the first byte of the source.
  umo_buffer_init(&p.src, r.base, r.length);
  umo_buffer_add(&p.src, r.length);
  dns_decompress_init(&p.dctx, -1, DNS_DECOMPRESS_ANY);

  // The header's twelve bytes are there (checked above).
  msg->id = umo::get16(r.base);
  unsigned int word = umo::get16(r.base + 2);
  msg->flags = word & FLAG_MASK;
  msg->opcode = dns_opcode_t((word & OPCODE_MASK) >> OPCODE_SHIFT);
  msg->rcode = dns_rcode_t(word & RCODE_MASK);
  // The four counts lie at offsets 4, 6, 8 and 10. They are what the sender claims, so after a
  // skipped or truncated parse they can exceed the records held.
  for (int i = 0; i < DNS_SECTION_MAX; i++) msg->counts[i] = umo::get16(r.base + 4 + 2 * i);
  p.src.current = DNS_MESSAGE_HEADERLEN;
  // Set before the body is read, so that dns_message_reply can still turn a message with a broken
  // body into an error response.
  msg->header_ok = true;

  umo_result_t result = parse_question(p);
  if (result == UMO_R_SUCCESS) {
    // Allows a reply to repeat the question section even when a later section fails.
    msg->question_ok = true;
    // (An empty section leaves everything as it is: the usual query has three.)
    if ((msg->counts[DNS_SECTION_ANSWER] | msg->counts[DNS_SECTION_AUTHORITY] |
         msg->counts[DNS_SECTION_ADDITIONAL]) != 0)
      for (int s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX && result == UMO_R_SUCCESS; s++)
        result = parse_section(p, s);
  }

  // A message that says it was cut short may end inside a record when the caller permits it. The
  // records before that point are kept, and the result is still DNS_R_RECOVERABLE.
  const bool truncated = (msg->flags & DNS_MESSAGEFLAG_TC) != 0 &&
                         (options & DNS_MESSAGEPARSE_IGNORETRUNCATION) != 0 &&
                         result == UMO_R_UNEXPECTEDEND;
  // Tested ahead of as_formerr so that a shortage of memory is not answered as a malformed
  // message.
  if (result == UMO_R_NOMEMORY) return result;
  if (result != UMO_R_SUCCESS && !truncated && !p.best_effort()) return as_formerr(result);
  if (result != UMO_R_SUCCESS) p.seen_problem = true;

  // An OPT TTL of 0x01000000 shifted right by 20 gives 0x10. With 0 in the header's four bits the
  // rcode becomes 16, a value the header alone cannot carry.
  if (msg->opt != nullptr) {
    // The extended RCODE's upper eight bits ride in the OPT TTL.
    msg->rcode = dns_rcode_t(msg->rcode | ((msg->opt->ttl >> 20) & 0xff0u));
  }

  // On a complete parse this is the end of the last record. It sets both the size of the saved
  // copy and how far the source advances, so bytes after it stay unread in the source.
  unsigned int parsed = p.src.current;
  if (msg->tsig != nullptr || msg->sig0 != nullptr || msg->tsigkey != nullptr ||
      msg->tcp_continuation || (options & DNS_MESSAGEPARSE_CLONEBUFFER) != 0) {
    // Signatures are checked after the caller's buffer may be gone, and an
    // unsigned message of a signed stream still enters the running MAC: keep a
    // copy.
    auto *copy = static_cast<unsigned char *>(arena_get(msg, parsed));
    if (copy == nullptr) return UMO_R_NOMEMORY;
    std::memcpy(copy, r.base, parsed);
    msg->saved.base = copy;
    msg->saved.length = parsed;
  }
  umo_buffer_forward(source, parsed);
  if (p.seen_problem) return DNS_R_RECOVERABLE;
  return UMO_R_SUCCESS;
}

// --- Names -------------------------------------------------------------------------------

umo_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  // Each section has its own cursor, so walks through different sections do not disturb one
  // another. An empty section leaves the cursor null.
  msg->cursors[section] = UMO_LIST_HEAD(msg->sections[section]);
  return msg->cursors[section] != nullptr ? UMO_R_SUCCESS : UMO_R_NOMORE;
}

umo_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  // Once the end has been reported the cursor is null, and dns_message_firstname has to start the
  // walk again.
  REQUIRE(msg->cursors[section] != nullptr);
  msg->cursors[section] = UMO_LIST_NEXT(msg->cursors[section], link);
  return msg->cursors[section] != nullptr ? UMO_R_SUCCESS : UMO_R_NOMORE;
}

void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  REQUIRE(name != nullptr && *name == nullptr);
  REQUIRE(msg->cursors[section] != nullptr);
  *name = msg->cursors[section];
}

// Gives the first rdataset with exactly this type and covered type, still owned by the message.
// Where records were kept separate, later ones of the same type are on other names and are not
// found here.
umo_result_t dns_message_findtype(dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(rdataset == nullptr || *rdataset == nullptr);
  for (dns_rdataset_t *r = UMO_LIST_HEAD(name->list); r != nullptr;
       r = UMO_LIST_NEXT(r, link)) {
    if (r->type == type && r->covers == covers) {
      if (rdataset != nullptr) *rdataset = r;
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **foundname,
                                  dns_rdataset_t **rdataset) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  REQUIRE(DNS_NAME_VALID(target));
  REQUIRE(foundname == nullptr || *foundname == nullptr);
  REQUIRE(rdataset == nullptr || *rdataset == nullptr);
  // Names are compared one by one, as the table used in parsing does not outlive it. The first
  // match decides, even if a later entry has the same owner.
  dns_name_t *name = nullptr;
  for (dns_name_t *n = UMO_LIST_HEAD(msg->sections[section]); n != nullptr;
       n = UMO_LIST_NEXT(n, link)) {
    if (dns_name_equal(n, target)) {
      name = n;
      break;
    }
  }
  if (name == nullptr) return DNS_R_NXDOMAIN;
  // Set before the type is looked for, so a caller who gets DNS_R_NXRRSET also has the name.
  if (foundname != nullptr) *foundname = name;
  // Here the caller asks about the name alone; no rdataset is returned, even for type ANY.
  if (type == dns_rdatatype_any || (type == 0 && rdataset == nullptr)) return UMO_R_SUCCESS;
  umo_result_t result = dns_message_findtype(name, type, covers, rdataset);
  return result == UMO_R_NOTFOUND ? DNS_R_NXRRSET : result;
}

// The name joins the end of the section and must not be on another list. It should come from
// dns_message_gettempname, since releasing the section casts it to its wrapper.
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  UMO_LIST_APPEND(msg->sections[section], name, link);
}

void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  // A cursor on the removed name moves to the following one. A loop that removes the current name
  // must therefore not call dns_message_nextname as well, or it would pass over a name.
  if (msg->cursors[section] == name) msg->cursors[section] = UMO_LIST_NEXT(name, link);
  UMO_LIST_UNLINK(msg->sections[section], name, link);
}

// Removal comes first because both lists use the same link. The name goes to the end of the target
// section with its rdatasets.
void dns_message_movename(dns_message_t *msg, dns_name_t *name, dns_section_t fromsection,
                          dns_section_t tosection) {
  dns_message_removename(msg, name, fromsection);
  dns_message_addname(msg, name, tosection);
}

void dns_message_setclass(dns_message_t *msg, dns_rdataclass_t rdclass) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->rdclass = rdclass;
}

// --- Rendering ---------------------------------------------------------------------------

umo_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     umo_buffer_t *buffer) {
  // Opens one rendering: dns_message_rendersection follows for the sections, then
  // dns_message_renderend. Another rendering needs dns_message_renderreset first, which clears
  // msg->buffer. The compression context and the buffer must outlive it.
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(msg->buffer == nullptr);
  REQUIRE(cctx != nullptr);
  REQUIRE(UMO_BUFFER_VALID(buffer));
  // The header is later written at the buffer's base and compression offsets count from there, so
  // the message must start at byte 0.
  REQUIRE(umo_buffer_usedlength(buffer) == 0);
  // Space reserved before this call was only added up, and is checked against a real buffer here.
  if (umo_buffer_availablelength(buffer) < DNS_MESSAGE_HEADERLEN + msg->reserved)
    return UMO_R_NOSPACE;
  // The header is written at renderend, when the counts are known.
  std::memset(umo_buffer_used(buffer), 0, DNS_MESSAGE_HEADERLEN);
  umo_buffer_add(buffer, DNS_MESSAGE_HEADERLEN);
  msg->buffer = buffer;
  msg->cctx = cctx;
  msg->state = -1;
  return UMO_R_SUCCESS;
}

// Lets a rendering that ran out of space go on in a bigger buffer. The bytes keep their offsets,
// so recorded compression targets stay valid, and the marks on rendered rdatasets let the
// interrupted section resume.
umo_result_t dns_message_renderchangebuffer(dns_message_t *msg, umo_buffer_t *buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->buffer != nullptr);
  REQUIRE(UMO_BUFFER_VALID(buffer) && umo_buffer_usedlength(buffer) == 0);
  umo_region_t r;
  umo_buffer_usedregion(msg->buffer, &r);
  if (umo_buffer_length(buffer) < r.length + msg->reserved) return UMO_R_NOSPACE;
  umo_buffer_putmem(buffer, r.base, r.length);
  msg->buffer = buffer;
  return UMO_R_SUCCESS;
}

// Keeps room for records that are written last. Before dns_message_renderbegin there is no buffer
// to measure, so the amount is just added and checked there.
umo_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (msg->buffer != nullptr &&
      umo_buffer_availablelength(msg->buffer) < msg->reserved + space)
    return UMO_R_NOSPACE;
  msg->reserved += space;
  return UMO_R_SUCCESS;
}

void dns_message_renderrelease(dns_message_t *msg, unsigned int space) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // The caller must give back exactly what it reserved; opt_reserved and sig_reserved remember the
  // amounts for OPT and the signature.
  REQUIRE(space <= msg->reserved);
  msg->reserved -= space;
}

// A null function returns to the rdataset's plain rendering. The argument is stored, not copied,
// and must stay valid while rendering goes on.
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->order = order;
  msg->order_arg = order_arg;
}

namespace {

// Hides the reserved bytes from whatever writes into the buffer meanwhile.
struct reserve_guard {
  umo_buffer_t *b;
  unsigned int hidden;
  reserve_guard(umo_buffer_t *buf, unsigned int reserved) : b(buf), hidden(reserved) {
    INSIST(b->length - b->used >= hidden);
    b->length -= hidden;
  }
  ~reserve_guard() { b->length += hidden; }
};

// Counts the signature over a type along with the type, so that filtering or postponing an address
// also affects its RRSIG.
bool covers_type(const dns_rdataset_t *rds, dns_rdatatype_t type) {
  return rds->type == type || (rds->type == dns_rdatatype_rrsig && rds->covers == type);
}

// Type of the first question, or 0 when there is none. Several questions are not told apart.
dns_rdatatype_t question_type(dns_message_t *msg) {
  dns_name_t *q = UMO_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]);
  if (q == nullptr || UMO_LIST_EMPTY(q->list)) return 0;
  return UMO_LIST_HEAD(q->list)->type;
}

// AD speaks for the answer and authority sections alone, so data elsewhere leaves it as it is.
void maybe_clear_ad(dns_message_t *msg, dns_section_t section) {
  if (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY)
    msg->flags &= ~DNS_MESSAGEFLAG_AD;
}

// Writes one rdataset; 19 leaves buffer and compression as they were.
umo_result_t write_rdataset(dns_message_t *msg, const dns_name_t *owner, dns_rdataset_t *rds,
                            unsigned int options, unsigned int *countp) {
  umo_buffer_t *b = msg->buffer;
  // The point to return to if the rdataset does not fit.
  const unsigned int start = b->used;
  const unsigned int saved_attributes = rds->attributes;
  if ((options & DNS_MESSAGERENDER_ORDERED) != 0)
    rds->attributes |= DNS_RDATASETATTR_FIXEDORDER;
  unsigned int count = 0;
  umo_result_t result;
  if (msg->order != nullptr && (rds->attributes & DNS_RDATASETATTR_QUESTION) == 0)
    result = dns_rdataset_towiresorted(rds, owner, msg->cctx, b, msg->order, msg->order_arg,
                                       0, &count);
  else
    result = dns_rdataset_towire(rds, owner, msg->cctx, b, 0, &count);
  // Puts back just the fixed-order bit. Other attributes that changed while the data was written
  // are kept.
  rds->attributes = (rds->attributes & ~DNS_RDATASETATTR_FIXEDORDER) |
                    (saved_attributes & DNS_RDATASETATTR_FIXEDORDER);
  if (result != UMO_R_SUCCESS) {
    // Whole RRsets only: whatever part of this one went out is taken back.
    INSIST(start < 65536u);
    // Names recorded since start refer to bytes about to be overwritten, and a later compression
    // pointer to one would lead to the wrong data. The rollback takes a 16-bit offset, hence the
    // check above.
    dns_compress_rollback(msg->cctx, uint16_t(start));
    b->used = start;
    // Keeps the read and active positions from lying beyond the used part.
    if (b->current > start) b->current = start;
    if (b->active > start) b->active = start;
    return result;
  }
  *countp += count;
  return UMO_R_SUCCESS;
}

}  // namespace

namespace {

// The work of dns_message_rendersection for a section with names in it; kept
// apart so that an empty section costs next to nothing.
[[gnu::noinline]] umo_result_t render_names(dns_message_t *msg, dns_section_t section,
                                            unsigned int options) {
  dns_namelist_t &list = msg->sections[section];
  // Held for the whole section, so OPT and signature space stays untouched; the destructor also
  // runs on the early return.
  reserve_guard guard(msg->buffer, msg->reserved);
  // A reference into the message: records are added to the count as they go out, and a resumed
  // section adds to what it had.
  unsigned int &count = msg->counts[section];
  const bool question = section == DNS_SECTION_QUESTION;
  const bool filter_aaaa = !question && (options & DNS_MESSAGERENDER_FILTER_AAAA) != 0;
  const bool omit_dnssec = !question && (options & DNS_MESSAGERENDER_OMITDNSSEC) != 0;

  // The additional section goes in passes: required glue first, then everything
  // else, then the address type not preferred, so that what is cut is what
  // matters least.
  dns_rdatatype_t deferred = 0;
  if (section == DNS_SECTION_ADDITIONAL) {
    if ((options & DNS_MESSAGERENDER_PREFER_A) != 0)
      deferred = dns_rdatatype_aaaa;
    else if ((options & DNS_MESSAGERENDER_PREFER_AAAA) != 0)
      deferred = dns_rdatatype_a;
  }
  // With one pass the class of each rdataset does not matter; the three passes of the additional
  // section walk the same list again and pick out their share.
  const int passes = section == DNS_SECTION_ADDITIONAL ? 3 : 1;

  msg->state = section;
  for (int pass = 0; pass < passes; pass++) {
    for (dns_name_t *name = UMO_LIST_HEAD(list); name != nullptr;
         name = UMO_LIST_NEXT(name, link)) {
      for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
           rds = UMO_LIST_NEXT(rds, link)) {
        // Makes a repeated call continue after the last rdataset that fitted, and keeps a later
        // rendering call from writing a record twice.
        if ((rds->attributes & DNS_RDATASETATTR_RENDERED) != 0) continue;
        if (passes > 1) {
          const bool required = (rds->attributes & DNS_RDATASETATTR_REQUIREDGLUE) != 0;
          const bool late = deferred != 0 && covers_type(rds, deferred);
          // With PREFER_A, an AAAA rdataset and its signature go in pass 2 and the rest in pass 1.
          // Required glue goes in pass 0 even if it is of the deferred type.
          const int mine = required ? 0 : (late ? 2 : 1);
          if (mine != pass) continue;
        }
        if (filter_aaaa && covers_type(rds, dns_rdatatype_aaaa)) {
          // An answer from which addresses were removed is no longer the validated one.
          maybe_clear_ad(msg, section);
          continue;
        }
        // DNSSEC records are left out unless they are the very thing asked for, such as an RRSIG
        // answer to an RRSIG question.
        if (omit_dnssec && dns_rdatatype_isdnssec(rds->type) &&
            !(section == DNS_SECTION_ANSWER && rds->type == question_type(msg)))
          continue;
        umo_result_t result = write_rdataset(msg, name, rds, options, &count);
        // Stops at the first rdataset that fails, without trying smaller ones behind it.
        // Truncation is signalled for answer and authority data; running out of space in the
        // additional section just returns the result.
        if (result != UMO_R_SUCCESS) {
          if (result == UMO_R_NOSPACE &&
              (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY))
            msg->flags |= DNS_MESSAGEFLAG_TC;
          return result;
        }
        // Set only after the whole rdataset is in the buffer, since write_rdataset withdraws a
        // partial one.
        rds->attributes |= DNS_RDATASETATTR_RENDERED;
        // Data that is not secure, or an opt-out span that proves nothing about
        // the names it covers, takes AD away.
        if (!question && (rds->trust < dns_trust_secure ||
                          (rds->attributes & DNS_RDATASETATTR_OPTOUT) != 0))
          maybe_clear_ad(msg, section);
      }
    }
  }
  return UMO_R_SUCCESS;
}

}  // namespace

// The caller renders the sections in wire order, question to additional, because the header's
// counts are all that divides them. A no-space result leaves complete RRsets behind and can be
// followed by a bigger buffer and the same call.
umo_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                       unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->buffer != nullptr);
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  if (UMO_LIST_EMPTY(msg->sections[section])) {
    // Nothing to write (the usual additional section): the state the passes
    // would leave behind, and the same check of the reserved space.
    INSIST(msg->buffer->length - msg->buffer->used >= msg->reserved);
    msg->state = section;
    return UMO_R_SUCCESS;
  }
  return render_names(msg, section, options);
}

// Fills in the twelve bytes set aside by dns_message_renderbegin. It can be repeated at will, and
// a signed message needs it twice: before signing and once the signature record is counted.
static void write_header(dns_message_t *msg) {
  unsigned char *p = umo_buffer_base(msg->buffer);
  umo::put16(p, msg->id);
  // Just the low four bits of the rcode fit here; dns_message_renderend puts the rest into the OPT
  // record.
  unsigned int word = (msg->flags & FLAG_MASK) |
                      ((unsigned(msg->opcode) << OPCODE_SHIFT) & OPCODE_MASK) |
                      (msg->rcode & RCODE_MASK);
  umo::put16(p + 2, uint16_t(word));
  for (int i = 0; i < DNS_SECTION_MAX; i++) umo::put16(p + 4 + 2 * i, uint16_t(msg->counts[i]));
}

namespace {

// --- SIG(0) ---------------------------------------------------------------------------
// A SIG(0) record (RFC 2931) signs one whole message: type covered 0, owner the
// root, class ANY, TTL 0, as the last record of the additional section. The
// signature covers the SIG rdata up to the signature, then the message as it was
// before the SIG record was added (its ARCOUNT not counting it).

constexpr umo_stdtime_t SIG0_WINDOW = 300;  // seconds either side of the signing time
// Type covered 2, algorithm 1, labels 1, original TTL 4, expiration 4, inception 4 and key tag 2
// make 18.
constexpr unsigned int SIG0_FIXED = 18;     // rdata bytes before the signer name

// Uses the time stored in the message when fixedtime is set, otherwise the clock. Signing and
// checking both ask here.
umo_stdtime_t msg_now(const dns_message_t *msg) {
  if (msg->fixedtime) return msg->now;
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  return now;
}

// Bytes a SIG(0) record of key takes: root owner, type, class, TTL, length, rdata.
unsigned int sig0_space(const dst_key_t *key) {
  // A 13-byte signer name and a 64-byte signature need 1 + 10 + 18 + 13 + 64 = 106 bytes. If the
  // key cannot tell its signature size, the largest possible one is assumed.
  unsigned int sigsize = 0;
  if (dst_key_sigsize(key, &sigsize) != UMO_R_SUCCESS) sigsize = DST_SIG_MAXSIZE;
  return 1 + 10 + SIG0_FIXED + dst_key_name(key)->length + sigsize;
}

// The fields of SIG(0) rdata. The signer name is never compressed (RFC 2931).
struct sig0_fields {
  unsigned int covered, alg, labels;
  uint32_t ttl, expire, inception;
  unsigned int tag;
  // Points into the rdata that was parsed, as sig does, so the fields may be used only while that
  // rdata exists.
  dns_name_t signer;
  unsigned int signedlen;  // rdata bytes the signature covers (up to the signature)
  umo_region_t sig;
};

umo_result_t sig0_parse(const dns_rdata_t *rdata, sig0_fields *f) {
  // The shortest signer is the root, one byte, so 19 bytes are the least that can be read.
  if (rdata->length < SIG0_FIXED + 1) return DNS_R_FORMERR;
  const unsigned char *p = rdata->data;
  f->covered = umo::get16(p);
  f->alg = p[2];
  f->labels = p[3];
  f->ttl = umo::get32(p + 4);
  f->expire = umo::get32(p + 8);
  f->inception = umo::get32(p + 12);
  f->tag = umo::get16(p + 16);
  // Walk the uncompressed signer name by hand: a pointer here is malformed.
  unsigned int off = SIG0_FIXED;
  // With a 13-byte signer, off runs from 18 to 31: the signature covers rdata bytes 0 to 30 and
  // itself begins at byte 31.
  for (;;) {
    if (off >= rdata->length) return DNS_R_FORMERR;
    unsigned int len = p[off];
    // Length bytes above 63 are compression pointers or reserved forms, neither of which can be
    // hashed as part of the signed rdata.
    if (len > 63) return DNS_R_FORMERR;
    off += len + 1;
    if (len == 0) break;
    if (off - SIG0_FIXED > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
  }
  if (off - SIG0_FIXED > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
  dns_name_init(&f->signer, nullptr);
  umo_region_t nr = {const_cast<unsigned char *>(p) + SIG0_FIXED, off - SIG0_FIXED};
  dns_name_fromregion(&f->signer, &nr);
  f->signedlen = off;
  f->sig.base = const_cast<unsigned char *>(p) + off;
  f->sig.length = rdata->length - off;
  // A record that ends right after the signer name has no signature to check.
  if (f->sig.length == 0) return DNS_R_FORMERR;
  return UMO_R_SUCCESS;
}

// Signs the rendered message with msg->sig0key and leaves the record in msg->sig0.
umo_result_t sig0_sign(dns_message_t *msg) {
  dst_key_t *key = msg->sig0key;
  const dns_name_t *signer = dst_key_name(key);
  // One rendering is signed once. dns_message_renderreset removes the old record before the next
  // signing.
  INSIST(msg->sig0 == nullptr && msg->sig0name == nullptr);

  unsigned char head[SIG0_FIXED + DNS_NAME_MAXWIRE];
  const umo_stdtime_t now = msg_now(msg);
  umo::put16(head, 0);  // type covered
  head[2] = uint8_t(dst_key_alg(key));
  head[3] = 0;          // labels
  umo::put32(head + 4, 0);  // original TTL
  // The signature is valid for 600 seconds, half before and half after the signing time, which
  // allows for clocks that differ.
  umo::put32(head + 8, uint32_t(now + SIG0_WINDOW));
  umo::put32(head + 12, uint32_t(now - SIG0_WINDOW));
  umo::put16(head + 16, dst_key_id(key));
  std::memcpy(head + SIG0_FIXED, signer->ndata, signer->length);
  const unsigned int headlen = SIG0_FIXED + signer->length;

  unsigned char sigdata[DST_SIG_MAXSIZE];
  umo_buffer_t sigbuf;
  umo_buffer_init(&sigbuf, sigdata, sizeof(sigdata));
  dst_context_t *ctx = nullptr;
  umo_result_t result = dst_context_create(key, msg->mctx, &ctx);
  if (result != UMO_R_SUCCESS) return result;
  // The rdata part goes in first and the message second. dns_message_checksig_sig0 has to feed the
  // same bytes in the same order.
  umo_region_t r = {head, headlen};
  result = dst_context_adddata(ctx, &r);
  if (result == UMO_R_SUCCESS) {
    umo_buffer_usedregion(msg->buffer, &r);
    result = dst_context_adddata(ctx, &r);
  }
  if (result == UMO_R_SUCCESS) result = dst_context_sign(ctx, &sigbuf);
  // Runs for success and failure alike, which is why the result is tested below and not at each
  // step.
  dst_context_destroy(&ctx);
  if (result != UMO_R_SUCCESS) return result;

  const unsigned int rdlen = headlen + umo_buffer_usedlength(&sigbuf);
  // The pieces were built on the stack, but the rdata must last until it is rendered and can be
  // read later through dns_message_getsig0.
  auto *data = static_cast<unsigned char *>(arena_get(msg, rdlen));
  if (data == nullptr) return UMO_R_NOMEMORY;
  std::memcpy(data, head, headlen);
  std::memcpy(data + headlen, sigdata, umo_buffer_usedlength(&sigbuf));

  dns_name_t *owner = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdataset_t *rds = nullptr;
  dns_rdatalist_t *list = nullptr;
  result = dns_message_gettempname(msg, &owner);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_message_gettemprdata(msg, &rdata);
  if (result != UMO_R_SUCCESS) {
    dns_message_puttempname(msg, &owner);
    return result;
  }
  result = new_rdataset(msg, dns_rdataclass_any, dns_rdatatype_sig, 0, 0, &rds, &list);
  if (result != UMO_R_SUCCESS) {
    dns_message_puttemprdata(msg, &rdata);
    dns_message_puttempname(msg, &owner);
    return result;
  }
  dns_name_clone(dns_rootname, owner);
  owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;
  umo_region_t rr = {data, rdlen};
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_sig, &rr);
  UMO_LIST_APPEND(list->rdata, rdata, link);
  // Stored after the last step that can fail, so an error leaves the message without a half-made
  // record.
  msg->sig0 = rds;
  msg->sig0name = owner;
  return UMO_R_SUCCESS;
}

}  // namespace

// Finishes the message in a fixed order: OPT, header, signature, header again. It runs after the
// last section, once per rendering, because it adds to the additional count and gives up the
// reserved space.
umo_result_t dns_message_renderend(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->buffer != nullptr);
  umo_result_t result;

  // An rcode above 15 needs the OPT record for its upper bits.
  if (msg->rcode > RCODE_MASK && msg->opt == nullptr) return DNS_R_FORMERR;

  if (msg->opt != nullptr) {
    // Frees the room kept for OPT, so that the guard below hides just what the signature still
    // needs.
    dns_message_renderrelease(msg, msg->opt_reserved);
    msg->opt_reserved = 0;
    // Extended RCODE: the upper eight bits go into the OPT TTL.
    dns_ttl_t ttl = (msg->opt->ttl & 0x00ffffffu) | (dns_ttl_t((msg->rcode >> 4) & 0xff) << 24);
    // An rcode of 23 is 0x17: the upper part, 1, goes into the top byte of the TTL and 7 stays in
    // the header. Version and flags in the lower three bytes are preserved.
    msg->opt->ttl = ttl;
    dns_rdatalist_t *list = nullptr;
    // Keeps the list's TTL in step with the rdataset's when the OPT is backed by one.
    if (dns_rdatalist_fromrdataset(msg->opt, &list) == UMO_R_SUCCESS) list->ttl = ttl;
    reserve_guard guard(msg->buffer, msg->reserved);
    unsigned int count = 0;
    result = write_rdataset(msg, dns_rootname, msg->opt, 0, &count);
    if (result != UMO_R_SUCCESS) return result;
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
  }

  // The signature covers the header too, so it must be complete by now, with an additional count
  // that does not include the signature record.
  write_header(msg);

  if (msg->tsigkey != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    // Leaves the record in msg->tsig and its owner in msg->tsigname, from where it is written
    // below.
    result = dns_tsig_sign(msg);
    if (result != UMO_R_SUCCESS) return result;
    reserve_guard guard(msg->buffer, msg->reserved);
    unsigned int count = 0;
    result = write_rdataset(msg, msg->tsigname, msg->tsig, 0, &count);
    if (result != UMO_R_SUCCESS) return result;
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
    // The count now includes the signature: a message with an OPT and a TSIG was signed with an
    // additional count of 1 and goes out with 2.
    write_header(msg);
  } else if (msg->sig0key != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    // Signs the bytes in the buffer, so nothing before this point in the message may change
    // afterwards except the additional count.
    result = sig0_sign(msg);
    if (result != UMO_R_SUCCESS) return result;
    reserve_guard guard(msg->buffer, msg->reserved);
    unsigned int count = 0;
    result = write_rdataset(msg, msg->sig0name, msg->sig0, 0, &count);
    if (result != UMO_R_SUCCESS) return result;
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
    write_header(msg);
  }
  return UMO_R_SUCCESS;
}

// Prepares the same content for another rendering, for instance into a larger buffer. Sections,
// keys and OPT are kept, while counts, cursors and marks start over.
void dns_message_renderreset(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->state = -1;
  for (int i = 0; i < DNS_SECTION_MAX; i++) {
    msg->cursors[i] = nullptr;
    msg->counts[i] = 0;
    for (dns_name_t *name = UMO_LIST_HEAD(msg->sections[i]); name != nullptr;
         name = UMO_LIST_NEXT(name, link))
      for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
           rds = UMO_LIST_NEXT(rds, link))
        rds->attributes &= ~DNS_RDATASETATTR_RENDERED;
  }
  // A signature covers one rendering; the next renderend signs again.
  if (msg->tsig != nullptr) release_rdataset(msg, &msg->tsig);
  if (msg->tsigname != nullptr) dns_message_puttempname(msg, &msg->tsigname);
  // A zero here means that dns_message_renderend has spent the reservation. If it never ran, the
  // space is still reserved and must not be counted twice.
  if (msg->tsigkey != nullptr && msg->sig_reserved == 0) {
    msg->sig_reserved = dns_tsig_space(msg->tsigkey);
    msg->reserved += msg->sig_reserved;
  }
  if (msg->sig0 != nullptr) release_rdataset(msg, &msg->sig0);
  if (msg->sig0name != nullptr) dns_message_puttempname(msg, &msg->sig0name);
  if (msg->sig0key != nullptr && msg->sig_reserved == 0) {
    msg->sig_reserved = sig0_space(msg->sig0key);
    msg->reserved += msg->sig_reserved;
  }
  if (msg->opt != nullptr && msg->opt_reserved == 0) {
    // The 11 fixed bytes of an OPT record plus its rdata, as in opt_length. The space is added
    // directly because no buffer is attached; dns_message_renderbegin will check the sum.
    unsigned int len = 11;
    if (dns_rdataset_first(msg->opt) == UMO_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(msg->opt, &rdata);
      len += rdata.length;
    }
    msg->opt_reserved = len;
    msg->reserved += len;
  }
}

// --- Reply -------------------------------------------------------------------------------

umo_result_t dns_message_reply(dns_message_t *msg, bool want_question_section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // The header must have been read and the message must be a request, so a response is not
  // answered with another response.
  if (!msg->header_ok || (msg->flags & DNS_MESSAGEFLAG_QR) != 0) return DNS_R_FORMERR;
  if (want_question_section && !msg->question_ok) return DNS_R_FORMERR;

  // Without a wanted question section the loop starts at the question and releases that too.
  for (int s = want_question_section ? DNS_SECTION_ANSWER : DNS_SECTION_QUESTION;
       s < DNS_SECTION_MAX; s++)
    release_section(msg, s);
  // Counts are rebuilt by rendering.
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    // The counts still hold the request's numbers, and rendering adds to whatever is there.
    msg->counts[s] = 0;
    msg->cursors[s] = nullptr;
  }
  if (want_question_section) {
    // A question that was rendered before would carry the mark and be left out of the reply.
    for (dns_name_t *name = UMO_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]);
         name != nullptr; name = UMO_LIST_NEXT(name, link))
      for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
           rds = UMO_LIST_NEXT(rds, link))
        rds->attributes &= ~DNS_RDATASETATTR_RENDERED;
  }
  release_rdataset(msg, &msg->opt);
  release_rdataset(msg, &msg->sig0);
  if (msg->sig0name != nullptr) dns_message_puttempname(msg, &msg->sig0name);

  // The request's TSIG is what the reply's signature chains on.
  release_rdataset(msg, &msg->querytsig);
  msg->querytsig = msg->tsig;
  msg->tsig = nullptr;
  if (msg->tsigname != nullptr) dns_message_puttempname(msg, &msg->tsigname);
  msg->querytsigstatus = msg->tsigstatus;
  msg->tsigstatus = dns_rcode_noerror;

  msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
  // Keeps the request flags listed in the preserve mask and sets QR. The id, opcode and class are
  // not touched and so carry over into the reply.
  msg->flags = (msg->flags & DNS_MESSAGE_REPLYPRESERVE) | DNS_MESSAGEFLAG_QR;
  msg->rcode = dns_rcode_noerror;
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->state = -1;
  msg->reserved = 0;
  msg->opt_reserved = 0;
  msg->sig_reserved = 0;
  // A key that came with the request also signs the reply, so its space is set aside now; other
  // reservations begin at zero.
  if (msg->tsigkey != nullptr) {
    msg->sig_reserved = dns_tsig_space(msg->tsigkey);
    msg->reserved = msg->sig_reserved;
  }
  return UMO_R_SUCCESS;
}

// --- EDNS --------------------------------------------------------------------------------

static unsigned int opt_length(dns_rdataset_t *opt) {
  // An OPT with one 12-byte rdata comes to 23 bytes.
  unsigned int len = 11;  // root owner, type, class, TTL, RDLENGTH
  for (umo_result_t r = dns_rdataset_first(opt); r == UMO_R_SUCCESS; r = dns_rdataset_next(opt)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    len += rdata.length;
  }
  return len;
}

// Takes over the rdataset, which must be one of this message's temporary ones. An OPT already set
// is released with its space, and a null argument does no more than that.
umo_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(opt == nullptr || (DNS_RDATASET_VALID(opt) && opt->type == dns_rdatatype_opt));
  if (msg->opt != nullptr) {
    dns_message_renderrelease(msg, msg->opt_reserved);
    msg->opt_reserved = 0;
    release_rdataset(msg, &msg->opt);
  }
  if (opt == nullptr) return UMO_R_SUCCESS;
  unsigned int len = opt_length(opt);
  umo_result_t result = dns_message_renderreserve(msg, len);
  if (result != UMO_R_SUCCESS) {
    // The rdataset is released even on failure, so the caller must not use or return it after this
    // call.
    release_rdataset(msg, &opt);
    return result;
  }
  msg->opt = opt;
  msg->opt_reserved = len;
  return UMO_R_SUCCESS;
}

dns_rdataset_t *dns_message_getopt(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->opt;
}

// Builds the record but does not attach it; dns_message_setopt does that. Option values are
// copied, so the caller's array may go away afterwards.
umo_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **rdsp,
                                  unsigned int version, uint16_t udpsize, unsigned int flags,
                                  const dns_ednsopt_t *ednsopts, size_t count) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(rdsp != nullptr && *rdsp == nullptr);
  REQUIRE(count == 0 || ednsopts != nullptr);
  size_t len = 0;
  for (size_t i = 0; i < count; i++) {
    REQUIRE(ednsopts[i].length == 0 || ednsopts[i].value != nullptr);
    // Two bytes of code and two of length precede each value: one option of 8 bytes makes 12 bytes
    // of rdata.
    len += 4 + ednsopts[i].length;
  }
  // The sum has to fit the record's 16-bit length field, and it is checked before anything is
  // allocated.
  if (len > DNS_RDATA_MAXLENGTH) return UMO_R_NOSPACE;

  dns_rdata_t *rdata = nullptr;
  umo_result_t result = dns_message_gettemprdata(msg, &rdata);
  if (result != UMO_R_SUCCESS) return result;
  unsigned char *data = nullptr;
  if (len > 0) {
    data = static_cast<unsigned char *>(arena_get(msg, len));
    if (data == nullptr) {
      dns_message_puttemprdata(msg, &rdata);
      return UMO_R_NOMEMORY;
    }
    unsigned char *p = data;
    for (size_t i = 0; i < count; i++) {
      umo::put16(p, ednsopts[i].code);
      umo::put16(p + 2, ednsopts[i].length);
      if (ednsopts[i].length > 0) std::memcpy(p + 4, ednsopts[i].value, ednsopts[i].length);
      p += 4 + ednsopts[i].length;
    }
  }
  rdata->data = data;
  rdata->length = unsigned(len);
  // An OPT record uses its class field for the UDP payload size, which is why a size is stored as
  // a class here and below.
  rdata->rdclass = udpsize;
  rdata->type = dns_rdatatype_opt;
  rdata->flags = 0;

  dns_rdataset_t *rds = nullptr;
  dns_rdatalist_t *list = nullptr;
  // Version 0 with the DO flag, 0x8000, gives 0x00008000. The top byte stays zero until
  // dns_message_renderend puts the extended rcode there.
  dns_ttl_t ttl = ((version & 0xffu) << 16) | (flags & 0xffffu);
  result = new_rdataset(msg, udpsize, dns_rdatatype_opt, 0, ttl, &rds, &list);
  if (result != UMO_R_SUCCESS) {
    dns_message_puttemprdata(msg, &rdata);
    return result;
  }
  UMO_LIST_APPEND(list->rdata, rdata, link);
  *rdsp = rds;
  return UMO_R_SUCCESS;
}

// --- Signatures --------------------------------------------------------------------------

umo_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(key == nullptr || DNS_TSIGKEY_VALID(key));
  // The old key and its space go first, so a failure further down leaves the message with no TSIG
  // key. A null key ends here.
  if (msg->tsigkey != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    dns_tsigkey_detach(&msg->tsigkey);
  }
  if (key == nullptr) return UMO_R_SUCCESS;
  // TSIG and SIG(0) both have to be the last record, so a message can carry one or the other.
  REQUIRE(msg->sig0key == nullptr);
  // A message to be parsed needs no space; the key then serves to check it, and dns_message_reply
  // reserves space when the message is turned round.
  if (msg->from_to_wire == DNS_MESSAGE_INTENTRENDER) {
    unsigned int space = dns_tsig_space(key);
    umo_result_t result = dns_message_renderreserve(msg, space);
    if (result != UMO_R_SUCCESS) return result;
    msg->sig_reserved = space;
  }
  // The message takes its own reference and the caller keeps the one it had.
  dns_tsigkey_attach(key, &msg->tsigkey);
  return UMO_R_SUCCESS;
}

dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->tsigkey;
}

umo_result_t dns_message_setquerytsig(dns_message_t *msg, umo_buffer_t *querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Replaces whatever request signature was set before; a null buffer just removes it.
  release_rdataset(msg, &msg->querytsig);
  if (querytsig == nullptr) return UMO_R_SUCCESS;
  REQUIRE(UMO_BUFFER_VALID(querytsig));
  umo_region_t r;
  umo_buffer_usedregion(querytsig, &r);
  dns_rdata_t *rdata = nullptr;
  umo_result_t result = dns_message_gettemprdata(msg, &rdata);
  if (result != UMO_R_SUCCESS) return result;
  // Copied, so the caller may free its buffer. At least one byte is asked for, which spares the
  // arena a request of size zero.
  auto *data = static_cast<unsigned char *>(arena_get(msg, r.length > 0 ? r.length : 1));
  if (data == nullptr) {
    dns_message_puttemprdata(msg, &rdata);
    return UMO_R_NOMEMORY;
  }
  std::memcpy(data, r.base, r.length);
  umo_region_t copy = {data, r.length};
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_tsig, &copy);
  dns_rdatalist_t *list = nullptr;
  result = new_rdataset(msg, dns_rdataclass_any, dns_rdatatype_tsig, 0, 0, &msg->querytsig,
                        &list);
  if (result != UMO_R_SUCCESS) {
    dns_message_puttemprdata(msg, &rdata);
    return result;
  }
  UMO_LIST_APPEND(list->rdata, rdata, link);
  return UMO_R_SUCCESS;
}

umo_result_t dns_message_getquerytsig(dns_message_t *msg, umo_mem_t *mctx,
                                      umo_buffer_t **querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(mctx != nullptr);
  REQUIRE(querytsig != nullptr && *querytsig == nullptr);
  // No signature is not an error: the result is success with *querytsig still null, so callers
  // must look at the pointer. The data comes from msg->tsig, the message's own signature, not from
  // msg->querytsig.
  if (msg->tsig == nullptr) return UMO_R_SUCCESS;
  umo_result_t result = dns_rdataset_first(msg->tsig);
  if (result != UMO_R_SUCCESS) return result;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(msg->tsig, &rdata);
  // The buffer comes from the given memory context and belongs to the caller, so it outlives this
  // message and can be passed to dns_message_setquerytsig on the one that parses the response.
  result = umo_buffer_allocate(mctx, querytsig, rdata.length > 0 ? rdata.length : 1);
  if (result != UMO_R_SUCCESS) return result;
  umo_buffer_putmem(*querytsig, rdata.data, rdata.length);
  return UMO_R_SUCCESS;
}

dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(owner == nullptr || *owner == nullptr);
  // Both the owner and the returned rdataset stay the message's property, and both are null when
  // it has no TSIG.
  if (owner != nullptr) *owner = msg->tsigname;
  return msg->tsig;
}

umo_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(key == nullptr || msg->tsigkey == nullptr);
  // As with TSIG keys, the old key is dropped before the new one is tried, and a refused new key
  // leaves none set.
  if (msg->sig0key != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    dst_key_free(&msg->sig0key);
  }
  if (key == nullptr) return UMO_R_SUCCESS;
  // Only a key that can sign is taken: refusing it now beats a message that
  // cannot be finished at renderend.
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
  unsigned int sigsize = 0;
  // A key that cannot give its signature size is refused here, so the space computed next rests on
  // the real size.
  umo_result_t result = dst_key_sigsize(key, &sigsize);
  if (result != UMO_R_SUCCESS) return result;
  unsigned int space = sig0_space(key);
  result = dns_message_renderreserve(msg, space);
  if (result != UMO_R_SUCCESS) return result;
  msg->sig_reserved = space;
  dst_key_attach(key, &msg->sig0key);
  return UMO_R_SUCCESS;
}

dst_key_t *dns_message_getsig0key(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->sig0key;
}

dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(owner == nullptr || *owner == nullptr);
  if (owner != nullptr) *owner = msg->sig0name;
  return msg->sig0;
}

umo_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // With nothing signed and no key or running context that would call for a signature, there is
  // nothing to check. verify_attempted then stays false.
  if (msg->tsigkey == nullptr && msg->tsig == nullptr && msg->sig0 == nullptr &&
      msg->tsigctx == nullptr)
    return UMO_R_SUCCESS;
  msg->verify_attempted = true;
  if (msg->sig0 != nullptr) {
    // The KEY record belongs to the signer's zone, reached through the view's zone
    // table or a fetch. Neither the view nor the resolver looks KEY records up yet,
    // so a view cannot check SIG(0); callers that hold the key use
    // dns_message_checksig_sig0.
    UMO_UNUSED(view);
    return UMO_R_NOTIMPLEMENTED;
  }
  umo_buffer_t source;
  // The saved copy made by dns_message_parse is what gets checked, as the parsed form may differ
  // from the signed bytes.
  umo_buffer_init(&source, msg->saved.base, msg->saved.length);
  umo_buffer_add(&source, msg->saved.length);
  // A message without a key, typically a signed request, needs one looked up in the view. A
  // response already has the key its request was signed with and goes straight to the TSIG code.
  if (view != nullptr && msg->tsigkey == nullptr) {
    // The weak symbol is null in a program linked without the view module.
    if (dns_view_checksig == nullptr) return UMO_R_NOTIMPLEMENTED;
    return dns_view_checksig(view, &source, msg);
  }
  return dns_tsig_verify(&source, msg, nullptr, nullptr);
}

umo_result_t dns_message_checksig_sig0(dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(key != nullptr);
  if (msg->sig0 == nullptr) return UMO_R_NOTFOUND;
  msg->verify_attempted = true;
  msg->verified_sig = false;
  // Set up as a failure, so that an early return cannot leave an old success behind. Later steps
  // put a more exact status in its place.
  msg->sig0status = dns_tsigerror_badsig;
  // Both the saved bytes and the offset of the signature record are needed. dns_message_parse
  // stores them for a message with a SIG(0).
  if (msg->saved.base == nullptr || msg->sigstart < DNS_MESSAGE_HEADERLEN ||
      unsigned(msg->sigstart) > msg->saved.length)
    return DNS_R_FORMERR;
  umo_result_t result = dns_rdataset_first(msg->sig0);
  if (result != UMO_R_SUCCESS) return DNS_R_FORMERR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(msg->sig0, &rdata);
  sig0_fields f;
  result = sig0_parse(&rdata, &f);
  if (result != UMO_R_SUCCESS) return result;

  // The record must name this key: its owner, algorithm and tag.
  if (f.alg != dst_key_alg(key) || f.tag != dst_key_id(key) ||
      !dns_name_equal(&f.signer, dst_key_name(key))) {
    msg->sig0status = dns_tsigerror_badkey;
    return DNS_R_SIGINVALID;
  }
  // Validity window in serial-number arithmetic, so it survives 2106.
  const umo_stdtime_t now = msg_now(msg);
  // Differences are taken as signed 32-bit values. With expiration 0x00000010 and now 0xfffffff0,
  // the difference is 32, so a window that runs across the wrap is still open.
  if (int32_t(f.inception - f.expire) > 0) {
    msg->sig0status = dns_tsigerror_badtime;
    return DNS_R_SIGINVALID;
  }
  if (int32_t(now - f.inception) < 0) {
    msg->sig0status = dns_tsigerror_badtime;
    return DNS_R_SIGFUTURE;
  }
  // The last second counts as valid: for a record signed at t, expiration is t + 300, and the
  // check fails from t + 301 on.
  if (int32_t(f.expire - now) < 0) {
    msg->sig0status = dns_tsigerror_badtime;
    return DNS_R_SIGEXPIRED;
  }

  // The message as signed: everything before the SIG record, with an ARCOUNT
  // that does not count it.
  unsigned char header[DNS_MESSAGE_HEADERLEN];
  std::memcpy(header, msg->saved.base, DNS_MESSAGE_HEADERLEN);
  unsigned int arcount = umo::get16(header + 10);
  if (arcount == 0) return DNS_R_FORMERR;
  // Undoes the counting of the SIG record, so 2 becomes 1. A copy of the header is changed,
  // because the saved message must stay as it was received.
  umo::put16(header + 10, uint16_t(arcount - 1));

  dst_context_t *ctx = nullptr;
  result = dst_context_create(key, msg->mctx, &ctx);
  if (result != UMO_R_SUCCESS) {
    msg->sig0status = dns_tsigerror_badkey;
    return result;
  }
  // Three pieces make up what sig0_sign hashed in two: the rdata up to the signature, the adjusted
  // header, and the message from byte 12 to the start of the SIG record.
  umo_region_t r = {rdata.data, f.signedlen};
  result = dst_context_adddata(ctx, &r);
  r = {header, DNS_MESSAGE_HEADERLEN};
  if (result == UMO_R_SUCCESS) result = dst_context_adddata(ctx, &r);
  r = {msg->saved.base + DNS_MESSAGE_HEADERLEN,
       unsigned(msg->sigstart) - DNS_MESSAGE_HEADERLEN};
  if (result == UMO_R_SUCCESS) result = dst_context_adddata(ctx, &r);
  if (result == UMO_R_SUCCESS) result = dst_context_verify(ctx, &f.sig);
  dst_context_destroy(&ctx);
  if (result != UMO_R_SUCCESS) return DNS_R_SIGINVALID;
  // Status and verified_sig change together, and only after the signature has been accepted.
  msg->sig0status = dns_rcode_noerror;
  msg->verified_sig = true;
  return UMO_R_SUCCESS;
}

// Clears the outcome of an earlier check and runs dns_message_checksig again, so one request can
// be tried against several views.
umo_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->verify_attempted = false;
  msg->verified_sig = false;
  msg->tsigstatus = dns_rcode_noerror;
  msg->sig0status = dns_rcode_noerror;
  // The key found for another view must not decide for this one.
  if (msg->tsigkey != nullptr && msg->tsig != nullptr &&
      (msg->flags & DNS_MESSAGEFLAG_QR) == 0)
    dns_tsigkey_detach(&msg->tsigkey);
  return dns_message_checksig(msg, view);
}

// Names who signed the message. With TSIG the name can be filled in even when the result is a
// failure, so the result must be tested before the name is relied on.
umo_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(DNS_NAME_VALID(signer));
  if (msg->tsig == nullptr && msg->sig0 == nullptr) return UMO_R_NOTFOUND;
  // Asking before a check has been made is reported apart from a failed check.
  if (!msg->verify_attempted) return DNS_R_NOTVERIFIEDYET;
  if (msg->sig0 != nullptr) {
    if (!msg->verified_sig) return DNS_R_SIGINVALID;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    sig0_fields f;
    if (dns_rdataset_first(msg->sig0) != UMO_R_SUCCESS) return DNS_R_SIGINVALID;
    dns_rdataset_current(msg->sig0, &rdata);
    if (sig0_parse(&rdata, &f) != UMO_R_SUCCESS) return DNS_R_SIGINVALID;
    // A name with a buffer gets a copy of its own. Without one it points into the message's rdata
    // and is good until the next reset.
    if (dns_name_hasbuffer(signer)) return dns_name_copy(&f.signer, signer, nullptr);
    // The rdata lives as long as the message does.
    dns_name_clone(&f.signer, signer);
    return UMO_R_SUCCESS;
  }
  umo_result_t result = UMO_R_SUCCESS;
  // tsigstatus is the outcome of the local check, while the error field read below is what the
  // other side reported inside the record.
  if (msg->tsigstatus != dns_rcode_noerror) {
    result = DNS_R_TSIGVERIFYFAILURE;
  } else if (dns_rdataset_first(msg->tsig) == UMO_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(msg->tsig, &rdata);
    // The error field sits after the variable-length algorithm name and MAC; the
    // record was checked when it was verified, so it can be walked here.
    umo_buffer_t b;
    umo_buffer_init(&b, rdata.data, rdata.length);
    umo_buffer_add(&b, rdata.length);
    dns_fixedname_t fa;
    dns_name_t *alg = dns_fixedname_init(&fa);
    if (dns_name_fromwire(alg, &b, nullptr, 0, nullptr) == UMO_R_SUCCESS &&
        umo_buffer_remaininglength(&b) >= 10) {
      // Passes over the signing time, 6 bytes, and the fudge, 2 bytes, to reach the MAC size.
      // After the MAC come 2 bytes of original id and then the 2-byte error.
      umo_buffer_forward(&b, 8);
      unsigned int maclen = umo_buffer_getuint16(&b);
      if (umo_buffer_remaininglength(&b) >= maclen + 4) {
        umo_buffer_forward(&b, maclen + 2);
        if (umo_buffer_getuint16(&b) != 0) result = DNS_R_TSIGERRORSET;
      }
    }
  }
  // A record without an error does not count as signed unless the check itself succeeded.
  if (!msg->verified_sig && result == UMO_R_SUCCESS) result = DNS_R_TSIGVERIFYFAILURE;
  const dns_name_t *identity = dns_tsigkey_identity(msg->tsigkey);
  // Without an identity in the key, the TSIG owner name is given together with a result that says
  // so.
  if (identity == nullptr) {
    if (result == UMO_R_SUCCESS) result = DNS_R_NOIDENTITY;
    identity = msg->tsigname;
  }
  if (dns_name_hasbuffer(signer)) {
    umo_result_t r = dns_name_copy(identity, signer, nullptr);
    if (r != UMO_R_SUCCESS) return r;
  } else {
    dns_name_clone(identity, signer);
  }
  return result;
}

// --- Text --------------------------------------------------------------------------------

namespace {

// Restores the target unless the caller dismisses the guard.
struct text_guard {
  // Makes each text function all or nothing. The early returns in CHECK run the destructor, which
  // cuts off partial output; success sets ok first.
  umo_buffer_t *t;
  unsigned int used;
  bool ok = false;
  explicit text_guard(umo_buffer_t *target) : t(target), used(target->used) {}
  ~text_guard() {
    if (!ok) {
      t->used = used;
      if (t->current > used) t->current = used;
      if (t->active > used) t->active = used;
    }
  }
};

umo_result_t put(umo_buffer_t *t, const char *s) {
  size_t n = std::strlen(s);
  // Checked here because umo_buffer_putmem is given a length and must have that much room. The
  // terminating NUL is not copied.
  if (umo_buffer_availablelength(t) < n) return UMO_R_NOSPACE;
  umo_buffer_putmem(t, reinterpret_cast<const unsigned char *>(s), unsigned(n));
  return UMO_R_SUCCESS;
}

// NUL after the text when there is room (not counted).
void terminate(umo_buffer_t *t) {
  // Written after the used part without moving it, so text appended later overwrites the NUL.
  if (umo_buffer_availablelength(t) > 0) *umo_buffer_used(t) = 0;
}

#define CHECK(x)                                  \
  do {                                            \
    umo_result_t r_ = (x);                        \
    if (r_ != UMO_R_SUCCESS) return r_;           \
  } while (0)

// An UPDATE uses the same four sections under other names, so the opcode picks the table.
const char *section_name(dns_message_t *msg, dns_section_t section) {
  static const char *const names[] = {"QUESTION", "ANSWER", "AUTHORITY", "ADDITIONAL"};
  static const char *const update_names[] = {"ZONE", "PREREQUISITE", "UPDATE", "ADDITIONAL"};
  return msg->opcode == dns_opcode_update ? update_names[section] : names[section];
}

// " xx xx ... (\"text\")" with non-printable bytes shown as '.'.
umo_result_t put_hexdump(umo_buffer_t *t, const unsigned char *data, unsigned int len) {
  // A space, two hex digits and the NUL take 4 of the 8 bytes. The bytes 0x61 0x62 come out as 61
  // 62 ("ab").
  char buf[8];
  for (unsigned int i = 0; i < len; i++) {
    std::snprintf(buf, sizeof(buf), " %02x", data[i]);
    CHECK(put(t, buf));
  }
  if (len == 0) return UMO_R_SUCCESS;
  CHECK(put(t, " (\""));
  for (unsigned int i = 0; i < len; i++) {
    // Quotes and backslashes are shown as dots too, so the quoted part needs no escapes.
    char c[2] = {char(data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"' && data[i] != '\\'
                          ? data[i]
                          : '.'),
                 0};
    CHECK(put(t, c));
  }
  return put(t, "\")");
}

umo_result_t opt_totext(dns_message_t *msg, unsigned int flags, umo_buffer_t *t) {
  dns_rdataset_t *ps = msg->opt;
  char buf[64];
  if ((flags & DNS_MESSAGETEXTFLAG_NOCOMMENTS) == 0) CHECK(put(t, ";; OPT PSEUDOSECTION:\n"));
  // The version is the second byte of the TTL and the flags are the low 16 bits. A TTL of
  // 0x00008000 with class 1232 prints version 0, flags do, udp 1232.
  std::snprintf(buf, sizeof(buf), "; EDNS: version: %u, flags:", (ps->ttl >> 16) & 0xffu);
  CHECK(put(t, buf));
  if ((ps->ttl & DNS_MESSAGEEXTFLAG_DO) != 0) CHECK(put(t, " do"));
  // Flag bits other than DO, which must be zero by the standard and are shown when they are not.
  unsigned int mbz = ps->ttl & 0xffffu & ~DNS_MESSAGEEXTFLAG_DO;
  if (mbz != 0) {
    std::snprintf(buf, sizeof(buf), "; MBZ: 0x%04x, udp: %u\n", mbz, unsigned(ps->rdclass));
  } else {
    std::snprintf(buf, sizeof(buf), "; udp: %u\n", unsigned(ps->rdclass));
  }
  CHECK(put(t, buf));
  if (dns_rdataset_first(ps) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(ps, &rdata);
  const unsigned char *p = rdata.data;
  unsigned int left = rdata.length;
  // An option needs at least its 4 bytes of code and length. The length is compared with left - 4,
  // which cannot wrap thanks to this condition.
  while (left >= 4) {
    unsigned int code = umo::get16(p);
    unsigned int len = umo::get16(p + 2);
    if (len > left - 4) break;  // malformed tail: nothing more to show
    if (code == DNS_OPT_NSID) {
      CHECK(put(t, "; NSID:"));
    } else {
      std::snprintf(buf, sizeof(buf), "; OPT=%u:", code);
      CHECK(put(t, buf));
    }
    CHECK(put_hexdump(t, p + 4, len));
    CHECK(put(t, "\n"));
    p += 4 + len;
    left -= 4 + len;
  }
  return UMO_R_SUCCESS;
}

umo_result_t section_totext(dns_message_t *msg, dns_section_t section,
                            const dns_master_style_t *style, unsigned int flags,
                            umo_buffer_t *t) {
  // An empty section prints nothing at all, not even its heading.
  if (UMO_LIST_EMPTY(msg->sections[section])) return UMO_R_SUCCESS;
  const bool comments = (flags & DNS_MESSAGETEXTFLAG_NOCOMMENTS) == 0;
  if (comments) {
    CHECK(put(t, ";; "));
    CHECK(put(t, section_name(msg, section)));
    CHECK(put(t, " SECTION:\n"));
  }
  // Kept for one call, so the single-SOA option works within one message. A transfer spread over
  // several messages needs OMITSOA for the later ones.
  bool seensoa = false;
  for (dns_name_t *name = UMO_LIST_HEAD(msg->sections[section]); name != nullptr;
       name = UMO_LIST_NEXT(name, link)) {
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (section == DNS_SECTION_ANSWER && rds->type == dns_rdatatype_soa) {
        // Zone transfers show their closing SOA once, or not at all after the
        // first message.
        if ((flags & DNS_MESSAGETEXTFLAG_OMITSOA) != 0) continue;
        if (seensoa && (flags & DNS_MESSAGETEXTFLAG_ONESOA) != 0) continue;
        seensoa = true;
      }
      if (section == DNS_SECTION_QUESTION) {
        // Questions are shown commented out so the text still loads as a zone.
        CHECK(put(t, ";"));
        CHECK(dns_master_questiontotext(name, rds, style, t));
      } else {
        CHECK(dns_master_rdatasettotext(name, rds, style, t));
      }
    }
  }
  // A blank line separates the sections, unless comments or headers are turned off.
  if (comments && (flags & DNS_MESSAGETEXTFLAG_NOHEADERS) == 0) CHECK(put(t, "\n"));
  return UMO_R_SUCCESS;
}

umo_result_t pseudo_totext(dns_message_t *msg, dns_pseudosection_t section,
                           const dns_master_style_t *style, unsigned int flags,
                           umo_buffer_t *t) {
  const bool comments = (flags & DNS_MESSAGETEXTFLAG_NOCOMMENTS) == 0;
  switch (section) {
    case DNS_PSEUDOSECTION_OPT:
      // A pseudosection the message lacks is success without text, which lets dns_message_totext
      // ask for each of them in turn.
      if (msg->opt == nullptr) return UMO_R_SUCCESS;
      return opt_totext(msg, flags, t);
    case DNS_PSEUDOSECTION_TSIG:
    case DNS_PSEUDOSECTION_SIG0: {
      const bool tsig = section == DNS_PSEUDOSECTION_TSIG;
      dns_rdataset_t *rds = tsig ? msg->tsig : msg->sig0;
      const dns_name_t *owner = tsig ? msg->tsigname : msg->sig0name;
      if (rds == nullptr) return UMO_R_SUCCESS;
      if (comments) CHECK(put(t, tsig ? ";; TSIG PSEUDOSECTION:\n" : ";; SIG0 PSEUDOSECTION:\n"));
      CHECK(dns_master_rdatasettotext(owner != nullptr ? owner : dns_rootname, rds, style, t));
      if (comments && (flags & DNS_MESSAGETEXTFLAG_NOHEADERS) == 0) CHECK(put(t, "\n"));
      return UMO_R_SUCCESS;
    }
  }
  // Reached for a value outside the enumeration, as each case above returns.
  INSIST(false);
  return UMO_R_UNEXPECTED;
}

umo_result_t code_text(umo_result_t (*fn)(dns_rcode_t, umo_buffer_t *), unsigned int code,
                       char *out, size_t size) {
  umo_buffer_t b;
  // One byte is held back for the NUL written below. A code without a name is printed as a decimal
  // number, so the header line can still be made.
  umo_buffer_init(&b, out, unsigned(size - 1));
  if (fn(dns_rcode_t(code), &b) != UMO_R_SUCCESS) {
    std::snprintf(out, size, "%u", code);
    return UMO_R_SUCCESS;
  }
  out[umo_buffer_usedlength(&b)] = 0;
  return UMO_R_SUCCESS;
}

// Adapts the opcode function to the signature code_text takes, which is that of dns_rcode_totext.
umo_result_t opcode_fn(dns_rcode_t code, umo_buffer_t *b) {
  return dns_opcode_totext(dns_opcode_t(code), b);
}

// The counts printed are msg->counts: what the header claimed for a parsed message, or what has
// been written so far for one being rendered.
umo_result_t header_totext(dns_message_t *msg, unsigned int flags, umo_buffer_t *t) {
  char op[32], rc[32], buf[160];
  code_text(opcode_fn, msg->opcode, op, sizeof(op));
  code_text(dns_rcode_totext, msg->rcode, rc, sizeof(rc));
  std::snprintf(buf, sizeof(buf), ";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", op, rc,
                unsigned(msg->id));
  CHECK(put(t, buf));
  CHECK(put(t, ";; flags:"));
  static const struct {
    unsigned int bit;
    const char *text;
  } bits[] = {{DNS_MESSAGEFLAG_QR, " qr"}, {DNS_MESSAGEFLAG_AA, " aa"},
              {DNS_MESSAGEFLAG_TC, " tc"}, {DNS_MESSAGEFLAG_RD, " rd"},
              {DNS_MESSAGEFLAG_RA, " ra"}, {DNS_MESSAGEFLAG_AD, " ad"},
              {DNS_MESSAGEFLAG_CD, " cd"}};
  for (const auto &b : bits)
    if ((msg->flags & b.bit) != 0) CHECK(put(t, b.text));
  if ((msg->flags & DNS_MESSAGEFLAG_Z) != 0) CHECK(put(t, "; MBZ: 0x4"));
  // The counts keep their places in an UPDATE but get the names of its sections.
  if (msg->opcode == dns_opcode_update)
    std::snprintf(buf, sizeof(buf), "; ZONE: %u, PREREQ: %u, UPDATE: %u, ADDITIONAL: %u\n",
                  msg->counts[0], msg->counts[1], msg->counts[2], msg->counts[3]);
  else
    std::snprintf(buf, sizeof(buf), "; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
                  msg->counts[0], msg->counts[1], msg->counts[2], msg->counts[3]);
  CHECK(put(t, buf));
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style, unsigned int flags,
                                       umo_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  REQUIRE(style != nullptr && UMO_BUFFER_VALID(target));
  // Taken before the first write, so it remembers the length to return to. A caller that gets no
  // space can enlarge the buffer and call again without finding half a section in it.
  text_guard guard(target);
  CHECK(section_totext(msg, section, style, flags, target));
  // Comes after the last step that can fail; from here the text stays.
  guard.ok = true;
  terminate(target);
  return UMO_R_SUCCESS;
}

umo_result_t dns_message_pseudosectiontotext(dns_message_t *msg, dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             unsigned int flags, umo_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(section >= 0 && section < DNS_PSEUDOSECTION_MAX);
  REQUIRE(style != nullptr && UMO_BUFFER_VALID(target));
  text_guard guard(target);
  CHECK(pseudo_totext(msg, section, style, flags, target));
  guard.ok = true;
  terminate(target);
  return UMO_R_SUCCESS;
}

umo_result_t dns_message_headertotext(dns_message_t *msg, const dns_master_style_t *style,
                                      unsigned int flags, umo_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(UMO_BUFFER_VALID(target));
  text_guard guard(target);
  CHECK(header_totext(msg, flags, target));
  guard.ok = true;
  terminate(target);
  return UMO_R_SUCCESS;
}

// Prints OPT first, then the four sections, then the signature. The header is not included;
// callers add it with dns_message_headertotext. If one part does not fit, all of them are
// withdrawn.
umo_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                unsigned int flags, umo_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(style != nullptr && UMO_BUFFER_VALID(target));
  text_guard guard(target);
  CHECK(pseudo_totext(msg, DNS_PSEUDOSECTION_OPT, style, flags, target));
  for (int s = 0; s < DNS_SECTION_MAX; s++) CHECK(section_totext(msg, s, style, flags, target));
  CHECK(pseudo_totext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, target));
  CHECK(pseudo_totext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, target));
  guard.ok = true;
  terminate(target);
  return UMO_R_SUCCESS;
}
