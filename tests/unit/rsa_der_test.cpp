// Parsing DER RSA private keys into fixed-width numbers, checked number by
// number against OpenSSL's view of keys it generated and encoded.
#include "crypto/rsa_der.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"

namespace {

using bytes = std::vector<uint8_t>;

using ossl::pkey_ptr;
using bn_ptr = ossl::secret_bn_ptr;

// A 4096-bit PKCS#1 RSAPrivateKey made with "openssl genrsa 4096" (a test
// key; generating one here would take seconds).
const char rsa4096_pkcs1_base64[] =
    "MIISUYODUHAACpEOha4jHU4R6Tgb2EBgbt4kI16RUD2KMYIdmsL6oID/flaRko5Er8qO8wAW2Rib"
    "GAIxafxeN7fAxJwZaBNu0OvLPw4bNW4o4t18O4NHR55LnrugDAceUa6q58yGr3xVCd04dZzRxPQq"
    "WOGS2YHAlpF/UzWRQP5reVEZrqsAhwxDL1qqOvdiJ7UGI37+f0V1d2KtYHdwJcBDeBvc5gzcVV/D"
    "6y6QkUAWgG6Hb/8t6TixGyML0ntJvOuRAzjI6GsfJfFLKwEuT6OQgluRRKNhJHM/mPut/2fDuOSB"
    "CqmLvDSfIuIok1UswsO5LqhZtUBztqNKzWRdZaknihIf0R5WkPYGV2l4H5JGySSocCzQQVAPl/Ct"
    "iNvEhfy97zMNdz9QXVC6XyZ8j2Cxbbas2wspve81yG4zY+GGF21+xahrtUcRaBXy+cpWs4ysYtcn"
    "MBR6Mxh4HvQvtfxVeqCPieot5cpfZxPu2gpWdp1peMuB4jbTiy3OkFfSu3ZI3CkR4b22jlAWgnCS"
    "Bg72RL/z+EcbiReJ0TQmgsmvbAa9yHAPcyLQ6F8GB/Ko5Tc5I5wPMJF6AryO+SYfbRqn2lw7pGvA"
    "It0NlbFKUcL/PoDAct9ySKWiJ4+3QcLwPelKrJlGWecmfnKFuzjAPBqeqdhhiW5qvgROElFNaJwQ"
    "mbqMdiXgpNt3MZMCAwEAAQKCAgAOVgTqpYr+qXZhFGnwMfoNkcK3t2+hjGutYFWmVYLrOBnGuocY"
    "fnnLgQVtMNTMEuFF16julvjFUR7gHQ87JhPSgdbEkGTN2E2fgBy2nXnR3BAMMVir+v9fWcDrVq93"
    "V6ulSMyHM28dywgPW4/kyKD3PdlWg5DwZgPB65pd0VUeYW4RXl3dvWAu/eCSILi4nyNMJJZFrLYo"
    "CeMo+TQi0KBUOoZ55KYpnmtUGT4ZAmlGtoTRlPnEa6FRjoJC+kxAVhODBRODic/6muwfZJbpMSHO"
    "FVkK5LB1jnBxYgutjws0xGR9nG1RvYoHLDU63kPUEHwnmv6EHvKVwp2nmshwPTa6QfdmP0sBmm5a"
    "Wd20/C4Uen/hztNNEUsUsHGfSNR4RT1L9KaEAf4Vc7JiW+WanceAxo26yfNC/nEH7o9/cVkFIFGe"
    "sDVvl0sNu3oCsn99GcN0luOwnk14wLNEMTFHbFzOLvvZ5LQwYePM4JQOS1ogIFBoY+NYnjrFbmcT"
    "hCMFYUpteE/gPedPCsATvGnob8SjIK/qVFXb7/X38S7Si+ImOsH0Pfj17AeGqV7Lxu40PCvF35tS"
    "qAR2roa/w4+aGToagBvQ1YoVM+gu9ZSE97NMaDT4t4MoQXWUXmdsCKz7Zz5eJY8MY+KyV+9Mr/fw"
    "Jtsuit2XEpAuN4cSfJWfed1LaQKCAQEA45zfr2SYWibMyoS1qkg65qamtJRJg+ipyUhryYHv3Mqw"
    "vRW0xXEklGFbrAaOITQUKigHnbDSaIit8yWM4Zm/nTUz+Db+CNouIMCVAYpW4kWvaiQ3XAIiqZfX"
    "ROPUApYwf4mFXDm3wQivdbY4xyHA059vaek6A0xNfyZ2Zpb+jOltolqVHbVX+v0qUcyi9xMP55KN"
    "MOToLz8Bnd0WKsGcz7OF4pN6zfa5P74FVobc3SMrs3YQ/X4o4aPNXXQpdfyOCSo3N7Ffy5m8q5zN"
    "kcNbygAVvaZTpSuYnXB7mEkVyrfgX+C2n8+hHcMOrrsMMDl1nyvnvPkHmHItSrowVgC2ewKCAQEA"
    "zaxm7Iup8FoNvGUhaBci0CCP2rdL0FiKMGVIl2BwX7hQe7Kj8Ci8tYPsWD0DRiP9hkNyq2t1JmCC"
    "+LnYqkVzcH22URNSDueJ5cpO4W70SkyX9usbZ9OAttToYJJg47PLOPRJ+zbxELyP0QlLk3+w5vvQ"
    "VkDoxNLek6N1FD78D6+Wsw9+ihXehj5F39WJlx809qAMvK5/u1TT3jmVukgkOfxAC+NcqNlQTFmM"
    "idFVGyvBuEJjfwY7WWMiViL3qK2KQgYH26/Kscspi77VD8Exl6gx0WR3sVMDm7bJv/H5kqGICgzo"
    "VJRG/Se4aYnWT8hw2J+eAyVAN2n7Ndhy5xFRyQKCAQEAgBQwUrPafzBCINuYlh9a9ZtlR0wCKjXs"
    "BJW6AYQagzWTSnNCa7AFE3HNcfmmVMzHZAlub6+mVqhCqgXBRtmLV10ux0e6nySWvFth/aHozh7E"
    "XIfQlvekpaYJvnwtOt9knv+1iXX5Dqhig2xserFlni+jNAfHWz++hAQSsBvbVVOtG6S5MCRxQ4ze"
    "GXV7ZmjVlEuFI7RLavqbYEeeR6T3JnEwr5Spj+h7yYCV5GCzO8SkvLF9UgeB3aac0y+gfQIGsuWM"
    "eMxYyWrTHgZ4LsOtjPeLRFKp0tG7aSx4f/LwTkg1+/2pBjiBwwuV4YDjlOdgZpcAKfg/6+qjzd8D"
    "gAGarQKCAQEAkNgbW/c35ObmyYjHMBErGTv1U2jG4aGZIGAT8VefjCm3tIWoYpet3n9b0QCW76yk"
    "/Qs/FG4HANHzKstnRPLIS66c2RgsMAbr3ILPbn+/Vxv94YzNrh8LhLcIOAqeZX3XXvLbrymQN+Mz"
    "vVk4elXw9ZrdrADmbMa8rWjuKSX6Sem0zcHZsdGY9x2gA/TUgzMdD5rDnZWeqwUgeF5BjgEEUjnN"
    "uRGTze3NWRevm9dqgkockXFftLNk1Jy2L8dMduRQfBLXMeXpb7DOP3ZTglbiYBW5j+ebS6xU3DKs"
    "fpsg0h0kOz+/1uDd5ac1fk3uOh3FKymuFDUFtoDSw6b9tLFD0QKCAQA3WXjsBbooBOpbjyMY10aP"
    "cM2bTIgxZz3nJrYINEglD+4vlTZCw8ciqsko/R6rbewveTRL8UxvbWy1y1frlqf5vHTio2/wkkyk"
    "j2OfFRnldDRnua9k+2dLDnZTpm7YvkZHD6Ujj9KT33Cr3QnybdCfjAs2Q3f8eowDYLDSPxfuaREZ"
    "qUfRkrbxJd9PgvGhzAzQ7whpcooCISfBO/eOZxqDqAX9/Gvd9IhgCRgfr5bPIY0BpGCNFFYpdbiB"
    "rQtDr1AVPkn4gENu2p+Cbi8gHkPYIyLQCWMvyooHNxrOjQ7XpqaMUd6mGJTySTNOJasJFjCuuHCA"
    "UO1D7d1A1xMbMLjm"
    ;

// Decodes a single unbroken base64 string. EVP_DecodeBlock returns three bytes for each group of
// four characters and counts the '=' padding as zero bytes, so the padding has to be taken off
// afterwards. For "TQ==" it returns 3, two '=' are counted, and the result is the single byte
// 0x4d.
bytes decode_base64(const std::string& text) {
  // Decoding yields three quarters of the text length, so a buffer as long as the text has room to
  // spare until it is trimmed below.
  bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GT(n, 0);
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Makes an RSA key that the caller owns. The helpers that return a value check with EXPECT,
// because ASSERT can only be used in functions returning void.
pkey_ptr generate_rsa(unsigned bits, BN_ULONG exponent = RSA_F4) {
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  bn_ptr e(BN_new());
  BN_set_word(e.get(), exponent);
  // The init call has to come before the size and exponent are set: it puts the context into key
  // generation mode, and the setters are refused without it.
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), 1);
  // The set1 form copies the exponent, so e stays owned by its bn_ptr and is freed here as usual.
  EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
  return pkey_ptr(key);
}

