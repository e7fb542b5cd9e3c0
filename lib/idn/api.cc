// IDN conversion over libidn2. Names are split into labels at unescaped dots and
// only labels that need it are handed to libidn2: ASCII labels (service labels,
// wildcards, escapes) are never its business, so mixed names keep them as typed.
// The local codeset is read from the locale at every call and converted with
// iconv; a locale whose codeset is plain ASCII takes input that is valid UTF-8
// as UTF-8, since that is what a terminal in such a locale usually sends.
#include <idn/api.h>

#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <umo/assertions.h>

namespace {

bool all_ascii(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool valid_utf8(const std::string &s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      unsigned char d = (unsigned char)s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return false;
    i += len;
  }
  return true;
}

std::string codeset() {
  const char *cs = nl_langinfo(CODESET);
  return cs != nullptr ? cs : "ANSI_X3.4-1968";
}

bool is_utf8(const std::string &cs) {
  return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

bool is_ascii(const std::string &cs) {
  return cs == "ANSI_X3.4-1968" || strcasecmp(cs.c_str(), "ASCII") == 0 ||
         strcasecmp(cs.c_str(), "US-ASCII") == 0;
}

// Converts between codesets; false when the text cannot be represented.
bool convert(const std::string &from_cs, const std::string &to_cs, const std::string &in,
             std::string *out) {
  iconv_t cd = iconv_open(to_cs.c_str(), from_cs.c_str());
  if (cd == (iconv_t)-1) return false;
  std::vector<char> buf(in.size() * 4 + 16);
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = buf.data();
  size_t ol = buf.size();
  bool ok = true;
  while (il > 0) {
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1) {
      if (errno == E2BIG) {
        size_t used = size_t(op - buf.data());
        buf.resize(buf.size() * 2);
        op = buf.data() + used;
        ol = buf.size() - used;
        continue;
      }
      ok = false;
      break;
    }
  }
  // Flush any shift state.
  if (ok && iconv(cd, nullptr, nullptr, &op, &ol) == (size_t)-1) ok = false;
  iconv_close(cd);
  if (ok) out->assign(buf.data(), size_t(op - buf.data()));
  return ok;
}

idn_result_t fromidn2(int rc) {
  switch (rc) {
    case IDN2_OK: return idn_success;
    case IDN2_MALLOC: return idn_nomemory;
    case IDN2_NO_CODESET:
    case IDN2_ICONV_FAIL:
    case IDN2_ENCODING_ERROR:
    case IDN2_PUNYCODE_BAD_INPUT:
    case IDN2_INVALID_ALABEL: return idn_invalid_encoding;
    case IDN2_PUNYCODE_BIG_OUTPUT:  // the encoded label would pass 63 octets
    case IDN2_PUNYCODE_OVERFLOW:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_TOO_BIG_LABEL: return idn_invalid_length;
    case IDN2_DISALLOWED:
    case IDN2_CONTEXTJ:
    case IDN2_CONTEXTJ_NO_RULE:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE: return idn_prohibited;
    case IDN2_UNASSIGNED: return idn_unassigned;
    case IDN2_BIDI: return idn_bidi_violation;
    case IDN2_UALABEL_MISMATCH:
    case IDN2_ALABEL_ROUNDTRIP_FAILED: return idn_roundtrip_failure;
    case IDN2_INVALID_FLAGS: return idn_failure;
    default: return idn_invalid_name;  // NFC, hyphen rules, dots in labels, ...
  }
}

// Splits at dots that are not escaped. `final_dot` tells whether the name ended
// in one (the last label is then not empty unless the name was only ".").
std::vector<std::string> split(const std::string &name, bool *final_dot) {
  std::vector<std::string> labels;
  std::string cur;
  *final_dot = false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += c;
      cur += name[++i];
      continue;
    }
    if (c == '.') {
      labels.push_back(cur);
      cur.clear();
      if (i + 1 == name.size()) *final_dot = true;
      continue;
    }
    cur += c;
  }
  if (!*final_dot) labels.push_back(cur);
  return labels;
}

std::string join(const std::vector<std::string> &labels, bool final_dot) {
  std::string out;
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) out += '.';
    out += labels[i];
  }
  if (final_dot) out += '.';
  return out;
}

// Octets of a label in wire form (an escape is one octet).
size_t octets(const std::string &label) {
  size_t n = 0;
  for (size_t i = 0; i < label.size(); i++, n++) {
    if (label[i] != '\\' || i + 1 >= label.size()) continue;
    if (label[i + 1] >= '0' && label[i + 1] <= '9')
      i += 3;
    else
      i += 1;
  }
  return n;
}

bool is_alabel(const std::string &label) {
  return label.size() > 4 && strncasecmp(label.c_str(), "xn--", 4) == 0;
}

idn_result_t output(const std::string &s, char *to, size_t tolen) {
  if (s.size() + 1 > tolen) return idn_buffer_overflow;
  std::memcpy(to, s.c_str(), s.size() + 1);
  return idn_success;
}

// Replaces U+3002, U+FF0E and U+FF61 (ideographic and fullwidth full stops) by '.'.
std::string map_delimiters(const std::string &s) {
  static const char *const stops[] = {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const char *stop : stops)
      if (s.compare(i, 3, stop) == 0) {
        out += '.';
        i += 3;
        hit = true;
        break;
      }
    if (!hit) out += s[i++];
  }
  return out;
}

}  // namespace

