/*
 * Implements P-256 points and scalars on top of OpenSSL's EC_POINT and BIGNUM. Each arithmetic
 * operation writes into a new object with its own scratch context, so operands are not changed and
 * the shared group is only read. Scalars are kept in [0, n-1], n being the group order, by each
 * function that produces one. Input that does not decode is reported through Result, while a
 * library failure in arithmetic ends in fatal. A moved-from object has no Impl and may only be
 * assigned to or destroyed.
 */
#include <openssl/obj_mac.h>

#include "core/random.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

namespace detail {

const EC_GROUP* p256_group() {
  // Initialised on first use, which C++ makes thread-safe, and kept for the life of the process,
  // so the pointers handed out here and by p256_order never dangle.
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) fatal("P-256 group");
  return group;
}

const BIGNUM* p256_order() { return EC_GROUP_get0_order(p256_group()); }

}  // namespace detail

namespace {

constexpr size_t kFieldBytes = 32;

// Scratch numbers may hold parts of secret scalars, so they come from OpenSSL's secure heap, or
// from ordinary memory when that heap is not set up.
BnCtx new_ctx() {
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) fatal("BN_CTX");
  return ctx;
}

// The flag asks OpenSSL for its constant-time code paths. It belongs to the BIGNUM object, so it
// is set at allocation and later writes of a value into the number leave it in place.
Bignum new_secret_bn() {
  Bignum bn(BN_secure_new());
  if (!bn) fatal("BIGNUM");
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

EcPoint new_point() {
  EcPoint p(EC_POINT_new(p256_group()));
  if (!p) fatal("EC_POINT");
  return p;
}

}  // namespace

struct P256Scalar::Impl {
  Bignum bn = new_secret_bn();
};

// ---- points ----

struct P256Point::Impl {
  EcPoint p = new_point();
};

P256Point::P256Point() : impl_(std::make_unique<Impl>()) {}

// Delegating first gives the new object its own EC_POINT; the copy is deep and the two never share
// storage.
P256Point::P256Point(const P256Point& o) : P256Point() {
  if (EC_POINT_copy(impl_->p.get(), o.impl_->p.get()) != 1) fatal("EC_POINT_copy");
}

P256Point& P256Point::operator=(const P256Point& o) {
  if (this != &o) {
    // A moved-from target has lost its Impl and needs a new one before it can receive the value.
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (EC_POINT_copy(impl_->p.get(), o.impl_->p.get()) != 1) fatal("EC_POINT_copy");
  }
  return *this;
}

P256Point::P256Point(P256Point&&) noexcept = default;
P256Point& P256Point::operator=(P256Point&&) noexcept = default;
P256Point::~P256Point() = default;

P256Point P256Point::generator() {
  P256Point g;
  if (EC_POINT_copy(g.impl_->p.get(), EC_GROUP_get0_generator(p256_group())) != 1) {
    fatal("EC_POINT_copy");
  }
  return g;
}

// The neutral element: adding it changes nothing, and multiplying by a zero scalar gives it. It
// can be computed with but not encoded.
P256Point P256Point::infinity() {
  P256Point r;
  if (EC_POINT_set_to_infinity(p256_group(), r.impl_->p.get()) != 1) fatal("infinity");
  return r;
}