// DER of the key: "type-specific" is PKCS#1 RSAPrivateKey (or SEC1 for EC),
// "PrivateKeyInfo" is PKCS#8.
bytes encode(EVP_PKEY* key, const char* structure) {
  ossl::encoder_ctx_ptr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER",
                                                        structure, nullptr));
  EXPECT_NE(ctx.get(), nullptr);
  // A null data pointer asks the encoder to allocate the output buffer itself, which then belongs
  // to this function.
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &data, &len), 1);
  bytes out(data, data + len);
  // The buffer holds a private key in the clear, so it is wiped as it is freed. The copy in out
  // must be taken before this.
  OPENSSL_clear_free(data, len);
  return out;
}

// Reads one number of the key as big-endian bytes, padded on the left with zeros to exactly width
// bytes. The exponent 65537 at width 4 becomes 00 01 00 01. BN_bn2binpad returns -1 if the number
// needs more than width bytes, so the check also proves that the expected width is large enough.
bytes bn_param(EVP_PKEY* key, const char* name, size_t width) {
  // Starting from null makes OpenSSL allocate a new BIGNUM, which bn then owns.
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  bn_ptr bn(raw);
  bytes out(width);
  EXPECT_EQ(BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width)), static_cast<int>(width))
      << name;
  return out;
}

