#include "crypto/originality.hpp"

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

namespace crypto {

namespace {

// The GMP and Nettle values of one check, cleared however it ends.
class Number {
public:
    explicit Number(Byte_view bytes) : value_{} {
        mpz_init(value_);
        mpz_import(value_, bytes.size(), 1, 1, 0, 0, bytes.data());
    }
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
    Number(Number&&) = delete;
    Number& operator=(Number&&) = delete;
    ~Number() { mpz_clear(value_); }
    [[nodiscard]] const __mpz_struct* get() const { return value_; }

private:
    mpz_t value_;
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

private:
    ecc_point point_{};
};

class Signature {
public:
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

Originality_check originality_verify(Byte_view public_key, Byte_view uid, Byte_view signature) {
    Originality_check out;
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
    if (ecc_point_set(point.get(), x.get(), y.get()) == 0) {
        out.error = Error{"the public key is not a point of secp224r1"};
        return out;
    }
    const Signature rs(signature);
    out.verdict = ecdsa_verify(point.get(), uid.size(), uid.data(), rs.get()) != 0
                      ? Originality::genuine
                      : Originality::not_genuine;
    return out;
}

}  // namespace crypto
