// Texts of the small code spaces: RCODEs, TSIG errors, opcodes, DNSSEC algorithms,
// key protocols, DS digest types, CERT types and KEY flags.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/string.h>

#include <dns/rcode.h>

namespace {

// Value and text pairs that serve both directions: fromtext scans a table by name, while totext
// and format look it up by value, and the first match wins either way. Most converters print a
// value without an entry as a decimal number, which fromtext reads back, so a code without a
// mnemonic survives the round trip. The exported functions choose a table and the largest number
// its field may hold, and they store through the caller's pointer only after parsing has
// succeeded.
struct codename {
  unsigned int value;
  const char *name;
};

// Values 0 to 15 have no gap, and dns_tsigrcode_totext depends on that: for a code below 16 it
// passes the lookup result on without a null check, so a removed RESERVED entry would hand it a
// null pointer.
const codename rcodes[] = {
    {0, "NOERROR"},     {1, "FORMERR"},     {2, "SERVFAIL"},    {3, "NXDOMAIN"},
    {4, "NOTIMP"},      {5, "REFUSED"},     {6, "YXDOMAIN"},    {7, "YXRRSET"},
    {8, "NXRRSET"},     {9, "NOTAUTH"},     {10, "NOTZONE"},    {11, "RESERVED11"},
    {12, "RESERVED12"}, {13, "RESERVED13"}, {14, "RESERVED14"}, {15, "RESERVED15"},
    {16, "BADVERS"},
};

// Here 16 is BADSIG, while rcodes has 16 as BADVERS, so the two tables cannot be merged.
// dns_tsigrcode_fromtext searches this one first for that reason.
const codename tsigrcodes[] = {
    {16, "BADSIG"},  {17, "BADKEY"}, {18, "BADTIME"},  {19, "BADMODE"},
    {20, "BADNAME"}, {21, "BADALG"}, {22, "BADTRUNC"},
};

const codename opcodes[] = {
    {0, "QUERY"},       {1, "IQUERY"},      {2, "STATUS"},      {3, "RESERVED3"},
    {4, "NOTIFY"},      {5, "UPDATE"},      {6, "RESERVED6"},   {7, "RESERVED7"},
    {8, "RESERVED8"},   {9, "RESERVED9"},   {10, "RESERVED10"}, {11, "RESERVED11"},
    {12, "RESERVED12"}, {13, "RESERVED13"}, {14, "RESERVED14"}, {15, "RESERVED15"},
};

// The first name of a value is the one written; later ones are accepted spellings.
const codename secalgs[] = {
    {1, "RSAMD5"},
    {2, "DH"},
    {3, "DSA"},
    {4, "ECC"},
    {5, "RSASHA1"},
    {6, "NSEC3DSA"},
    {6, "DSA-NSEC3-SHA1"},
    {6, "DSANSEC3SHA1"},
    {7, "NSEC3RSASHA1"},
    {7, "RSASHA1-NSEC3-SHA1"},
    {7, "RSASHA1NSEC3SHA1"},
    {8, "RSASHA256"},
    {10, "RSASHA512"},
    {12, "ECCGOST"},
    {13, "ECDSAP256SHA256"},
    {14, "ECDSAP384SHA384"},
    {15, "ED25519"},
    {16, "ED448"},
    {252, "INDIRECT"},
    {253, "PRIVATEDNS"},
    {254, "PRIVATEOID"},
};

const codename secprotos[] = {
    {0, "NONE"}, {1, "TLS"}, {2, "EMAIL"}, {3, "DNSSEC"}, {4, "IPSEC"}, {255, "ALL"},
};

// Where a value has two spellings the hyphenated one stands first, so 2 is written as SHA-256
// while SHA256 is still read.
const codename dsdigests[] = {
    {1, "SHA-1"},   {1, "SHA1"},   {2, "SHA-256"}, {2, "SHA256"},
    {3, "GOST"},    {4, "SHA-384"}, {4, "SHA384"},
};

const codename certs[] = {
    {1, "PKIX"},   {2, "SPKI"},    {3, "PGP"},  {4, "IPKIX"}, {5, "ISPKI"},
    {6, "IPGP"},   {7, "ACPKIX"},  {8, "IACPKIX"}, {253, "URI"}, {254, "OID"},
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count to maintain. Null means the value has no entry, and the caller decides whether that is an
// error or a number to print.
template <size_t N>
const char *lookup(const codename (&table)[N], unsigned int value) {
  for (const codename &c : table)
    if (c.value == value) return c.name;
  return nullptr;
}

// A mnemonic of the table or a decimal number up to max.
template <size_t N>
umo_result_t fromtext(const codename (&table)[N], const umo_textregion_t *source,
                      unsigned int max, unsigned int *valuep) {
  REQUIRE(source != nullptr && valuep != nullptr);
  for (const codename &c : table) {
    // The length must match as well, because strncasecmp over the source length alone would accept
    // a prefix: "RSA" would be taken for RSAMD5.
    if (strlen(c.name) == source->length && strncasecmp(c.name, source->base, source->length) == 0) {
      *valuep = c.value;
      return UMO_R_SUCCESS;
    }
  }
  // Ten digits at most, so the largest possible sum, 9999999999, fits an unsigned long long and
  // cannot wrap before it is compared with max. Leading zeros count towards the ten.
  if (source->length == 0 || source->length > 10) return UMO_R_FAILURE;
  unsigned long long v = 0;
  for (unsigned int i = 0; i < source->length; i++) {
    if (!isdigit((unsigned char)source->base[i])) return UMO_R_FAILURE;
    v = v * 10 + unsigned(source->base[i] - '0');
  }
  // A number that is too large gets its own result, distinct from the UMO_R_FAILURE of an unknown
  // word. dns_tsigrcode_fromtext tells the two apart: 70000 is refused at once, without a search
  // of the second table.
  if (v > max) return UMO_R_RANGE;
  *valuep = unsigned(v);
  return UMO_R_SUCCESS;
}

umo_result_t putnumber(unsigned int v, umo_buffer_t *target) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%u", v);
  return umo_buffer_putstrc(target, buf);
}

template <size_t N>
umo_result_t totext(const codename (&table)[N], unsigned int value, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  const char *m = lookup(table, value);
  return m != nullptr ? umo_buffer_putstrc(target, m) : putnumber(value, target);
}

template <size_t N>
void format(const codename (&table)[N], unsigned int value, char *buf, unsigned int size) {
  REQUIRE(buf != nullptr && size > 0);
  const char *m = lookup(table, value);
  if (m != nullptr)
    umo_string_copy(buf, size, m);
  else
    umo_string_printf(buf, size, "%u", value);
}

}  // namespace