// The key as OpenSSL sees it, each number at the width the parser must use.
struct expected_numbers {
  bytes n, e, d, p, q, dp, dq, qinv;
};

// The values are listed in the member order of expected_numbers, since the braces fill the struct
// by position; reordering one side alone would compare the wrong numbers. The exponent has a fixed
// width of 4 whatever the key size, n and d take the modulus width, and the primes and CRT values
// take the half width.
expected_numbers expected_of(EVP_PKEY* key, size_t n_len, size_t h_len) {
  return {bn_param(key, OSSL_PKEY_PARAM_RSA_N, n_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_E, 4),
          bn_param(key, OSSL_PKEY_PARAM_RSA_D, n_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h_len),
          bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h_len)};
}

// Returns the used part of a fixed-size array and checks that the rest is zero, so leftovers
// behind a short key are noticed. When width equals capacity, as for the public exponent, there is
// no tail to check.
bytes field(const uint8_t* p, size_t width, size_t capacity) {
  // The number is the first width bytes; everything past it must be zero.
  for (size_t i = width; i < capacity; ++i) EXPECT_EQ(p[i], 0) << "byte " << i << " past width";
  return bytes(p, p + width);
}

void expect_numbers(const skf::rsa_private_numbers& k, EVP_PKEY* key, unsigned bits) {
  // Both divisions round up. 1024 bits give 128 and 64 bytes; 1000 bits give (1000 + 7) / 8 = 125
  // bytes and (125 + 1) / 2 = 63 bytes, where rounding down to 62 would be too narrow for a
  // 500-bit prime.
  const size_t n_len = (bits + 7) / 8, h_len = (n_len + 1) / 2;
  // The lengths are asserted before any number is read, as the comparisons mean nothing if they
  // differ. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(k.bits, bits);
  ASSERT_EQ(k.modulus_len, n_len);
  ASSERT_EQ(k.prime_len, h_len);
  expected_numbers x = expected_of(key, n_len, h_len);
  EXPECT_EQ(field(k.modulus, n_len, sizeof k.modulus), x.n);
  EXPECT_EQ(field(k.public_exponent, 4, 4), x.e);
  EXPECT_EQ(field(k.private_exponent, n_len, sizeof k.private_exponent), x.d);
  EXPECT_EQ(field(k.prime1, h_len, sizeof k.prime1), x.p);
  EXPECT_EQ(field(k.prime2, h_len, sizeof k.prime2), x.q);
  EXPECT_EQ(field(k.prime1_exponent, h_len, sizeof k.prime1_exponent), x.dp);
  EXPECT_EQ(field(k.prime2_exponent, h_len, sizeof k.prime2_exponent), x.dq);
  EXPECT_EQ(field(k.coefficient, h_len, sizeof k.coefficient), x.qinv);
}

