// Journals: a zone's changes as a file of transactions (format and crash-safety
// rules in dns/journal.h). Writers append a synced transaction and only then
// publish it through the alternate header slot; readers take the header in force
// at open as their view and never look past its end offset, so a reader and the
// (single) writer of a zone need no lock between them. Writers and compaction
// serialise through an advisory lock on the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/file.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/serial.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <dns/soa.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>

namespace {

// --- Layout -------------------------------------------------------------------------

constexpr unsigned kSlotSize = 1024;
// Both header slots come before the data, so the first transaction starts at offset 2048.
constexpr uint64_t kDataStart = 2 * kSlotSize;
// The last four bytes of a slot hold the checksum of the 1020 bytes before them.
constexpr unsigned kCrcAt = kSlotSize - 4;
constexpr unsigned kIndexAt = 76;
constexpr unsigned kIndexEntry = 12;
// (1020 - 76) / 12 gives room for 78 entries. decode_slot accepts a file's index size up to this,
// although new journals use kIndexSize.
constexpr unsigned kIndexMax = (kCrcAt - kIndexAt) / kIndexEntry;
constexpr unsigned kIndexSize = 64;  // what we write
// Five 32-bit fields: body size, record count, the serial before, the serial after, and the
// checksum. The size does not count these 20 bytes.
constexpr unsigned kTxnHeader = 20;
constexpr uint32_t kFlagNonEmpty = 0x1;
constexpr char kMagic[16] = ";tarn journal\n";  // NUL-padded
// A record is at least a root owner and the fixed fields.
constexpr uint32_t kMinRecord = 1 + 10;
// The longest owner, the fixed fields and the longest record data. it_read_record checks against
// it before it sizes a buffer from a length found in the file.
constexpr uint32_t kMaxRecord = DNS_NAME_MAXWIRE + 10 + DNS_RDATA_MAXLENGTH;

static_assert(kIndexSize <= kIndexMax);

// --- Byte order and checksums ---------------------------------------------------------

uint64_t get64(const unsigned char *p) { return uint64_t(umo::get32(p)) << 32 | umo::get32(p + 4); }
// The high word goes first, matching get64.
void put64(unsigned char *p, uint64_t v) {
  umo::put32(p, uint32_t(v >> 32));
  umo::put32(p + 4, uint32_t(v));
}

// Built at compile time. Entry i is the checksum remainder of the single byte i, which lets
// crc32_update take a whole byte per step.
struct crc_table {
  uint32_t t[256];
  constexpr crc_table() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr crc_table kCrc;

// CRC-32 (IEEE); start with crc32_init, end with crc32_final.
constexpr uint32_t crc32_init = 0xFFFFFFFFu;
// c is the running state, not a finished checksum, so data can be fed in pieces: the header and
// then the body give the same value as both in one run.
uint32_t crc32_update(uint32_t c, const unsigned char *p, size_t n) {
  while (n-- > 0) c = kCrc.t[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}
uint32_t crc32_final(uint32_t c) { return c ^ 0xFFFFFFFFu; }
uint32_t crc32(const unsigned char *p, size_t n) { return crc32_final(crc32_update(crc32_init, p, n)); }

// --- Logging --------------------------------------------------------------------------

void jlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void jlog(int level, const char *fmt, ...) {
  // Without a log context the message is dropped, so callers must still learn of a failure from
  // the result code.
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  umo_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, level, fmt, ap);
  va_end(ap);
}

// --- File I/O -------------------------------------------------------------------------

umo_result_t pread_full(int fd, void *buf, size_t n, uint64_t off) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, off_t(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return umo_result_fromerrno(errno);
    }
    // End of file before n bytes is an error of its own, which the callers turn into a corrupt
    // journal, because the header promised those bytes.
    if (r == 0) return UMO_R_UNEXPECTEDEND;
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return UMO_R_SUCCESS;
}

umo_result_t pwrite_full(int fd, const void *buf, size_t n, uint64_t off) {
  auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = pwrite(fd, p, n, off_t(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return umo_result_fromerrno(errno);
    }
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return UMO_R_SUCCESS;
}

umo_result_t datasync(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return umo_result_fromerrno(errno);
  }
  return UMO_R_SUCCESS;
}

// Makes a new directory entry durable.
void sync_directory(const std::string &path) {
  std::string dir = ".";
  size_t slash = path.rfind('/');
  // "/x.jnl" has its slash at 0 and must give "/", not an empty name; a path without a slash stays
  // with ".". Failures are ignored here, so the caller gets no word of them.
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
}

// --- Header -------------------------------------------------------------------------

struct index_entry {
  uint32_t serial;
  uint64_t offset;
};

// The state of the journal at one generation. Transactions fill [begin_off, end_off) without gaps,
// last_off is where the last of them starts, and the serials are those before the first and after
// the last. The defaults describe an empty journal, with begin_off equal to end_off as decode_slot
// demands.
struct header {
  uint64_t generation = 0;
  bool nonempty = false;
  uint32_t begin_serial = 0;
  uint64_t begin_off = kDataStart;
  uint32_t end_serial = 0;
  uint64_t end_off = kDataStart;
  uint64_t last_off = kDataStart;
  unsigned index_size = kIndexSize;
  std::vector<index_entry> index;
};

// Zeroing the slot first makes the bytes behind the used index entries defined, which matters
// because the checksum covers them too.
void encode_slot(const header &h, unsigned char *s) {
  std::memset(s, 0, kSlotSize);
  std::memcpy(s, kMagic, sizeof(kMagic));
  umo::put32(s + 16, DNS_JOURNAL_VERSION);
  umo::put32(s + 20, kSlotSize);
  put64(s + 24, h.generation);
  umo::put32(s + 32, h.nonempty ? kFlagNonEmpty : 0);
  umo::put32(s + 36, h.begin_serial);
  put64(s + 40, h.begin_off);
  umo::put32(s + 48, h.end_serial);
  put64(s + 52, h.end_off);
  put64(s + 60, h.last_off);
  umo::put32(s + 68, h.index_size);
  umo::put32(s + 72, uint32_t(h.index.size()));
  unsigned char *p = s + kIndexAt;
  for (const index_entry &e : h.index) {
    umo::put32(p, e.serial);
    put64(p + 4, e.offset);
    p += kIndexEntry;
  }
  umo::put32(s + kCrcAt, crc32(s, kCrcAt));
}

enum class slot_state { valid, notjournal, badversion, corrupt };

// Decodes one slot and checks it against itself and the file size.
slot_state decode_slot(const unsigned char *s, uint64_t filesize, header *h, uint32_t *version) {
  if (std::memcmp(s, kMagic, sizeof(kMagic)) != 0) return slot_state::notjournal;
  // The checksum comes before any field is used, so the version reported to the caller is one that
  // was really written and not the product of a torn slot.
  if (umo::get32(s + kCrcAt) != crc32(s, kCrcAt)) return slot_state::corrupt;
  *version = umo::get32(s + 16);
  if (*version != DNS_JOURNAL_VERSION) return slot_state::badversion;
  if (umo::get32(s + 20) != kSlotSize) return slot_state::corrupt;
  uint32_t flags = umo::get32(s + 32);
  // An unknown flag makes the slot unusable rather than being ignored.
  if ((flags & ~kFlagNonEmpty) != 0) return slot_state::corrupt;
  h->generation = get64(s + 24);
  h->nonempty = (flags & kFlagNonEmpty) != 0;
  h->begin_serial = umo::get32(s + 36);
  h->begin_off = get64(s + 40);
  h->end_serial = umo::get32(s + 48);
  h->end_off = get64(s + 52);
  h->last_off = get64(s + 60);
  h->index_size = umo::get32(s + 68);
  uint32_t used = umo::get32(s + 72);
  if (h->index_size > kIndexMax || used > h->index_size) return slot_state::corrupt;
  // The file size is the outer limit: a header whose transactions did not reach the file is
  // refused, and load_header can fall back to the other slot.
  if (h->begin_off < kDataStart || h->end_off > filesize || h->begin_off > h->end_off)
    return slot_state::corrupt;
  if (h->nonempty) {
    // The last transaction must start inside the range and leave room for at least its header. An
    // empty journal must have an empty range and no index entries.
    if (h->last_off < h->begin_off || h->last_off + kTxnHeader > h->end_off)
      return slot_state::corrupt;
  } else if (h->begin_off != h->end_off || used != 0) {
    return slot_state::corrupt;
  }
  h->index.clear();
  const unsigned char *p = s + kIndexAt;
  uint64_t prev = 0;
  for (uint32_t i = 0; i < used; i++, p += kIndexEntry) {
    index_entry e = {umo::get32(p), get64(p + 4)};
    // Index offsets must rise strictly and lie between the first and last transaction starts,
    // since find_txn jumps to them without looking further.
    if (e.offset < h->begin_off || e.offset > h->last_off || (i > 0 && e.offset <= prev))
      return slot_state::corrupt;
    prev = e.offset;
    h->index.push_back(e);
  }
  return slot_state::valid;
}

struct txn_header {
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t serial0 = 0;
  uint32_t serial1 = 0;
  uint32_t crc = 0;
  unsigned char raw[kTxnHeader];
};

// Fills the first 16 bytes only. The checksum at offset 16 covers these bytes and the body, so the
// caller adds it last.
void encode_txn_header(unsigned char *p, uint32_t size, uint32_t count, uint32_t s0, uint32_t s1) {
  umo::put32(p, size);
  umo::put32(p + 4, count);
  umo::put32(p + 8, s0);
  umo::put32(p + 12, s1);
}

// --- Buffered reads for iteration ------------------------------------------------------

struct reader {
  int fd = -1;
  std::vector<unsigned char> buf;
  uint64_t boff = 0;
  size_t blen = 0;