umo_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, const umo_textregion_t *source) {
  unsigned int v;
  // The limit is twelve bits: 4095 is accepted and 4096 gives UMO_R_RANGE.
  umo_result_t r = fromtext(rcodes, source, 0xfff, &v);
  if (r == UMO_R_SUCCESS) *rcodep = dns_rcode_t(v);
  return r;
}

umo_result_t dns_rcode_totext(dns_rcode_t rcode, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  const char *m = lookup(rcodes, rcode);
  // No numeric fallback here, unlike the other converters: 17 gives UMO_R_NOTFOUND and nothing is
  // written.
  if (m == nullptr) return UMO_R_NOTFOUND;
  return umo_buffer_putstrc(target, m);
}

umo_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, const umo_textregion_t *source) {
  unsigned int v;
  umo_result_t r = fromtext(tsigrcodes, source, 0xffff, &v);
  // NOERROR is unknown to tsigrcodes and is then found as 0 in rcodes. The digits "16" were
  // already accepted by the first call, so a 16 from the second call can only come from the word
  // BADVERS.
  if (r == UMO_R_FAILURE) {
    r = fromtext(rcodes, source, 0xffff, &v);
    if (r == UMO_R_SUCCESS && v == 16) r = UMO_R_FAILURE;  // 16 is BADSIG here
  }
  if (r == UMO_R_SUCCESS) *rcodep = dns_rcode_t(v);
  return r;
}

umo_result_t dns_tsigrcode_totext(dns_rcode_t rcode, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  if (rcode < 16) return umo_buffer_putstrc(target, lookup(rcodes, rcode));
  return totext(tsigrcodes, rcode, target);
}

umo_result_t dns_opcode_totext(dns_opcode_t opcode, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  const char *m = lookup(opcodes, opcode);
  return m != nullptr ? umo_buffer_putstrc(target, m) : putnumber(opcode, target);
}

umo_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, const umo_textregion_t *source) {
  unsigned int v;
  umo_result_t r = fromtext(secalgs, source, 0xff, &v);
  if (r == UMO_R_SUCCESS) *secalgp = dns_secalg_t(v);
  return r;
}

umo_result_t dns_secalg_totext(dns_secalg_t secalg, umo_buffer_t *target) {
  return totext(secalgs, secalg, target);
}

void dns_secalg_format(dns_secalg_t alg, char *buf, unsigned int size) {
  format(secalgs, alg, buf, size);
}

umo_result_t dns_secproto_fromtext(dns_secproto_t *secprotop, const umo_textregion_t *source) {
  unsigned int v;
  umo_result_t r = fromtext(secprotos, source, 0xff, &v);
  if (r == UMO_R_SUCCESS) *secprotop = dns_secproto_t(v);
  return r;
}

