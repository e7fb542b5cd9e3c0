// The private-key file: "Tag: value" lines, the first one
// "Private-key-format: vMAJOR.MINOR", then "Algorithm: N (MNEMONIC)", the key
// fields of the algorithm (base64, apart from the few text fields), and from
// v1.3 on the timing metadata (YYYYMMDDHHMMSS in UTC) and the external mark.
// Any 1.x version is read; only a major version above 1 is refused, so files
// of later minor versions still load and the tools decide what to do with them.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/result.h>

#include <dns/time.h>

#include "dst_internal.h"

namespace {

// Turns private-key file text into a key's header data plus a list of tagged fields, and back
// again. The parser takes the version line first, gathers timing and the external mark in locals,
// and pushes every other field, base64 already decoded, onto the list; the key itself is filled in
// only once the whole text has passed. dst__privfield_check can then hold the list against the
// tags an algorithm knows and requires, and dst__privfield_find picks out single values. The
// writer emits the same layout, sharing this tag table, whose index is also the index into the
// key's times and timeset.
const char *const time_tags[DST_MAX_TIMES + 1] = {"Created",  "Publish",  "Activate",
                                                  "Revoke",   "Inactive", "Delete"};

// Fields whose value is text rather than base64.
bool is_text_field(std::string_view tag) {
  return tag == "Engine" || tag == "Label" || tag == "Bits";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "vM.N" (the "v" optional).
bool parse_version(std::string_view v, int *major, int *minor) {
  // "v1.3" and "1.3" both give 1 and 3, while "1", "1." and "1.3x" are refused. The outputs are
  // set only on success.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  int ma = 0, mi = 0;
  size_t i = 0;
  if (i >= v.size() || !isdigit(static_cast<unsigned char>(v[i]))) return false;
  for (; i < v.size() && isdigit(static_cast<unsigned char>(v[i])); i++) {
    ma = ma * 10 + (v[i] - '0');
    // Testing after each digit keeps the sum small: at most 1000 * 10 + 9 is ever computed, so a
    // long run of digits cannot overflow the int.
    if (ma > 1000) return false;
  }
  if (i >= v.size() || v[i] != '.') return false;
  i++;
  if (i >= v.size()) return false;
  for (; i < v.size(); i++) {
    if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
    mi = mi * 10 + (v[i] - '0');
    if (mi > 1000) return false;
  }
  *major = ma;
  *minor = mi;
  return true;
}

}  // namespace

// The result points into the list itself, so it must not be used once the list is cleared or
// destroyed. A missing tag gives null.
const dst_secret_bytes *dst__privfield_find(const dst_privfields_t *fields, const char *tag) {
  for (const auto &f : *fields)
    if (f.tag == tag) return &f.value;
  return nullptr;
}

void dst__privfield_add(dst_privfields_t *fields, const char *tag, const unsigned char *data,
                        size_t len) {
  dst_privfield f;
  f.tag = tag;
  f.value.v.assign(data, data + len);
  fields->push_back(std::move(f));
}

// Both tag arrays end with a null pointer; required may itself be null when nothing is mandatory.
// An unknown tag, a repeated tag and a missing required tag all give the same result.
umo_result_t dst__privfield_check(const dst_privfields_t *fields, const char *const *known,
                                  const char *const *required) {
  for (size_t i = 0; i < fields->size(); i++) {
    const std::string &tag = (*fields)[i].tag;
    bool ok = false;
    for (const char *const *k = known; *k != nullptr; k++)
      if (tag == *k) ok = true;
    if (!ok) return DST_R_INVALIDPRIVATEKEY;
    // Looking only at earlier entries is enough: a tag at positions 0 and 2 is caught when i
    // reaches 2.
    for (size_t j = 0; j < i; j++)
      if ((*fields)[j].tag == tag) return DST_R_INVALIDPRIVATEKEY;
  }
  for (const char *const *q = required; q != nullptr && *q != nullptr; q++)
    if (dst__privfield_find(fields, *q) == nullptr) return DST_R_INVALIDPRIVATEKEY;
  return UMO_R_SUCCESS;
}

// On failure the key is left as it was, but *algp may already be set and fields may hold what was
// read before the bad line.
umo_result_t dst__privfile_parse(const char *text, size_t len, dst_key_t *key,
                                 unsigned int *algp, dst_privfields_t *fields) {
  std::string_view all(text, len);
  bool have_format = false, have_alg = false;
  int major = 0, minor = 0;
  bool external = false;
  umo_stdtime_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  fields->clear();

  while (!all.empty()) {
    size_t nl = all.find('\n');
    // Without a final newline nl is npos, and substr then takes all that is left, so the last line
    // is still read.
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    // This also drops the carriage return of a CRLF line end.
    line = trim(line);
    if (line.empty()) continue;
    // Only the first colon splits the line, so a value may hold colons itself, as in "Label:
    // pkcs11:NAME".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return DST_R_BADKEYFILE;
    std::string_view tag = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));

