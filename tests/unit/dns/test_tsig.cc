// TSIG: keys and rings, signing and checking against messages signed by an
// independent implementation (dnspython), the error cases a server and a client
// meet (BADKEY, BADSIG, BADTIME, BADTRUNC, expected and unexpected TSIG), and TCP
// streams whose later messages chain on the previous MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/hmac.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tsig.h>

#include "testutil.h"
#include <dst/dst.h>

namespace {

using bytes = std::vector<unsigned char>;

// Turns pairs of hex digits into bytes, "1234" into 0x12 0x34. A single digit left at the end is
// dropped.
bytes unhex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// In hex this is 0x6553f100, which can be found in the TSIG records below, followed by the fudge
// 0x012c, that is 300 seconds.
constexpr umo_stdtime_t T = 1700000000;  // when the fixtures were signed
// Used as raw bytes, not base64. Lengths are taken with strlen, which gives 32; sizeof would add
// the terminator and change the MAC.
const char kSecret[] = "secret-secret-secret-secret-1234";

// Query example.com A, id 0x1234, EDNS udp 1232, signed by test.key. (hmac-sha256).
const char *kQuery =
    "123401000001000000000002076578616d706c6503636f6d000001000100002904d000000000000004746573"
    "74036b65790000fa00ff00000000003d0b686d61632d7368613235360000006553f100012c0020c7c76bc81a"
    "5c37d57e528318ee53e392982a87fbfc941caac703c1ea5e6f6ee1123400000000";
// Its response with one A record, signed on the query's MAC.
const char *kResponse =
    "123481000001000100000002076578616d706c6503636f6d0000010001c00c0001000100000e100004c00002"
    "0100002920000000000000000474657374036b65790000fa00ff00000000003d0b686d61632d736861323536"
    "0000006553f100012c0020c17ff7ecd9858f56836f301b922d8327a9811d8e575c308a2111cc82943f7bc712"
    "3400000000";
// example.org MX, id 7, signed by md5.key. (hmac-md5).
const char *kMd5Query =
    "000701000001000000000001076578616d706c65036f726700000f0001036d6435036b65790000fa00ff0000"
    "0000003a08686d61632d6d6435077369672d616c670372656703696e740000006553f100012c00109167471"
    "526bcb427769ff02f4a8b670f000700000000";
// AXFR query signed by xfr.key. (hmac-sha1) and three signed messages of its answer.
const char *kXfrQuery =
    "432101000001000000000001076578616d706c6503636f6d0000fc000103786672036b65790000fa00ff0000"
    "0000002f09686d61632d736861310000006553f100012c00145f301527337514d166c8cf63d67a2a871bb30"
    "97c432100000000";
const char *kXfr[3] = {
    "432181000001000100000001076578616d706c6503636f6d0000fc0001026830c00c000100010000003c0004"
    "c000020103786672036b65790000fa00ff00000000002f09686d61632d736861310000006553f100012c0014"
    "009e0ffffa64299997bea527ac23533d31e8bbea432100000000",
    "432181000001000100000001076578616d706c6503636f6d0000fc0001026831c00c000100010000003c0004"
    "c000020203786672036b65790000fa00ff00000000002f09686d61632d736861310000006553f100012c0014"
    "354caa563ba456f65ccfa11f746ed60a4dba9124432100000000",
    "432181000001000100000001076578616d706c6503636f6d0000fc0001026832c00c000100010000003c0004"
    "c000020303786672036b65790000fa00ff00000000002f09686d61632d736861310000006553f100012c0014"
    "730772521c1db8f06a426dcb877608518703da66432100000000",
};

using testutil::Name;

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// The usual path through these helpers is key, ring_with, parsed, and then verify for the server
// side or dns_message_checksig for the client side. The helpers hand out owned objects: a test
// detaches its keys and rings, destroys its messages and frees the buffers from tsigof.
class Tsig : public testutil::MemTest {
 protected:
  // Makes a configured (not generated) key with both times 0. The returned reference belongs to
  // the caller, also when a ring is given.
  dns_tsigkey_t *key(const char *name, const dns_name_t *alg, const char *secret = kSecret,
                     dns_tsig_keyring_t *ring = nullptr) {
    Name n(name);
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_tsigkey_create(n.name, alg, (const unsigned char *)secret, (int)strlen(secret),
                                 false, nullptr, 0, 0, mctx, ring, &k),
              UMO_R_SUCCESS);
    return k;
  }

  dns_tsig_keyring_t *ring_with(dns_tsigkey_t *k) {
    dns_tsig_keyring_t *ring = nullptr;
    EXPECT_EQ(dns_tsigkeyring_create(mctx, &ring), UMO_R_SUCCESS);
    // The ring takes a reference of its own, so the caller still has to detach the key it passed
    // in.
    if (k != nullptr) { EXPECT_EQ(dns_tsigkeyring_add(ring, &k->name, k), UMO_R_SUCCESS); }
    return ring;
  }

