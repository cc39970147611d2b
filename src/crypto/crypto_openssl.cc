#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "crypto/crypto.h"

namespace kv::crypto {

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest d;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

Sha1Mac hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha1Mac d;
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

bool randomBytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace kv::crypto

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace kv::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

bool isP256(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1";
}

Pkey parsePrivate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size() || !isP256(key.get())) return nullptr;
  return key;
}

}  // namespace

bool ecGenerate(Bytes& sec1Der) {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return false;
  unsigned char* out = nullptr;
  int len = i2d_PrivateKey(key.get(), &out);
  if (len <= 0) return false;
  sec1Der.assign(out, out + len);
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return true;
}

bool ecPublicKey(std::span<const std::uint8_t> sec1Der, Bytes& compressed) {
  Pkey key = parsePrivate(sec1Der);
  if (!key) return false;
  std::uint8_t point[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) !=
          1 ||
      len != 65 || point[0] != 0x04)
    return false;
  compressed.assign(33, 0);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
  std::copy(point + 1, point + 33, compressed.begin() + 1);
  return true;
}

bool ecSign(std::span<const std::uint8_t> sec1Der, const Digest& digest, Bytes& derSignature) {
  Pkey key = parsePrivate(sec1Der);
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) return false;
  derSignature.assign(len, 0);
  if (EVP_PKEY_sign(ctx.get(), derSignature.data(), &len, digest.data(), digest.size()) != 1) return false;
  derSignature.resize(len);
  return true;
}

bool ecVerify(std::span<const std::uint8_t> compressed, const Digest& digest,
              std::span<const std::uint8_t> derSignature) {
  if (compressed.size() != 33 || (compressed[0] != 0x02 && compressed[0] != 0x03)) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return false;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, compressed.data(), compressed.size()) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return false;
  EVP_PKEY* raw = nullptr;
  PkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  bool built = fctx && EVP_PKEY_fromdata_init(fctx.get()) == 1 &&
               EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  Pkey key(raw);
  if (!built || !key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(), digest.size()) == 1;
}

}  // namespace kv::crypto
