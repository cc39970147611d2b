// Device proofs: each desktop program signs the challenges of its connections with one long-term P-256
// key kept in the profile, and a host can trust one viewer device for unattended access.
#include <boost/json.hpp>

#include "base/hex.h"
#include "desktop/profile_store.h"

namespace kv::desktop {
namespace json = boost::json;
namespace {

// Prefixes every challenge digest; the same in every copy of the program.
constexpr std::string_view kChallengeLabel = "korvelin device challenge/1\n";
static_assert(kChallengeLabel.size() == 28);

}  // namespace

std::optional<crypto::Digest> challengeDigest(const DeviceChallenge& c) {
  if (c.invitation.size() < 4 || !c.invitation.starts_with("RD1.") ||
      !isToken(std::string_view(c.invitation).substr(4), 32))
    return std::nullopt;
  if (!isToken(c.nonce, 16)) return std::nullopt;
  bool request = c.phase == "request" && c.sdp.empty();
  bool answer = c.phase == "answer" && !c.sdp.empty() && c.sdp.size() <= kMaxSdpBytes;
  if (!request && !answer) return std::nullopt;
  std::string message;
  message.reserve(kChallengeLabel.size() + c.phase.size() + c.invitation.size() + c.nonce.size() + c.sdp.size() + 3);
  message.append(kChallengeLabel).append(c.phase).append("\n").append(c.invitation).append("\n");
  message.append(c.nonce).append("\n").append(c.sdp);
  return crypto::sha256(message);
}

bool verifyChallenge(const DeviceChallenge& c) {
  auto digest = challengeDigest(c);
  if (!digest || !c.proof || !isToken(c.proof->publicKey, 33) ||
      c.proof->signature.size() > kMaxSignatureChars)
    return false;
  auto point = base64Decode(c.proof->publicKey, Base64Mode::strict);
  auto signature = base64Decode(c.proof->signature, Base64Mode::strict);
  if (!point || !signature) return false;
  return crypto::ecVerify(*point, *digest, *signature);
}

std::string deviceLabel(std::string_view publicKey) {
  if (publicKey.empty()) return {};
  auto hash = crypto::sha256(publicKey);
  return hexText(std::span(hash).first(4), HexCase::upper);
}

StoreResult<DeviceProof> ProfileStore::deviceSign(const DeviceChallenge& c) {
  std::lock_guard lock(mu_);
  DeviceProfile p;
  if (!readLocked(p).empty()) return {StoreError::failed};
  struct Wipe {
    DeviceProfile& p;
    ~Wipe() { wipe(p.devicePrivate); }
  } wipeOnExit{p};
  auto digest = challengeDigest(c);
  if (!digest) return {StoreError::badRequest};

  Bytes publicKey;
  if (!p.devicePrivate.empty()) {
    if (!crypto::ecPublicKey(p.devicePrivate, publicKey)) return {StoreError::failed};
  } else {
    Bytes fresh;
    if (!crypto::ecGenerate(fresh) || !crypto::ecPublicKey(fresh, publicKey)) {
      wipe(fresh);
      return {StoreError::failed};
    }
    DeviceProfile changed = p;
    changed.devicePrivate = fresh;
    std::string error = writeLocked(changed);
    wipe(changed.devicePrivate);
    if (!error.empty()) {
      wipe(fresh);
      return {StoreError::failed};
    }
    p.devicePrivate = std::move(fresh);
  }
  Bytes signature;
  if (!crypto::ecSign(p.devicePrivate, *digest, signature)) return {StoreError::failed};
  return {StoreError::none, {base64Encode(publicKey), base64Encode(signature)}};
}

StoreResult<DeviceProfile> ProfileStore::deviceTrust(const DeviceChallenge& c) {
  bool verified = c.phase == "answer" && verifyChallenge(c);
  return update([&](DeviceProfile& p) {
    if (!verified || p.hostKey.empty()) return StoreError::refused;
    p.trustedPeer = c.proof->publicKey;
    return StoreError::none;
  });
}

StoreResult<DeviceCheck> ProfileStore::deviceVerify(const DeviceChallenge& c) {
  bool valid = verifyChallenge(c);
  std::lock_guard lock(mu_);
  DeviceProfile p;
  if (!readLocked(p).empty()) return {StoreError::failed};
  wipe(p.devicePrivate);
  return {StoreError::none, {valid ? deviceLabel(c.proof->publicKey) : std::string(), valid && c.proof->publicKey == p.trustedPeer, valid}};
}

bool ProfileStore::trusted(const DeviceChallenge& c) {
  if (c.phase != "answer" || !verifyChallenge(c)) return false;
  std::lock_guard lock(mu_);
  DeviceProfile p;
  if (!readLocked(p).empty()) return false;
  wipe(p.devicePrivate);
  return !p.trustedPeer.empty() && c.proof->publicKey == p.trustedPeer;
}

}  // namespace kv::desktop