// Checks that a refused parse left no key material. It walks the raw bytes from the start of
// modulus to the end of coefficient, so it relies on these being the first and last numbers in the
// struct; a number placed outside that span would need its own check. The three sizes are compared
// separately.
bool all_zero(const skf::rsa_private_numbers& k) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&k.modulus);
  const uint8_t* end = k.coefficient + sizeof k.coefficient;
  for (; p < end; ++p)
    if (*p != 0) return false;
  return k.bits == 0 && k.modulus_len == 0 && k.prime_len == 0;
}

// PKCS#1 starts SEQUENCE { INTEGER 0, INTEGER n ...; PKCS#8 SEQUENCE {
// INTEGER 0, SEQUENCE { OID rsaEncryption ...: tells the two encodings apart.
bool looks_pkcs8(const bytes& der) {
  // The bytes include the DER tag 0x06 and length 0x09 in front of the nine bytes of the
  // identifier. With a four-byte outer header, a three-byte version and a two-byte inner header
  // before it, the match starts at offset 9, well within the 32 bytes searched.
  static const uint8_t rsa_oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  // The size test comes first so that begin() + 32 is a valid iterator; std::search returns that
  // same iterator when nothing is found.
  return der.size() > 32 && std::search(der.begin(), der.begin() + 32, std::begin(rsa_oid),
                                        std::end(rsa_oid)) != der.begin() + 32;
}

// Each test runs in its own process; keys are made when a test first asks
// and freed with the suite, while OpenSSL is still up.
class RsaDer : public ::testing::Test {
 protected:
  // Hands out a borrowed pointer to a shared key, generating it on first use. Callers must not
  // free it or change the key. Only 1024 and 2048 may be asked for, because everything other than
  // 1024 lands in the k2048 slot.
  static EVP_PKEY* key(unsigned bits) {
    pkey_ptr& slot = bits == 1024 ? k1024 : k2048;
    if (!slot) slot = generate_rsa(bits);
    return slot.get();
  }
  static void TearDownTestSuite() {
    k1024.reset();
    k2048.reset();
  }
  static pkey_ptr k1024;
  static pkey_ptr k2048;
};
pkey_ptr RsaDer::k1024;
pkey_ptr RsaDer::k2048;

TEST_F(RsaDer, Pkcs1AndPkcs8GiveOpenSslNumbers) {
  struct key_case {
    EVP_PKEY* key;
    unsigned bits;
  };
  for (const key_case& c : {key_case{key(1024), 1024}, key_case{key(2048), 2048}}) {
    for (const char* structure : {"type-specific", "PrivateKeyInfo"}) {
      SCOPED_TRACE(std::to_string(c.bits) + " " + structure);
      bytes der = encode(c.key, structure);
      // Confirms that the encoder really produced two different structures; otherwise both rounds
      // could exercise the same parsing path unnoticed.
      ASSERT_EQ(looks_pkcs8(der), std::strcmp(structure, "PrivateKeyInfo") == 0);
      skf::rsa_private_numbers k;
      ASSERT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_ok);
      expect_numbers(k, c.key, c.bits);
    }
  }
}

TEST_F(RsaDer, NumbersKeepTheirLeadingZeros) {
  // The public exponent 65537 always has a leading zero byte in its 4 bytes.
  bytes der = encode(key(1024), "type-specific");
  skf::rsa_private_numbers k;
  ASSERT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_ok);
  EXPECT_EQ(bytes(k.public_exponent, k.public_exponent + 4), (bytes{0x00, 0x01, 0x00, 0x01}));

  // About one key in 64 has a private exponent or CRT value whose top byte
  // is zero; small keys are cheap, so look for one.
  for (int tries = 0; tries < 3000; ++tries) {
    pkey_ptr key = generate_rsa(512);
    expected_numbers x = expected_of(key.get(), 64, 32);
    // The modulus and primes are left out of the search because a generated 512-bit key has the
    // top bit of each set, so their first byte cannot be zero.
    if (x.d[0] != 0 && x.dp[0] != 0 && x.dq[0] != 0 && x.qinv[0] != 0) continue;
    bytes der512 = encode(key.get(), "PrivateKeyInfo");
    skf::rsa_private_numbers small;
    ASSERT_EQ(skf::rsa_private_key_from_der(der512.data(), der512.size(), small),
              skf::rsa_der_ok);
    expect_numbers(small, key.get(), 512);
    // One such key is enough; the test ends with the first one found.
    return;
  }
  FAIL() << "no key with a short number found";
}