  // Serves a read from the buffer when the whole range lies in it, and otherwise refills starting
  // at off. Iteration reads forward in small pieces, so one refill answers many calls.
  umo_result_t read(uint64_t off, unsigned char *dst, size_t n) {
    if (off >= boff && off + n <= boff + blen) {
      std::memcpy(dst, buf.data() + (off - boff), n);
      return UMO_R_SUCCESS;
    }
    if (buf.empty()) buf.resize(64 * 1024);
    // A record can be slightly larger than the 64 KiB buffer. Such a read goes straight to the
    // caller's memory and leaves the buffer as it is.
    if (n > buf.size()) return pread_full(fd, dst, n, off);
    // Refill from off with as much as the file gives (at least n).
    size_t got = 0;
    // The loop stops once n bytes are in, even if the buffer is not full. On failure blen is
    // zeroed, because the old contents may be partly overwritten while boff still describes them.
    while (got < n) {
      ssize_t r = pread(fd, buf.data() + got, buf.size() - got, off_t(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        blen = 0;
        return umo_result_fromerrno(errno);
      }
      if (r == 0) {
        blen = 0;
        return UMO_R_UNEXPECTEDEND;
      }
      got += size_t(r);
    }
    boff = off;
    blen = got;
    std::memcpy(dst, buf.data(), n);
    return UMO_R_SUCCESS;
  }
  // Must be called when the descriptor changes or the file is written, as the buffer would
  // otherwise answer with old bytes.
  void invalidate() { blen = 0; }
};

}  // namespace

// --- The journal object ------------------------------------------------------------------

struct dns_journal {
  unsigned int magic = 0;
  umo_mem_t *mctx = nullptr;
  std::string filename;
  int fd = -1;
  // True for CREATE and WRITE alike. The two modes differ only in what open_file does when the
  // file is missing.
  bool writable = false;
  unsigned int mode = DNS_JOURNAL_READ;
  header hdr;
  int slot = 0;  // the slot hdr came from; the next header goes to the other

  // Iteration.
  bool it_valid = false;
  // dns_journal_iter_init sets the range [it_begin, it_stop), dns_journal_first_rr puts it_pos at
  // its start, and it_step moves it on.
  uint64_t it_begin = 0;  // first transaction of the range
  uint64_t it_stop = 0;   // just past the last one
  uint64_t it_pos = 0;    // next byte to read
  uint64_t it_txn_end = 0;  // end of the transaction being read (0: none)
  uint32_t it_left = 0;     // records left in it
  uint32_t it_crc = 0;
  uint32_t it_want_crc = 0;
  uint32_t it_serial0 = 0;  // serial before the transaction being read
  uint32_t it_serial = 0;   // serial after it
  unsigned it_soas = 0;     // SOA records read of it
  dns_diffop_t it_op = DNS_DIFFOP_DEL;  // what the current record is
  bool it_have = false;     // a current record exists
  reader rd;
  // rec holds the record as read, and it_rdbuf the data that it_rdata refers to. Both are reused
  // by the next record, so whoever wants to keep one has to copy it.
  std::vector<unsigned char> rec;
  dns_fixedname_t it_name;
  dns_rdata_t it_rdata;
  uint32_t it_ttl = 0;
  std::vector<unsigned char> it_rdbuf;

