// Logging contexts, configurations and channels.
//
// Concurrency: the configuration in force is reached through a short-locked
// pointer with a reference count, so umo_logconfig_use can switch it while
// other threads are writing; a writer holds its reference (and a shared lock on
// the configuration's tables) for the whole message, and the last holder of an
// old configuration frees it. Each channel has its own mutex, so a line reaches
// a file or stream in one piece and rolling a file never races a write.
//
// Cheap refusal: the context keeps, in atomics, the highest fixed level among
// the channels the configuration in force can reach and whether any of them is
// dynamic, so a message nobody takes costs a few loads and no formatting.
#include <umo/log.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>

#define LCTX_MAGIC UMO_MAGIC('L', 'c', 't', 'x')
#define LCFG_MAGIC UMO_MAGIC('L', 'c', 'f', 'g')

// The ids here are placeholders that registration overwrites. "default" has to stay first:
// umo_log_create registers this table before anything else, so it gets id 0, the list that routing
// falls back on and that a null category means in umo_log_usechannel.
umo_logcategory_t umo_categories[] = {
    {"default", 0}, {"general", 0}, {"io", 0}, {"timer", 0}, {nullptr, 0},
};

umo_logmodule_t umo_modules[] = {
    {"socket", 0}, {"timer", 0}, {"task", 0}, {"interface", 0}, {"file", 0}, {"http", 0},
    {nullptr, 0},
};

namespace {

// The limit applies twice, to the formatted text and again to its escaped copy, each including the
// final NUL. A message full of control bytes grows fourfold when escaped and so is cut at about
// 2047 of them.
constexpr size_t MESSAGE_MAX = 8192;
constexpr unsigned int DEFAULT_DUPLICATE_INTERVAL = 300;
constexpr size_t DUPLICATE_MAX = 1024;  // remembered messages for write1

struct channel {
  std::string name;
  unsigned int type = UMO_LOG_TONULL;
  int level = UMO_LOG_INFO;
  unsigned int flags = 0;
  int facility = LOG_DAEMON;
  // Files and streams.
  std::string path;
  int versions = UMO_LOG_ROLLNEVER;
  int64_t maximum_size = 0;
  std::mutex lock;
  FILE *stream = nullptr;  // open file (TOFILE) or the caller's stream (TOFILEDESC)
  int64_t size = 0;        // bytes in the open file
  bool full = false;       // at the size limit and not allowed to roll
};

// An index survives a channel being redefined, because add_channel puts the replacement in the
// same slot. The module is compared by address, and null matches a message from any module.
struct mapping {
  size_t channel;  // index into the configuration's channels
  const umo_logmodule_t *module;
};

}  // namespace

struct umo_logconfig {
  unsigned int magic;
  umo_log_t *lctx;
  // Starts at 1 for the creator. umo_logconfig_use takes that reference over for the context
  // instead of adding one, and each writer adds its own for the length of a message.
  std::atomic<unsigned int> refs;
  std::shared_mutex lock;  // exclusive for changes, shared while a writer routes
  std::vector<std::unique_ptr<channel>> channels;
  std::vector<std::vector<mapping>> categories;  // by category id
  std::string tag;
};

struct umo_log {
  unsigned int magic;
  umo_mem_t *mctx;
  // Both tables hold pointers into the callers' arrays, so those arrays must live as long as the
  // context. They have no lock of their own, so registration belongs before other threads start
  // writing.
  std::vector<umo_logcategory_t *> categories;  // by id
  std::vector<umo_logmodule_t *> modules;       // by id
  std::mutex cfglock;                           // guards `current` and reference taking
  umo_logconfig_t *current;
  std::atomic<int> debug_level;
  std::atomic<int> highest_level;  // highest fixed level reachable
  std::atomic<bool> dynamic;       // a reachable channel follows the debug level
  std::atomic<unsigned int> duplicate_interval;
  std::mutex duplock;
  struct recent {
    std::string text;
    time_t when;
  };
  // Ordered by time, oldest at the front, since entries are only appended. That lets expiry stop
  // at the first entry still within the interval.
  std::deque<recent> duplicates;
};