  // A parse message, optionally expecting a signature from `k` chained on `query`.
  dns_message_t *parsed(const bytes &wire, umo_stdtime_t now, dns_tsigkey_t *k = nullptr,
                        umo_buffer_t *querytsig = nullptr, bool continuation = false) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    // The fixed time replaces the clock, which lets signatures from a past date be checked and the
    // edges of the time window be tried to the second.
    msg->fixedtime = true;
    msg->now = now;
    // Marks a later message of a TCP stream, which may come unsigned and whose MAC is built
    // differently from that of a first response.
    msg->tcp_continuation = continuation;
    // A key on the message says that a signature is expected. Without it a signed message is
    // reported as unexpected by dns_message_checksig.
    if (k != nullptr) { EXPECT_EQ(dns_message_settsigkey(msg, k), UMO_R_SUCCESS); }
    if (querytsig != nullptr) { EXPECT_EQ(dns_message_setquerytsig(msg, querytsig), UMO_R_SUCCESS); }
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)wire.data(), (unsigned int)wire.size());
    umo_buffer_add(&b, (unsigned int)wire.size());
    // Parsing does not judge the signature: messages with a wrong MAC get through here and fail
    // later in verify or checksig.
    umo_result_t result = dns_message_parse(msg, &b, 0);
    EXPECT_EQ(result, UMO_R_SUCCESS) << dns_result_totext(result);
    return msg;
  }

  // The server's check: the key is looked up in the ring by the name in the TSIG. The MAC covers
  // exact wire bytes, so the raw message kept by the parser is used and nothing is rendered again.
  umo_result_t verify(dns_message_t *msg, dns_tsig_keyring_t *ring) {
    const umo_region_t *raw = dns_message_getrawmessage(msg);
    EXPECT_NE(raw, nullptr);
    umo_buffer_t b;
    umo_buffer_init(&b, raw->base, raw->length);
    umo_buffer_add(&b, raw->length);
    return dns_tsig_verify(&b, msg, ring, nullptr);
  }

  // This message's TSIG, for the next one to chain on (caller frees).
  umo_buffer_t *tsigof(dns_message_t *msg) {
    // The buffer comes from the test's memory context and outlives the message, so a test may
    // destroy the message first and chain on the buffer afterwards.
    umo_buffer_t *b = nullptr;
    EXPECT_EQ(dns_message_getquerytsig(msg, mctx, &b), UMO_R_SUCCESS);
    return b;
  }

  // Renders into a 4096 byte area and cuts the result to the bytes used. Serves both new messages
  // and queries turned into replies.
  bytes render(dns_message_t *msg) {
    bytes out(4096);
    umo_buffer_t b;
    umo_buffer_init(&b, out.data(), (unsigned int)out.size());
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, mctx);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    EXPECT_EQ(dns_message_renderbegin(msg, &cctx, &b), UMO_R_SUCCESS);
    for (int s = 0; s < DNS_SECTION_MAX; s++) EXPECT_EQ(dns_message_rendersection(msg, s, 0), UMO_R_SUCCESS);
    // The signature covers the finished message, so this step comes after the loop over the
    // sections. A signing failure shows in this result, hence the text in the failure message.
    umo_result_t result = dns_message_renderend(msg);
    EXPECT_EQ(result, UMO_R_SUCCESS) << dns_result_totext(result);
    // The message used the compression context up to renderend, so it is given back only now.
    dns_compress_invalidate(&cctx);
    out.resize(umo_buffer_usedlength(&b));
    return out;
  }

  // Name and rdataset are borrowed from the message's own pools and belong to it again once added,
  // so nothing is freed here. A failing ASSERT leaves this helper but not the test that called it.
  void question(dns_message_t *msg, const char *qname, dns_rdatatype_t type) {
    dns_name_t *name = nullptr;
    ASSERT_EQ(dns_message_gettempname(msg, &name), UMO_R_SUCCESS);
    ASSERT_EQ(dns_name_fromstring(name, qname, 0, msg->mctx), UMO_R_SUCCESS);
    dns_rdataset_t *rds = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(msg, &rds), UMO_R_SUCCESS);
    dns_rdataset_makequestion(rds, dns_rdataclass_in, type);
    UMO_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
  }
};

TEST_F(Tsig, AlgorithmNamesAndTruncationFloor) {
  EXPECT_EQ(nametext(dns_tsig_hmacmd5_name), "hmac-md5.sig-alg.reg.int.");
  EXPECT_EQ(nametext(dns_tsig_hmacsha1_name), "hmac-sha1.");
  EXPECT_EQ(nametext(dns_tsig_hmacsha512_name), "hmac-sha512.");

  Name bogus("hmac-sha3.");
  Name kn("k.");
  dns_tsigkey_t *k = nullptr;
  // An unknown algorithm name is refused before a key is handed out, so there is nothing to
  // detach.
  EXPECT_EQ(dns_tsigkey_create(kn.name, bogus.name, (const unsigned char *)"x", 1, false, nullptr, 0, 0, mctx,
                               nullptr, &k),
            DNS_R_BADALG);
  EXPECT_EQ(k, nullptr);

  // The lower limit is the larger of 80 bits and half the hash, the upper limit is the hash
  // itself. SHA-256 gives 128 to 256, so 120 and 264 are refused. For MD5 half is 64, so 80
  // decides and 72 is refused.
  struct {
    const dns_name_t *alg;
    unsigned int bits;
    umo_result_t want;
  } cases[] = {
      {dns_tsig_hmacsha256_name, 64, DNS_R_BADALG},   // below 80
      {dns_tsig_hmacsha256_name, 120, DNS_R_BADALG},  // below half of 256
      {dns_tsig_hmacsha256_name, 128, UMO_R_SUCCESS},
      {dns_tsig_hmacsha256_name, 264, DNS_R_BADALG},  // above the hash
      {dns_tsig_hmacmd5_name, 80, UMO_R_SUCCESS},     // 80 is above half of 128
      {dns_tsig_hmacmd5_name, 72, DNS_R_BADALG},
      {dns_tsig_hmacsha512_name, 256, UMO_R_SUCCESS},
  };
  for (auto &c : cases) {
    // A new key per row, so that a truncation accepted in one row does not carry over to the next.
    dns_tsigkey_t *t = key("k.", c.alg);
    EXPECT_EQ(dns_tsigkey_setdigestbits(t, c.bits), c.want) << nametext(c.alg) << " " << c.bits;
    dns_tsigkey_detach(&t);
  }
}