  // Stepwise transaction.
  bool in_txn = false;
  // Copies of the tuples handed to dns_journal_writediff, waiting for dns_journal_commit.
  dns_diff_t txn_diff;
};

namespace {

umo_result_t corrupt(dns_journal_t *j, const char *what) {
  jlog(UMO_LOG_ERROR, "journal file %s: corrupt: %s", j->filename.c_str(), what);
  return UMO_R_INVALIDFILE;
}

umo_result_t read_txn_header(dns_journal_t *j, uint64_t off, uint64_t limit, txn_header *th) {
  // This test also protects the size check below: limit - off - kTxnHeader is unsigned and would
  // wrap if the header did not fit.
  if (off + kTxnHeader > limit) return corrupt(j, "transaction header past the end");
  umo_result_t result = pread_full(j->fd, th->raw, kTxnHeader, off);
  if (result == UMO_R_UNEXPECTEDEND) return corrupt(j, "file shorter than its header says");
  if (result != UMO_R_SUCCESS) return result;
  th->size = umo::get32(th->raw);
  th->count = umo::get32(th->raw + 4);
  th->serial0 = umo::get32(th->raw + 8);
  th->serial1 = umo::get32(th->raw + 12);
  th->crc = umo::get32(th->raw + 16);
  if (uint64_t(th->size) > limit - off - kTxnHeader) return corrupt(j, "transaction past the end");
  // Each record takes a 4-byte length and at least 11 bytes, so count * 15 cannot exceed the body
  // size. The products are 64-bit so that a huge count cannot wrap past the test.
  if (th->count == 0 || uint64_t(th->count) * kMinRecord + 4ull * th->count > th->size)
    return corrupt(j, "transaction record count");
  return UMO_R_SUCCESS;
}

// Reads both slots and takes the valid one of the highest generation whose first
// and last transaction headers agree with it.
umo_result_t load_header(dns_journal_t *j) {
  struct stat sb;
  if (fstat(j->fd, &sb) != 0) return umo_result_fromerrno(errno);
  uint64_t filesize = uint64_t(sb.st_size);
  if (filesize < kDataStart) return corrupt(j, "file too short for its header");
  std::vector<unsigned char> raw(kDataStart);
  umo_result_t result = pread_full(j->fd, raw.data(), raw.size(), 0);
  if (result != UMO_R_SUCCESS) return result;

  bool found = false, anymagic = false, rejected = false;
  uint32_t badversion = 0;
  for (int i = 0; i < 2; i++) {
    header h;
    uint32_t version = 0;
    slot_state st = decode_slot(raw.data() + i * kSlotSize, filesize, &h, &version);
    if (st != slot_state::notjournal) anymagic = true;
    if (st == slot_state::badversion) badversion = version;
    if (st != slot_state::valid) {
      rejected = true;
      continue;
    }
    // A slot can be sound in itself while the data it names is not. Reading the first and last
    // transaction headers ties the serials and the end offset to what the file holds, without
    // walking the whole journal.
    if (h.nonempty) {
      txn_header first, last;
      if (read_txn_header(j, h.begin_off, h.end_off, &first) != UMO_R_SUCCESS ||
          first.serial0 != h.begin_serial ||
          read_txn_header(j, h.last_off, h.end_off, &last) != UMO_R_SUCCESS ||
          last.serial1 != h.end_serial || h.last_off + kTxnHeader + last.size != h.end_off) {
        rejected = true;
        continue;
      }
    }
    // The higher generation wins; on a tie the earlier slot stays. slot is recorded with it,
    // because the next header must go to the other one.
    if (found && h.generation <= j->hdr.generation) continue;
    j->hdr = std::move(h);
    j->slot = i;
    found = true;
  }
  if (found) {
    // A header torn by a crash, or a file that lost its last transaction: the
    // other header still describes everything before it. (A reader may also
    // have caught a writer rewriting a header: that is no fault.)
    if (rejected)
      jlog(j->writable ? UMO_LOG_WARNING : UMO_LOG_DEBUG(1),
           "journal file %s: one header is unusable; using the other (serial %u)",
           j->filename.c_str(), j->hdr.end_serial);
    return UMO_R_SUCCESS;
  }
  if (!anymagic) {
    jlog(UMO_LOG_ERROR, "journal file %s: not a journal file", j->filename.c_str());
    return UMO_R_INVALIDFILE;
  }
  if (badversion != 0) {
    jlog(UMO_LOG_ERROR, "journal file %s: format version %u is not supported",
         j->filename.c_str(), badversion);
    return UMO_R_INVALIDFILE;
  }
  return corrupt(j, "no valid header");
}

// Both slots of an empty journal: the first as generation 1, the second as 0.
void empty_slots(unsigned char *two) {
  // Different generations make the choice clear: slot 0 is in force, so the first transaction
  // writes generation 2 to slot 1, the next generation 3 to slot 0, and so on.
  header h;
  h.generation = 1;
  encode_slot(h, two);
  h.generation = 0;
  encode_slot(h, two + kSlotSize);
}

// A new journal, built complete in a temporary file and then linked into place so
// that no half-made journal is ever seen under the name. 18 when the name exists.
umo_result_t create_file(const std::string &path) {
  std::vector<char> templ(path.size() + 32);
  umo_result_t result = umo_file_mktemplate(path.c_str(), templ.data(), templ.size());
  if (result != UMO_R_SUCCESS) return result;
  FILE *fp = nullptr;
  result = umo_file_bopenunique(templ.data(), &fp);
  if (result != UMO_R_SUCCESS) return result;
  unsigned char two[kDataStart];
  empty_slots(two);
  bool ok = std::fwrite(two, 1, sizeof(two), fp) == sizeof(two) && std::fflush(fp) == 0 &&
            fsync(fileno(fp)) == 0;
  // errno is saved before fclose and unlink can change it. An fclose failure counts only when all
  // before it went well, so the first error is the one reported.
  int err = errno;
  if (std::fclose(fp) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    (void)unlink(templ.data());
    return umo_result_fromerrno(err);
  }
  // link fails when the name exists, where a rename would replace a journal that another process
  // has just made.
  if (link(templ.data(), path.c_str()) != 0) {
    err = errno;
    (void)unlink(templ.data());
    return err == EEXIST ? UMO_R_EXISTS : umo_result_fromerrno(err);
  }
  (void)unlink(templ.data());
  // The data was synced before the link was made. This makes the name itself survive a crash.
  sync_directory(path);
  return UMO_R_SUCCESS;
}

// Opens (and for CREATE makes) the file of j.
umo_result_t open_file(dns_journal_t *j) {
  int flags = (j->writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // The second round opens what the first one created. UMO_R_EXISTS from create_file is no error,
  // since it means another process made the journal in between and it can simply be opened.
  for (int attempt = 0; attempt < 2; attempt++) {
    j->fd = open(j->filename.c_str(), flags);
    if (j->fd >= 0) break;
    if (errno != ENOENT) return umo_result_fromerrno(errno);
    if (j->mode != DNS_JOURNAL_CREATE) return UMO_R_NOTFOUND;
    umo_result_t result = create_file(j->filename);
    if (result != UMO_R_SUCCESS && result != UMO_R_EXISTS) return result;
  }
  if (j->fd < 0) return UMO_R_NOTFOUND;
  struct stat sb;
  if (fstat(j->fd, &sb) != 0) return umo_result_fromerrno(errno);
  if (!S_ISREG(sb.st_mode)) return UMO_R_INVALIDFILE;
  if (sb.st_size == 0) {
    // An empty file (made by hand) is an empty journal.
    if (!j->writable) {
      // A read-only handle cannot write the header slots, so it takes the default empty header
      // instead of calling load_header.
      j->hdr = header();
      j->slot = 0;
      return UMO_R_SUCCESS;
    }
    // A writable handle gives the file its two slots and then loads them like those of any other
    // journal.
    unsigned char two[kDataStart];
    empty_slots(two);
    umo_result_t result = pwrite_full(j->fd, two, sizeof(two), 0);
    if (result == UMO_R_SUCCESS) result = datasync(j->fd);
    if (result != UMO_R_SUCCESS) return result;
  }
  return load_header(j);
}

// May be called again, or on a handle that never got a descriptor. Closing also drops the writers'
// lock, if this handle held it.
void close_file(dns_journal_t *j) {
  if (j->fd >= 0) close(j->fd);
  j->fd = -1;
  j->rd.fd = -1;
  j->rd.invalidate();
}

// Takes the writers' lock; reopens the file when compaction replaced it and
// reloads the header in force. The lock goes with the descriptor.
umo_result_t lock_for_write(dns_journal_t *j) {
  // Waiting for the lock can outlast a compaction, and then it is held on a file that no longer
  // has the name. Each round compares the two and reopens on a mismatch; after three rounds the
  // call gives up with UMO_R_FAILURE.
  for (int attempt = 0; attempt < 3; attempt++) {
    while (flock(j->fd, LOCK_EX) != 0) {
      if (errno != EINTR) return umo_result_fromerrno(errno);
    }
    struct stat a, b;
    if (fstat(j->fd, &a) != 0) return umo_result_fromerrno(errno);
    // Device and inode together identify a file, so they show whether the descriptor and the name
    // still mean the same one.
    if (stat(j->filename.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      // Another writer may have appended since this handle read its header. Working from the old
      // end offset would overwrite a committed transaction.
      umo_result_t result = load_header(j);
      if (result != UMO_R_SUCCESS) (void)flock(j->fd, LOCK_UN);
      return result;
    }
    close_file(j);
    umo_result_t result = open_file(j);
    if (result != UMO_R_SUCCESS) return result;
    j->rd.fd = j->fd;
  }
  return UMO_R_FAILURE;
}

void unlock(dns_journal_t *j) { (void)flock(j->fd, LOCK_UN); }

// Writes hdr to the slot not in force and syncs it.
umo_result_t write_header(dns_journal_t *j, const header &h) {
  // The caller must hold the writers' lock and have synced the data the header names. The slot in
  // force is not touched, so a crash in the middle of this write still leaves a usable header.
  unsigned char s[kSlotSize];
  encode_slot(h, s);
  int target = 1 - j->slot;
  umo_result_t result = pwrite_full(j->fd, s, sizeof(s), uint64_t(target) * kSlotSize);
  if (result == UMO_R_SUCCESS) result = datasync(j->fd);
  if (result != UMO_R_SUCCESS) return result;
  // Only after the sync does the new slot count as the one in force. After a failure the next
  // attempt goes to the same target again.
  j->slot = target;
  return UMO_R_SUCCESS;
}

// Adds a transaction start to the index; a full index keeps every other entry,
// so it stays spread over the whole journal.
void index_add(header *h, uint32_t serial, uint64_t offset) {
  if (h->index_size == 0) return;
  if (h->index.size() >= h->index_size) {
    std::vector<index_entry> thin;
    // With 64 entries, numbers 0, 2, ... 62 stay and the new one becomes the 33rd. Entry 0 is
    // always among those kept. Dropping entries costs find_txn a longer walk but never a wrong
    // answer.
    for (size_t i = 0; i < h->index.size(); i += 2) thin.push_back(h->index[i]);
    h->index.swap(thin);
  }
  h->index.push_back({serial, offset});
}

// The offset of the transaction that starts at serial, or 23. Serials grow along
// the journal (every transaction moves forward from where the last one ended), so
// their distance from the begin serial orders them: the index gives the nearest
// known start below the wanted serial and the walk goes on from there.
umo_result_t find_txn(dns_journal_t *j, uint32_t serial, uint64_t *offp) {
  const header &h = j->hdr;
  if (!h.nonempty) return UMO_R_NOTFOUND;
  // Unsigned subtraction handles wrap-around. With a begin serial of 4294967290 and an end serial
  // of 5 the journal spans 11, and serial 2 lies at distance 8.
  uint32_t want = serial - h.begin_serial;
  // The end serial itself is refused here, since no transaction starts at it. Callers that accept
  // it test for it first.
  if (want >= uint32_t(h.end_serial - h.begin_serial)) return UMO_R_NOTFOUND;
  uint64_t off = h.begin_off;
  // Entries are in file order, so the last one that qualifies is the nearest start. Without any,
  // the walk begins at the first transaction.
  for (const index_entry &e : h.index)
    if (uint32_t(e.serial - h.begin_serial) <= want) off = e.offset;
  while (off < h.end_off) {
    txn_header th;
    umo_result_t result = read_txn_header(j, off, h.end_off, &th);
    if (result != UMO_R_SUCCESS) return result;
    if (th.serial0 == serial) {
      *offp = off;
      return UMO_R_SUCCESS;
    }
    // A start beyond the wanted distance means that the serial falls inside a transaction or was
    // never in the journal.
    if (uint32_t(th.serial0 - h.begin_serial) > want) break;
    off += kTxnHeader + th.size;
  }
  return UMO_R_NOTFOUND;
}

// --- Record encoding ----------------------------------------------------------------------

void put_record(std::vector<unsigned char> &out, const dns_difftuple_t *t) {
  // Appends a 4-byte length, the uncompressed owner, type, class, TTL, data length and data. The
  // position is kept as an index because resize may move the vector's memory.
  size_t at = out.size();
  uint32_t size = t->name.length + 10 + t->rdata.length;
  out.resize(at + 4 + size);
  unsigned char *p = out.data() + at;
  umo::put32(p, size);
  p += 4;
  std::memcpy(p, t->name.ndata, t->name.length);
  p += t->name.length;
  umo::put16(p, t->rdata.type);
  umo::put16(p + 2, t->rdata.rdclass);
  umo::put32(p + 4, t->ttl);
  umo::put16(p + 8, uint16_t(t->rdata.length));
  p += 10;
  if (t->rdata.length > 0) std::memcpy(p, t->rdata.data, t->rdata.length);
}

bool is_add(dns_diffop_t op) { return op == DNS_DIFFOP_ADD || op == DNS_DIFFOP_ADDRESIGN; }
bool is_del(dns_diffop_t op) { return op == DNS_DIFFOP_DEL || op == DNS_DIFFOP_DELRESIGN; }

// --- Iteration internals -------------------------------------------------------------------

umo_result_t it_read(dns_journal_t *j, unsigned char *dst, size_t n) {
  umo_result_t result = j->rd.read(j->it_pos, dst, n);
  if (result == UMO_R_UNEXPECTEDEND) return corrupt(j, "file shorter than its header says");
  if (result != UMO_R_SUCCESS) return result;
  // Each byte taken through here enters the checksum and moves it_pos, so body bytes must not be
  // read any other way. The transaction header is handled apart by it_begin_txn.
  j->it_crc = crc32_update(j->it_crc, dst, n);
  j->it_pos += n;
  return UMO_R_SUCCESS;
}

// Starts the transaction at it_pos.
umo_result_t it_begin_txn(dns_journal_t *j, uint32_t expect_serial, bool check_serial) {
  txn_header th;
  umo_result_t result = read_txn_header(j, j->it_pos, j->it_stop, &th);
  if (result != UMO_R_SUCCESS) return result;
  // The serial each transaction starts from must be the one where its predecessor ended. The
  // caller turns the test off for the first of a range, which has no predecessor.
  if (check_serial && th.serial0 != expect_serial) return corrupt(j, "broken serial chain");
  // The checksum starts with the first 16 header bytes and leaves out the stored checksum itself,
  // just as the writer computes it.
  j->it_crc = crc32_update(crc32_init, th.raw, 16);
  j->it_want_crc = th.crc;
  j->it_pos += kTxnHeader;
  j->it_txn_end = j->it_pos + th.size;
  j->it_left = th.count;
  j->it_serial0 = th.serial0;
  j->it_serial = th.serial1;
  j->it_soas = 0;
  return UMO_R_SUCCESS;
}

// Ends the transaction just read: all records used, the checksum right.
umo_result_t it_end_txn(dns_journal_t *j) {
  // Zero means that no transaction is open. Printing and roll-forward call this themselves on the
  // last record, and it_step then finds the work done and goes on to the next header.
  if (j->it_txn_end == 0) return UMO_R_SUCCESS;  // checked already
  if (j->it_left != 0 || j->it_pos != j->it_txn_end)
    return corrupt(j, "transaction size and record count disagree");
  // it_read_record refuses a third SOA, so what is caught here is a transaction that ended before
  // its new SOA.
  if (j->it_soas != 2) return corrupt(j, "transaction without its two SOA records");
  if (crc32_final(j->it_crc) != j->it_want_crc) return corrupt(j, "transaction checksum");
  j->it_txn_end = 0;
  return UMO_R_SUCCESS;
}

umo_result_t it_read_record(dns_journal_t *j) {
  j->it_have = false;
  unsigned char sz[4];
  // Limits are checked against this transaction's end, not the end of the file, so a bad length
  // cannot carry the read into the next transaction.
  if (j->it_pos + 4 > j->it_txn_end) return corrupt(j, "record past its transaction");
  umo_result_t result = it_read(j, sz, 4);
  if (result != UMO_R_SUCCESS) return result;
  uint32_t size = umo::get32(sz);
  if (size < kMinRecord || size > kMaxRecord || j->it_pos + size > j->it_txn_end)
    return corrupt(j, "record size");
  j->rec.resize(size);
  result = it_read(j, j->rec.data(), size);
  if (result != UMO_R_SUCCESS) return result;

  umo_buffer_t b;
  umo_buffer_init(&b, j->rec.data(), size);
  umo_buffer_add(&b, size);
  dns_name_t *name = dns_fixedname_init(&j->it_name);
  if (dns_name_fromwire(name, &b, nullptr, 0, nullptr) != UMO_R_SUCCESS)
    return corrupt(j, "record owner");
  if (umo_buffer_remaininglength(&b) < 10) return corrupt(j, "record fields");
  dns_rdatatype_t type = umo_buffer_getuint16(&b);
  dns_rdataclass_t rdclass = umo_buffer_getuint16(&b);
  j->it_ttl = umo_buffer_getuint32(&b);
  unsigned int rdlen = umo_buffer_getuint16(&b);
  if (rdlen != umo_buffer_remaininglength(&b)) return corrupt(j, "record data length");
  // Allocated once at the largest size, so no record needs it to grow and it_rdata's memory stays
  // where it is.
  if (j->it_rdbuf.empty()) j->it_rdbuf.resize(DNS_RDATA_MAXLENGTH);
  umo_buffer_t target;
  umo_buffer_init(&target, j->it_rdbuf.data(), unsigned(j->it_rdbuf.size()));
  dns_rdata_init(&j->it_rdata);
  umo_buffer_setactive(&b, rdlen);
  if (dns_rdata_fromwire(&j->it_rdata, rdclass, type, &b, nullptr, 0, &target) != UMO_R_SUCCESS)
    return corrupt(j, "record data");
  // RFC 1995 order: the old SOA first, the new SOA between deletions and additions.
  if (type == dns_rdatatype_soa) {
    uint32_t serial = dns_soa_getserial(&j->it_rdata);
    j->it_soas++;
    // The first SOA must carry the header's starting serial and the second its final one, so the
    // header and the records cannot disagree about what the transaction does.
    if (j->it_soas > 2 || serial != (j->it_soas == 1 ? j->it_serial0 : j->it_serial))
      return corrupt(j, "transaction SOA records");
  } else if (j->it_soas == 0) {
    return corrupt(j, "transaction does not start with its SOA");
  }
  // The operation is not stored in the file but follows from the place. In the order SOA 5, A, SOA
  // 6, AAAA the first two are deletions and the last two additions; the second SOA itself is
  // already an addition.
  j->it_op = j->it_soas >= 2 ? DNS_DIFFOP_ADD : DNS_DIFFOP_DEL;
  j->it_left--;
  j->it_have = true;
  return UMO_R_SUCCESS;
}

// Steps to the next record of the range, crossing transaction boundaries.
umo_result_t it_step(dns_journal_t *j) {
  // The end check is made on the step after the last record, so a caller sees a transaction's
  // records before its checksum is known. Callers that must not act on bad data call it_end_txn
  // themselves.
  if (j->it_txn_end != 0 && j->it_pos == j->it_txn_end) {
    umo_result_t result = it_end_txn(j);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (j->it_txn_end == 0) {
    j->it_have = false;
    if (j->it_pos >= j->it_stop) return UMO_R_NOMORE;
    // The first transaction of the range was located by its serial, and it_serial may still hold a
    // value from an earlier pass, so only later ones are held to the chain.
    bool chained = j->it_pos != j->it_begin;
    umo_result_t result = it_begin_txn(j, j->it_serial, chained);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (j->it_left == 0) return corrupt(j, "transaction longer than its record count");
  return it_read_record(j);
}

}  // namespace

// --- Open and close -------------------------------------------------------------------------

umo_result_t dns_journal_open(umo_mem_t *mctx, const char *filename, unsigned int mode,
                              dns_journal_t **journalp) {
  REQUIRE(mctx != nullptr && filename != nullptr);
  REQUIRE(journalp != nullptr && *journalp == nullptr);
  REQUIRE(mode == DNS_JOURNAL_READ || mode == DNS_JOURNAL_CREATE || mode == DNS_JOURNAL_WRITE);
  void *mem = umo_mem_get(mctx, sizeof(dns_journal_t));
  // The object has C++ members, so it is constructed in the context's memory here and
  // dns_journal_destroy runs the destructor by hand.
  auto *j = new (mem) dns_journal_t();
  umo_mem_attach(mctx, &j->mctx);
  j->filename = filename;
  j->mode = mode;
  j->writable = mode != DNS_JOURNAL_READ;
  dns_diff_init(mctx, &j->txn_diff);
  j->magic = DNS_JOURNAL_MAGIC;
  umo_result_t result = open_file(j);
  if (result != UMO_R_SUCCESS) {
    // A missing file is left to the caller to judge and not logged, as some callers take it for a
    // normal case.
    if (result != UMO_R_NOTFOUND)
      jlog(UMO_LOG_ERROR, "journal file %s: open: %s", filename, dns_result_totext(result));
    // Works on a half-opened handle because the magic and the diff were set up before open_file;
    // it also closes a descriptor that open_file left behind.
    dns_journal_destroy(&j);
    return result;
  }
  j->rd.fd = j->fd;
  *journalp = j;
  return UMO_R_SUCCESS;
}

void dns_journal_destroy(dns_journal_t **journalp) {
  REQUIRE(journalp != nullptr && DNS_JOURNAL_VALID(*journalp));
  dns_journal_t *j = *journalp;
  *journalp = nullptr;
  dns_diff_clear(&j->txn_diff);
  close_file(j);
  j->magic = 0;
  umo_mem_t *mctx = j->mctx;
  // The context pointer was copied out above, since nothing in the object may be used after this.
  j->~dns_journal();
  umo_mem_putanddetach(&mctx, j, sizeof(dns_journal_t));
}

bool dns_journal_empty(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  return !j->hdr.nonempty;
}

// Serial before the oldest transaction, from the header this handle last loaded or wrote. A new,
// empty journal gives 0; one emptied by compaction gives the serial where it ended. Check
// dns_journal_empty before relying on it.
uint32_t dns_journal_first_serial(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  return j->hdr.begin_serial;
}

uint32_t dns_journal_last_serial(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  return j->hdr.end_serial;
}

const char *dns_journal_filename(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  return j->filename.c_str();
}

// --- Writing ----------------------------------------------------------------------------------

umo_result_t dns_journal_write_transaction(dns_journal_t *j, const dns_diff_t *diff) {
  // Everything that can be checked or encoded from the diff alone is done before the lock is
  // taken. The tuples may come in any order, as the passes below sort them, and the diff itself is
  // not changed.
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(j->writable);

  // The SOA change and the order of RFC 1995: old SOA, deletions, new SOA, additions.
  const dns_difftuple_t *soa_del = nullptr, *soa_add = nullptr;
  unsigned int ndel_soa = 0, nadd_soa = 0, nrec = 0;
  for (const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr;
       t = UMO_LIST_NEXT(t, link)) {
    // Such a tuple states no change, so it is neither counted nor written.
    if (t->op == DNS_DIFFOP_EXISTS) continue;
    if (!dns_name_isabsolute(&t->name)) {
      jlog(UMO_LOG_ERROR, "journal file %s: relative owner name in transaction",
           j->filename.c_str());
      return UMO_R_UNEXPECTED;
    }
    nrec++;
    if (t->rdata.type != dns_rdatatype_soa) continue;
    if (is_del(t->op)) {
      soa_del = t;
      ndel_soa++;
    } else {
      soa_add = t;
      nadd_soa++;
    }
  }
  // An empty diff is a success that writes nothing and leaves the serial alone.
  if (nrec == 0) return UMO_R_SUCCESS;
  // This also rules out null SOA pointers and empty SOA data before the serials are read from
  // them.
  if (ndel_soa != 1 || nadd_soa != 1 || soa_del->rdata.length == 0 ||
      soa_add->rdata.length == 0) {
    jlog(UMO_LOG_ERROR,
         "journal file %s: a transaction must replace the SOA exactly once "
         "(%u deleted, %u added)",
         j->filename.c_str(), ndel_soa, nadd_soa);
    return UMO_R_UNEXPECTED;
  }
  uint32_t serial0 = dns_soa_getserial(&soa_del->rdata);
  uint32_t serial1 = dns_soa_getserial(&soa_add->rdata);
  // The comparison is in serial arithmetic, so going from 4294967295 to 1 is forward, while an
  // equal serial is refused. find_txn depends on this order.
  if (!umo_serial_gt(serial1, serial0)) {
    jlog(UMO_LOG_ERROR, "journal file %s: transaction from serial %u to %u does not move forward",
         j->filename.c_str(), serial0, serial1);
    return DNS_R_BADSERIAL;
  }

  // Space for the header is reserved in front and filled in once the body size is known, so the
  // whole transaction goes out as one block.
  std::vector<unsigned char> txn(kTxnHeader);
  put_record(txn, soa_del);
  for (const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr;
       t = UMO_LIST_NEXT(t, link))
    if (t != soa_del && is_del(t->op)) put_record(txn, t);
  put_record(txn, soa_add);
  for (const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr;
       t = UMO_LIST_NEXT(t, link))
    if (t != soa_add && is_add(t->op)) put_record(txn, t);
  // The size field has 32 bits, so a larger body could not be described.
  if (txn.size() - kTxnHeader > UINT32_MAX) return UMO_R_RANGE;
  uint32_t body = uint32_t(txn.size() - kTxnHeader);
  encode_txn_header(txn.data(), body, nrec, serial0, serial1);
  uint32_t c = crc32_update(crc32_init, txn.data(), 16);
  c = crc32_update(c, txn.data() + kTxnHeader, body);
  umo::put32(txn.data() + 16, crc32_final(c));

  umo_result_t result = lock_for_write(j);
  if (result != UMO_R_SUCCESS) return result;
  auto guard = umo::make_guard([j] { unlock(j); });

  // Taken after locking, since lock_for_write has just reloaded it. The changes go into this copy,
  // so a failure below leaves j->hdr describing the journal as it was.
  header h = j->hdr;
  // An empty journal accepts any starting serial. Otherwise the new transaction must start where
  // the last one ended, or the chain would break for readers.
  if (h.nonempty && h.end_serial != serial0) {
    jlog(UMO_LOG_ERROR,
         "journal file %s: transaction starts at serial %u but the journal ends at %u",
         j->filename.c_str(), serial0, h.end_serial);
    return DNS_R_BADSERIAL;
  }
  uint64_t at = h.end_off;
  // Past the end offset lies at most a torn transaction: overwrite it, cut what
  // remains, and make the transaction durable before the header names it.
  result = pwrite_full(j->fd, txn.data(), txn.size(), at);
  if (result == UMO_R_SUCCESS) {
    struct stat sb;
    if (fstat(j->fd, &sb) == 0 && uint64_t(sb.st_size) > at + txn.size() &&
        ftruncate(j->fd, off_t(at + txn.size())) != 0)
      result = umo_result_fromerrno(errno);
  }
  // Without this sync before the header write, a crash could leave a header on disk that names
  // data which never got there.
  if (result == UMO_R_SUCCESS) result = datasync(j->fd);
  if (result != UMO_R_SUCCESS) {
    jlog(UMO_LOG_ERROR, "journal file %s: write: %s", j->filename.c_str(),
         dns_result_totext(result));
    return result;
  }

  // The first transaction fixes where the journal begins. begin_serial has to be set before later
  // lookups, which measure index entries by their distance from it.
  if (!h.nonempty) {
    h.nonempty = true;
    h.begin_serial = serial0;
    h.begin_off = at;
    h.index.clear();
  }
  index_add(&h, serial0, at);
  h.last_off = at;
  h.end_off = at + txn.size();
  h.end_serial = serial1;
  // The rise in generation is what makes load_header prefer this slot over the one still holding
  // the old state.
  h.generation++;
  result = write_header(j, h);
  if (result != UMO_R_SUCCESS) {
    jlog(UMO_LOG_ERROR, "journal file %s: header write: %s", j->filename.c_str(),
         dns_result_totext(result));
    return result;
  }
  j->hdr = std::move(h);
  // The buffer may have read past the old end offset and hold bytes that this write has just
  // replaced.
  j->rd.invalidate();
  return UMO_R_SUCCESS;
}

// Nothing is locked or written here. Tuples gather in memory through dns_journal_writediff until
// dns_journal_commit, and destroying the journal before that drops them.
umo_result_t dns_journal_begin_transaction(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(j->writable && !j->in_txn);
  j->in_txn = true;
  return UMO_R_SUCCESS;
}

umo_result_t dns_journal_writediff(dns_journal_t *j, const dns_diff_t *diff) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(j->in_txn);
  for (const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr;
       t = UMO_LIST_NEXT(t, link)) {
    // The tuples are copied, so the caller keeps its diff. If a copy fails, those already appended
    // remain part of the open transaction.
    dns_difftuple_t *copy = nullptr;
    umo_result_t result = dns_difftuple_copy(t, &copy);
    if (result != UMO_R_SUCCESS) return result;
    dns_diff_append(&j->txn_diff, &copy);
  }
  return UMO_R_SUCCESS;
}

umo_result_t dns_journal_commit(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(j->in_txn);
  // All calls to dns_journal_writediff since the start become one transaction, so together they
  // must hold exactly one SOA deletion and one SOA addition. The collected diff is cleared even
  // when the write fails, so a retry has to begin again.
  umo_result_t result = dns_journal_write_transaction(j, &j->txn_diff);
  dns_diff_clear(&j->txn_diff);
  j->in_txn = false;
  return result;
}

// --- Reading ----------------------------------------------------------------------------------

umo_result_t dns_journal_iter_init(dns_journal_t *j, uint32_t begin_serial,
                                   uint32_t end_serial) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  // Cleared first, so a failed call leaves no older range in use. begin_serial must be the start
  // of a transaction or the journal's end serial, otherwise the result is UMO_R_NOTFOUND.
  j->it_valid = false;
  j->it_have = false;
  const header &h = j->hdr;
  if (!h.nonempty) return UMO_R_NOTFOUND;
  uint64_t begin;
  // No transaction starts at the end serial, so find_txn would refuse it. Asking from there to
  // itself is a valid, empty range.
  if (begin_serial == h.end_serial) {
    begin = h.end_off;
  } else {
    umo_result_t result = find_txn(j, begin_serial, &begin);
    if (result != UMO_R_SUCCESS) return result;
  }
  // Walk the transaction headers to the one that ends at end_serial.
  uint64_t stop = begin;
  uint32_t serial = begin_serial;
  // Reaching the end of the journal without meeting end_serial gives UMO_R_RANGE. With
  // transactions 5 to 7 and 7 to 9, the range 5 to 9 works, but 5 to 8 does not.
  while (serial != end_serial) {
    if (stop >= h.end_off) return UMO_R_RANGE;
    txn_header th;
    umo_result_t result = read_txn_header(j, stop, h.end_off, &th);
    if (result != UMO_R_SUCCESS) return result;
    if (th.serial0 != serial) return corrupt(j, "broken serial chain");
    serial = th.serial1;
    stop += kTxnHeader + th.size;
  }
  j->it_begin = begin;
  j->it_stop = stop;
  j->it_valid = true;
  return UMO_R_SUCCESS;
}

// Required after dns_journal_iter_init, since only this moves the position to the new range. It
// may be called again to start over, and an empty range gives UMO_R_NOMORE.
umo_result_t dns_journal_first_rr(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(j->it_valid);
  j->it_pos = j->it_begin;
  j->it_txn_end = 0;
  j->it_left = 0;
  return it_step(j);
}

umo_result_t dns_journal_next_rr(dns_journal_t *j) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(j->it_valid);
  return it_step(j);
}

// The pointers refer to memory inside the journal that the next step overwrites, so a caller
// copies what it wants to keep. The last step must have succeeded.
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, uint32_t *ttl,
                            dns_rdata_t **rdata) {
  REQUIRE(DNS_JOURNAL_VALID(j));
  REQUIRE(j->it_valid && j->it_have);
  *name = dns_fixedname_name(&j->it_name);
  *ttl = j->it_ttl;
  *rdata = &j->it_rdata;
}

// --- Print ----------------------------------------------------------------------------------

umo_result_t dns_journal_print(umo_mem_t *mctx, const char *filename, FILE *file) {
  REQUIRE(filename != nullptr && file != nullptr);
  dns_journal_t *j = nullptr;
  umo_result_t result = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (result == UMO_R_NOTFOUND) {
    jlog(UMO_LOG_ERROR, "journal file %s not found", filename);
    return DNS_R_NOJOURNAL;
  }
  if (result != UMO_R_SUCCESS) return result;
  auto guard = umo::make_guard([&j] { dns_journal_destroy(&j); });
  if (!j->hdr.nonempty) return UMO_R_SUCCESS;
  result = dns_journal_iter_init(j, j->hdr.begin_serial, j->hdr.end_serial);
  if (result != UMO_R_SUCCESS) return result;

  // The records of each transaction are collected as a diff and printed when the
  // transaction has been read whole (its checksum held).
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  auto dguard = umo::make_guard([&diff] { dns_diff_clear(&diff); });
  unsigned int n = 0;
  for (result = dns_journal_first_rr(j); result == UMO_R_SUCCESS;
       result = dns_journal_next_rr(j)) {
    dns_difftuple_t *t = nullptr;
    result = dns_difftuple_create(mctx, j->it_op, dns_fixedname_name(&j->it_name), j->it_ttl,
                                  &j->it_rdata, &t);
    if (result != UMO_R_SUCCESS) return result;
    dns_diff_append(&diff, &t);
    // it_left has already been lowered for the current record, so zero means that this one was the
    // last.
    if (j->it_left == 0) {
      // The last record of its transaction: check it before printing.
      umo_result_t r = it_end_txn(j);
      if (r != UMO_R_SUCCESS) return r;
      if (std::fprintf(file, "transaction %u: serial %u to %u\n", ++n, j->it_serial0,
                       j->it_serial) < 0)
        return UMO_R_IOERROR;
      r = dns_diff_print(&diff, file);
      // Cleared before the print result is looked at, so the next transaction starts with an empty
      // diff.
      dns_diff_clear(&diff);
      if (r != UMO_R_SUCCESS) return r;
    }
  }
  if (result == UMO_R_NOMORE) result = UMO_R_SUCCESS;
  // Output may still sit in the stream's buffer, where a write error would go unseen without the
  // flush.
  if (result == UMO_R_SUCCESS && std::fflush(file) != 0) result = UMO_R_IOERROR;
  return result;
}

// --- Compaction ---------------------------------------------------------------------------------

namespace {

// Writes the transactions [from, h.end_off) of j into a new journal at a temporary
// name beside it and renames that into place. `first` is the serial at `from`.
umo_result_t rewrite(dns_journal_t *j, uint64_t from, uint32_t first) {
  const header &h = j->hdr;
  // The new file's header. As transactions are copied byte for byte, only offsets change; the
  // serials and checksums inside them stay right.
  header n;
  n.generation = h.generation + 1;
  // With from at 5000 and the end at 9000, delta is 2952: the first kept transaction moves to 2048
  // and the new end is 6048.
  int64_t delta = int64_t(from) - int64_t(kDataStart);
  n.nonempty = from < h.end_off;
  // When no transaction is left, both serials are the old end serial, so the journal still tells
  // where it stopped.
  n.begin_serial = n.nonempty ? first : h.end_serial;
  n.end_serial = h.end_serial;
  n.begin_off = kDataStart;
  n.end_off = h.end_off - uint64_t(delta);
  n.last_off = n.nonempty ? h.last_off - uint64_t(delta) : kDataStart;
  for (const index_entry &e : h.index)
    if (e.offset >= from) n.index.push_back({e.serial, e.offset - uint64_t(delta)});

  std::vector<char> templ(j->filename.size() + 32);
  umo_result_t result = umo_file_mktemplate(j->filename.c_str(), templ.data(), templ.size());
  if (result != UMO_R_SUCCESS) return result;
  FILE *fp = nullptr;
  result = umo_file_bopenunique(templ.data(), &fp);
  if (result != UMO_R_SUCCESS) return result;
  // Until dismissed, this closes and removes the temporary file on each early return, and the
  // journal under its own name stays as it was.
  auto cleanup = umo::make_guard([&] {
    if (fp != nullptr) std::fclose(fp);
    (void)unlink(templ.data());
  });

  unsigned char two[kDataStart];
  encode_slot(n, two);
  // Both slots describe the same contents and differ only in generation, so the file is usable
  // even if one of them is damaged.
  header older = n;
  older.generation = h.generation;
  encode_slot(older, two + kSlotSize);
  if (std::fwrite(two, 1, sizeof(two), fp) != sizeof(two)) return umo_result_fromerrno(errno);
  std::vector<unsigned char> buf(64 * 1024);
  for (uint64_t off = from; off < h.end_off;) {
    size_t chunk = size_t(std::min<uint64_t>(buf.size(), h.end_off - off));
    result = pread_full(j->fd, buf.data(), chunk, off);
    if (result != UMO_R_SUCCESS) return result;
    if (std::fwrite(buf.data(), 1, chunk, fp) != chunk) return umo_result_fromerrno(errno);
    off += chunk;
  }
  // The contents must be on disk before the rename. Otherwise a crash could leave the journal's
  // name on a file with missing data.
  if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0) return umo_result_fromerrno(errno);
  int rc = std::fclose(fp);
  // Cleared before the result is tested, because the stream is gone even after a failed fclose and
  // the guard must not close it again.
  fp = nullptr;
  if (rc != 0) return umo_result_fromerrno(errno);
  result = umo_file_rename(templ.data(), j->filename.c_str());
  if (result != UMO_R_SUCCESS) return result;
  cleanup.dismiss();
  return UMO_R_SUCCESS;
}

}  // namespace

