#include "crypto/ec_encoding.h"

#include <algorithm>
#include <cstring>

namespace kv::crypto::ec {
namespace {

// ---- Arithmetic modulo the field prime p, just enough for point checks and decompression. ----
// Numbers are four 64-bit limbs, least significant first; products use Montgomery multiplication.
// Only public values (points) pass through here, so nothing needs to run in constant time.

using U256 = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr U256 kP = {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL};
constexpr U256 kB = {0x3bce3c3e27d2604bULL, 0x651d06b0cc53b0f6ULL, 0xb3ebbd55769886bcULL, 0x5ac635d8aa3a93e7ULL};
constexpr U256 kN = {0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL};

U256 fromBytes(const Scalar& b) {
  U256 r{};
  for (int i = 0; i < 32; ++i) r[3 - i / 8] = (r[3 - i / 8] << 8) | b[i];
  return r;
}

Scalar toBytes(const U256& a) {
  Scalar b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(a[3 - i / 8] >> (56 - 8 * (i % 8)));
  return b;
}

bool less(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

bool isZero(const U256& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a - b, returning the borrow.
std::uint64_t sub(U256& r, const U256& a, const U256& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

U256 addMod(const U256& a, const U256& b) {
  U256 r;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  if (carry || !less(r, kP)) sub(r, r, kP);
  return r;
}

U256 subMod(const U256& a, const U256& b) {
  U256 r;
  if (sub(r, a, b)) {
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = static_cast<u128>(r[i]) + kP[i] + carry;
      r[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  return r;
}

// -p^-1 mod 2^64 by Newton's iteration.
constexpr std::uint64_t montInverse() {
  std::uint64_t inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - kP[0] * inv;
  return 0 - inv;
}
constexpr std::uint64_t kN0 = montInverse();

// a * b / 2^256 mod p (operands below p).
U256 montMul(const U256& a, const U256& b) {
  std::uint64_t t[6] = {};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c += static_cast<u128>(a[j]) * b[i] + t[j];
      t[j] = static_cast<std::uint64_t>(c);
      c >>= 64;
    }
    c += t[4];
    t[4] = static_cast<std::uint64_t>(c);
    t[5] = static_cast<std::uint64_t>(c >> 64);
    const std::uint64_t m = t[0] * kN0;
    c = (static_cast<u128>(m) * kP[0] + t[0]) >> 64;
    for (int j = 1; j < 4; ++j) {
      c += static_cast<u128>(m) * kP[j] + t[j];
      t[j - 1] = static_cast<std::uint64_t>(c);
      c >>= 64;
    }
    c += t[4];
    t[3] = static_cast<std::uint64_t>(c);
    t[4] = t[5] + static_cast<std::uint64_t>(c >> 64);
  }
  U256 r = {t[0], t[1], t[2], t[3]};
  if (t[4] || !less(r, kP)) sub(r, r, kP);
  return r;
}

// 2^512 mod p, which takes numbers into Montgomery form.
U256 montR2() {
  U256 r = {1, 0, 0, 0};
  for (int i = 0; i < 512; ++i) r = addMod(r, r);
  return r;
}

struct Field {
  U256 r2 = montR2();
  U256 one = montMul({1, 0, 0, 0}, r2);
  U256 b = montMul(kB, r2);
  U256 sqrtExponent;  // (p + 1) / 4: p = 3 mod 4, so a^((p+1)/4) is a square root of a square a
  Field() {
    U256 e = kP;
    e[0] += 1;  // p ends in all ones: the carry runs into the next limb
    for (int i = 0; e[i] == 0 && i < 3; ++i) e[i + 1] += 1;
    for (int i = 0; i < 4; ++i) sqrtExponent[i] = (e[i] >> 2) | (i < 3 ? e[i + 1] << 62 : 0);
  }
  U256 in(const U256& a) const { return montMul(a, r2); }
  U256 out(const U256& a) const { return montMul(a, {1, 0, 0, 0}); }
  U256 pow(const U256& a, const U256& e) const {
    U256 r = one;
    for (int i = 255; i >= 0; --i) {
      r = montMul(r, r);
      if ((e[i / 64] >> (i % 64)) & 1) r = montMul(r, a);
    }
    return r;
  }
  // x^3 - 3x + b, in Montgomery form.
  U256 curve(const U256& x) const {
    U256 x3 = montMul(montMul(x, x), x);
    U256 three = addMod(addMod(x, x), x);
    return addMod(subMod(x3, three), b);
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// ---- DER ----

constexpr std::uint8_t kSequence = 0x30, kInteger = 0x02, kOctetString = 0x04, kBitString = 0x03, kOid = 0x06;
constexpr std::uint8_t kExplicit0 = 0xa0, kExplicit1 = 0xa1;
constexpr std::uint8_t kP256Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7

// Reads one element with the expected tag at the front of in; its contents go to body and in moves past it.
// Lengths must be in their shortest form (DER).
bool take(std::span<const std::uint8_t>& in, std::uint8_t tag, std::span<const std::uint8_t>& body) {
  if (in.size() < 2 || in[0] != tag) return false;
  std::size_t len = in[1], head = 2;
  if (len & 0x80) {
    const std::size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 2 || in.size() < 2 + bytes || in[2] == 0) return false;
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return false;
    head += bytes;
  }
  if (in.size() - head < len) return false;
  body = in.subspan(head, len);
  in = in.subspan(head + len);
  return true;
}

void putLength(Bytes& out, std::size_t len) {
  if (len >= 0x80) out.push_back(0x81);  // every length written here is below 256
  out.push_back(static_cast<std::uint8_t>(len));
}

// A DER INTEGER that must be a positive value of at most 32 bytes; written right-aligned into out.
bool takeUnsigned(std::span<const std::uint8_t>& in, Scalar& out) {
  std::span<const std::uint8_t> v;
  if (!take(in, kInteger, v) || v.empty() || (v[0] & 0x80)) return false;
  if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // not minimal
  if (v[0] == 0) v = v.subspan(1);
  if (v.size() > 32) return false;
  out.fill(0);
  std::copy(v.begin(), v.end(), out.end() - v.size());
  return true;
}

void putUnsigned(Bytes& out, std::span<const std::uint8_t> value) {
  std::size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  value = value.subspan(skip);
  const bool pad = value[0] & 0x80;
  out.push_back(kInteger);
  putLength(out, value.size() + pad);
  if (pad) out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
}

// A value in [1, n-1], as the secret and both signature halves must be.
bool inOrder(const Scalar& v) {
  const U256 a = fromBytes(v);
  return !isZero(a) && less(a, kN);
}

}  // namespace

void wipe(void* data, std::size_t size) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  while (size--) *p++ = 0;
}

PrivateKey::~PrivateKey() { wipe(d.data(), d.size()); }

bool onCurve(const Point& q) {
  const U256 x = fromBytes(q.x), y = fromBytes(q.y);
  if (!less(x, kP) || !less(y, kP)) return false;
  const Field& f = field();
  const U256 ym = f.in(y);
  return montMul(ym, ym) == f.curve(f.in(x));
}

std::array<std::uint8_t, 33> compress(const Point& q) {
  std::array<std::uint8_t, 33> out{};
  out[0] = static_cast<std::uint8_t>(0x02 | (q.y[31] & 1));
  std::copy(q.x.begin(), q.x.end(), out.begin() + 1);
  return out;
}

bool decompress(std::span<const std::uint8_t> compressed, Point& q) {
  if (compressed.size() != 33 || (compressed[0] != 0x02 && compressed[0] != 0x03)) return false;
  std::copy(compressed.begin() + 1, compressed.end(), q.x.begin());
  const U256 x = fromBytes(q.x);
  if (!less(x, kP)) return false;
  const Field& f = field();
  const U256 rhs = f.curve(f.in(x));
  const U256 root = f.pow(rhs, f.sqrtExponent);
  if (montMul(root, root) != rhs) return false;  // no square root: x is not on the curve
  U256 y = f.out(root);
  if ((y[0] & 1) != (compressed[0] & 1)) {
    if (isZero(y)) return false;
    sub(y, kP, y);
  }
  q.y = toBytes(y);
  return true;
}

Bytes encodePrivateKey(const PrivateKey& key) {
  Bytes body;
  body.reserve(128);  // no reallocation may leave a copy of the secret behind
  body.insert(body.end(), {kInteger, 0x01, 0x01});
  body.insert(body.end(), {kOctetString, 0x20});
  body.insert(body.end(), key.d.begin(), key.d.end());
  body.insert(body.end(), {kExplicit0, 2 + sizeof kP256Oid, kOid, sizeof kP256Oid});
  body.insert(body.end(), std::begin(kP256Oid), std::end(kP256Oid));
  body.insert(body.end(), {kExplicit1, 0x44, kBitString, 0x42, 0x00, 0x04});
  body.insert(body.end(), key.q.x.begin(), key.q.x.end());
  body.insert(body.end(), key.q.y.begin(), key.q.y.end());
  Bytes out;
  out.reserve(2 + body.size());
  out.push_back(kSequence);
  putLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  wipe(body.data(), body.size());
  return out;
}

bool parsePrivateKey(std::span<const std::uint8_t> der, PrivateKey& key) {
  std::span<const std::uint8_t> seq, version, secret, params, oid, pub, bits;
  if (!take(der, kSequence, seq) || !der.empty()) return false;
  if (!take(seq, kInteger, version) || version.size() != 1 || version[0] != 1) return false;
  if (!take(seq, kOctetString, secret) || secret.empty() || secret.size() > 32) return false;
  key.d.fill(0);
  std::copy(secret.begin(), secret.end(), key.d.end() - secret.size());
  if (!inOrder(key.d)) return false;
  // The curve must be named; the public point must be present, since deriving it would need scalar
  // multiplication with the secret.
  if (!take(seq, kExplicit0, params) || !take(params, kOid, oid) || !params.empty() ||
      !std::equal(oid.begin(), oid.end(), std::begin(kP256Oid), std::end(kP256Oid)))
    return false;
  if (!take(seq, kExplicit1, pub) || !take(pub, kBitString, bits) || !pub.empty() || !seq.empty()) return false;
  if (bits.empty() || bits[0] != 0) return false;  // no unused bits
  bits = bits.subspan(1);
  if (bits.size() == 65 && bits[0] == 0x04) {
    std::copy(bits.begin() + 1, bits.begin() + 33, key.q.x.begin());
    std::copy(bits.begin() + 33, bits.end(), key.q.y.begin());
    return onCurve(key.q);
  }
  return decompress(bits, key.q);
}

Bytes encodeSignature(std::span<const std::uint8_t, 64> rs) {
  Bytes body;
  putUnsigned(body, rs.first<32>());
  putUnsigned(body, rs.last<32>());
  Bytes out{kSequence};
  putLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool parseSignature(std::span<const std::uint8_t> der, std::array<std::uint8_t, 64>& rs) {
  std::span<const std::uint8_t> seq;
  Scalar r, s;
  if (!take(der, kSequence, seq) || !der.empty()) return false;
  if (!takeUnsigned(seq, r) || !takeUnsigned(seq, s) || !seq.empty()) return false;
  if (!inOrder(r) || !inOrder(s)) return false;
  std::copy(r.begin(), r.end(), rs.begin());
  std::copy(s.begin(), s.end(), rs.begin() + 32);
  return true;
}

}  // namespace kv::crypto::ec
