// The resolv.conf reader. It follows what the system resolver does with the
// same file where that matters to a program (first three name servers, the last
// of domain and search wins, "search ." means no search) and skips what it does
// not understand instead of failing: a file the system accepts must not stop a
// lookup tool.
#include <plume/conf.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/list.h>

#include <plume/context.h>

namespace {

// Whether text is a DNS name in text form: labels of 1 to 63 octets (an escape
// "\X" or "\DDD" is one octet), at most 255 octets in wire form, an optional
// final dot. The root alone is not a search domain and is refused here too.
bool name_ok(const char *text) {
  size_t total = 1;  // the root label
  size_t label = 0;
  bool any = false;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '.') {
      if (label == 0) return false;  // empty label (or a name starting with '.')
      total += label + 1;
      label = 0;
      continue;
    }
    if (*p == '\\') {
      p++;
      if (*p == '\0') return false;
      if (*p >= '0' && *p <= '9') {
        if (p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9') return false;
        if ((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0') > 255) return false;
        p += 2;
      }
    }
    label++;
    any = true;
    if (label > 63) return false;
  }
  if (label > 0) total += label + 1;
  return any && total <= 255;
}

char *dupstring(plume_context_t *ctx, const std::string &s) {
  auto *p = static_cast<char *>(plume_context_allocmem(ctx, s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void freestring(plume_context_t *ctx, char **sp) {
  if (*sp != nullptr) plume_context_freemem(ctx, *sp, std::strlen(*sp) + 1);
  *sp = nullptr;
}

void clear_search(plume_context_t *ctx, plume_conf_t *conf) {
  for (unsigned i = 0; i < conf->searchnxt; i++) freestring(ctx, &conf->search[i]);
  conf->searchnxt = 0;
  freestring(ctx, &conf->domainname);
}

bool family_wanted(plume_context_t *ctx, const plume_addr_t &a) {
  unsigned int fl = ctx->flags & (PLUME_CONTEXT_USEIPV4 | PLUME_CONTEXT_USEIPV6);
  if (fl == 0) return true;  // the caller did not say: keep all
  if (a.family == PLUME_ADDRTYPE_V4) return (fl & PLUME_CONTEXT_USEIPV4) != 0;
  return (fl & PLUME_CONTEXT_USEIPV6) != 0;
}

void prefix_mask(plume_addr_t *mask, uint32_t family, unsigned int bits) {
  std::memset(mask, 0, sizeof(*mask));
  UMO_LINK_INIT(mask, link);
  mask->family = family;
  mask->length = family == PLUME_ADDRTYPE_V4 ? 4 : 16;
  for (unsigned int i = 0; i < bits; i++) mask->address[i / 8] |= uint8_t(0x80u >> (i % 8));
}

// "addr[/mask]" with mask an address of the same family or a prefix length.
bool sortlist_entry(const std::string &word, plume_sortlistent_t *e) {
  size_t slash = word.find('/');
  std::string a = word.substr(0, slash);
  if (plume_addr_fromtext(a.c_str(), &e->addr) != PLUME_R_SUCCESS) return false;
  unsigned int maxbits = e->addr.family == PLUME_ADDRTYPE_V4 ? 32 : 128;
  if (slash == std::string::npos) {
    unsigned int bits = 128;
    if (e->addr.family == PLUME_ADDRTYPE_V4) {
      // The class mask, as the system resolver uses.
      unsigned char first = e->addr.address[0];
      bits = first < 128 ? 8 : first < 192 ? 16 : 24;
    }
    prefix_mask(&e->mask, e->addr.family, bits);
    return true;
  }
  std::string m = word.substr(slash + 1);
  if (m.empty()) return false;
  if (m.find_first_not_of("0123456789") == std::string::npos) {
    if (m.size() > 3) return false;
    unsigned int bits = unsigned(std::atoi(m.c_str()));
    if (bits > maxbits) return false;
    prefix_mask(&e->mask, e->addr.family, bits);
    return true;
  }
  if (plume_addr_fromtext(m.c_str(), &e->mask) != PLUME_R_SUCCESS) return false;
  return e->mask.family == e->addr.family;
}

// "ndots:N": N capped at 255; anything else is no ndots option.
bool ndots_option(const std::string &word, uint8_t *ndots) {
  static const char prefix[] = "ndots:";
  if (word.compare(0, sizeof(prefix) - 1, prefix) != 0) return false;
  std::string v = word.substr(sizeof(prefix) - 1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = v.size() > 4 ? 1000 : std::strtoul(v.c_str(), nullptr, 10);
  *ndots = uint8_t(n > 255 ? 255 : n);
  return true;
}

plume_result_t parse_line(plume_context_t *ctx, plume_conf_t *conf, const char *line) {
  std::vector<std::string> words;
  const char *p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') p++;
    if (*p == '\0' || *p == '#' || *p == ';') break;  // the rest is a comment
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\f' &&
           *p != '\v')
      p++;
    words.emplace_back(start, size_t(p - start));
  }
  if (words.empty()) return PLUME_R_SUCCESS;
  const std::string &kw = words[0];

  if (kw == "nameserver" || kw == "plumserver") {
    plume_addr_t a;
    if (words.size() < 2 || plume_addr_fromtext(words[1].c_str(), &a) != PLUME_R_SUCCESS)
      return PLUME_R_SUCCESS;
    if (kw == "nameserver") {
      if (conf->nsnext < PLUME_CONFMAXNAMESERVERS && family_wanted(ctx, a))
        conf->nameservers[conf->nsnext++] = a;
    } else if (conf->plumnext < PLUME_CONFMAXPLUMSERVERS) {
      conf->plumservers[conf->plumnext++] = a;
    }
    return PLUME_R_SUCCESS;
  }
  if (kw == "domain" || kw == "search") {
    if (words.size() < 2) return PLUME_R_SUCCESS;  // nothing said: keep what was
    clear_search(ctx, conf);
    for (size_t i = 1; i < words.size() && conf->searchnxt < PLUME_CONFMAXSEARCH; i++) {
      if (!name_ok(words[i].c_str())) continue;  // "." included
      char *s = dupstring(ctx, words[i]);
      if (s == nullptr) return PLUME_R_NOMEMORY;
      conf->search[conf->searchnxt++] = s;
      if (kw == "domain") break;
    }
    if (kw == "domain" && conf->searchnxt == 1) {
      conf->domainname = dupstring(ctx, conf->search[0]);
      if (conf->domainname == nullptr) return PLUME_R_NOMEMORY;
    }
    return PLUME_R_SUCCESS;
  }
  if (kw == "sortlist") {
    for (size_t i = 1; i < words.size() && conf->sortlistnxt < PLUME_CONFMAXSORTLIST; i++) {
      plume_sortlistent_t e;
      if (sortlist_entry(words[i], &e)) conf->sortlist[conf->sortlistnxt++] = e;
    }
    return PLUME_R_SUCCESS;
  }
  if (kw == "options") {
    for (size_t i = 1; i < words.size(); i++) ndots_option(words[i], &conf->ndots);
    return PLUME_R_SUCCESS;
  }
  return PLUME_R_SUCCESS;  // unknown keyword
}

}  // namespace

void plume_conf_clear(plume_context_t *ctx) {
  REQUIRE(ctx != nullptr);
  plume_conf_t *conf = &ctx->confdata;
  clear_search(ctx, conf);
  std::memset(conf, 0, sizeof(*conf));
  conf->ndots = PLUME_CONFDEFAULTNDOTS;
}

plume_result_t plume_conf_parse(plume_context_t *ctx, const char *filename) {
  REQUIRE(ctx != nullptr && filename != nullptr);
  plume_conf_clear(ctx);
  FILE *fp = std::fopen(filename, "r");
  if (fp == nullptr) return errno == ENOENT ? PLUME_R_NOTFOUND : PLUME_R_FAILURE;
  std::vector<char> buf(PLUME_CONFMAXLINELEN + 1);  // a line's first bytes and a NUL
  plume_result_t result = PLUME_R_SUCCESS;
  bool skipping = false;  // inside the rest of an over-long line
  while (std::fgets(buf.data(), int(buf.size()), fp) != nullptr) {
    size_t n = std::strlen(buf.data());
    bool whole = n > 0 && buf[n - 1] == '\n';
    if (!skipping) result = parse_line(ctx, &ctx->confdata, buf.data());
    if (result != PLUME_R_SUCCESS) break;
    skipping = !whole;
  }
  if (result == PLUME_R_SUCCESS && std::ferror(fp)) result = PLUME_R_FAILURE;
  std::fclose(fp);
  return result;
}

plume_result_t plume_conf_get(plume_context_t *ctx, plume_conf_t **confp) {
  REQUIRE(ctx != nullptr && confp != nullptr);
  *confp = &ctx->confdata;
  return PLUME_R_SUCCESS;
}

plume_result_t plume_conf_print(plume_context_t *ctx, FILE *fp) {
  REQUIRE(ctx != nullptr && fp != nullptr);
  const plume_conf_t *conf = &ctx->confdata;
  char text[64];
  for (unsigned i = 0; i < conf->nsnext; i++)
    if (plume_addr_totext(&conf->nameservers[i], text, sizeof(text)) == PLUME_R_SUCCESS)
      std::fprintf(fp, "nameserver %s\n", text);
  for (unsigned i = 0; i < conf->plumnext; i++)
    if (plume_addr_totext(&conf->plumservers[i], text, sizeof(text)) == PLUME_R_SUCCESS)
      std::fprintf(fp, "plumserver %s\n", text);
  if (conf->domainname != nullptr) {
    std::fprintf(fp, "domain %s\n", conf->domainname);
  } else if (conf->searchnxt > 0) {
    std::fputs("search", fp);
    for (unsigned i = 0; i < conf->searchnxt; i++) std::fprintf(fp, " %s", conf->search[i]);
    std::fputc('\n', fp);
  }
  if (conf->sortlistnxt > 0) {
    std::fputs("sortlist", fp);
    for (unsigned i = 0; i < conf->sortlistnxt; i++) {
      char mask[64];
      if (plume_addr_totext(&conf->sortlist[i].addr, text, sizeof(text)) == PLUME_R_SUCCESS &&
          plume_addr_totext(&conf->sortlist[i].mask, mask, sizeof(mask)) == PLUME_R_SUCCESS)
        std::fprintf(fp, " %s/%s", text, mask);
    }
    std::fputc('\n', fp);
  }
  if (conf->ndots != PLUME_CONFDEFAULTNDOTS) std::fprintf(fp, "options ndots:%u\n", conf->ndots);
  return std::ferror(fp) ? PLUME_R_FAILURE : PLUME_R_SUCCESS;
}