// Drops the oldest transactions until the file fits into size bytes or only those the zone file
// still needs are left, so the result may stay larger than asked. A negative size means no limit,
// and a missing journal is a success.
umo_result_t dns_journal_compact(umo_mem_t *mctx, const char *filename, uint32_t serial,
                                 int64_t size) {
  REQUIRE(filename != nullptr);
  if (size < 0) return UMO_R_SUCCESS;
  dns_journal_t *j = nullptr;
  umo_result_t result = dns_journal_open(mctx, filename, DNS_JOURNAL_WRITE, &j);
  if (result == UMO_R_NOTFOUND) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  auto guard = umo::make_guard([&j] { dns_journal_destroy(&j); });
  // Held through the rename, so no writer can append to the old file while it is being copied.
  // Writers waiting for the lock then find the name changed and reopen.
  result = lock_for_write(j);
  if (result != UMO_R_SUCCESS) return result;
  // Declared after the other guard and therefore run before it, while the descriptor is still
  // open.
  auto unlocker = umo::make_guard([j] { unlock(j); });

  const header &h = j->hdr;
  struct stat sb;
  if (fstat(j->fd, &sb) != 0) return umo_result_fromerrno(errno);
  // The file size may include a torn tail past the end offset. If that alone exceeds the limit,
  // the loop below drops nothing and the file is left alone.
  if (int64_t(sb.st_size) <= size || !h.nonempty) return UMO_R_SUCCESS;

  // The latest start allowed: the transaction the zone file needs first.
  uint64_t limit = h.end_off;
  // A zone file already at the journal's end serial needs none of the transactions, so the limit
  // stays at the end offset.
  if (serial != h.end_serial) {
    uint64_t off;
    result = find_txn(j, serial, &off);
    if (result == UMO_R_SUCCESS)
      limit = off;
    else if (result != UMO_R_NOTFOUND)
      return result;
  }
  uint64_t from = h.begin_off;
  uint32_t first = h.begin_serial;
  // Counts what the new file would hold, headers included. With the end at 9000 and a size of
  // 5000, it stops at the first transaction start at or past 6048, or earlier at limit. `first`
  // follows along as the serial at `from`.
  while (from < limit && int64_t(kDataStart + (h.end_off - from)) > size) {
    txn_header th;
    result = read_txn_header(j, from, h.end_off, &th);
    if (result != UMO_R_SUCCESS) return result;
    from += kTxnHeader + th.size;
    first = th.serial1;
  }
  if (from == h.begin_off) return UMO_R_SUCCESS;  // nothing may go
  // Only the file is replaced: j keeps the old descriptor and header and is destroyed on return.
  result = rewrite(j, from, first);
  if (result != UMO_R_SUCCESS) {
    jlog(UMO_LOG_ERROR, "journal file %s: compaction failed: %s", filename,
         dns_result_totext(result));
    return result;
  }
  jlog(UMO_LOG_INFO, "journal file %s: compacted to serials %u to %u (%llu bytes)", filename,
       first, h.end_serial, (unsigned long long)(kDataStart + h.end_off - from));
  return UMO_R_SUCCESS;
}