namespace {

std::atomic<umo_log_t *> g_context{nullptr};

bool lctx_valid(const umo_log_t *l) { return UMO_MAGIC_VALID(l, LCTX_MAGIC); }
bool lcfg_valid(const umo_logconfig_t *c) { return UMO_MAGIC_VALID(c, LCFG_MAGIC); }

// Runs once the last reference is gone, so it takes no locks. Only files the channels opened
// themselves are closed; a TOFILEDESC stream belongs to the caller. The context must still exist,
// as the memory context is read through it.
void config_free(umo_logconfig_t *lcfg) {
  for (auto &ch : lcfg->channels)
    if (ch->type == UMO_LOG_TOFILE && ch->stream != nullptr) fclose(ch->stream);
  lcfg->magic = 0;
  // Read before the destructor runs, because the pointer to the context lies inside the object
  // being destroyed.
  umo_mem_t *mctx = lcfg->lctx->mctx;
  lcfg->~umo_logconfig();
  umo_mem_put(mctx, lcfg, sizeof(umo_logconfig_t));
}

void config_release(umo_logconfig_t *lcfg) {
  // The decrement is acquire-release so that the thread that frees the configuration sees
  // everything the other holders did to it.
  if (lcfg->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) config_free(lcfg);
}

umo_logconfig_t *config_acquire(umo_log_t *lctx) {
  // Reading the pointer and taking the reference must happen under one lock. Otherwise
  // umo_logconfig_use could swap the configuration out and drop its last reference between the two
  // steps, leaving a count on freed memory.
  std::lock_guard<std::mutex> g(lctx->cfglock);
  umo_logconfig_t *lcfg = lctx->current;
  if (lcfg != nullptr) lcfg->refs.fetch_add(1, std::memory_order_relaxed);
  return lcfg;
}

// Names are unique within a configuration because add_channel replaces a channel of the same name,
// so the first match is the only one. The caller holds the configuration's lock, except while the
// configuration is still being built.
ssize_t find_channel(umo_logconfig_t *lcfg, const char *name) {
  for (size_t i = 0; i < lcfg->channels.size(); i++)
    if (lcfg->channels[i]->name == name) return ssize_t(i);
  return -1;
}

// The predefined channels come first, so the built-in default route can name
// them by index.
constexpr size_t CH_DEFAULT_SYSLOG = 0;
constexpr size_t CH_DEFAULT_DEBUG = 1;

// Levels of everything the configuration can reach (caller holds its lock).
void config_levels(umo_logconfig_t *lcfg, int *highest, bool *dynamic) {
  std::vector<bool> reach(lcfg->channels.size(), false);
  // Id 0 is the default category. While its list is empty, dowrite falls back to the two built-in
  // channels, so they count as reachable here even if no mapping names them.
  bool any_default = !lcfg->categories.empty() && !lcfg->categories[0].empty();
  if (!any_default) reach[CH_DEFAULT_SYSLOG] = reach[CH_DEFAULT_DEBUG] = true;
  for (auto &list : lcfg->categories)
    for (auto &m : list) reach[m.channel] = true;
  *highest = INT32_MIN;
  *dynamic = false;
  for (size_t i = 0; i < reach.size(); i++) {
    if (!reach[i]) continue;
    channel *ch = lcfg->channels[i].get();
    // A null channel discards everything, so its level must not raise the shortcut and make
    // callers format messages for nothing.
    if (ch->type == UMO_LOG_TONULL) continue;
    if (ch->level == UMO_LOG_DYNAMIC)
      *dynamic = true;
    else if (ch->level > *highest)
      *highest = ch->level;
  }
}

// After the configuration in force changed: refresh the context's shortcuts.
void refresh_levels(umo_log_t *lctx, umo_logconfig_t *lcfg) {
  // Callers hold cfglock as well as the configuration's lock, so the stored values always belong
  // to the configuration that is current. If nothing is reachable, highest stays INT32_MIN and
  // refuses practically every level.
  int highest;
  bool dynamic;
  config_levels(lcfg, &highest, &dynamic);
  lctx->highest_level.store(highest, std::memory_order_relaxed);
  lctx->dynamic.store(dynamic, std::memory_order_relaxed);
}

// Builds the new channel completely before touching the table, so a rejected destination leaves an
// existing channel of that name as it was. The caller holds the configuration's lock exclusively,
// or is still building it. No file is opened here; that waits for the first message.
umo_result_t add_channel(umo_logconfig_t *lcfg, const char *name, unsigned int type, int level,
                         const umo_logdestination_t *dest, unsigned int flags) {
  auto ch = std::make_unique<channel>();
  ch->name = name;
  ch->type = type;
  ch->level = level;
  ch->flags = flags;
  switch (type) {
    case UMO_LOG_TONULL:
      break;
    case UMO_LOG_TOSYSLOG:
      ch->facility = dest->facility;
      break;
    case UMO_LOG_TOFILE:
      if (dest->file.name == nullptr || dest->file.name[0] == '\0') return UMO_R_FAILURE;
      ch->path = dest->file.name;
      ch->versions = dest->file.versions;
      // Zero means no size limit, and negative sizes are treated the same way. For a channel that
      // may roll, no limit also means that open_file rolls on every open.
      ch->maximum_size = dest->file.maximum_size < 0 ? 0 : dest->file.maximum_size;
      break;
    case UMO_LOG_TOFILEDESC:
      if (dest->file.stream == nullptr) return UMO_R_FAILURE;
      ch->stream = dest->file.stream;
      break;
  }
  ssize_t at = find_channel(lcfg, name);
  if (at >= 0) {
    // Replacing in place keeps the indices in the mappings valid, so existing routes now lead to
    // the new channel. Closing the old file needs no channel lock, since the exclusive
    // configuration lock keeps writers out.
    channel *old = lcfg->channels[size_t(at)].get();
    if (old->type == UMO_LOG_TOFILE && old->stream != nullptr) fclose(old->stream);
    lcfg->channels[size_t(at)] = std::move(ch);
  } else {
    lcfg->channels.push_back(std::move(ch));
  }
  return UMO_R_SUCCESS;
}

// Text of a level, as printed with UMO_LOG_PRINTLEVEL.
void level_text(int level, char *buf, size_t size) {
  switch (level) {
    case UMO_LOG_CRITICAL: snprintf(buf, size, "critical: "); break;
    case UMO_LOG_ERROR: snprintf(buf, size, "error: "); break;
    case UMO_LOG_WARNING: snprintf(buf, size, "warning: "); break;
    case UMO_LOG_NOTICE: snprintf(buf, size, "notice: "); break;
    case UMO_LOG_INFO: snprintf(buf, size, "info: "); break;
    // Levels without a name are printed by number: 3 gives "debug 3: ", while 0 or an unlisted
    // negative level gives "level N: ".
    default:
      if (level > 0)
        snprintf(buf, size, "debug %d: ", level);
      else
        snprintf(buf, size, "level %d: ", level);
  }
}

int syslog_priority(int level) {
  switch (level) {
    case UMO_LOG_CRITICAL: return LOG_CRIT;
    case UMO_LOG_ERROR: return LOG_ERR;
    case UMO_LOG_WARNING: return LOG_WARNING;
    case UMO_LOG_NOTICE: return LOG_NOTICE;
    case UMO_LOG_INFO: return LOG_INFO;
    // Every debug level maps to the single syslog debug priority. Zero and unlisted negative
    // levels are reported as critical.
    default: return level > 0 ? LOG_DEBUG : LOG_CRIT;
  }
}

void time_text(char *buf, size_t size) {
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  // Local time with milliseconds cut, not rounded, and a trailing space, such as "05-Mar-2024
  // 14:07:09.042 ". The month names are fixed so the output does not depend on the locale.
  snprintf(buf, size, "%02d-%s-%04d %02d:%02d:%02d.%03d ", tm.tm_mday, months[tm.tm_mon % 12],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
}

// Copies `in` to `out` with control bytes (other than tab) and bytes >= 0x7F as
// \DDD; stops early rather than split an escape.
void escape(const char *in, char *out, size_t size) {
  // The escape is three decimal digits, not octal: a newline (10) becomes \010 and byte 255
  // becomes \255. Escaping newlines keeps a message on one line, so its text cannot pass for a
  // separate log entry. A backslash already in the text is copied unchanged.
  size_t o = 0;
  for (const unsigned char *p = (const unsigned char *)in; *p != '\0'; p++) {
    unsigned char c = *p;
    if ((c < 0x20 && c != '\t') || c >= 0x7F) {
      // An escape needs four bytes plus one for the NUL. With size 8192, the last position where
      // one can start is 8187: it fills 8187 to 8190 and the NUL goes to 8191.
      if (o + 4 >= size) break;
      out[o++] = '\\';
      out[o++] = char('0' + c / 100);
      out[o++] = char('0' + (c / 10) % 10);
      out[o++] = char('0' + c % 10);
    } else {
      if (o + 1 >= size) break;
      out[o++] = char(c);
    }
  }
  out[o] = '\0';
}

std::string version_name(const std::string &path, long n) {
  return path + "." + std::to_string(n);
}

// Moves "path" to "path.0", shifting older versions up and dropping the ones
// past the count (caller holds the channel lock).
void roll(channel *ch) {
  if (ch->versions == UMO_LOG_ROLLNEVER) return;
  long keep;
  if (ch->versions == UMO_LOG_ROLLINFINITE) {
    struct stat st;
    // Counts the versions that exist without a gap from .0, up to a cap that bounds the search.
    // With .0 and .1 present the count is 2, and one more makes 3, so the unlink below aims at the
    // unused .2 and nothing is lost.
    keep = 0;
    while (keep < (1L << 20) && stat(version_name(ch->path, keep).c_str(), &st) == 0) keep++;
    keep++;  // room for the one being added
  } else {
    keep = ch->versions;
  }
  // A count of zero keeps no history: the current file is simply removed and the next open starts
  // a fresh one.
  if (keep <= 0) {
    (void)unlink(ch->path.c_str());
    return;
  }
  (void)unlink(version_name(ch->path, keep - 1).c_str());
  // Goes from the oldest version down so that no rename overwrites a file still to be moved. With
  // versions 3: .2 is removed, .1 becomes .2, .0 becomes .1, and then the current file becomes .0.
  // Missing versions just make their rename fail, which is ignored.
  for (long i = keep - 2; i >= 0; i--)
    (void)rename(version_name(ch->path, i).c_str(), version_name(ch->path, i + 1).c_str());
  (void)rename(ch->path.c_str(), version_name(ch->path, 0).c_str());
}

// Opens a file channel's file, rolling first when the rules ask for it: always
// on open for a rolling channel without a size limit, or when the file has
// reached its limit (caller holds the channel lock).
bool open_file(channel *ch) {
  struct stat st;
  // Only regular files are measured and rolled. A path such as a device or a pipe is opened as it
  // is, and a missing file is created by the fopen below.
  if (stat(ch->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool at_limit = ch->maximum_size > 0 && st.st_size >= ch->maximum_size;
    if ((ch->maximum_size == 0 && ch->versions != UMO_LOG_ROLLNEVER) || at_limit) {
      if (ch->versions == UMO_LOG_ROLLNEVER) {
        // Remembering this spares a stat for every later message. umo_log_closefilelogs clears the
        // flag, after which the next message checks the file again.
        ch->full = true;  // cannot make room: drop messages until reopened
        return false;
      }
      roll(ch);
    }
  }
  ch->stream = fopen(ch->path.c_str(), "a");
  if (ch->stream == nullptr) return false;
  off_t end = ftello(ch->stream);
  ch->size = end < 0 ? 0 : int64_t(end);
  return true;
}

void write_stream(channel *ch, const char *line, size_t len) {
  // Writers share the configuration's lock, so this mutex alone protects stream, size and full. A
  // file is opened lazily here, and if that fails the message is dropped and the next one tries
  // again.
  std::lock_guard<std::mutex> g(ch->lock);
  if (ch->type == UMO_LOG_TOFILE) {
    if (ch->full) return;
    if (ch->stream == nullptr && !open_file(ch)) return;
  }
  fwrite(line, 1, len, ch->stream);
  // Flushed after each line, so a crash loses no buffered messages and a reader following the file
  // sees them at once.
  fflush(ch->stream);
  if (ch->type == UMO_LOG_TOFILE) {
    ch->size += int64_t(len);
    // The check comes after the write, so a file can pass its limit by part of a line but no line
    // is split between files. With a limit of 1000 and 990 bytes present, a 40-byte line brings it
    // to 1030 and closes it.
    if (ch->maximum_size > 0 && ch->size >= ch->maximum_size) {
      // The next message reopens, which rolls (or stops a channel that never rolls).
      fclose(ch->stream);
      ch->stream = nullptr;
    }
  }
}

struct message {
  const umo_logconfig_t *lcfg;
  const umo_logcategory_t *category;
  const umo_logmodule_t *module;
  int level;
  const char *text;
  // Filled by the first channel that prints the time and reused by the others, so one message
  // carries the same time everywhere. An empty string means not yet computed.
  char time[64] = "";
};

// Builds the line for one channel from its flags, in the fixed order time, tag, category, module,
// level, text. Syslog gets no time and no newline. The caller holds the configuration's shared
// lock, which keeps the channel and the tag alive and unchanged.
void emit(channel *ch, message *m) {
  if (ch->type == UMO_LOG_TONULL) return;
  const unsigned int f = ch->flags;
  char lvl[32] = "";
  if (f & UMO_LOG_PRINTLEVEL) level_text(m->level, lvl, sizeof(lvl));
  bool tag = (f & UMO_LOG_PRINTTAG) && !m->lcfg->tag.empty();
  const char *cat = (f & UMO_LOG_PRINTCATEGORY) ? m->category->name : nullptr;
  const char *mod = nullptr;
  if (f & UMO_LOG_PRINTMODULE) mod = m->module != nullptr ? m->module->name : "no_module";
  if (ch->type == UMO_LOG_TOSYSLOG) {
    // The text goes in as an argument, never as the format, so a percent sign in a message is
    // printed and not interpreted.
    syslog(ch->facility | syslog_priority(m->level), "%s%s%s%s%s%s%s%s", tag ? m->lcfg->tag.c_str() : "",
           tag ? ": " : "", cat ? cat : "", cat ? ": " : "", mod ? mod : "", mod ? ": " : "", lvl,
           m->text);
    return;
  }
  if ((f & UMO_LOG_PRINTTIME) && m->time[0] == '\0') time_text(m->time, sizeof(m->time));
  char line[MESSAGE_MAX + 512];
  int n = snprintf(line, sizeof(line), "%s%s%s%s%s%s%s%s%s\n", (f & UMO_LOG_PRINTTIME) ? m->time : "",
                   tag ? m->lcfg->tag.c_str() : "", tag ? ": " : "", cat ? cat : "", cat ? ": " : "",
                   mod ? mod : "", mod ? ": " : "", lvl, m->text);
  if (n < 0) return;
  // snprintf returns the length it wanted, not what it stored, so a long line needs clamping. For
  // the 8704-byte buffer that leaves 8703 characters, and the last of them is overwritten with the
  // newline that was cut off.
  size_t len = size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1;
  if (size_t(n) >= sizeof(line)) line[len - 1] = '\n';
  write_stream(ch, line, len);
}

// The exact test for one channel, applied after routing. Larger numbers are more detailed, so a
// dynamic channel at debug level 3 takes everything up to 3. A debug-only channel refuses even
// critical messages while the debug level is 0.
bool level_passes(umo_log_t *lctx, const channel *ch, int level) {
  int debug = lctx->debug_level.load(std::memory_order_relaxed);
  if ((ch->flags & UMO_LOG_DEBUGONLY) && debug == 0) return false;
  if (ch->level == UMO_LOG_DYNAMIC) return level <= debug;
  return level <= ch->level;
}

// May say yes to a message that routing later refuses, for example when the high level belongs to
// a channel of another category. It answers for the whole configuration, not for one category or
// module.
bool would(umo_log_t *lctx, int level) {
  if (level <= lctx->highest_level.load(std::memory_order_relaxed)) return true;
  return lctx->dynamic.load(std::memory_order_relaxed) &&
         level <= lctx->debug_level.load(std::memory_order_relaxed);
}

// Is this text a repeat within the interval? Records it when it is not.
bool duplicate(umo_log_t *lctx, const char *text) {
  unsigned int interval = lctx->duplicate_interval.load(std::memory_order_relaxed);
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> g(lctx->duplock);
  // With an interval of 300, a text recorded at 1000 is suppressed up to 1300 and expires at 1301.
  // A suppressed repeat does not renew the time, so a constantly repeated message still appears
  // once per interval.
  while (!lctx->duplicates.empty() && lctx->duplicates.front().when + time_t(interval) < now)
    lctx->duplicates.pop_front();
  // Only the text is compared: the same words from another category, module or level count as a
  // repeat.
  for (auto &r : lctx->duplicates)
    if (r.text == text) return true;
  lctx->duplicates.push_back({text, now});
  // Beyond 1024 texts the oldest is forgotten, so it can be logged again before its interval is
  // over.
  if (lctx->duplicates.size() > DUPLICATE_MAX) lctx->duplicates.pop_front();  // bounded memory
  return false;
}

void dowrite(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module, int level,
             bool once, const char *format, va_list args) {
  if (lctx == nullptr) lctx = g_context.load(std::memory_order_acquire);
  if (lctx == nullptr) return;
  REQUIRE(lctx_valid(lctx));
  // The pointer must be the very entry registered under its id, which catches categories never
  // registered or belonging to another context. The module check below works the same way.
  REQUIRE(category != nullptr && category->id < lctx->categories.size() &&
          lctx->categories[category->id] == category);
  REQUIRE(module == nullptr ||
          (module->id < lctx->modules.size() && lctx->modules[module->id] == module));
  if (!would(lctx, level)) return;

  char raw[MESSAGE_MAX];
  char text[MESSAGE_MAX];
  // Formatting and escaping come before any lock is taken, so slow conversions do not hold up a
  // change of configuration. The text is then shared by all channels.
  vsnprintf(raw, sizeof(raw), format, args);
  escape(raw, text, sizeof(text));

  umo_logconfig_t *lcfg = config_acquire(lctx);
  if (lcfg == nullptr) return;
  {
    std::shared_lock<std::shared_mutex> g(lcfg->lock);
    // Pick the channels first, so a suppressed repeat is decided once.
    channel *targets[64];
    size_t ntargets = 0;
    // Adds the channels of one list that accept the message and reports whether any entry applied
    // to the module. An entry counts as a match even if its channel refuses the level: a category
    // with its own route does not fall back to the default just because the message was too
    // detailed.
    auto route = [&](const std::vector<mapping> &list) -> bool {
      bool matched = false;
      for (const mapping &mp : list) {
        if (mp.module != nullptr && mp.module != module) continue;
        matched = true;
        channel *ch = lcfg->channels[mp.channel].get();
        if (!level_passes(lctx, ch, level)) continue;
        bool seen = false;
        // Several mappings may lead to the same channel, for instance one for a module and one for
        // all modules. The message still goes there once. The array bounds the number of distinct
        // channels that can take one message at 64.
        for (size_t i = 0; i < ntargets && !seen; i++) seen = targets[i] == ch;
        if (!seen && ntargets < UMO_ARRAY_SIZE(targets)) targets[ntargets++] = ch;
      }
      return matched;
    };
    static const std::vector<mapping> builtin = {{CH_DEFAULT_SYSLOG, nullptr},
                                                 {CH_DEFAULT_DEBUG, nullptr}};
    bool has_default = !lcfg->categories.empty() && !lcfg->categories[0].empty();
    bool matched = false;
    if (category->id < lcfg->categories.size()) matched = route(lcfg->categories[category->id]);
    // The fallback order is the category's own list, then the default category's list, then the
    // built-in pair. The built-in pair serves only while the default list is empty, so the first
    // mapping added to the default category turns it off.
    if (!matched) route(has_default ? lcfg->categories[0] : builtin);
    // The duplicate check comes last because it records the text. If it ran for a message no
    // channel takes, that text would be suppressed later, when a channel does want it.
    if (ntargets > 0 && !(once && duplicate(lctx, text))) {
      message m{lcfg, category, module, level, text};
      for (size_t i = 0; i < ntargets; i++) emit(targets[i], &m);
    }
  }
  // Must follow the block above, so that the shared lock is gone first: releasing the last
  // reference destroys the configuration together with that lock.
  config_release(lcfg);
}

}  // namespace

// On success the context owns the configuration. The pointer returned through lcfgp is borrowed:
// it can be used to add channels and mappings, but not passed to umo_logconfig_destroy while it is
// in force.
umo_result_t umo_log_create(umo_mem_t *mctx, umo_log_t **lctxp, umo_logconfig_t **lcfgp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(lctxp != nullptr && *lctxp == nullptr);
  REQUIRE(lcfgp == nullptr || *lcfgp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(umo_log_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  umo_log_t *lctx = new (mem) umo_log_t();
  lctx->magic = LCTX_MAGIC;
  lctx->mctx = nullptr;
  umo_mem_attach(mctx, &lctx->mctx);
  lctx->current = nullptr;
  lctx->debug_level = 0;
  lctx->highest_level = INT32_MIN;
  lctx->dynamic = false;
  lctx->duplicate_interval = DEFAULT_DUPLICATE_INTERVAL;
  // Registered before the configuration exists and before any caller's own tables, so the
  // library's ids start at 0 in every context. The ids are stored in the shared global arrays, and
  // a second context writes the same values.
  umo_log_registercategories(lctx, umo_categories);
  umo_log_registermodules(lctx, umo_modules);

  umo_logconfig_t *lcfg = nullptr;
  umo_result_t result = umo_logconfig_create(lctx, &lcfg);
  if (result == UMO_R_SUCCESS) result = umo_logconfig_use(lctx, lcfg);
  if (result != UMO_R_SUCCESS) {
    if (lcfg != nullptr) umo_logconfig_destroy(&lcfg);
    umo_log_destroy(&lctx);
    return result;
  }
  *lctxp = lctx;
  if (lcfgp != nullptr) *lcfgp = lcfg;
  return UMO_R_SUCCESS;
}

// No other thread may still be using the context. The configuration in force is released here,
// while the context's memory context can still be reached; configurations never put in force must
// be destroyed by their owner beforehand.
void umo_log_destroy(umo_log_t **lctxp) {
  REQUIRE(lctxp != nullptr && lctx_valid(*lctxp));
  umo_log_t *lctx = *lctxp;
  *lctxp = nullptr;
  umo_log_t *expected = lctx;
  // Clears the global context only if it is this one; another context set as global stays in
  // place.
  g_context.compare_exchange_strong(expected, nullptr);
  umo_logconfig_t *lcfg;
  {
    std::lock_guard<std::mutex> g(lctx->cfglock);
    lcfg = lctx->current;
    lctx->current = nullptr;
  }
  if (lcfg != nullptr) config_release(lcfg);
  lctx->magic = 0;
  umo_mem_t *mctx = lctx->mctx;
  lctx->~umo_log();
  umo_mem_putanddetach(&mctx, lctx, sizeof(umo_log_t));
}

void umo_log_setcontext(umo_log_t *lctx) {
  REQUIRE(lctx == nullptr || lctx_valid(lctx));
  g_context.store(lctx, std::memory_order_release);
}

umo_log_t *umo_log_getcontext(void) { return g_context.load(std::memory_order_acquire); }

void umo_log_registercategories(umo_log_t *lctx, umo_logcategory_t categories[]) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(categories != nullptr);
  // The array ends at the entry with a null name. Each id is the position in the context's table,
  // which is what makes the check in dowrite a single lookup.
  for (umo_logcategory_t *c = categories; c->name != nullptr; c++) {
    c->id = (unsigned int)lctx->categories.size();
    lctx->categories.push_back(c);
  }
}

void umo_log_registermodules(umo_log_t *lctx, umo_logmodule_t modules[]) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(modules != nullptr);
  for (umo_logmodule_t *m = modules; m->name != nullptr; m++) {
    m->id = (unsigned int)lctx->modules.size();
    lctx->modules.push_back(m);
  }
}

umo_logcategory_t *umo_log_categorybyname(umo_log_t *lctx, const char *name) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(name != nullptr);
  for (umo_logcategory_t *c : lctx->categories)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

umo_logmodule_t *umo_log_modulebyname(umo_log_t *lctx, const char *name) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(name != nullptr);
  for (umo_logmodule_t *m : lctx->modules)
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

umo_result_t umo_logconfig_create(umo_log_t *lctx, umo_logconfig_t **lcfgp) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(lcfgp != nullptr && *lcfgp == nullptr);
  void *mem = umo_mem_get(lctx->mctx, sizeof(umo_logconfig_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  umo_logconfig_t *lcfg = new (mem) umo_logconfig_t();
  lcfg->magic = LCFG_MAGIC;
  lcfg->lctx = lctx;
  lcfg->refs = 1;

  // The order of the calls below fixes the indices: syslog is 0 and debug is 1, as the built-in
  // route expects. The two stream channels share one destination, and only the debug channel
  // prints the time.
  umo_logdestination_t dest;
  memset(&dest, 0, sizeof(dest));
  dest.facility = LOG_DAEMON;
  (void)add_channel(lcfg, "default_syslog", UMO_LOG_TOSYSLOG, UMO_LOG_INFO, &dest, 0);
  memset(&dest, 0, sizeof(dest));
  dest.file.stream = stderr;
  dest.file.versions = UMO_LOG_ROLLNEVER;
  (void)add_channel(lcfg, "default_debug", UMO_LOG_TOFILEDESC, UMO_LOG_DYNAMIC, &dest,
                    UMO_LOG_PRINTTIME);
  (void)add_channel(lcfg, "default_stderr", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &dest, 0);
  (void)add_channel(lcfg, "null", UMO_LOG_TONULL, UMO_LOG_DYNAMIC, nullptr, 0);
  INSIST(lcfg->channels[CH_DEFAULT_SYSLOG]->name == "default_syslog");
  INSIST(lcfg->channels[CH_DEFAULT_DEBUG]->name == "default_debug");
  *lcfgp = lcfg;
  return UMO_R_SUCCESS;
}

// Hands the caller's reference to the context. Switching away drops the context's reference to the
// old configuration, which is then freed as soon as no writer holds it, so callers must not use
// their pointer to it afterwards.
umo_result_t umo_logconfig_use(umo_log_t *lctx, umo_logconfig_t *lcfg) {
  REQUIRE(lctx_valid(lctx));
  REQUIRE(lcfg_valid(lcfg) && lcfg->lctx == lctx);
  umo_logconfig_t *old;
  {
    std::lock_guard<std::mutex> g(lctx->cfglock);
    old = lctx->current;
    if (old == lcfg) return UMO_R_SUCCESS;
    lctx->current = lcfg;
    // The lock order is cfglock first, then the configuration's lock. Functions that change a
    // configuration let go of its lock before taking cfglock, which keeps the two from
    // deadlocking.
    std::shared_lock<std::shared_mutex> cg(lcfg->lock);
    refresh_levels(lctx, lcfg);
  }
  if (old != nullptr) config_release(old);
  return UMO_R_SUCCESS;
}

umo_logconfig_t *umo_logconfig_get(umo_log_t *lctx) {
  REQUIRE(lctx_valid(lctx));
  std::lock_guard<std::mutex> g(lctx->cfglock);
  return lctx->current;
}

// For configurations that are not in force; the current one is given up through umo_logconfig_use
// or umo_log_destroy.
void umo_logconfig_destroy(umo_logconfig_t **lcfgp) {
  REQUIRE(lcfgp != nullptr && lcfg_valid(*lcfgp));
  umo_logconfig_t *lcfg = *lcfgp;
  *lcfgp = nullptr;
  {
    std::lock_guard<std::mutex> g(lcfg->lctx->cfglock);
    REQUIRE(lcfg->lctx->current != lcfg);
  }
  config_release(lcfg);
}

umo_result_t umo_log_settag(umo_logconfig_t *lcfg, const char *tag) {
  REQUIRE(lcfg_valid(lcfg));
  std::unique_lock<std::shared_mutex> g(lcfg->lock);
  lcfg->tag = tag != nullptr ? tag : "";
  return UMO_R_SUCCESS;
}

char *umo_log_gettag(umo_logconfig_t *lcfg) {
  REQUIRE(lcfg_valid(lcfg));
  std::shared_lock<std::shared_mutex> g(lcfg->lock);
  return lcfg->tag.empty() ? nullptr : lcfg->tag.data();
}

umo_result_t umo_log_createchannel(umo_logconfig_t *lcfg, const char *name, unsigned int type,
                                   int level, const umo_logdestination_t *destination,
                                   unsigned int flags) {
  REQUIRE(lcfg_valid(lcfg));
  REQUIRE(name != nullptr);
  REQUIRE(type == UMO_LOG_TONULL || type == UMO_LOG_TOSYSLOG || type == UMO_LOG_TOFILE ||
          type == UMO_LOG_TOFILEDESC);
  REQUIRE(destination != nullptr || type == UMO_LOG_TONULL);
  REQUIRE(level >= UMO_LOG_CRITICAL);
  umo_result_t result;
  {
    std::unique_lock<std::shared_mutex> g(lcfg->lock);
    result = add_channel(lcfg, name, type, level, destination, flags);
  }
  umo_log_t *lctx = lcfg->lctx;
  // The levels are refreshed only for the configuration in force; for another one,
  // umo_logconfig_use does it at the switch. Without this, a new channel with a more detailed
  // level would never see those messages, as would() refuses them first.
  std::lock_guard<std::mutex> g(lctx->cfglock);
  if (lctx->current == lcfg) {
    std::shared_lock<std::shared_mutex> cg(lcfg->lock);
    refresh_levels(lctx, lcfg);
  }
  return result;
}

umo_result_t umo_log_usechannel(umo_logconfig_t *lcfg, const char *name,
                                const umo_logcategory_t *category, const umo_logmodule_t *module) {
  REQUIRE(lcfg_valid(lcfg));
  REQUIRE(name != nullptr);
  umo_log_t *lctx = lcfg->lctx;
  REQUIRE(category == nullptr || category->id < lctx->categories.size());
  REQUIRE(module == nullptr || module->id < lctx->modules.size());
  {
    std::unique_lock<std::shared_mutex> g(lcfg->lock);
    ssize_t at = find_channel(lcfg, name);
    if (at < 0) return UMO_R_NOTFOUND;
    unsigned int id = category != nullptr ? category->id : 0;
    // Ids skipped by the resize get empty lists, and an empty list means falling back to the
    // default. With one list present, mapping id 3 grows the table to four and leaves 1 and 2
    // empty.
    if (lcfg->categories.size() <= id) lcfg->categories.resize(id + 1);
    lcfg->categories[id].push_back({size_t(at), module});
  }
  std::lock_guard<std::mutex> g(lctx->cfglock);
  if (lctx->current == lcfg) {
    std::shared_lock<std::shared_mutex> cg(lcfg->lock);
    refresh_levels(lctx, lcfg);
  }
  return UMO_R_SUCCESS;
}

void umo_log_vwrite(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                    int level, const char *format, va_list args) {
  dowrite(lctx, category, module, level, false, format, args);
}

void umo_log_write(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                   int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  dowrite(lctx, category, module, level, false, format, args);
  va_end(args);
}

void umo_log_vwrite1(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                     int level, const char *format, va_list args) {
  dowrite(lctx, category, module, level, true, format, args);
}

void umo_log_write1(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                    int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  dowrite(lctx, category, module, level, true, format, args);
  va_end(args);
}

// Lets callers skip costly preparation of arguments. A yes is no promise that a line is written,
// since it uses the same coarse test as dowrite. Without any context the answer is no.
umo_boolean_t umo_log_wouldlog(umo_log_t *lctx, int level) {
  if (lctx == nullptr) lctx = g_context.load(std::memory_order_acquire);
  if (lctx == nullptr) return UMO_FALSE;
  REQUIRE(lctx_valid(lctx));
  return would(lctx, level) ? UMO_TRUE : UMO_FALSE;
}

void umo_log_setdebuglevel(umo_log_t *lctx, unsigned int level) {
  REQUIRE(lctx_valid(lctx));
  // The level is kept as an int for comparison with message levels, so larger values are capped:
  // 3000000000 becomes 2147483647.
  int value = level > unsigned(INT32_MAX) ? INT32_MAX : int(level);
  int before = lctx->debug_level.exchange(value, std::memory_order_relaxed);
  // Debug-only files are closed when debugging stops, so they can be removed.
  if (value == 0 && before != 0) {
    umo_logconfig_t *lcfg = config_acquire(lctx);
    if (lcfg == nullptr) return;
    {
      std::shared_lock<std::shared_mutex> g(lcfg->lock);
      for (auto &ch : lcfg->channels) {
        if (ch->type != UMO_LOG_TOFILE || (ch->flags & UMO_LOG_DEBUGONLY) == 0) continue;
        std::lock_guard<std::mutex> cg(ch->lock);
        if (ch->stream != nullptr) fclose(ch->stream);
        ch->stream = nullptr;
      }
    }
    config_release(lcfg);
  }
}

unsigned int umo_log_getdebuglevel(umo_log_t *lctx) {
  REQUIRE(lctx_valid(lctx));
  return unsigned(lctx->debug_level.load(std::memory_order_relaxed));
}

void umo_log_setduplicateinterval(umo_log_t *lctx, unsigned int seconds) {
  REQUIRE(lctx_valid(lctx));
  lctx->duplicate_interval.store(seconds, std::memory_order_relaxed);
}

unsigned int umo_log_getduplicateinterval(umo_log_t *lctx) {
  REQUIRE(lctx_valid(lctx));
  return lctx->duplicate_interval.load(std::memory_order_relaxed);
}

void umo_log_opensyslog(const char *tag, int options, int facility) {
  // openlog keeps the pointer: hold the text for the life of the process.
  static std::mutex lock;
  static std::string kept;
  std::lock_guard<std::mutex> g(lock);
  if (tag != nullptr) kept = tag;
  openlog(tag != nullptr ? kept.c_str() : nullptr, options, facility);
}

// Closes the files of the configuration in force; each is reopened by its next message. That lets
// an outside tool rename the files first, though a rolling channel without a size limit also rolls
// on that reopen.
void umo_log_closefilelogs(umo_log_t *lctx) {
  REQUIRE(lctx_valid(lctx));
  umo_logconfig_t *lcfg = config_acquire(lctx);
  if (lcfg == nullptr) return;
  {
    std::shared_lock<std::shared_mutex> g(lcfg->lock);
    for (auto &ch : lcfg->channels) {
      if (ch->type != UMO_LOG_TOFILE) continue;
      std::lock_guard<std::mutex> cg(ch->lock);
      if (ch->stream != nullptr) fclose(ch->stream);
      ch->stream = nullptr;
      ch->full = false;
    }
  }
  config_release(lcfg);
}

// Names are matched without regard to case, so "LOCAL3" finds local3. When nothing matches,
// *facilityp is left as it was.
umo_result_t umo_syslog_facilityfromstring(const char *str, int *facilityp) {
  REQUIRE(str != nullptr && facilityp != nullptr);
  static const struct {
    const char *name;
    int facility;
  } table[] = {
      {"kern", LOG_KERN},         {"user", LOG_USER},     {"mail", LOG_MAIL},
      {"daemon", LOG_DAEMON},     {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
      {"lpr", LOG_LPR},           {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
      {"cron", LOG_CRON},         {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
      {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
      {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
      {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
  };
  for (const auto &e : table) {
    if (strcasecmp(e.name, str) == 0) {
      *facilityp = e.facility;
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}