// Accepts 65 bytes starting with 04 (x and y) or 33 bytes starting with 02 or 03 (x and the parity
// of y). For the short form OpenSSL solves the curve equation for y, which fails for an x that has
// no point. The size is compared before the first byte is read, so empty input is refused without
// an access.
Result<P256Point> P256Point::decode(ByteView encoded) {
  ErrorMark mark;
  // Only the two SEC 1 forms we speak; the hybrid forms (0x06/0x07) and the one-byte infinity
  // are refused before OpenSSL sees them.
  const bool uncompressed = encoded.size() == 1 + 2 * kFieldBytes && encoded[0] == 0x04;
  const bool compressed =
      encoded.size() == 1 + kFieldBytes && (encoded[0] == 0x02 || encoded[0] == 0x03);
  if (!uncompressed && !compressed) return fail("CRYPTO_POINT_INVALID", "encoding");
  P256Point r;
  BnCtx ctx = new_ctx();
  // oct2point refuses coordinates at or above the field prime and points off the curve; the
  // explicit checks keep that from depending on it.
  if (EC_POINT_oct2point(p256_group(), r.impl_->p.get(), encoded.data(), encoded.size(),
                         ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(p256_group(), r.impl_->p.get()) == 1 ||
      EC_POINT_is_on_curve(p256_group(), r.impl_->p.get(), ctx.get()) != 1) {
    return fail("CRYPTO_POINT_INVALID", "not a point of P-256");
  }
  return r;
}

namespace {

// The caller gives the exact size of the form, 65 or 33 bytes, and any other written length is a
// failure. Infinity is refused first because SEC 1 writes it as a single zero byte, which would
// not fit these fixed sizes.
Result<Bytes> encode(const EC_POINT* p, point_conversion_form_t form, size_t size) {
  ErrorMark mark;
  if (EC_POINT_is_at_infinity(p256_group(), p) == 1) {
    return fail("CRYPTO_POINT_INVALID", "the point at infinity has no encoding");
  }
  Bytes out(size);
  BnCtx ctx = new_ctx();
  if (EC_POINT_point2oct(p256_group(), p, form, out.data(), out.size(), ctx.get()) != size) {
    return fail("CRYPTO_POINT_INVALID");
  }
  return out;
}

}  // namespace

Result<Bytes> P256Point::encode_uncompressed() const {
  return encode(impl_->p.get(), POINT_CONVERSION_UNCOMPRESSED, 1 + 2 * kFieldBytes);
}

Result<Bytes> P256Point::encode_compressed() const {
  return encode(impl_->p.get(), POINT_CONVERSION_COMPRESSED, 1 + kFieldBytes);
}

// Also correct for equal points, for a point and its negative (the result is infinity) and when
// either side is infinity.
P256Point P256Point::add(const P256Point& other) const {
  P256Point r;
  BnCtx ctx = new_ctx();
  if (EC_POINT_add(p256_group(), r.impl_->p.get(), impl_->p.get(), other.impl_->p.get(),
                   ctx.get()) != 1) {
    fatal("EC_POINT_add");
  }
  return r;
}

P256Point P256Point::negate() const {
  // EC_POINT_invert works in place, so it is given a copy and this point keeps its value.
  P256Point r(*this);
  BnCtx ctx = new_ctx();
  if (EC_POINT_invert(p256_group(), r.impl_->p.get(), ctx.get()) != 1) fatal("EC_POINT_invert");
  return r;
}

P256Point P256Point::mul(const P256Scalar& k) const {
  P256Point r;
  BnCtx ctx = new_ctx();
  // The third argument is the scalar for the generator; null leaves that term out, so the result
  // is k times this point alone.
  if (EC_POINT_mul(p256_group(), r.impl_->p.get(), nullptr, impl_->p.get(), k.impl_->bn.get(),
                   ctx.get()) != 1) {
    fatal("EC_POINT_mul");
  }
  return r;
}

P256Point P256Point::mul_base(const P256Scalar& k) {
  P256Point r;
  BnCtx ctx = new_ctx();
  // Here k sits in the generator's place and the point term is null, so the result is k times the
  // generator.
  if (EC_POINT_mul(p256_group(), r.impl_->p.get(), k.impl_->bn.get(), nullptr, nullptr,
                   ctx.get()) != 1) {
    fatal("EC_POINT_mul");
  }
  return r;
}

bool P256Point::is_infinity() const {
  return EC_POINT_is_at_infinity(p256_group(), impl_->p.get()) == 1;
}

bool P256Point::operator==(const P256Point& other) const {
  BnCtx ctx = new_ctx();
  // Compares the points themselves, not their internal coordinates, so results reached by
  // different computations still match. It returns 0 for equal, 1 for different and -1 on error,
  // which must not be read as "different".
  int c = EC_POINT_cmp(p256_group(), impl_->p.get(), other.impl_->p.get(), ctx.get());
  if (c < 0) fatal("EC_POINT_cmp");
  return c == 0;
}

// ---- scalars ----

P256Scalar::P256Scalar() : impl_(std::make_unique<Impl>()) { BN_zero(impl_->bn.get()); }

P256Scalar::P256Scalar(const P256Scalar& o) : P256Scalar() {
  if (BN_copy(impl_->bn.get(), o.impl_->bn.get()) == nullptr) fatal("BN_copy");
}

// Same scheme as for points: a moved-from target gets a new Impl, then the value is copied into
// its own BIGNUM.
P256Scalar& P256Scalar::operator=(const P256Scalar& o) {
  if (this != &o) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (BN_copy(impl_->bn.get(), o.impl_->bn.get()) == nullptr) fatal("BN_copy");
  }
  return *this;
}