// --- Databases ------------------------------------------------------------------------------------

umo_result_t dns_journal_rollforward(umo_mem_t *mctx, dns_db_t *db, unsigned int options,
                                     const char *filename) {
  REQUIRE(DNS_DB_VALID(db));
  REQUIRE(filename != nullptr);
  dns_journal_t *j = nullptr;
  umo_result_t result = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (result != UMO_R_SUCCESS) return result;
  auto guard = umo::make_guard([&j] { dns_journal_destroy(&j); });

  uint32_t serial;
  result = dns_db_getsoaserial(db, nullptr, &serial);
  if (result != UMO_R_SUCCESS) return result;
  // An empty journal counts as up to date whatever the database's serial is.
  if (!j->hdr.nonempty || serial == j->hdr.end_serial) return DNS_R_UPTODATE;
  // Done before a database version is opened, so a serial that does not fit the journal leaves
  // nothing to undo.
  result = dns_journal_iter_init(j, serial, j->hdr.end_serial);
  if (result == UMO_R_NOTFOUND || result == UMO_R_RANGE) {
    jlog(UMO_LOG_ERROR, "journal file %s: serial %u is not in the journal (%u to %u)", filename,
         serial, j->hdr.begin_serial, j->hdr.end_serial);
    return UMO_R_RANGE;
  }
  if (result != UMO_R_SUCCESS) return result;

  dns_dbversion_t *ver = nullptr;
  // All transactions go into one new version, so readers of the database see either none of them
  // or the full step to the end serial.
  result = dns_db_newversion(db, &ver);
  if (result != UMO_R_SUCCESS) return result;
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  unsigned int ntxn = 0;
  // Each transaction is checked whole before its changes are applied.
  for (result = dns_journal_first_rr(j); result == UMO_R_SUCCESS;
       result = dns_journal_next_rr(j)) {
    dns_difftuple_t *t = nullptr;
    result = dns_difftuple_create(mctx, j->it_op, dns_fixedname_name(&j->it_name), j->it_ttl,
                                  &j->it_rdata, &t);
    if (result != UMO_R_SUCCESS) break;
    dns_diff_append(&diff, &t);
    if (j->it_left == 0) {
      // Calling this on the last record, rather than waiting for the next step, puts the checksum
      // test ahead of the apply.
      result = it_end_txn(j);
      if (result == UMO_R_SUCCESS) result = dns_diff_apply(&diff, db, ver);
      dns_diff_clear(&diff);
      if (result != UMO_R_SUCCESS) break;
      ntxn++;
    }
  }
  dns_diff_clear(&diff);
  if (result == UMO_R_NOMORE) result = UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) {
    jlog(UMO_LOG_ERROR, "journal file %s: roll-forward from serial %u failed: %s", filename,
         serial, dns_result_totext(result));
    // false discards the version, along with the transactions already applied to it.
    dns_db_closeversion(db, &ver, false);
    return result;
  }
  dns_db_closeversion(db, &ver, true);
  jlog(UMO_LOG_INFO, "journal file %s: rolled forward %u transaction%s, serial %u to %u",
       filename, ntxn, ntxn == 1 ? "" : "s", serial, j->hdr.end_serial);
  return UMO_R_SUCCESS;
}