TEST_F(Tsig, RingOrderDuplicatesExpiryAndCap) {
  dns_tsig_keyring_t *ring = ring_with(nullptr);
  // Added out of order on purpose. The walk further down must return DNS order, which compares
  // labels from the right: a., z.a., b., c.b.
  for (const char *n : {"b.", "z.a.", "a.", "c.b."}) {
    dns_tsigkey_t *k = key(n, dns_tsig_hmacsha256_name);
    EXPECT_EQ(dns_tsigkeyring_add(ring, &k->name, k), UMO_R_SUCCESS);
    dns_tsigkey_detach(&k);
  }
  // Differs from "b." in letter case and algorithm and is still a duplicate: a ring holds one key
  // per name, and case does not count.
  dns_tsigkey_t *dup = key("B.", dns_tsig_hmacsha1_name);
  EXPECT_EQ(dns_tsigkeyring_add(ring, &dup->name, dup), UMO_R_EXISTS);
  dns_tsigkey_detach(&dup);

  std::vector<std::string> order;
  dns_tsigkeyring_foreach(
      ring,
      [](void *arg, const dns_name_t *name, dns_tsigkey_t *) -> umo_result_t {
        static_cast<std::vector<std::string> *>(arg)->push_back(nametext(name));
        return UMO_R_SUCCESS;
      },
      &order);
  EXPECT_EQ(order, (std::vector<std::string>{"a.", "z.a.", "b.", "c.b."}));

  Name a("A."), nokey("x.");
  dns_tsigkey_t *found = nullptr;
  EXPECT_EQ(dns_tsigkeyring_find(ring, a.name, dns_tsig_hmacsha256_name, &found), UMO_R_SUCCESS);
  dns_tsigkey_detach(&found);
  // The name is there but under another algorithm, which counts as not found. A null algorithm, as
  // in the next calls, accepts whatever the key uses.
  EXPECT_EQ(dns_tsigkeyring_find(ring, a.name, dns_tsig_hmacmd5_name, &found), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_tsigkeyring_find(ring, nokey.name, nullptr, &found), UMO_R_NOTFOUND);

  // A configured key never expires, whatever its times say; a generated one does,
  // and leaves the ring when found expired.
  Name stat("static."), gen("gen."), gen2("gen2."), gen3("gen3.");
  // Times 1 and 2 lie far in the past. The null output pointer leaves the ring as the sole holder
  // of the key.
  ASSERT_EQ(dns_tsigkey_create(stat.name, dns_tsig_hmacsha256_name, (const unsigned char *)"s", 1, false, nullptr, 1,
                               2, mctx, ring, nullptr),
            UMO_R_SUCCESS);
  ASSERT_EQ(dns_tsigkey_create(gen.name, dns_tsig_hmacsha256_name, (const unsigned char *)"s", 1, true, nullptr, 1, 2,
                               mctx, ring, nullptr),
            UMO_R_SUCCESS);
  // Four keys from the loop plus static. and gen.; the refused duplicate adds none. The lookup of
  // gen. below finds it expired and removes it, which leaves five.
  EXPECT_EQ(dns_tsigkeyring_count(ring), 6u);
  EXPECT_EQ(dns_tsigkeyring_find(ring, stat.name, nullptr, &found), UMO_R_SUCCESS);
  dns_tsigkey_detach(&found);
  EXPECT_EQ(dns_tsigkeyring_find(ring, gen.name, nullptr, &found), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_tsigkeyring_count(ring), 5u);

  // The cap counts generated keys only.
  dns_tsigkeyring_setmaxgenerated(ring, 1);
  ASSERT_EQ(dns_tsigkey_create(gen2.name, dns_tsig_hmacsha256_name, (const unsigned char *)"s", 1, true, nullptr, 0,
                               0xffffffffu, mctx, ring, nullptr),
            UMO_R_SUCCESS);
  dns_tsigkey_t *over = nullptr;
  EXPECT_EQ(dns_tsigkey_create(gen3.name, dns_tsig_hmacsha256_name, (const unsigned char *)"s", 1, true, nullptr, 0,
                               0xffffffffu, mctx, ring, &over),
            UMO_R_QUOTA);
  EXPECT_EQ(over, nullptr);

  // A deleted key leaves the ring but stays usable by its holders.
  EXPECT_EQ(dns_tsigkeyring_find(ring, gen2.name, nullptr, &found), UMO_R_SUCCESS);
  // Marks the key deleted through the reference just found. The next lookup misses it, yet found
  // remains valid until it is detached.
  dns_tsigkey_setdeleted(found);
  EXPECT_EQ(dns_tsigkeyring_find(ring, gen2.name, nullptr, &over), UMO_R_NOTFOUND);
  EXPECT_EQ(nametext(&found->name), "gen2.");
  dns_tsigkey_detach(&found);
  dns_tsigkeyring_detach(&ring);
}

