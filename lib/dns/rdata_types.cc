// The record-type table: one descriptor per (type, class) with its mnemonic, its
// attributes and its format. Most formats are field lists that the generic rdata
// engine interprets; the rest point at code of their own (rdata_custom.cc).
//
// Entries of one type are adjacent; a class-specific entry comes before the
// class-independent one so that lookups find it first.
#include <strings.h>

#include <array>

#include <dns/rdatatype.h>

#include "rdata_internal.h"

namespace dns_rdatadesc {
namespace {

// CDD adds TF_COMPRESS to DD and is otherwise the same. The table gives CDD to old types such as
// NS, SOA and MX, and DD to types such as SRV, RP and DNAME. A receiver that does not know a type
// passes its data on untouched, and a compression pointer inside would then point into the wrong
// message, so a new type with names belongs with DD.
constexpr unsigned CDD = TF_COMPRESS | TF_DECOMPRESS | TF_DOWNCASE | TF_HASNAMES;
constexpr unsigned DD = TF_DECOMPRESS | TF_DOWNCASE | TF_HASNAMES;

constexpr unsigned SINGLE = DNS_RDATATYPEATTR_SINGLETON;
constexpr unsigned DNSSEC = DNS_RDATATYPEATTR_DNSSEC;
constexpr unsigned CUTAUTH = DNS_RDATATYPEATTR_ZONECUTAUTH;
constexpr unsigned ATCNAME = DNS_RDATATYPEATTR_ATCNAME;
constexpr unsigned META = DNS_RDATATYPEATTR_META;
// Contains META, so a row marked QONLY carries the meta bit as well. The rows that use it also set
// TF_NOFORMAT, since these types are asked for but have no rdata of their own.
constexpr unsigned QONLY = DNS_RDATATYPEATTR_QUESTIONONLY | META;

// Each list below names the fields of one format in wire order, so moving or dropping an entry
// changes how every byte after it is read. Lists are shared between types: a change to F_NAME
// reaches NS, CNAME, PTR and DNAME alike.
constexpr fielddesc F_IPV4[] = {{fk::ipv4, 0, nullptr}};
constexpr fielddesc F_IPV6[] = {{fk::ipv6, 0, nullptr}};
constexpr fielddesc F_CHA[] = {{fk::name, 0, nullptr}, {fk::octal16, 0, nullptr}};
constexpr fielddesc F_NAME[] = {{fk::name, 0, nullptr}};
constexpr fielddesc F_NAME2[] = {{fk::name, 0, nullptr}, {fk::name, 0, nullptr}};
// After the two names come five fields of 4 bytes each, 20 bytes in all. rdata_towire_quick in
// rdataset.cc writes an SOA without consulting this list and depends on that total.
constexpr fielddesc F_SOA[] = {
    {fk::name, 0, nullptr},          {fk::name, 0, nullptr},
    {fk::u32, FF_BREAK, "serial"},   {fk::period, FF_BREAK, "refresh"},
    {fk::period, FF_BREAK, "retry"}, {fk::period, FF_BREAK, "expire"},
    {fk::period, FF_BREAK, "minimum"}};
constexpr fielddesc F_RAW[] = {{fk::raw, 0, nullptr}};
constexpr fielddesc F_HINFO[] = {{fk::cstring, 0, nullptr}, {fk::cstring, 0, nullptr}};
constexpr fielddesc F_PREFNAME[] = {{fk::u16, 0, nullptr}, {fk::name, 0, nullptr}};
constexpr fielddesc F_TXT[] = {{fk::cstrings, 0, nullptr}};
constexpr fielddesc F_X25[] = {{fk::cstring, 0, nullptr}};
constexpr fielddesc F_ISDN[] = {{fk::cstring, 0, nullptr}, {fk::optcstring, 0, nullptr}};
// Shared by SIG and RRSIG. Their rows differ in flags instead: only SIG has TF_DECOMPRESS for the
// signer name.
constexpr fielddesc F_SIG[] = {
    {fk::covered, 0, nullptr},      {fk::alg, 0, nullptr},  {fk::u8, 0, nullptr},
    {fk::u32, 0, nullptr},          {fk::time, FF_BREAK, nullptr},
    {fk::time, 0, nullptr},         {fk::u16, 0, nullptr},  {fk::name, 0, nullptr},
    {fk::base64, FF_BREAK, nullptr}};
// Differs from F_DNSKEY only in its last field, which is the optional kind: a KEY record can state
// that a name has no key and then ends after the algorithm.
constexpr fielddesc F_KEY[] = {{fk::u16, 0, nullptr},
                               {fk::u8, 0, nullptr},
                               {fk::alg, 0, nullptr},
                               {fk::optbase64, FF_BREAK, nullptr}};
constexpr fielddesc F_DNSKEY[] = {{fk::u16, 0, nullptr},
                                  {fk::u8, 0, nullptr},
                                  {fk::alg, 0, nullptr},
                                  {fk::base64, FF_BREAK, nullptr}};
constexpr fielddesc F_PX[] = {
    {fk::u16, 0, nullptr}, {fk::name, 0, nullptr}, {fk::name, 0, nullptr}};
constexpr fielddesc F_GPOS[] = {
    {fk::cstring, 0, nullptr}, {fk::cstring, 0, nullptr}, {fk::cstring, 0, nullptr}};
constexpr fielddesc F_NXT[] = {{fk::name, 0, nullptr}, {fk::nxtbitmap, 0, nullptr}};
constexpr fielddesc F_SRV[] = {{fk::u16, 0, nullptr},
                               {fk::u16, 0, nullptr},
                               {fk::u16, 0, nullptr},
                               {fk::name, 0, nullptr}};
constexpr fielddesc F_NAPTR[] = {{fk::u16, 0, nullptr},     {fk::u16, 0, nullptr},
                                 {fk::cstring, 0, nullptr}, {fk::cstring, 0, nullptr},
                                 {fk::cstring, 0, nullptr}, {fk::name, 0, nullptr}};
constexpr fielddesc F_CERT[] = {{fk::certtype, 0, nullptr},
                                {fk::u16, 0, nullptr},
                                {fk::algtext, 0, nullptr},
                                {fk::base64, FF_BREAK, nullptr}};
// Serves DS, CDS, TA and DLV, which carry the same four fields.
constexpr fielddesc F_DS[] = {{fk::u16, 0, nullptr},
                              {fk::alg, 0, nullptr},
                              {fk::u8, 0, nullptr},
                              {fk::hex, FF_BREAK, nullptr}};
// In these lists hex and base64 stand only in last place, because nothing on the wire marks their
// end but the end of the rdata. Binary data in the middle of a record needs a kind that carries
// its own length.
constexpr fielddesc F_SSHFP[] = {
    {fk::u8, 0, nullptr}, {fk::u8, 0, nullptr}, {fk::hex, FF_BREAK, nullptr}};
constexpr fielddesc F_NSEC[] = {{fk::name, 0, nullptr}, {fk::bitmap, 0, nullptr}};
constexpr fielddesc F_B64[] = {{fk::base64, FF_BREAK, nullptr}};
// The salt and the next hash each have a length byte in front on the wire, which lets further
// fields follow them. That is why they use kinds of their own instead of hex or base64.
constexpr fielddesc F_NSEC3[] = {{fk::u8, 0, nullptr},   {fk::u8, 0, nullptr},
                                 {fk::u16, 0, nullptr},  {fk::salt, 0, nullptr},
                                 {fk::hash, FF_BREAK, nullptr}, {fk::bitmap, FF_BREAK, nullptr}};
constexpr fielddesc F_NSEC3PARAM[] = {
    {fk::u8, 0, nullptr}, {fk::u8, 0, nullptr}, {fk::u16, 0, nullptr}, {fk::salt, 0, nullptr}};
constexpr fielddesc F_TLSA[] = {{fk::u8, 0, nullptr},
                                {fk::u8, 0, nullptr},
                                {fk::u8, 0, nullptr},
                                {fk::hex, FF_BREAK, nullptr}};
constexpr fielddesc F_CSYNC[] = {
    {fk::u32, 0, nullptr}, {fk::u16, 0, nullptr}, {fk::bitmap, 0, nullptr}};
constexpr fielddesc F_ZONEMD[] = {{fk::u32, 0, nullptr},
                                  {fk::u8, 0, nullptr},
                                  {fk::u8, 0, nullptr},
                                  {fk::hex, FF_BREAK, nullptr}};
// Both data fields use a kind with a 16-bit length in front, since the first is followed by the
// second and either may be empty.
constexpr fielddesc F_TKEY[] = {{fk::name, 0, nullptr},       {fk::u32, 0, nullptr},
                                {fk::u32, 0, nullptr},        {fk::u16, 0, nullptr},
                                {fk::u16, 0, nullptr},        {fk::optb64len16, 0, nullptr},
                                {fk::optb64len16, 0, nullptr}};
// The signing time takes 48 bits here, unlike the 32-bit times of TKEY. The MAC sits in the middle
// of the record, so it has a length in front.
constexpr fielddesc F_TSIG[] = {{fk::name, 0, nullptr},      {fk::u48, 0, nullptr},
                                {fk::u16, 0, nullptr},       {fk::b64len16, 0, nullptr},
                                {fk::u16, 0, nullptr},       {fk::tsigerror, 0, nullptr},
                                {fk::b64len16, 0, nullptr}};
constexpr fielddesc F_URI[] = {
    {fk::u16, 0, nullptr}, {fk::u16, 0, nullptr}, {fk::qrest1, 0, nullptr}};
constexpr fielddesc F_CAA[] = {{fk::u8, 0, nullptr}, {fk::tag, 0, nullptr}, {fk::qrest, 0, nullptr}};
constexpr fielddesc F_KEYDATA[] = {{fk::time, 0, nullptr},     {fk::time, 0, nullptr},
                                   {fk::time, 0, nullptr},     {fk::u16, 0, nullptr},
                                   {fk::u8, 0, nullptr},       {fk::alg, 0, nullptr},
                                   {fk::base64, FF_BREAK, nullptr}};

// These fill the last three members of a row: field list, field count and pointer to special code.
// FL takes the count from the array itself, so FL(F_SOA) gives 7; its argument must be an array
// and not a pointer, or the count would be wrong. NOFMT leaves all three empty and goes together
// with TF_NOFORMAT.
#define FL(a) a, unsigned(sizeof(a) / sizeof((a)[0])), nullptr
#define SP(ops) nullptr, 0, &(ops)
#define NOFMT nullptr, 0, nullptr

constexpr dns_rdataclass_t IN = dns_rdataclass_in;
constexpr dns_rdataclass_t CH = dns_rdataclass_ch;
constexpr dns_rdataclass_t HS = dns_rdataclass_hs;
constexpr unsigned PAR = TF_PARENS;

// A row holds type, class, mnemonic, type attributes, format flags and the format. Class 0 fits
// any class. For AAAA in class IN, find returns the F_IPV6 row; in class CH it passes that row,
// reaches the class 0 row and returns null because of TF_NOFORMAT. Lookups need the rows of one
// type together, but do not need the types in ascending order.
const typedesc table[] = {
    {1, IN, "A", 0, 0, FL(F_IPV4)},
    {1, CH, "A", 0, TF_DECOMPRESS | TF_HASNAMES, FL(F_CHA)},
    {1, HS, "A", 0, 0, FL(F_IPV4)},
    {1, 0, "A", 0, TF_NOFORMAT, NOFMT},
    {2, 0, "NS", 0, CDD, FL(F_NAME)},
    {3, 0, "MD", 0, CDD, FL(F_NAME)},
    {4, 0, "MF", 0, CDD, FL(F_NAME)},
    {5, 0, "CNAME", SINGLE | DNS_RDATATYPEATTR_EXCLUSIVE, CDD, FL(F_NAME)},
    {6, 0, "SOA", SINGLE, CDD | PAR, FL(F_SOA)},
    {7, 0, "MB", 0, CDD, FL(F_NAME)},
    {8, 0, "MG", 0, CDD, FL(F_NAME)},
    {9, 0, "MR", 0, CDD, FL(F_NAME)},
    {10, 0, "NULL", 0, TF_GENERICTEXT, FL(F_RAW)},
    {11, IN, "WKS", 0, 0, SP(ops_wks)},
    {11, 0, "WKS", 0, TF_NOFORMAT, NOFMT},
    {12, 0, "PTR", 0, CDD, FL(F_NAME)},
    {13, 0, "HINFO", 0, 0, FL(F_HINFO)},
    {14, 0, "MINFO", 0, CDD, FL(F_NAME2)},
    {15, 0, "MX", 0, CDD, FL(F_PREFNAME)},
    {16, 0, "TXT", 0, 0, FL(F_TXT)},
    {17, 0, "RP", 0, DD, FL(F_NAME2)},
    {18, 0, "AFSDB", 0, DD, FL(F_PREFNAME)},
    {19, 0, "X25", 0, 0, FL(F_X25)},
    {20, 0, "ISDN", 0, 0, FL(F_ISDN)},
    {21, 0, "RT", 0, DD, FL(F_PREFNAME)},
    {22, IN, "NSAP", 0, 0, SP(ops_nsap)},
    {22, 0, "NSAP", 0, TF_NOFORMAT, NOFMT},
    {23, IN, "NSAP-PTR", 0, TF_HASNAMES, FL(F_NAME)},
    {23, 0, "NSAP-PTR", 0, TF_NOFORMAT, NOFMT},
    {24, 0, "SIG", DNSSEC | CUTAUTH | ATCNAME, DD | PAR, FL(F_SIG)},
    {25, 0, "KEY", CUTAUTH | ATCNAME, PAR, FL(F_KEY)},
    {26, IN, "PX", 0, DD, FL(F_PX)},
    {26, 0, "PX", 0, TF_NOFORMAT, NOFMT},
    {27, 0, "GPOS", 0, 0, FL(F_GPOS)},
    {28, IN, "AAAA", 0, 0, FL(F_IPV6)},
    {28, 0, "AAAA", 0, TF_NOFORMAT, NOFMT},
    {29, 0, "LOC", 0, 0, SP(ops_loc)},
    {30, 0, "NXT", DNSSEC | CUTAUTH | ATCNAME | SINGLE, DD, FL(F_NXT)},
    {33, IN, "SRV", 0, DD, FL(F_SRV)},
    {33, 0, "SRV", 0, TF_NOFORMAT, NOFMT},
    {35, IN, "NAPTR", 0, DD, FL(F_NAPTR)},
    {35, 0, "NAPTR", 0, TF_NOFORMAT, NOFMT},
    {36, IN, "KX", 0, TF_DOWNCASE | TF_HASNAMES, FL(F_PREFNAME)},
    {36, 0, "KX", 0, TF_NOFORMAT, NOFMT},
    {37, 0, "CERT", 0, PAR, FL(F_CERT)},
    {38, IN, "A6", 0, TF_DOWNCASE | TF_HASNAMES, SP(ops_a6)},
    {38, 0, "A6", 0, TF_NOFORMAT, NOFMT},
    {39, 0, "DNAME", SINGLE, DD, FL(F_NAME)},
    {41, 0, "OPT", META | DNS_RDATATYPEATTR_NOTQUESTION | SINGLE, TF_GENERICTEXT, SP(ops_opt)},
    {42, IN, "APL", 0, TF_EMPTYOK, SP(ops_apl)},
    {42, 0, "APL", 0, TF_NOFORMAT, NOFMT},
    {43, 0, "DS", DNS_RDATATYPEATTR_ATPARENT | CUTAUTH, PAR, FL(F_DS)},
    {44, 0, "SSHFP", 0, PAR, FL(F_SSHFP)},
    {45, IN, "IPSECKEY", 0, TF_HASNAMES, SP(ops_ipseckey)},
    {45, 0, "IPSECKEY", 0, TF_NOFORMAT, NOFMT},
    {46, 0, "RRSIG", DNSSEC | CUTAUTH | ATCNAME, TF_DOWNCASE | TF_HASNAMES | PAR, FL(F_SIG)},
    {47, 0, "NSEC", DNSSEC | CUTAUTH | ATCNAME | SINGLE, TF_HASNAMES, FL(F_NSEC)},
    {48, 0, "DNSKEY", 0, PAR, FL(F_DNSKEY)},
    {49, IN, "DHCID", 0, PAR, FL(F_B64)},
    {49, 0, "DHCID", 0, TF_NOFORMAT, NOFMT},
    {50, 0, "NSEC3", DNSSEC, PAR, FL(F_NSEC3)},
    {51, 0, "NSEC3PARAM", 0, 0, FL(F_NSEC3PARAM)},
    {52, 0, "TLSA", 0, PAR, FL(F_TLSA)},
    {53, 0, "SMIMEA", 0, PAR, FL(F_TLSA)},
    {55, 0, "HIP", 0, TF_HASNAMES | PAR, SP(ops_hip)},
    {59, 0, "CDS", 0, PAR, FL(F_DS)},
    {60, 0, "CDNSKEY", 0, PAR, FL(F_DNSKEY)},
    {61, 0, "OPENPGPKEY", 0, PAR, FL(F_B64)},
    {62, 0, "CSYNC", 0, 0, FL(F_CSYNC)},
    {63, 0, "ZONEMD", 0, PAR, FL(F_ZONEMD)},
    {99, 0, "SPF", 0, 0, FL(F_TXT)},
    {249, 0, "TKEY", META, TF_HASNAMES, FL(F_TKEY)},
    {250, 0, "TSIG", META | DNS_RDATATYPEATTR_NOTQUESTION, TF_HASNAMES, FL(F_TSIG)},
    {251, 0, "IXFR", QONLY, TF_NOFORMAT, NOFMT},
    {252, 0, "AXFR", QONLY, TF_NOFORMAT, NOFMT},
    {253, 0, "MAILB", QONLY, TF_NOFORMAT, NOFMT},
    {254, 0, "MAILA", QONLY, TF_NOFORMAT, NOFMT},
    {255, 0, "ANY", QONLY, TF_NOFORMAT, NOFMT},
    {256, 0, "URI", 0, 0, FL(F_URI)},
    {257, 0, "CAA", 0, 0, FL(F_CAA)},
    {32768, 0, "TA", 0, PAR, FL(F_DS)},
    {32769, 0, "DLV", 0, PAR, FL(F_DS)},
    // An empty KEYDATA is the managed-keys zone's placeholder for a removed key.
    {65533, 0, "KEYDATA", 0, PAR | TF_ZEROOK, FL(F_KEYDATA)},
};

constexpr unsigned NENTRIES = sizeof(table) / sizeof(table[0]);
// The three types at 32768 and above would make an index over all 65536 types mostly empty, so
// they are left to a scan.
constexpr unsigned DIRECT = 512;  // types below this are found through an index

struct index_t {
  // Position of the first row of each type, or -1 where the table has none. The element type
  // limits the table to what an int16_t can count.
  std::array<int16_t, DIRECT> first;
  index_t() {
    first.fill(-1);
    // Runs from the last row to the first so that the earliest row of a type is written last and
    // stays. Type 1 fills rows 0 to 3, so first[1] becomes 3, 2, 1 and at last 0, the IN row. The
    // test comes before the decrement, so row 0 is handled and the unsigned counter is not used
    // after it wraps.
    for (unsigned i = NENTRIES; i-- > 0;)
      if (table[i].type < DIRECT) first[table[i].type] = int16_t(i);
  }
};
// Built at the first lookup, and only once even if several threads arrive together. Nothing
// changes it afterwards, so readers need no lock.
const index_t &idx() {
  static const index_t x;
  return x;
}

// Gives the position of the first row of a type, or -1 for a type the table does not have. An
// unknown type of 512 or more costs a full scan.
int firstentry(dns_rdatatype_t type) {
  if (type < DIRECT) return idx().first[type];
  for (unsigned i = 0; i < NENTRIES; i++)
    if (table[i].type == type) return int(i);
  return -1;
}

}  // namespace

// Ignores the class and also returns rows without a format, so it finds ANY or AXFR where find
// gives null. For a type with several rows it returns the first: for A that is the IN row, whose
// format does not hold for CH.
const typedesc *findtype(dns_rdatatype_t type) {
  int i = firstentry(type);
  return i < 0 ? nullptr : &table[i];
}

// Returns the row whose format applies to this class. Null can mean an unknown type, a class
// without a row, or a row without a format; findtype tells whether the type is known at all.
const typedesc *find(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  int i = firstentry(type);
  if (i < 0) return nullptr;
  // Stops at the first row of another type, so a row placed away from its siblings would not be
  // reached.
  for (unsigned j = unsigned(i); j < NENTRIES && table[j].type == type; j++) {
    if (table[j].rdclass != 0 && table[j].rdclass != rdclass) continue;
    // The first fitting row decides. A class 0 row placed before a specific one would hide it.
    return (table[j].flags & TF_NOFORMAT) != 0 ? nullptr : &table[j];
  }
  return nullptr;
}

// The text need not be terminated, and case does not matter. Where several rows share a mnemonic
// the first is returned, so the caller can rely on its type but not on its class. Empty or unknown
// text gives null.
const typedesc *findmnemonic(const char *text, unsigned int length) {
  for (unsigned i = 0; i < NENTRIES; i++) {
    const char *m = table[i].mnemonic;
    // The lengths must agree first: strncasecmp alone would accept CNAM as CNAME, since it looks
    // at no more than length characters.
    if (m != nullptr && strlen(m) == length && strncasecmp(m, text, length) == 0)
      return &table[i];
  }
  return nullptr;
}

}  // namespace dns_rdatadesc