// Builds a tuple with op from the SOA at the zone's origin in version ver. The caller owns the
// result; if there is no SOA, tp stays null and UMO_R_NOTFOUND comes back.
umo_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver, umo_mem_t *mctx,
                                   dns_diffop_t op, dns_difftuple_t **tp) {
  REQUIRE(DNS_DB_VALID(db));
  REQUIRE(tp != nullptr && *tp == nullptr);
  dns_dbnode_t *node = nullptr;
  umo_result_t result = dns_db_findnode(db, dns_db_origin(db), false, &node);
  if (result != UMO_R_SUCCESS) return result;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  result = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &rds, nullptr);
  if (result == UMO_R_SUCCESS) {
    result = dns_rdataset_first(&rds);
    if (result == UMO_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      result = dns_difftuple_create(mctx, op, dns_db_origin(db), rds.ttl, &rdata, tp);
    } else {
      result = UMO_R_NOTFOUND;
    }
    // The rdata refers to memory of the rdataset, so the set is released only after the tuple has
    // been made, and the node after that.
    dns_rdataset_disassociate(&rds);
  } else if (result != UMO_R_NOTFOUND) {
    // A cache's negative answers: there is no SOA to speak of.
    result = UMO_R_NOTFOUND;
  }
  dns_db_detachnode(db, &node);
  return result;
}