TEST_F(Tsig, VerifiesIndependentlySignedRequests) {
  bytes wire = unhex(kQuery);
  // The fixture has a fudge of 300 seconds, so T + 300 still passes and T + 301 does not. Offset
  // 15 is the "a" of "example", which the flip turns into "A": still a valid name, but other bytes
  // under the MAC. Offset 1 changes the id from 0x1234 to 0x1214, which passes because the TSIG
  // carries the original id.
  struct {
    const char *what;
    umo_stdtime_t now;
    const char *secret;
    bool inring;
    int tamper;  // byte offset to flip, -1 none
    umo_result_t want;
    dns_rcode_t status;
  } cases[] = {
      {"good", T, kSecret, true, -1, UMO_R_SUCCESS, 0},
      {"at the edge of the window", T + 300, kSecret, true, -1, UMO_R_SUCCESS, 0},
      {"too late", T + 301, kSecret, true, -1, DNS_R_CLOCKSKEW, dns_tsigerror_badtime},
      {"too early", T - 301, kSecret, true, -1, DNS_R_CLOCKSKEW, dns_tsigerror_badtime},
      {"wrong secret", T, "another-secret", true, -1, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badsig},
      {"unknown key", T, kSecret, false, -1, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey},
      {"question changed", T, kSecret, true, 15, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badsig},
      {"id changed (original id is signed)", T, kSecret, true, 1, UMO_R_SUCCESS, 0},
  };
  for (auto &c : cases) {
    // A copy, so that a flipped byte stays within its row.
    bytes w = wire;
    if (c.tamper >= 0) w[c.tamper] ^= 0x20;
    dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name, c.secret);
    // For the unknown key the ring is left empty, although the key object itself exists.
    dns_tsig_keyring_t *ring = ring_with(c.inring ? k : nullptr);
    dns_message_t *msg = parsed(w, c.now);
    EXPECT_EQ(verify(msg, ring), c.want) << c.what;
    EXPECT_EQ(msg->tsigstatus, c.status) << c.what;
    // Even an unknown key leaves its name with the message for the reply.
    ASSERT_NE(msg->tsigkey, nullptr) << c.what;
    EXPECT_EQ(nametext(&msg->tsigkey->name), "test.key.") << c.what;
    dns_fixedname_t sf;
    dns_name_t *s = dns_fixedname_init(&sf);
    // The signer's name is given out only after a successful check. On failure the key name above
    // is good for the reply but not as an identity.
    umo_result_t sr = dns_message_signer(msg, s);
    if (c.want == UMO_R_SUCCESS) {
      EXPECT_EQ(sr, UMO_R_SUCCESS) << c.what;
      EXPECT_EQ(nametext(s), "test.key.") << c.what;
    } else {
      EXPECT_NE(sr, UMO_R_SUCCESS) << c.what;
    }
    dns_message_destroy(&msg);
    dns_tsigkeyring_detach(&ring);
    dns_tsigkey_detach(&k);
  }

  dns_tsigkey_t *md5 = key("md5.key.", dns_tsig_hmacmd5_name);
  dns_tsig_keyring_t *ring = ring_with(md5);
  // The same path once more with HMAC-MD5, whose algorithm name has several labels.
  dns_message_t *msg = parsed(unhex(kMd5Query), T);
  EXPECT_EQ(verify(msg, ring), UMO_R_SUCCESS);
  dns_message_destroy(&msg);
  dns_tsigkeyring_detach(&ring);
  dns_tsigkey_detach(&md5);
}

// Rewrites the MAC of the first fixture to its first `len` bytes (or pads it).
bytes with_maclen(const bytes &wire, unsigned int len) {
  // The TSIG record starts at 0x28; owner "test.key." (10) and type/class/TTL (8)
  // put RDLENGTH 18 bytes further; the
  // MAC size follows the algorithm name (13), time (6) and fudge (2).
  const size_t tsig = 0x28, rdlen = tsig + 18, macsize = rdlen + 2 + 13 + 8, mac = macsize + 2;
  // With these offsets the MAC size stands at byte 81 and the MAC starts at byte 83; the old size
  // is 32.
  unsigned int old = wire[macsize] << 8 | wire[macsize + 1];
  bytes out(wire.begin(), wire.begin() + mac);
  bytes m(wire.begin() + mac, wire.begin() + mac + old);
  // A shorter length keeps the true leading bytes of the MAC; a longer one adds zeros, 8 of them
  // for a length of 40.
  m.resize(len, 0);
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), wire.begin() + mac + old, wire.end());
  // RDLENGTH has to follow the new size, or the record would fail to parse before its MAC length
  // is looked at. Cutting 32 to 16 gives 61 - 32 + 16 = 45.
  unsigned int rl = (wire[rdlen] << 8 | wire[rdlen + 1]) - old + len;
  out[rdlen] = (unsigned char)(rl >> 8);
  out[rdlen + 1] = (unsigned char)rl;
  out[macsize] = (unsigned char)(len >> 8);
  out[macsize + 1] = (unsigned char)len;
  return out;
}

TEST_F(Tsig, TruncatedMacs) {
  bytes wire = unhex(kQuery);
  // The 4 is the length byte of the label "test". If the question or the OPT record of the fixture
  // changes size, this stops the test before wrong bytes are rewritten.
  ASSERT_EQ(wire[0x28], 4);  // the TSIG owner starts where with_maclen expects
  // Lengths are in bytes here and in bits for the key: 8 bytes are 64 bits and below the floor
  // whatever the key says. 16 bytes are 128 bits, enough only for a key that truncates to that. 40
  // bytes exceed the 32 of SHA-256, which is a format error, so no TSIG status is set.
  struct {
    const char *what;
    unsigned int maclen;
    unsigned int keybits;  // the key's own truncation, 0 none
    umo_result_t want;
    dns_rcode_t status;
  } cases[] = {
      {"below the floor", 8, 0, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badtrunc},
      {"below the floor, truncating key", 8, 128, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badtrunc},
      {"half, key wants all", 16, 0, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badtrunc},
      {"half, key truncates to half", 16, 128, UMO_R_SUCCESS, 0},
      {"longer than the hash", 40, 0, DNS_R_FORMERR, 0},
  };
  for (auto &c : cases) {
    dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
    // Done before the check, since the key's own length decides how short a MAC is accepted.
    if (c.keybits != 0) { ASSERT_EQ(dns_tsigkey_setdigestbits(k, c.keybits), UMO_R_SUCCESS); }
    dns_tsig_keyring_t *ring = ring_with(k);
    dns_message_t *msg = parsed(with_maclen(wire, c.maclen), T);
    umo_result_t result = verify(msg, ring);
    EXPECT_EQ(result, c.want) << c.what << ": " << dns_result_totext(result);
    EXPECT_EQ(msg->tsigstatus, c.status) << c.what;
    dns_message_destroy(&msg);
    dns_tsigkeyring_detach(&ring);
    dns_tsigkey_detach(&k);
  }
}