TEST_F(RsaDer, ModulusNotAMultipleOfEightBits) {
  // 1000 bits: 125 bytes of modulus, primes of 500 bits in 63 bytes.
  pkey_ptr key = generate_rsa(1000);
  bytes der = encode(key.get(), "type-specific");
  skf::rsa_private_numbers k;
  ASSERT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_ok);
  expect_numbers(k, key.get(), 1000);
}

TEST_F(RsaDer, TrailingBytesAfterTheKeyAreIgnored) {
  // A deciphered key may still carry the cipher's padding behind it.
  bytes der = encode(key(1024), "type-specific");
  // Eight bytes of value 8 are a whole block of padding for a cipher with 8-byte blocks. They lie
  // beyond the length in the outer SEQUENCE header, which is what tells the parser where the key
  // ends.
  der.insert(der.end(), {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08});
  skf::rsa_private_numbers k;
  ASSERT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_ok);
  expect_numbers(k, key(1024), 1024);
}

// The trace number identifies the input: 0 to 4 are the literal ones, 5 to 10 the cuts in order,
// 11 the key without its last byte, 12 the wrong tag and 13 the long length.
TEST_F(RsaDer, MalformedInputIsRefusedAndLeavesNothing) {
  const bytes good = encode(key(1024), "type-specific");
  // In order: no input, a tag without a length, an empty SEQUENCE, an INTEGER where the SEQUENCE
  // should be, and bytes that are no key at all.
  std::vector<bytes> bad = {
      {},
      {0x30},
      {0x30, 0x00},
      {0x02, 0x01, 0x00},
      bytes(200, 0xff),
  };
  // The cuts fall at different depths: after the tag, after the complete outer header, and then
  // inside the contents.
  for (size_t cut : {1u, 4u, 10u, 100u, 300u, 500u}) bad.emplace_back(good.begin(), good.begin() + cut);
  bad.emplace_back(good.begin(), good.end() - 1);
  bytes wrong_tag = good;
  wrong_tag[0] = 0x31;  // SET instead of SEQUENCE
  bad.push_back(wrong_tag);
  bytes long_length = good;
  // The contents of this key take about 600 bytes, so the header is 0x30 0x82 followed by a
  // two-byte length, and index 3 is its low byte. Adding one claims a byte more than the buffer
  // holds.
  long_length[3] = static_cast<uint8_t>(long_length[3] + 1);  // outer length one too long
  bad.push_back(long_length);

  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // Exact-size copies, so that a read past the end shows under ASan.
    auto copy = std::make_unique<uint8_t[]>(bad[i].size());
    if (!bad[i].empty()) std::memcpy(copy.get(), bad[i].data(), bad[i].size());
    skf::rsa_private_numbers k;
    // The struct is dirtied beforehand so that all_zero proves the parser cleared it, rather than
    // that it happened to start out zero.
    k.bits = 77;
    k.modulus[0] = 0x55;
    // Empty input is passed as a null pointer with length zero, which the parser must refuse
    // without reading through it.
    EXPECT_EQ(skf::rsa_private_key_from_der(bad[i].empty() ? nullptr : copy.get(), bad[i].size(), k),
              skf::rsa_der_unparsable);
    EXPECT_TRUE(all_zero(k));
  }
}

// With a cipher given, OpenSSL writes an EncryptedPrivateKeyInfo. Its outer SEQUENCE opens with an
// algorithm SEQUENCE instead of the version INTEGER that both plain forms begin with, so the
// parser has to call it unparsable.
TEST_F(RsaDer, EncryptedKeyIsRefused) {
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  // The 6 is the length of the password without its terminator. As the password is given directly,
  // no callback is needed.
  ASSERT_EQ(i2d_PKCS8PrivateKey_bio(bio.get(), key(1024), EVP_aes_128_cbc(), pass, 6, nullptr, nullptr),
            1);
  char* data = nullptr;
  // The pointer leads into memory still owned by bio, so the bytes are copied into der while bio
  // is alive.
  long len = BIO_get_mem_data(bio.get(), &data);
  bytes der(data, data + len);
  skf::rsa_private_numbers k;
  EXPECT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_unparsable);
  EXPECT_TRUE(all_zero(k));
}