const char *idn_result_tostring(idn_result_t result) {
  switch (result) {
    case idn_success: return "success";
    case idn_invalid_encoding: return "invalid encoding found";
    case idn_invalid_name: return "not a valid internationalized name";
    case idn_prohibited: return "prohibited character found";
    case idn_nomemory: return "not enough memory";
    case idn_failure: return "failure";
    case idn_invalid_length: return "invalid length";
    case idn_roundtrip_failure: return "round trip check failed";
    case idn_bidi_violation: return "bidirectional rule violated";
    case idn_buffer_overflow: return "buffer overflow";
    case idn_unassigned: return "unassigned code point found";
  }
  return "unknown result";
}

idn_result_t idn_nameinit(int load_local_config) {
  (void)load_local_config;
  return idn_success;
}

idn_result_t idn_encodename(idn_action_t actions, const char *from, char *to, size_t tolen) {
  REQUIRE(from != nullptr && to != nullptr);
  std::string text(from);
  if (all_ascii(text)) return output(text, to, tolen);

  std::string utf8;
  if ((actions & IDN_ACTION_LOCALCONV) != 0) {
    std::string cs = codeset();
    if (is_utf8(cs) || (is_ascii(cs) && valid_utf8(text)))
      utf8 = text;
    else if (!convert(cs, "UTF-8", text, &utf8))
      return idn_invalid_encoding;
  } else {
    utf8 = text;
  }
  if (!valid_utf8(utf8)) return idn_invalid_encoding;
  if ((actions & IDN_ACTION_DELIMMAP) != 0) utf8 = map_delimiters(utf8);
  if ((actions & IDN_ACTION_IDNCONV) == 0) return output(utf8, to, tolen);

  int flags = 0;
  if ((actions & (IDN_ACTION_MAP | IDN_ACTION_LOCALMAP)) != 0)
    flags |= IDN2_NONTRANSITIONAL;
  else
    flags |= IDN2_NO_TR46;
  if ((actions & IDN_ACTION_NORMALIZE) != 0) flags |= IDN2_NFC_INPUT;
  if ((actions & IDN_ACTION_ASCCHECK) != 0 && (flags & IDN2_NONTRANSITIONAL) != 0)
    flags |= IDN2_USE_STD3_ASCII_RULES;

  bool final_dot;
  std::vector<std::string> labels = split(utf8, &final_dot);
  size_t wire = 1;
  for (std::string &label : labels) {
    if (!all_ascii(label)) {
      char *out = nullptr;
      int rc = idn2_to_ascii_8z(label.c_str(), &out, flags);
      if (rc != IDN2_OK) return fromidn2(rc);
      std::string alabel(out);
      idn2_free(out);
      if ((actions & IDN_ACTION_RTCHECK) != 0) {
        char *back = nullptr;
        rc = idn2_to_unicode_8z8z(alabel.c_str(), &back, 0);
        if (rc != IDN2_OK) return idn_roundtrip_failure;
        char *again = nullptr;
        rc = idn2_to_ascii_8z(back, &again, IDN2_NO_TR46);
        idn2_free(back);
        bool same = rc == IDN2_OK && strcasecmp(again, alabel.c_str()) == 0;
        if (rc == IDN2_OK) idn2_free(again);
        if (!same) return idn_roundtrip_failure;
      }
      label = alabel;
    }
    size_t n = octets(label);
    if ((actions & IDN_ACTION_LENCHECK) != 0 && n > 63) return idn_invalid_length;
    wire += n + 1;
  }
  if ((actions & IDN_ACTION_LENCHECK) != 0 && wire > 255) return idn_invalid_length;
  return output(join(labels, final_dot), to, tolen);
}

idn_result_t idn_decodename(idn_action_t actions, const char *from, char *to, size_t tolen) {
  REQUIRE(from != nullptr && to != nullptr);
  std::string text(from);
  if ((actions & (IDN_ACTION_DECODE | IDN_ACTION_IDNCONV)) == 0) return output(text, to, tolen);
  bool final_dot;
  std::vector<std::string> labels = split(text, &final_dot);
  bool changed = false;
  for (std::string &label : labels) {
    if (!is_alabel(label)) continue;
    // Names compare without case; the A-label's case is no part of the U-label.
    for (char &c : label)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    char *u = nullptr;
    int rc = idn2_to_unicode_8z8z(label.c_str(), &u, 0);
    if (rc != IDN2_OK) return fromidn2(rc);
    std::string ulabel(u);
    idn2_free(u);
    // The A-label must be the one this U-label encodes to, else two texts would
    // show as one name.
    char *back = nullptr;
    rc = idn2_to_ascii_8z(ulabel.c_str(), &back, IDN2_NO_TR46);
    if (rc != IDN2_OK) return fromidn2(rc);
    bool same = strcasecmp(back, label.c_str()) == 0;
    idn2_free(back);
    if (!same) return idn_roundtrip_failure;
    label = ulabel;
    changed = true;
  }
  if (!changed) return output(text, to, tolen);
  std::string utf8 = join(labels, final_dot), local;
  std::string cs = codeset();
  if (is_utf8(cs))
    local = utf8;
  else if (!convert("UTF-8", cs, utf8, &local))
    return idn_invalid_encoding;  // the locale cannot show it
  return output(local, to, tolen);
}
