// Device proofs: each desktop program signs the challenges of its connections with one long-term P-256
// key kept in the profile, and a host can trust one viewer device for unattended access.
#include <boost/json.hpp>

#include "desktop/profile_store.h"

namespace kv::desktop {
namespace json = boost::json;
namespace {

// Prefixes every challenge digest; the same in every copy of the program.
constexpr std::string_view kChallengeLabel = "korvelin device challenge/1\n";
static_assert(kChallengeLabel.size() == 28);

void writeStatus(http::Response& res, unsigned status) {
  res.result(status);
  res.body().clear();
}

void writeJSON(http::Response& res, std::string body) {
  res.result(200);
  res.set(boost::beast::http::field::content_type, "application/json");
  body.push_back('\n');
  res.body() = std::move(body);
}

}  // namespace

std::optional<crypto::Digest> challengeDigest(const DeviceChallenge& c) {
  if (c.invitation.size() < 4 || !c.invitation.starts_with("RD1.") ||
      !canonicalToken(std::string_view(c.invitation).substr(4), 32))
    return std::nullopt;
  if (!canonicalToken(c.nonce, 16)) return std::nullopt;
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
  if (!digest || !c.proof || !canonicalToken(c.proof->publicKey, 33) ||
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
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[hash[i] >> 4]);
    out.push_back(hex[hash[i] & 15]);
  }
  return out;
}

void ProfileStore::serveDevice(http::Response& res, std::string_view operation, const DeviceChallenge& c) {
  std::lock_guard lock(mu_);
  DeviceProfile p;
  if (!readLocked(p).empty()) return writeStatus(res, 500);
  struct Wipe {
    DeviceProfile& p;
    ~Wipe() { wipe(p.devicePrivate); }
  } wipeOnExit{p};

  if (operation == "device-sign") {
    auto digest = challengeDigest(c);
    if (!digest) return writeStatus(res, 400);
    Bytes publicKey;
    if (!p.devicePrivate.empty()) {
      if (!crypto::ecPublicKey(p.devicePrivate, publicKey)) return writeStatus(res, 500);
    } else {
      Bytes fresh;
      if (!crypto::ecGenerate(fresh) || !crypto::ecPublicKey(fresh, publicKey)) {
        wipe(fresh);
        return writeStatus(res, 500);
      }
      DeviceProfile changed = p;
      changed.devicePrivate = fresh;
      std::string error = writeLocked(changed);
      wipe(changed.devicePrivate);
      if (!error.empty()) {
        wipe(fresh);
        return writeStatus(res, 500);
      }
      p.devicePrivate = std::move(fresh);
    }
    Bytes signature;
    if (!crypto::ecSign(p.devicePrivate, *digest, signature)) return writeStatus(res, 500);
    json::object o;
    o["publicKey"] = base64Encode(publicKey);
    o["signature"] = base64Encode(signature);
    return writeJSON(res, json::serialize(o));
  }
  if (operation == "device-trust") {
    if (c.phase != "answer" || !verifyChallenge(c) || p.hostKey.empty()) return writeStatus(res, 403);
    p.trustedPeer = c.proof->publicKey;
    if (!writeLocked(p).empty()) return writeStatus(res, 500);
    return writeJSON(res, profileJSON(p, false));
  }
  if (operation == "device-verify") {
    bool valid = verifyChallenge(c);
    json::object o;
    o["label"] = valid ? deviceLabel(c.proof->publicKey) : std::string();
    o["trusted"] = valid && c.proof->publicKey == p.trustedPeer;
    o["valid"] = valid;
    return writeJSON(res, json::serialize(o));
  }
  writeStatus(res, 404);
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