TEST_F(Tsig, SigningMatchesTheIndependentImplementation) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), UMO_R_SUCCESS);
  // Id, flags, time, question and OPT must all match what the fixture was made from, because the
  // result is compared byte by byte, MAC included.
  msg->id = 0x1234;
  msg->flags = DNS_MESSAGEFLAG_RD;
  msg->fixedtime = true;
  msg->now = T;
  question(msg, "example.com.", dns_rdatatype_a);
  dns_rdataset_t *opt = nullptr;
  ASSERT_EQ(dns_message_buildopt(msg, &opt, 0, 1232, 0, nullptr, 0), UMO_R_SUCCESS);
  // From here on the message owns the OPT record, so the test does not free it.
  ASSERT_EQ(dns_message_setopt(msg, opt), UMO_R_SUCCESS);
  ASSERT_EQ(dns_message_settsigkey(msg, k), UMO_R_SUCCESS);
  // HMAC has no random part. With the time fixed, two correct implementations must give the same
  // bytes.
  EXPECT_EQ(render(msg), unhex(kQuery));
  dns_message_destroy(&msg);
  dns_tsigkey_detach(&k);
}

TEST_F(Tsig, ResponsesChainOnTheQueryMac) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  dns_message_t *query = parsed(unhex(kQuery), T);
  // Taken as a separate buffer because query is turned into its own reply below, while the client
  // side still needs the request's MAC.
  umo_buffer_t *qtsig = tsigof(query);
  ASSERT_NE(qtsig, nullptr);

  // The independent response verifies on the query's MAC, and only on it.
  dns_message_t *resp = parsed(unhex(kResponse), T, k, qtsig);
  EXPECT_EQ(dns_message_checksig(resp, nullptr), UMO_R_SUCCESS);
  EXPECT_TRUE(resp->verified_sig);
  dns_message_destroy(&resp);
  // The same response and key, but no query MAC. The digest of a response starts with that MAC, so
  // the check must fail.
  resp = parsed(unhex(kResponse), T, k, nullptr);
  EXPECT_EQ(dns_message_checksig(resp, nullptr), DNS_R_TSIGVERIFYFAILURE);
  dns_message_destroy(&resp);

  // Expected but absent; present but not expected.
  bytes unsigned_resp = unhex("123481000001000000000000076578616d706c6503636f6d0000010001");
  resp = parsed(unsigned_resp, T, k, qtsig);
  EXPECT_EQ(dns_message_checksig(resp, nullptr), DNS_R_EXPECTEDTSIG);
  dns_message_destroy(&resp);
  resp = parsed(unhex(kResponse), T);
  EXPECT_EQ(dns_message_checksig(resp, nullptr), DNS_R_UNEXPECTEDTSIG);
  dns_message_destroy(&resp);

  // Our server side: verify the request, reply in place, sign; the client accepts it.
  dns_tsig_keyring_t *ring = ring_with(k);
  // The check comes before the reply because it leaves the key and the TSIG status on the message,
  // and the reply is signed from them.
  ASSERT_EQ(verify(query, ring), UMO_R_SUCCESS);
  ASSERT_EQ(dns_message_reply(query, true), UMO_R_SUCCESS);
  bytes reply = render(query);
  // The client's clock is 10 seconds ahead of the signing time, well within the 300 second fudge.
  resp = parsed(reply, T + 10, k, qtsig);
  EXPECT_EQ(dns_message_checksig(resp, nullptr), UMO_R_SUCCESS);
  dns_message_destroy(&resp);

  dns_message_destroy(&query);
  umo_buffer_free(&qtsig);
  dns_tsigkeyring_detach(&ring);
  dns_tsigkey_detach(&k);
}