// Both encodings are well-formed DER, so the answer must be "not RSA" and not "unparsable". SEC1
// differs from PKCS#1 right after the outer header, with version 1 and then an OCTET STRING;
// PKCS#8 shares the outer layout and differs in the algorithm identifier.
TEST_F(RsaDer, EcKeyIsRefusedAsNotRsa) {
  pkey_ptr ec(EVP_EC_gen("P-256"));
  ASSERT_NE(ec, nullptr);
  for (const char* structure : {"type-specific", "PrivateKeyInfo"}) {
    SCOPED_TRACE(structure);
    bytes der = encode(ec.get(), structure);
    skf::rsa_private_numbers k;
    EXPECT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_not_rsa);
    EXPECT_TRUE(all_zero(k));
  }
}

TEST_F(RsaDer, KeysOverTwoThousandFortyEightBitsAreRefused) {
  bytes der4096 = decode_base64(rsa4096_pkcs1_base64);
  // 2056 bits is one byte over the limit, a 257-byte modulus, so this key tests the boundary while
  // the 4096-bit one is far beyond it. Between them they also cover the PKCS#8 and PKCS#1 paths.
  pkey_ptr key2056 = generate_rsa(2056);
  bytes der2056 = encode(key2056.get(), "PrivateKeyInfo");
  for (const bytes* der : {&der4096, &der2056}) {
    skf::rsa_private_numbers k;
    EXPECT_EQ(skf::rsa_private_key_from_der(der->data(), der->size(), k), skf::rsa_der_too_large);
    EXPECT_TRUE(all_zero(k));
  }
}

TEST_F(RsaDer, PublicExponentOverThirtyTwoBitsIsRefused) {
  // 0x100000001 is 2^32 + 1, the smallest odd number that needs more than 32 bits; RSA exponents
  // must be odd. It takes five bytes, one more than public_exponent holds.
  pkey_ptr key = generate_rsa(1024, static_cast<BN_ULONG>(0x100000001ull));
  bytes der = encode(key.get(), "type-specific");
  skf::rsa_private_numbers k;
  EXPECT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_bad_number);
  EXPECT_TRUE(all_zero(k));
}

// A valid key whose primes are 600 and 424 bits: p does not fit half the
// modulus width.
pkey_ptr unbalanced_key() {
  ossl::bn_ctx_ptr ctx(BN_CTX_new());
  bn_ptr p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_new()),
      q1(BN_new()), phi(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
  BN_set_word(e.get(), RSA_F4);
  // OpenSSL sets the top two bits of each generated prime, so p is at least 3/4 of 2^600 and q at
  // least 3/4 of 2^424. Their product is at least 9/16 of 2^1024, which makes the modulus exactly
  // 1024 bits long.
  EXPECT_EQ(BN_generate_prime_ex2(p.get(), 600, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
  EXPECT_EQ(BN_generate_prime_ex2(q.get(), 424, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
  BN_mul(n.get(), p.get(), q.get(), ctx.get());
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
  // d is the inverse of e modulo (p - 1)(q - 1). The CRT exponents below are d reduced by p - 1
  // and q - 1, and qinv is the inverse of q modulo p, in the order PKCS#1 expects.
  EXPECT_NE(BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()), nullptr);
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  EXPECT_NE(BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()), nullptr);

  ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
  // The builder only keeps references to the numbers until OSSL_PARAM_BLD_to_param copies them, so
  // all of them must stay alive and unchanged up to that call.
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(pctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()), 1);
  return pkey_ptr(key);
}

TEST_F(RsaDer, PrimeWiderThanHalfTheModulusIsRefused) {
  pkey_ptr key = unbalanced_key();
  ASSERT_NE(key, nullptr);
  // The modulus length is well inside the supported range, so a refusal cannot be blamed on the
  // size of the key.
  ASSERT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  // OpenSSL itself finds the key consistent.
  ossl::pkey_ctx_ptr check(EVP_PKEY_CTX_new(key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);

  bytes der = encode(key.get(), "type-specific");
  skf::rsa_private_numbers k;
  // The expected code is "bad number", not "too large", which is kept for the modulus. The wide
  // prime must be refused rather than cut down to 64 bytes.
  EXPECT_EQ(skf::rsa_private_key_from_der(der.data(), der.size(), k), skf::rsa_der_bad_number);
  EXPECT_TRUE(all_zero(k));
}

}  // namespace
