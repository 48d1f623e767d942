/*
 * Makes and checks ECDSA signatures over a tag's UID on secp224r1, moving values between
 * fixed-width big-endian bytes and the GMP and Nettle objects that do the arithmetic. Small owner
 * classes tie the lifetime of those objects to a scope. Key generation and signing end in
 * export_padded, which turns numbers into bytes. Verification goes the other way: it checks sizes
 * first, then imports the coordinates and the two signature halves. No state is kept between
 * calls.
 */
#include "crypto/originality.hpp"

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <algorithm>

namespace crypto {

namespace {

// The GMP and Nettle values of one check, cleared however it ends.
class Number {
public:
    explicit Number(Byte_view bytes) : value_{} {
        mpz_init(value_);
        // Most significant byte first, one byte per word: the bytes 01 02 become 258. Leading zero
        // bytes do not change the value, so export_padded has to restore them.
        mpz_import(value_, bytes.size(), 1, 1, 0, 0, bytes.data());
    }
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
    Number(Number&&) = delete;
    Number& operator=(Number&&) = delete;
    Number() : value_{} { mpz_init(value_); }
    ~Number() {
        // It may hold a private key: its limbs are cleared before they go.
        const std::size_t limbs = mpz_size(value_);
        if (limbs > 0) {
            // The wiped limbs leave the number with a size that no longer fits its value, so
            // nothing but mpz_clear, which just frees it, may follow.
            wipe(mpz_limbs_modify(value_, static_cast<mp_size_t>(limbs)),
                 limbs * sizeof(mp_limb_t));
        }
        mpz_clear(value_);
    }
    [[nodiscard]] const __mpz_struct* get() const { return value_; }
    __mpz_struct* get() { return value_; }

private:
    mpz_t value_;
};

// n bytes of z, most significant first, zero-padded on the left.
void export_padded(const __mpz_struct* z, std::uint8_t* out, std::size_t n) {
    std::fill(out, out + n, 0);
    std::size_t count = 0;
    // Rounds the bit length up to whole bytes: 216 bits give 27 bytes, so with n = 28 the number
    // starts at out + 1 and out[0] stays 0. A zero or a number wider than n leaves the output all
    // zero.
    const std::size_t bytes = (mpz_sizeinbase(z, 2) + 7) / 8;
    if (mpz_sgn(z) != 0 && bytes <= n) {
        mpz_export(out + (n - bytes), &count, 1, 1, 0, 0, z);
    }
}

// Owns a scalar bound to secp224r1. Copies and moves are deleted because the struct points to
// allocated limbs, which two owners would free twice.
class Scalar {
public:
    Scalar() { ecc_scalar_init(&scalar_, nettle_get_secp_224r1()); }
    Scalar(const Scalar&) = delete;
    Scalar& operator=(const Scalar&) = delete;
    Scalar(Scalar&&) = delete;
    Scalar& operator=(Scalar&&) = delete;
    ~Scalar() { ecc_scalar_clear(&scalar_); }
    ecc_scalar* get() { return &scalar_; }

private:
    ecc_scalar scalar_{};
};

class Point {
public:
    Point() { ecc_point_init(&point_, nettle_get_secp_224r1()); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
    Point(Point&&) = delete;
    Point& operator=(Point&&) = delete;
    ~Point() { ecc_point_clear(&point_); }
    ecc_point* get() { return &point_; }
    [[nodiscard]] const ecc_point* get() const { return &point_; }

private:
    ecc_point point_{};
};

class Signature {
public:
    // Splits r || s in the middle. The caller checks the length first: 56 bytes give 28 for each
    // half.
    explicit Signature(Byte_view bytes) {
        dsa_signature_init(&signature_);
        const std::size_t half = bytes.size() / 2;
        mpz_import(signature_.r, half, 1, 1, 0, 0, bytes.data());
        mpz_import(signature_.s, half, 1, 1, 0, 0, bytes.data() + half);
    }
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;
    Signature(Signature&&) = delete;
    Signature& operator=(Signature&&) = delete;
    ~Signature() { dsa_signature_clear(&signature_); }
    [[nodiscard]] const dsa_signature* get() const { return &signature_; }

private:
    dsa_signature signature_{};
};

}  // namespace

void originality_generate(void* random_context, nettle_random_func* random,
                          Originality_private_key& private_key,
                          Originality_public_key& public_key) {
    Point point;
    Scalar scalar;
    ecdsa_generate_keypair(point.get(), scalar.get(), random_context, random);
    Number d;
    ecc_scalar_get(scalar.get(), d.get());
    export_padded(d.get(), private_key.data(), originality_private_size);
    Number x;
    Number y;
    ecc_point_get(point.get(), x.get(), y.get());
    // 04 marks an uncompressed point; X then fills bytes 1 to 28 and Y bytes 29 to 56.
    public_key[0] = 0x04;
    const std::size_t half = (originality_key_size - 1) / 2;
    export_padded(x.get(), public_key.data() + 1, half);
    export_padded(y.get(), public_key.data() + 1 + half, half);
}

Maybe_error originality_sign(const Originality_private_key& private_key, Byte_view uid,
                             void* random_context, nettle_random_func* random,
                             Originality_signature& signature) {
    const Number d(Byte_view(private_key.data(), private_key.size()));
    Scalar scalar;
    // Nettle returns 0 here for zero or for a number not below the group order. Returning now
    // leaves the signature untouched.
    if (ecc_scalar_set(scalar.get(), d.get()) == 0) {
        return Error{"the private key is no scalar of secp224r1"};
    }
    dsa_signature rs{};
    dsa_signature_init(&rs);
    // The UID is passed where Nettle expects a digest, so verification must be given the same raw
    // bytes.
    ecdsa_sign(scalar.get(), random_context, random, uid.size(), uid.data(), &rs);
    const std::size_t half = originality_signature_size / 2;
    export_padded(rs.r, signature.data(), half);
    export_padded(rs.s, signature.data() + half, half);
    dsa_signature_clear(&rs);
    return std::nullopt;
}

Originality_check originality_verify(Byte_view public_key, Byte_view uid, Byte_view signature) {
    Originality_check out;
    // The size is compared first, so an empty key is never indexed.
    if (public_key.size() != originality_key_size || public_key[0] != 0x04) {
        out.error = Error{"the public key is not an uncompressed secp224r1 point: 04 and 56 bytes"};
        return out;
    }
    if (signature.size() != originality_signature_size) {
        out.error = Error{"the signature is not 56 bytes (r and s of 28 each)"};
        return out;
    }
    const std::size_t coordinate = (originality_key_size - 1) / 2;
    const Number x(public_key.subspan(1, coordinate));
    const Number y(public_key.subspan(1 + coordinate, coordinate));
    Point point;
    // The point is accepted only if the coordinates satisfy the curve equation; ecdsa_verify
    // relies on that.
    if (ecc_point_set(point.get(), x.get(), y.get()) == 0) {
        out.error = Error{"the public key is not a point of secp224r1"};
        return out;
    }
    const Signature rs(signature);
    // An r or s out of range also makes ecdsa_verify return 0, so it counts as not genuine and
    // sets no error.
    out.verdict = ecdsa_verify(point.get(), uid.size(), uid.data(), rs.get()) != 0
                      ? Originality::genuine
                      : Originality::not_genuine;
    return out;
}

}  // namespace crypto