// Error field of the TSIG of a parsed message.
unsigned int tsig_error(dns_message_t *msg, unsigned int *maclen, uint64_t *timesigned,
                        unsigned int *otherlen) {
  // Walks the TSIG rdata by hand, so the error fields are checked as they were sent. With
  // hmac-sha256 the algorithm name takes 13 bytes, the MAC size is at 21, and after a 32 byte MAC
  // the error is at 57 and the other length at 59.
  dns_rdataset_t *rds = dns_message_gettsig(msg, nullptr);
  EXPECT_NE(rds, nullptr);
  EXPECT_EQ(dns_rdataset_first(rds), UMO_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  // Algorithm name (uncompressed), then fixed fields.
  unsigned int i = 0;
  while (rdata.data[i] != 0) i += rdata.data[i] + 1;
  // The loop stops on the empty root label; this steps over it to the signing time.
  i++;
  *timesigned = 0;
  // The time is a 48 bit number with the high byte first, so it is shifted in one byte at a time.
  for (int j = 0; j < 6; j++) *timesigned = *timesigned << 8 | rdata.data[i + j];
  // Passes the 6 bytes of time and the 2 of fudge.
  i += 8;
  *maclen = rdata.data[i] << 8 | rdata.data[i + 1];
  // Passes the size field, the MAC itself, which may be empty, and the 2 byte original id.
  i += 2 + *maclen + 2;
  unsigned int error = rdata.data[i] << 8 | rdata.data[i + 1];
  *otherlen = rdata.data[i + 2] << 8 | rdata.data[i + 3];
  return error;
}

TEST_F(Tsig, ServerErrorsReachTheClient) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  struct {
    const char *what;
    bool serverknows;
    umo_stdtime_t servertime;
    umo_result_t serverresult;
    unsigned int error;
    bool signedreply;
  } cases[] = {
      {"unknown key", false, T, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey, false},
      {"clock skew", true, T + 1000, DNS_R_CLOCKSKEW, dns_tsigerror_badtime, true},
  };
  for (auto &c : cases) {
    // Parsed with the server's clock. In the skew case that is 1000 seconds past the signing time,
    // against a fudge of 300.
    dns_message_t *query = parsed(unhex(kQuery), c.servertime);
    // The client would hold its own request's MAC, so it is saved before the message becomes the
    // reply.
    umo_buffer_t *qtsig = tsigof(query);
    dns_tsig_keyring_t *ring = ring_with(c.serverknows ? k : nullptr);
    // The failed check leaves its status on the message, and the reply's TSIG takes its error
    // field from there.
    EXPECT_EQ(verify(query, ring), c.serverresult) << c.what;
    ASSERT_EQ(dns_message_reply(query, true), UMO_R_SUCCESS);
    // NOTAUTH is the response code that goes with a TSIG error.
    query->rcode = dns_rcode_notauth;
    bytes reply = render(query);

    dns_message_t *resp = parsed(reply, T, k, qtsig);
    unsigned int maclen, otherlen;
    uint64_t timesigned;
    EXPECT_EQ(tsig_error(resp, &maclen, &timesigned, &otherlen), c.error) << c.what;
    // Without a known key there is nothing to sign with, so the BADKEY reply has an empty MAC.
    // With a skewed clock the key is good and the reply is signed.
    EXPECT_EQ(maclen != 0, c.signedreply) << c.what;
    // A client with a wrong clock could not accept a reply stamped with the server's time. The
    // reply therefore repeats the client's time, 1700000000, and carries the server's 1700001000
    // in the 6 bytes of other data.
    if (c.error == dns_tsigerror_badtime) {
      EXPECT_EQ(timesigned, T) << "the client's time comes back";
      EXPECT_EQ(otherlen, 6u) << "with the server's time";
    }
    // An error in the TSIG is reported as such to the client, with or without a MAC on the reply.
    EXPECT_EQ(dns_message_checksig(resp, nullptr), DNS_R_TSIGERRORSET) << c.what;
    dns_message_destroy(&resp);
    dns_message_destroy(&query);
    umo_buffer_free(&qtsig);
    dns_tsigkeyring_detach(&ring);
  }
  dns_tsigkey_detach(&k);
}

TEST_F(Tsig, TcpStreamFromTheIndependentImplementation) {
  dns_tsigkey_t *k = key("xfr.key.", dns_tsig_hmacsha1_name);
  // The stream is run twice, first as it is and then with one byte of the second message changed.
  for (bool tamper : {false, true}) {
    dns_message_t *query = parsed(unhex(kXfrQuery), T);
    // Holds the MAC the next message chains on: the query's at first, later that of the message
    // just read.
    umo_buffer_t *last = tsigof(query);
    dns_message_destroy(&query);
    umo_result_t results[3];
    for (int i = 0; i < 3; i++) {
      bytes w = unhex(kXfr[i]);
      if (tamper && i == 1) w[0x2f] ^= 1;  // the A record's last address byte
      // The first message is checked as an ordinary response to the query, the other two as
      // continuations of the stream.
      dns_message_t *msg = parsed(w, T, k, last, i > 0);
      results[i] = dns_message_checksig(msg, nullptr);
      umo_buffer_free(&last);
      // Read from the message as it arrived, whether or not its check succeeded.
      last = tsigof(msg);
      dns_message_destroy(&msg);
    }
    umo_buffer_free(&last);
    EXPECT_EQ(results[0], UMO_R_SUCCESS);
    // After the refusal of the second message the stream is lost, so the third result is not
    // judged in the changed run.
    if (tamper) {
      EXPECT_EQ(results[1], DNS_R_TSIGVERIFYFAILURE);
    } else {
      EXPECT_EQ(results[1], UMO_R_SUCCESS);
      EXPECT_EQ(results[2], UMO_R_SUCCESS);
    }
  }
  dns_tsigkey_detach(&k);
}