P256Scalar::P256Scalar(P256Scalar&&) noexcept = default;
P256Scalar& P256Scalar::operator=(P256Scalar&&) noexcept = default;
P256Scalar::~P256Scalar() = default;

P256Scalar P256Scalar::random() {
  // Rejection sampling over 32 random bytes: uniform in [1, n-1]. n is within 2^-32 of 2^256,
  // so a retry is rare.
  P256Scalar s;
  SecretBytes buf(kFieldBytes);
  for (;;) {
    if (!random_fill(buf.span())) fatal("random source");
    if (BN_bin2bn(buf.data(), static_cast<int>(buf.size()), s.impl_->bn.get()) == nullptr) {
      fatal("BN_bin2bn");
    }
    // Values outside the range are drawn again rather than reduced; reducing would make the
    // smallest scalars slightly more likely.
    if (!BN_is_zero(s.impl_->bn.get()) && BN_cmp(s.impl_->bn.get(), p256_order()) < 0) return s;
  }
}

// Reads a big-endian number and reduces it, so n + 5 becomes 5. Empty input gives zero, and so
// does any multiple of n; a caller that needs a non-zero scalar has to check is_zero.
P256Scalar P256Scalar::from_bytes_mod_order(ByteView be) {
  P256Scalar s;
  if (be.empty()) return s;
  // Holds the input before reduction, which is as secret as the result.
  Bignum raw = new_secret_bn();
  BnCtx ctx = new_ctx();
  if (BN_bin2bn(be.data(), static_cast<int>(be.size()), raw.get()) == nullptr ||
      BN_nnmod(s.impl_->bn.get(), raw.get(), p256_order(), ctx.get()) != 1) {
    fatal("BN_nnmod");
  }
  return s;
}

// Strict counterpart of from_bytes_mod_order: a value of n or more is an error, not reduced. With
// 33 bytes, a leading 00 is dropped and the other 32 are read, while a leading 01 is refused.
// Short input is read as a small number, and zero, including empty input, is accepted.
Result<P256Scalar> P256Scalar::from_bytes(ByteView be) {
  P256Scalar s;
  if (be.size() > kFieldBytes) {
    // Longer input is accepted only as leading zeros in front of a value below the order.
    for (size_t i = 0; i < be.size() - kFieldBytes; ++i) {
      if (be[i] != 0) return fail("CRYPTO_SCALAR_INVALID", "not below the group order");
    }
    be = be.subspan(be.size() - kFieldBytes);
  }
  if (be.empty()) return s;
  if (BN_bin2bn(be.data(), static_cast<int>(be.size()), s.impl_->bn.get()) == nullptr) {
    fatal("BN_bin2bn");
  }
  if (BN_cmp(s.impl_->bn.get(), p256_order()) >= 0) {
    return fail("CRYPTO_SCALAR_INVALID", "not below the group order");
  }
  return s;
}

// Fixed-width big-endian output, padded on the left: the scalar 5 becomes 31 zero bytes and then
// 05. The length therefore says nothing about the value.
SecretBytes P256Scalar::to_bytes() const {
  SecretBytes out(kFieldBytes);
  if (BN_bn2binpad(impl_->bn.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(kFieldBytes)) {
    fatal("BN_bn2binpad");
  }
  return out;
}

bool P256Scalar::is_zero() const { return BN_is_zero(impl_->bn.get()); }

P256Scalar P256Scalar::add(const P256Scalar& other) const {
  P256Scalar r;
  BnCtx ctx = new_ctx();
  if (BN_mod_add(r.impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get(), p256_order(),
                 ctx.get()) != 1) {
    fatal("BN_mod_add");
  }
  return r;
}

P256Scalar P256Scalar::mul(const P256Scalar& other) const {
  P256Scalar r;
  BnCtx ctx = new_ctx();
  if (BN_mod_mul(r.impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get(), p256_order(),
                 ctx.get()) != 1) {
    fatal("BN_mod_mul");
  }
  return r;
}

P256Scalar P256Scalar::negate() const {
  P256Scalar r;
  // Zero is its own negative. Without this return the subtraction would give n - 0 = n, which is
  // outside the range scalars are kept in.
  if (is_zero()) return r;
  if (BN_sub(r.impl_->bn.get(), p256_order(), impl_->bn.get()) != 1) fatal("BN_sub");
  return r;
}

}  // namespace cadrem::crypto
