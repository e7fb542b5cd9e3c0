// The replay table. Entries are keyed on the MAC text, which only the holder of
// the secret can produce, so the table grows only with authenticated traffic; a
// heap ordered by expiry lets cleaning stop at the first live entry.
#include <umocc/symtab.h>

#include <functional>
#include <new>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

#include <umocc/cc.h>

#define SYMTAB_MAGIC UMO_MAGIC('C', 'C', 'S', 'y')

// How long a message without _exp is remembered after its _tim: the server's
// clock-skew window, after which it refuses the message anyway.
#define UMOCC_REPLAY_WINDOW 300u

struct umocc_symtab {
  unsigned int magic;
  std::unordered_map<std::string, umocc_time_t> seen;  // MAC text -> last second it is kept
  using entry = std::pair<umocc_time_t, std::string>;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> byexpiry;
};

umo_result_t umocc_cc_createsymtab(umocc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && *symtabp == nullptr);
  auto *t = new (std::nothrow) umocc_symtab;
  if (t == nullptr) FATAL_ERROR("command channel: out of memory");
  t->magic = SYMTAB_MAGIC;
  *symtabp = t;
  return UMO_R_SUCCESS;
}

void umocc_symtab_destroy(umocc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && UMO_MAGIC_VALID(*symtabp, SYMTAB_MAGIC));
  (*symtabp)->magic = 0;
  delete *symtabp;
  *symtabp = nullptr;
}

void umocc_cc_cleansymtab(umocc_symtab_t *t, umocc_time_t now) {
  REQUIRE(UMO_MAGIC_VALID(t, SYMTAB_MAGIC));
  while (!t->byexpiry.empty() && t->byexpiry.top().first < now) {
    const auto &top = t->byexpiry.top();
    auto it = t->seen.find(top.second);
    // A key recorded again later has a newer expiry of its own in the heap.
    if (it != t->seen.end() && it->second == top.first) t->seen.erase(it);
    t->byexpiry.pop();
  }
}

umo_result_t umocc_cc_checkdup(umocc_symtab_t *t, umocc_sexpr_t *message, umocc_time_t now) {
  REQUIRE(UMO_MAGIC_VALID(t, SYMTAB_MAGIC));
  char *mac = nullptr;
  if (umocc_cc_lookupstring(umocc_alist_lookup(message, "_auth"), "hsha", &mac) != UMO_R_SUCCESS)
    return UMOCC_R_BADFORMAT;
  umocc_sexpr_t *ctrl = umocc_alist_lookup(message, "_ctrl");
  umocc_time_t until;
  uint32_t v;
  if (umocc_cc_lookupuint32(ctrl, "_exp", &v) == UMO_R_SUCCESS) {
    until = v;
  } else if (umocc_cc_lookupuint32(ctrl, "_tim", &v) == UMO_R_SUCCESS) {
    until = v > UINT32_MAX - UMOCC_REPLAY_WINDOW ? UINT32_MAX : v + UMOCC_REPLAY_WINDOW;
  } else {
    return UMOCC_R_BADFORMAT;
  }
  try {
    std::string key(mac);
    auto it = t->seen.find(key);
    if (it != t->seen.end() && it->second >= now) return UMO_R_EXISTS;
    // Not seen, or seen but past its time and not cleaned yet.
    t->seen[key] = until;
    t->byexpiry.emplace(until, std::move(key));
  } catch (const std::bad_alloc &) {
    FATAL_ERROR("command channel: out of memory");
  }
  return UMO_R_SUCCESS;
}

unsigned int umocc_symtab_count(umocc_symtab_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, SYMTAB_MAGIC));
  return (unsigned int)t->seen.size();
}
