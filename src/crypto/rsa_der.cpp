/*
 * Parses a private key with mbedTLS, exports its eight numbers and writes them into fixed-width
 * big-endian fields. The public entry clears the output before the conversion and again after a
 * failure, so a caller sees either a complete key or zeros. Library contexts and big numbers sit
 * in holders whose destructors release them on each return path.
 */
#include "crypto/rsa_der.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <array>

#include "crypto/wipe.h"

namespace skf {
namespace {

// The eight numbers of a parsed key; mbedtls_mpi_free zeroes their limbs.
struct key_mpis {
  mbedtls_mpi n, p, q, d, e, dp, dq, qp;
  key_mpis() {
    // Initialising all eight first lets the destructor free them even when an export fails
    // halfway.
    for (mbedtls_mpi* m : all()) mbedtls_mpi_init(m);
  }
  ~key_mpis() {
    for (mbedtls_mpi* m : all()) mbedtls_mpi_free(m);
  }
  key_mpis(const key_mpis&) = delete;
  key_mpis& operator=(const key_mpis&) = delete;
  // Both the constructor and the destructor walk this list, so a number added to the struct must
  // be added here too.
  std::array<mbedtls_mpi*, 8> all() { return {&n, &p, &q, &d, &e, &dp, &dq, &qp}; }
};

struct pk_holder {
  mbedtls_pk_context pk;
  pk_holder() { mbedtls_pk_init(&pk); }
  ~pk_holder() { mbedtls_pk_free(&pk); }
  pk_holder(const pk_holder&) = delete;
  pk_holder& operator=(const pk_holder&) = delete;
};

// Writes x big-endian into exactly width bytes; false when it is wider.
bool put(const mbedtls_mpi& x, uint8_t* field, size_t width) {
  return mbedtls_mpi_write_binary(&x, field, width) == 0;
}

int convert(const uint8_t* der, size_t len, rsa_private_numbers& out) {
  if (der == nullptr || len == 0) return rsa_der_unparsable;
  pk_holder key;
  int rc = mbedtls_pk_parse_key(&key.pk, der, len, nullptr, 0);
  // Lack of memory is told apart from bad input; an encrypted key, for which no password is
  // passed, ends up as unparsable.
  if (rc == MBEDTLS_ERR_PK_ALLOC_FAILED) return rsa_der_no_memory;
  if (rc != 0) return rsa_der_unparsable;
  if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA) return rsa_der_not_rsa;
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key.pk);
  if (rsa == nullptr) return rsa_der_not_rsa;

  size_t bits = mbedtls_pk_get_bitlen(&key.pk);
  if (bits == 0) return rsa_der_unparsable;
  // This must precede the writes below: their widths follow from bits, and the arrays hold no more
  // than a 2048-bit key.
  if (bits > rsa_max_bits) return rsa_der_too_large;

  key_mpis m;
  if (mbedtls_rsa_export(rsa, &m.n, &m.p, &m.q, &m.d, &m.e) != 0 ||
      mbedtls_rsa_export_crt(rsa, &m.dp, &m.dq, &m.qp) != 0)
    return rsa_der_unparsable;

  out.bits = static_cast<uint32_t>(bits);
  out.modulus_len = (bits + 7) / 8;
  // 2048 bits give widths of 256 and 128 bytes; 1025 bits give 129 and, rounded up, 65.
  out.prime_len = (out.modulus_len + 1) / 2;
  const size_t n = out.modulus_len, h = out.prime_len;
  // The first number that does not fit stops the chain and leaves the earlier fields filled;
  // rsa_private_key_from_der wipes them.
  bool fits = put(m.n, out.modulus, n) && put(m.e, out.public_exponent, 4) &&
              put(m.d, out.private_exponent, n) && put(m.p, out.prime1, h) &&
              put(m.q, out.prime2, h) && put(m.dp, out.prime1_exponent, h) &&
              put(m.dq, out.prime2_exponent, h) && put(m.qp, out.coefficient, h);
  return fits ? rsa_der_ok : rsa_der_bad_number;
}

}  // namespace

void rsa_private_numbers::clear() noexcept {
  secure_wipe(modulus, sizeof modulus);
  secure_wipe(public_exponent, sizeof public_exponent);
  secure_wipe(private_exponent, sizeof private_exponent);
  secure_wipe(prime1, sizeof prime1);
  secure_wipe(prime2, sizeof prime2);
  secure_wipe(prime1_exponent, sizeof prime1_exponent);
  secure_wipe(prime2_exponent, sizeof prime2_exponent);
  secure_wipe(coefficient, sizeof coefficient);
  bits = 0;
  modulus_len = 0;
  prime_len = 0;
}

int rsa_private_key_from_der(const uint8_t* der, size_t len, rsa_private_numbers& out) {
  // Without this, a shorter key would leave bytes of an earlier, longer one past its own widths.
  out.clear();
  int rc = convert(der, len, out);
  if (rc != rsa_der_ok) out.clear();
  return rc;
}

}  // namespace skf