// A TCP stream signed by us: message 1 and 3 signed, message 2 sent unsigned,
// which the peer allows; message 3's MAC then covers message 2 as well. The MAC
// of message 3 is computed here by hand, as RFC 8945 section 5.3.1 describes.
TEST_F(Tsig, TcpStreamWithAnUnsignedMessage) {
  dns_tsigkey_t *k = key("xfr.key.", dns_tsig_hmacsha1_name);
  dns_message_t *query = parsed(unhex(kXfrQuery), T);
  umo_buffer_t *qtsig = tsigof(query);
  dns_tsig_keyring_t *ring = ring_with(k);
  ASSERT_EQ(verify(query, ring), UMO_R_SUCCESS);
  ASSERT_EQ(dns_message_reply(query, true), UMO_R_SUCCESS);
  // Message 1 is signed on the query's MAC, like any single response.
  bytes m1 = render(query);
  dns_message_destroy(&query);

  // Builds a response with just a question and no key set, so it is rendered without TSIG.
  auto plain = [&](unsigned int id) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), UMO_R_SUCCESS);
    msg->id = (dns_messageid_t)id;
    msg->flags = DNS_MESSAGEFLAG_QR;
    question(msg, "example.com.", dns_rdatatype_axfr);
    bytes w = render(msg);
    dns_message_destroy(&msg);
    return w;
  };
  bytes m2 = plain(0x4321);
  bytes m3body = plain(0x4321);

  // Message 3: MAC over the previous MAC, message 2, message 3 and the timers.
  dns_message_t *first = parsed(m1, T, k, qtsig);
  // Message 1 has to verify at the client first, since its MAC is the start of the chain for what
  // follows.
  ASSERT_EQ(dns_message_checksig(first, nullptr), UMO_R_SUCCESS);
  umo_buffer_t *m1tsig = tsigof(first);
  dns_message_destroy(&first);
  // Puts message 3 together from m3body and a hand-made TSIG. Its MAC covers the bytes passed as
  // the middle message, so it fits a stream in which exactly these were sent.
  auto signed3 = [&](const bytes &middle) {
    umo_hmac_t h;
    EXPECT_EQ(umo_hmac_init(&h, umo_digest_sha1, (const unsigned char *)kSecret, strlen(kSecret)), UMO_R_SUCCESS);
    const unsigned char *prev = umo_buffer_base(m1tsig);
    // The previous TSIG rdata: algorithm "hmac-sha1." (11), time, fudge, MAC size.
    unsigned int plen = prev[19] << 8 | prev[20];
    // The previous MAC goes into the digest with its 2 byte length in front, here 0x00 0x14. In
    // the rdata the size stands at 11 + 6 + 2 = 19 and the MAC starts at 21.
    unsigned char l[2] = {(unsigned char)(plen >> 8), (unsigned char)plen};
    umo_hmac_update(&h, l, 2);
    umo_hmac_update(&h, prev + 21, plen);
    umo_hmac_update(&h, middle.data(), middle.size());
    // Hashed while its additional count is still 0: the MAC covers the message as it was before
    // the TSIG was added.
    umo_hmac_update(&h, m3body.data(), m3body.size());
    // Time 0x6553f100 in 6 bytes and fudge 0x012c in 2. A later message in a stream signs just
    // these timers, and they must equal the ones in the record below.
    unsigned char timers[8] = {0x00, 0x00, 0x65, 0x53, 0xf1, 0x00, 0x01, 0x2c};
    umo_hmac_update(&h, timers, 8);
    unsigned char mac[20];
    umo_hmac_final(&h, mac);
    bytes w = m3body;
    w[11] = 1;  // ARCOUNT
    // The record from its owner xfr.key. up to the MAC size. Its RDLENGTH 0x2f is 47: 11 for the
    // algorithm name, 10 for time, fudge and MAC size, 20 for the MAC and 6 for the tail.
    bytes rr = unhex("03786672036b65790000fa00ff00000000002f09686d61632d736861310000006553f100012c0014");
    w.insert(w.end(), rr.begin(), rr.end());
    w.insert(w.end(), mac, mac + 20);
    // Original id 0x4321, error 0 and no other data.
    bytes tail = unhex("432100000000");
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };

  for (bool tamper : {false, true}) {
    bytes middle = m2;
    // Signed over the true message 2 in both rounds, so a changed copy at the receiver no longer
    // fits.
    bytes m3 = signed3(m2);
    // Byte 13 is the first letter of the name, so "example" becomes "dxample" and the message
    // still parses.
    if (tamper) middle[13] ^= 1;  // message 2 altered on the way
    dns_message_t *two = parsed(middle, T, k, m1tsig, true);
    // Success here only means that an unsigned message is allowed at this point, so even the
    // changed copy passes. verified_sig stays false, and the bytes are held in the running digest
    // until a signed message settles them.
    EXPECT_EQ(dns_message_checksig(two, nullptr), UMO_R_SUCCESS);
    EXPECT_FALSE(two->verified_sig);
    ASSERT_NE(two->tsigctx, nullptr);
    // No previous TSIG is given, because the MAC of message 1 is already in the running digest.
    dns_message_t *three = parsed(m3, T, k, nullptr, true);
    three->tsigctx = two->tsigctx;  // the running MAC moves on with the stream
    // Ownership has moved to the third message. Left in place, the pointer would have two messages
    // releasing the same context.
    two->tsigctx = nullptr;
    umo_result_t result = dns_message_checksig(three, nullptr);
    if (tamper) {
      EXPECT_EQ(result, DNS_R_TSIGVERIFYFAILURE);
    } else {
      EXPECT_EQ(result, UMO_R_SUCCESS);
      EXPECT_TRUE(three->verified_sig);
    }
    dns_message_destroy(&three);
    dns_message_destroy(&two);
  }

  // At most 99 unsigned messages between two signed ones.
  dns_tsigctx_t *ctx = nullptr;
  umo_result_t result = UMO_R_SUCCESS;
  int n = 0;
  // The bound of 200 ends the loop even if the limit on unsigned messages does not take effect.
  while (result == UMO_R_SUCCESS && n < 200) {
    // The first round starts the chain from the MAC of message 1; later rounds bring the running
    // context instead.
    dns_message_t *msg = parsed(m2, T, k, ctx == nullptr ? m1tsig : nullptr, true);
    msg->tsigctx = ctx;
    result = dns_message_checksig(msg, nullptr);
    // Taken back before the message is destroyed, since the message would release the context
    // along with itself.
    ctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    dns_message_destroy(&msg);
    n++;
  }
  EXPECT_EQ(result, DNS_R_EXPECTEDTSIG);
  // n also counts the refused message: 99 are accepted and the 100th fails.
  EXPECT_EQ(n, DNS_TSIG_MAXUNSIGNED + 1);
  // The failed check has dropped the context, so there is none left to free.
  EXPECT_EQ(ctx, nullptr);

  umo_buffer_free(&m1tsig);
  umo_buffer_free(&qtsig);
  dns_tsigkeyring_detach(&ring);
  dns_tsigkey_detach(&k);
}