namespace {

// The rdatasets of one node, keyed by (type, covers).
struct nodesets {
  // The destructor gives back the rdatasets on every way out. A copy of this object would release
  // them a second time, so it is passed by pointer only.
  std::vector<dns_rdataset_t> sets;
  ~nodesets() {
    for (dns_rdataset_t &r : sets)
      if (dns_rdataset_isassociated(&r)) dns_rdataset_disassociate(&r);
  }
};

umo_result_t getsets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *ver, nodesets *out) {
  dns_rdatasetiter_t *it = nullptr;
  umo_result_t result = dns_db_allrdatasets(db, node, ver, 0, &it);
  if (result != UMO_R_SUCCESS) return result;
  for (result = dns_rdatasetiter_first(it); result == UMO_R_SUCCESS;
       result = dns_rdatasetiter_next(it)) {
    // The entry is added and initialised before it is filled, so the destructor can handle it even
    // if the iteration then fails.
    out->sets.emplace_back();
    dns_rdataset_init(&out->sets.back());
    dns_rdatasetiter_current(it, &out->sets.back());
  }
  dns_rdatasetiter_destroy(&it);
  return result == UMO_R_NOMORE ? UMO_R_SUCCESS : result;
}

umo_result_t addall(dns_diff_t *diff, dns_diffop_t op, const dns_name_t *name,
                    dns_rdataset_t *rds, dns_rdataset_t *except) {
  // Adds a tuple for each record of rds, leaving out those that `except` also has. The second set
  // is searched anew for each record, so the cost grows with the product of the two sizes.
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    if (except != nullptr) {
      bool found = false;
      for (umo_result_t q = dns_rdataset_first(except); q == UMO_R_SUCCESS && !found;
           q = dns_rdataset_next(except)) {
        dns_rdata_t other = DNS_RDATA_INIT;
        dns_rdataset_current(except, &other);
        found = dns_rdata_compare(&rdata, &other) == 0;
      }
      if (found) continue;
    }
    dns_difftuple_t *t = nullptr;
    umo_result_t result = dns_difftuple_create(diff->mctx, op, name, rds->ttl, &rdata, &t);
    if (result != UMO_R_SUCCESS) return result;
    dns_diff_append(diff, &t);
  }
  return UMO_R_SUCCESS;
}