    if (!have_format) {
      // The version line comes first: what follows depends on it.
      if (tag != "Private-key-format" || !parse_version(value, &major, &minor))
        return DST_R_BADKEYFILE;
      if (major != DST_MAJOR_VERSION) return DST_R_BADKEYVERSION;
      have_format = true;
      continue;
    }
    if (tag == "Private-key-format") return DST_R_BADKEYFILE;
    if (tag == "Algorithm") {
      // A second Algorithm line is refused, as is a value that does not start with a digit.
      if (have_alg || value.empty() || !isdigit(static_cast<unsigned char>(value[0])))
        return DST_R_BADKEYFILE;
      unsigned int alg = 0;
      size_t i = 0;
      for (; i < value.size() && isdigit(static_cast<unsigned char>(value[i])); i++) {
        alg = alg * 10 + unsigned(value[i] - '0');
        // The limit is tested per digit, so 255 passes, 256 fails and alg never grows far enough
        // to wrap.
        if (alg > 255) return DST_R_BADKEYFILE;
      }
      // In "8 (RSASHA256)" the number ends at the space and the mnemonic is not looked at; "8x" is
      // refused.
      if (i < value.size() && !isspace(static_cast<unsigned char>(value[i])))
        return DST_R_BADKEYFILE;
      *algp = alg;
      have_alg = true;
      continue;
    }
    // Needed because a continue inside the loop below moves only to the next tag, not to the next
    // line of the file.
    bool timing = false;
    for (int t = 0; t <= DST_MAX_TIMES; t++) {
      if (tag != time_tags[t]) continue;
      std::string v(value);
      int64_t when;
      // Each timing tag may appear once. The std::string copy supplies the terminating null that a
      // view into the text lacks.
      if (timeset[t] || dns_time64_fromtext(v.c_str(), &when) != UMO_R_SUCCESS)
        return DST_R_BADKEYFILE;
      times[t] = umo_stdtime_t(when);
      timeset[t] = true;
      timing = true;
    }
    if (timing) continue;
    if (tag == "External") {
      external = true;
      continue;
    }
    // Timing and external lines may come before the Algorithm line, key fields may not.
    if (!have_alg) return DST_R_BADKEYFILE;
    dst_privfield f;
    f.tag.assign(tag);
    if (is_text_field(tag)) {
      f.value.v.assign(value.begin(), value.end());
    } else {
      std::string v(value);
      // Four base64 characters carry three bytes, and the 4 extra cover the rounding: 44
      // characters get 37 bytes of room for the 32 or so they decode to.
      f.value.v.resize(v.size() * 3 / 4 + 4);
      umo_buffer_t b;
      umo_buffer_init(&b, f.value.v.data(), unsigned(f.value.v.size()));
      umo_result_t r = umo_base64_decodestring(v.c_str(), &b);
      // The copy holds key material, so it is wiped before the result is tested and a failed
      // decode leaves none of it here either.
      OPENSSL_cleanse(v.data(), v.size());
      if (r != UMO_R_SUCCESS) return DST_R_INVALIDPRIVATEKEY;
      // Cuts the estimate down to the decoded length; otherwise the padding bytes would count as
      // part of the value.
      f.value.v.resize(b.used);
    }
    fields->push_back(std::move(f));
  }
  // Reached with a flag unset by an empty text or by one with no Algorithm line.
  if (!have_format || !have_alg) return DST_R_BADKEYFILE;

  key->fmt_major = major;
  key->fmt_minor = minor;
  key->external = external;
  for (int t = 0; t <= DST_MAX_TIMES; t++) {
    key->times[t] = times[t];
    key->timeset[t] = timeset[t];
  }
  return UMO_R_SUCCESS;
}

namespace {
void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *out, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so a result of 300 is capped at the
  // 255 characters really stored. A negative result appends nothing.
  if (n > 0) out->append(line, std::min(size_t(n), sizeof(line) - 1));
}
}  // namespace

// Fields are written in list order. If an encoding step fails, out is left holding the lines
// written so far.
umo_result_t dst__privfile_write(const dst_key_t *key, const dst_privfields_t *fields,
                                 std::string *out) {
  // Room for the largest key up front, so no copy of the text is left behind
  // in memory released by a reallocation.
  out->clear();
  out->reserve(16384);
  appendf(out, "Private-key-format: v%d.%d\n", key->fmt_major, key->fmt_minor);
  const char *mn = dst__alg_mnemonic(key->alg);
  if (mn != nullptr)
    appendf(out, "Algorithm: %u (%s)\n", key->alg, mn);
  else
    appendf(out, "Algorithm: %u\n", key->alg);
  for (const auto &f : *fields) {
    out->append(f.tag).append(": ");
    if (is_text_field(f.tag)) {
      out->append(reinterpret_cast<const char *>(f.value.v.data()), f.value.v.size());
      out->push_back('\n');
      continue;
    }
    dst_secret_bytes text;
    // Room for the encoded text, which is a third longer plus padding: 32 bytes get 50 characters
    // of room and need 44.
    text.v.resize(f.value.v.size() * 4 / 3 + 8);
    umo_buffer_t b;
    umo_buffer_init(&b, text.v.data(), unsigned(text.v.size()));
    umo_region_t r = {const_cast<unsigned char *>(f.value.v.data()),
                      unsigned(f.value.v.size())};
    umo_result_t res = umo_base64_totext(&r, 0, nullptr, &b);
    if (res != UMO_R_SUCCESS) return res;
    out->append(reinterpret_cast<const char *>(text.v.data()), b.used);
    out->push_back('\n');
  }
  // Times set on a key of format v1.2 are left out of the text, since the timing lines belong to
  // v1.3 and later.
  if (key->fmt_major == 1 && key->fmt_minor >= 3) {
    for (int t = 0; t <= DST_MAX_TIMES; t++) {
      if (!key->timeset[t]) continue;
      char buf[32];
      umo_buffer_t b;
      umo_buffer_init(&b, buf, sizeof(buf));
      umo_result_t res = dns_time64_totext(int64_t(key->times[t]), &b);
      if (res != UMO_R_SUCCESS) return res;
      out->append(time_tags[t]).append(": ").append(buf, b.used).push_back('\n');
    }
  }
  // Kept in every version: without it an external key would read as a broken one.
  if (key->external) out->append("External: yes\n");
  return UMO_R_SUCCESS;
}