umo_result_t dns_secproto_totext(dns_secproto_t secproto, umo_buffer_t *target) {
  return totext(secprotos, secproto, target);
}

umo_result_t dns_dsdigest_fromtext(dns_dsdigest_t *dsdigestp, const umo_textregion_t *source) {
  unsigned int v;
  umo_result_t r = fromtext(dsdigests, source, 0xff, &v);
  if (r == UMO_R_SUCCESS) *dsdigestp = dns_dsdigest_t(v);
  return r;
}

umo_result_t dns_dsdigest_totext(dns_dsdigest_t dsdigest, umo_buffer_t *target) {
  return totext(dsdigests, dsdigest, target);
}

void dns_dsdigest_format(dns_dsdigest_t type, char *buf, unsigned int size) {
  format(dsdigests, type, buf, size);
}

// Digest size in bytes. 0 stands for a type without a known size, so a caller has to test for it
// before using the result as a length.
unsigned int dns_dsdigest_length(dns_dsdigest_t type) {
  switch (type) {
    case DNS_DSDIGEST_SHA1:
      return 20;
    case DNS_DSDIGEST_SHA256:
    case DNS_DSDIGEST_GOST:
      return 32;
    case DNS_DSDIGEST_SHA384:
      return 48;
    default:
      return 0;
  }
}

umo_result_t dns_cert_fromtext(dns_cert_t *certp, const umo_textregion_t *source) {
  unsigned int v;
  umo_result_t r = fromtext(certs, source, 0xffff, &v);
  if (r == UMO_R_SUCCESS) *certp = dns_cert_t(v);
  return r;
}

umo_result_t dns_cert_totext(dns_cert_t cert, umo_buffer_t *target) {
  return totext(certs, cert, target);
}

namespace {
// Several names share a value, such as FLAG8 and REVOKE or KSK and SIG1, which does no harm
// because the table is used for reading only. USER and SIG0 add no bits. The SIG names number the
// low four bits, so SIG1|SIG2 yields the value of SIG3.
const codename keyflagnames[] = {
    {0x4000, "NOCONF"}, {0x8000, "NOAUTH"}, {0xc000, "NOKEY"},  {0x2000, "FLAG2"},
    {0x1000, "EXTEND"}, {0x0800, "FLAG4"},  {0x0400, "FLAG5"},  {0x0000, "USER"},
    {0x0100, "ZONE"},   {0x0200, "HOST"},   {0x0300, "NTYP3"},  {0x0080, "FLAG8"},
    {0x0040, "FLAG9"},  {0x0020, "FLAG10"}, {0x0010, "FLAG11"}, {0x0001, "KSK"},
    {0x0080, "REVOKE"}, {0x0000, "SIG0"},   {0x0001, "SIG1"},   {0x0002, "SIG2"},
    {0x0003, "SIG3"},   {0x0004, "SIG4"},   {0x0005, "SIG5"},   {0x0006, "SIG6"},
    {0x0007, "SIG7"},   {0x0008, "SIG8"},   {0x0009, "SIG9"},   {0x000a, "SIG10"},
    {0x000b, "SIG11"},  {0x000c, "SIG12"},  {0x000d, "SIG13"},  {0x000e, "SIG14"},
    {0x000f, "SIG15"},
};
}  // namespace

umo_result_t dns_keyflags_fromtext(dns_keyflags_t *flagsp, const umo_textregion_t *source) {
  REQUIRE(flagsp != nullptr && source != nullptr);
  // A leading digit selects the plain number form, where the whole text must be one value up to
  // 0xffff and no bar is allowed. No key flag name begins with a digit, so the name scan inside
  // fromtext cannot match.
  if (source->length > 0 && isdigit((unsigned char)source->base[0])) {
    unsigned int v;
    umo_result_t r = fromtext(keyflagnames, source, 0xffff, &v);
    if (r == UMO_R_SUCCESS) *flagsp = dns_keyflags_t(v);
    return r;
  }
  unsigned int value = 0, i = 0;
  // The bound includes the length itself so that an empty last word is still examined: "ZONE|"
  // leaves i at 5, the empty word matches no name and the text is refused, as is an empty source.
  // "ZONE|KSK" combines 0x0100 and 0x0001 into 0x0101.
  while (i <= source->length) {
    unsigned int j = i;
    while (j < source->length && source->base[j] != '|') j++;
    umo_textregion_t word = {source->base + i, j - i};
    bool found = false;
    for (const codename &c : keyflagnames) {
      if (strlen(c.name) == word.length && strncasecmp(c.name, word.base, word.length) == 0) {
        value |= c.value;
        found = true;
        break;
      }
    }
    if (!found) return UMO_R_FAILURE;
    i = j + 1;
  }
  *flagsp = dns_keyflags_t(value);
  return UMO_R_SUCCESS;
}