// The changes at one name: deletions first, then additions.
umo_result_t diffnode(dns_diff_t *diff, const dns_name_t *name, nodesets *a, nodesets *b) {
  // covers is part of the key because signatures over different types share the type RRSIG and
  // would otherwise be taken for one set.
  auto match = [](dns_rdataset_t &x, nodesets *in) -> dns_rdataset_t * {
    for (dns_rdataset_t &y : in->sets)
      if (y.type == x.type && y.covers == x.covers) return &y;
    return nullptr;
  };
  for (dns_rdataset_t &x : a->sets) {
    dns_rdataset_t *y = match(x, b);
    // The TTL belongs to each tuple, so a changed TTL means deleting and adding the whole set.
    // With equal TTLs only the difference goes in: {1, 2} against {2, 3} gives a deletion of 1 and
    // an addition of 3.
    bool whole = y == nullptr || y->ttl != x.ttl;
    umo_result_t result = addall(diff, DNS_DIFFOP_DEL, name, &x, whole ? nullptr : y);
    if (result != UMO_R_SUCCESS) return result;
  }
  for (dns_rdataset_t &y : b->sets) {
    dns_rdataset_t *x = match(y, a);
    bool whole = x == nullptr || x->ttl != y.ttl;
    umo_result_t result = addall(diff, DNS_DIFFOP_ADD, name, &y, whole ? nullptr : x);
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// Walks the names of both databases in canonical order side by side.
umo_result_t diffpass(dns_diff_t *diff, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                      dns_dbversion_t *verb, unsigned int options) {
  // A merge of two sorted sequences: the smaller name is handled and its side moves on, and equal
  // names are compared and both move. It works only because both iterators deliver names in the
  // same order.
  dns_dbiterator_t *ia = nullptr, *ib = nullptr;
  umo_result_t result = dns_db_createiterator(dba, options, &ia);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_db_createiterator(dbb, options, &ib);
  if (result != UMO_R_SUCCESS) {
    dns_dbiterator_destroy(&ia);
    return result;
  }
  auto guard = umo::make_guard([&] {
    dns_dbiterator_destroy(&ia);
    dns_dbiterator_destroy(&ib);
  });
  dns_fixedname_t fa, fb;
  dns_name_t *na = dns_fixedname_init(&fa), *nb = dns_fixedname_init(&fb);
  umo_result_t ra = dns_dbiterator_first(ia), rb = dns_dbiterator_first(ib);
  dns_dbnode_t *nodea = nullptr, *nodeb = nullptr;
  // Takes the result of the positioning call, so first or next can be passed straight in and their
  // end marker comes back unchanged. A change of origin is only a notice and counts as success.
  auto current = [](dns_dbiterator_t *it, umo_result_t r, dns_dbnode_t **node, dns_name_t *name) {
    if (r != UMO_R_SUCCESS) return r;
    r = dns_dbiterator_current(it, node, name);
    return r == DNS_R_NEWORIGIN ? umo_result_t(UMO_R_SUCCESS) : r;
  };
  ra = current(ia, ra, &nodea, na);
  rb = current(ib, rb, &nodeb, nb);
  while (ra == UMO_R_SUCCESS || rb == UMO_R_SUCCESS) {
    if ((ra != UMO_R_SUCCESS && ra != UMO_R_NOMORE) || (rb != UMO_R_SUCCESS && rb != UMO_R_NOMORE)) {
      result = ra != UMO_R_SUCCESS && ra != UMO_R_NOMORE ? ra : rb;
      break;
    }
    // A side that has run out sorts after everything, so the rest of the other side is taken as it
    // is. For names a, c against a, b: a is compared, b is added, then c is deleted.
    int order = ra != UMO_R_SUCCESS ? 1 : rb != UMO_R_SUCCESS ? -1 : dns_name_compare(na, nb);
    nodesets a, b;
    if (order <= 0) result = getsets(dba, nodea, vera, &a);
    if (result == UMO_R_SUCCESS && order >= 0) result = getsets(dbb, nodeb, verb, &b);
    // The side that lacks the name has an empty nodesets, so diffnode deletes or adds all of the
    // other's records. This must come before the iterators advance, as that overwrites na and nb.
    if (result == UMO_R_SUCCESS) result = diffnode(diff, order <= 0 ? na : nb, &a, &b);
    if (result != UMO_R_SUCCESS) break;
    if (order <= 0) {
      dns_db_detachnode(dba, &nodea);
      ra = current(ia, dns_dbiterator_next(ia), &nodea, na);
    }
    if (order >= 0) {
      dns_db_detachnode(dbb, &nodeb);
      rb = current(ib, dns_dbiterator_next(ib), &nodeb, nb);
    }
  }
  // Reached with nodes still held when the loop was left early. They are released before the guard
  // destroys the iterators.
  if (nodea != nullptr) dns_db_detachnode(dba, &nodea);
  if (nodeb != nullptr) dns_db_detachnode(dbb, &nodeb);
  if (result == UMO_R_NOMORE) result = UMO_R_SUCCESS;
  return result;
}

}  // namespace

// Gives the changes that turn dba into dbb: what only dba has is deleted, what only dbb has is
// added. The NSEC3 names are walked in a second pass, apart from the ordinary ones. On failure the
// diff may hold part of the changes.
umo_result_t dns_db_diffx(dns_diff_t *diff, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                          dns_dbversion_t *verb) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(DNS_DB_VALID(dba) && DNS_DB_VALID(dbb));
  umo_result_t result = diffpass(diff, dba, vera, dbb, verb, DNS_DB_NONSEC3);
  if (result == UMO_R_SUCCESS) result = diffpass(diff, dba, vera, dbb, verb, DNS_DB_NSEC3ONLY);
  return result;
}

umo_result_t dns_db_diff(umo_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                         dns_dbversion_t *verb, const char *filename) {
  REQUIRE(filename != nullptr);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  auto guard = umo::make_guard([&diff] { dns_diff_clear(&diff); });
  umo_result_t result = dns_db_diffx(&diff, dba, vera, dbb, verb);
  // Equal databases leave the journal untouched, and no file is created for them.
  if (result != UMO_R_SUCCESS || UMO_LIST_EMPTY(diff.tuples)) return result;
  dns_journal_t *j = nullptr;
  result = dns_journal_open(mctx, filename, DNS_JOURNAL_CREATE, &j);
  if (result != UMO_R_SUCCESS) return result;
  // The journal takes only a diff that replaces the SOA and raises its serial. Databases that
  // differ in other records but share the same SOA therefore make this call fail.
  result = dns_journal_write_transaction(j, &diff);
  dns_journal_destroy(&j);
  return result;
}