// Keys backed by the key layer: made from a dst key, or given one by create when
// the key layer runs; both sign exactly as the secret-only keys do.
TEST_F(Tsig, KeysFromTheKeyLayer) {
  // The key layer must be running before the keys below are made, and it is shut down only after
  // the last of them is gone.
  ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
  Name n("test.key.");
  // Makes a dst key from the raw secret bytes. The caller owns the result and frees it with
  // dst_key_free.
  auto dstkey = [&](unsigned int alg, const char *secret) {
    dst_key_t *d = nullptr;
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)secret, (unsigned int)strlen(secret));
    umo_buffer_add(&b, (unsigned int)strlen(secret));
    EXPECT_EQ(dst_key_frombuffer(n.name, alg, 0x200, 3, dns_rdataclass_in, &b, mctx, &d),
              UMO_R_SUCCESS);
    return d;
  };

  // The fixture query verifies with a key made from a dst key, and a key made
  // from the secret carries an equal dst key.
  dst_key_t *d = dstkey(DST_ALG_HMACSHA256, kSecret);
  dns_tsigkey_t *fromkey = nullptr;
  ASSERT_EQ(dns_tsigkey_createfromkey(n.name, dns_tsig_hmacsha256_name, d, false, nullptr, 0, 0,
                                      mctx, nullptr, &fromkey),
            UMO_R_SUCCESS);
  // The TSIG key refers to the same dst key object and does not copy it. The test's own reference
  // remains and is freed at the end.
  EXPECT_EQ(fromkey->key, d);
  // The secret is also readable as plain bytes, so code that works from the secret alone gets the
  // same 32 bytes.
  ASSERT_EQ(fromkey->secretlen, strlen(kSecret));
  EXPECT_EQ(memcmp(fromkey->secret, kSecret, fromkey->secretlen), 0);
  dns_tsigkey_t *plain = key("test.key.", dns_tsig_hmacsha256_name);
  ASSERT_NE(plain->key, nullptr);
  EXPECT_TRUE(dst_key_compare(plain->key, d));
  dns_tsig_keyring_t *ring = ring_with(fromkey);
  dns_message_t *msg = parsed(unhex(kQuery), T);
  EXPECT_EQ(verify(msg, ring), UMO_R_SUCCESS);
  dns_message_destroy(&msg);
  // A wrong secret behind the dst key fails like any other.
  dst_key_t *wrong = dstkey(DST_ALG_HMACSHA256, "another-secret");
  dns_tsigkey_t *wrongkey = nullptr;
  ASSERT_EQ(dns_tsigkey_createfromkey(n.name, dns_tsig_hmacsha256_name, wrong, false, nullptr, 0,
                                      0, mctx, nullptr, &wrongkey),
            UMO_R_SUCCESS);
  dns_tsig_keyring_t *wrongring = ring_with(wrongkey);
  msg = parsed(unhex(kQuery), T);
  EXPECT_EQ(verify(msg, wrongring), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(msg->tsigstatus, dns_tsigerror_badsig);
  dns_message_destroy(&msg);

  // Truncation comes from the dst key; below the floor, or another algorithm
  // than the one named, is refused.
  struct {
    unsigned int alg;
    uint16_t bits;
    umo_result_t want;
    unsigned int digestbits;
  } cases[] = {
      {DST_ALG_HMACSHA256, 0, UMO_R_SUCCESS, 256},
      {DST_ALG_HMACSHA256, 128, UMO_R_SUCCESS, 128},
      {DST_ALG_HMACSHA256, 120, DNS_R_BADALG, 0},
      {DST_ALG_HMACSHA1, 0, DNS_R_BADALG, 0},
  };
  for (auto &c : cases) {
    dst_key_t *t = dstkey(c.alg, kSecret);
    // Set before the TSIG key is made, because its digest length is taken from the dst key at that
    // moment.
    dst_key_setbits(t, c.bits);
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_tsigkey_createfromkey(n.name, dns_tsig_hmacsha256_name, t, false, nullptr, 0, 0,
                                        mctx, nullptr, &k),
              c.want)
        << c.alg << "/" << c.bits;
    // Refused rows leave k null and have no digest length to compare.
    if (k != nullptr) {
      EXPECT_EQ(dns_tsigkey_getdigestbits(k), c.digestbits);
      dns_tsigkey_detach(&k);
    }
    // Freed for accepted and refused rows alike: creating a TSIG key does not take over the
    // caller's reference.
    dst_key_free(&t);
  }

  // Users go before what they use: rings, TSIG keys, dst keys, and the key layer last.
  dns_tsigkeyring_detach(&wrongring);
  dns_tsigkeyring_detach(&ring);
  dns_tsigkey_detach(&wrongkey);
  dns_tsigkey_detach(&fromkey);
  dns_tsigkey_detach(&plain);
  dst_key_free(&wrong);
  dst_key_free(&d);
  dst_lib_destroy();
}

}  // namespace
