#include "desktop/profile_store.h"

#include <boost/json.hpp>
#include <ctime>
#include <fstream>
#include <iterator>

#include "base/address.h"
#include "base/time_text.h"
#include "desktop/private_file.h"

namespace kv::desktop {
namespace json = boost::json;
namespace {

// Personalises the pair secret's HMAC: 23 ASCII characters and one zero byte.
constexpr char kPairPhraseLabel[] = "korvelin pair phrase v1";
static_assert(sizeof kPairPhraseLabel == 24);

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The current UTC time as 20261215T142501Z.
std::string utcStamp() {
  return formatTime(std::time(nullptr), "%Y%m%dT%H%M%SZ", true);
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void wipe(std::string& text) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

std::string profileJSON(const DeviceProfile& p, bool withPrivate) {
  json::object o;
  o["hostKey"] = p.hostKey;
  o["hostOwner"] = p.hostOwner;
  o["hostAddress"] = p.hostAddress;
  o["peerKey"] = p.peerKey;
  o["peerAddress"] = p.peerAddress;
  if (withPrivate && !p.devicePrivate.empty()) o["devicePrivate"] = standardBase64Encode(p.devicePrivate);
  o["trustedPeer"] = p.trustedPeer;
  return json::serialize(o);
}

bool parseProfile(std::string_view text, DeviceProfile& out) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  out = {};
  if (ec) return false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  auto str = [&](std::string_view key, std::string& field) {
    auto* m = v.as_object().if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    field = std::string(m->as_string());
    return true;
  };
  if (!str("hostKey", out.hostKey) || !str("hostOwner", out.hostOwner) || !str("hostAddress", out.hostAddress) ||
      !str("peerKey", out.peerKey) || !str("peerAddress", out.peerAddress) || !str("trustedPeer", out.trustedPeer))
    return false;
  std::string priv;
  if (!str("devicePrivate", priv)) return false;
  if (!priv.empty()) {
    auto bytes = standardBase64Decode(priv);
    wipe(priv);
    if (!bytes) return false;
    out.devicePrivate = std::move(*bytes);
  }
  return true;
}

std::optional<std::string> pairParts(std::string_view code) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = code.find('.', start);
    parts.push_back(code.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0] != "RD2") return std::nullopt;
  if (!isToken(parts[1], 16) || !isToken(parts[2], 32)) return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::string> generatePair(std::string_view oldCode, std::string_view phrase) {
  std::string id;
  if (auto kept = pairParts(oldCode)) {
    id = *kept;
  } else {
    std::array<std::uint8_t, 16> raw{};
    if (!crypto::randomBytes(raw)) return std::nullopt;
    id = base64Encode(raw);
  }
  std::array<std::uint8_t, 32> key{};
  if (!crypto::randomBytes(key)) return std::nullopt;
  crypto::Digest secret{};
  if (phrase.empty()) {
    std::copy(key.begin(), key.end(), secret.begin());
  } else {
    Bytes message(kPairPhraseLabel, kPairPhraseLabel + sizeof kPairPhraseLabel);
    message.insert(message.end(), phrase.begin(), phrase.end());
    secret = crypto::hmacSha256(key, message);
    wipe(message);
  }
  wipe(key);
  std::string code = "RD2." + id + "." + base64Encode(secret);
  wipe(secret);
  return code;
}

bool validAddress(std::string_view text) {
  if (text.empty()) return true;
  // An origin, nothing else: https anywhere, http only on this machine.
  auto origin = parseOrigin(text);
  if (!origin) return false;
  if (origin->scheme == "https") return true;
  if (origin->scheme == "http")
    return origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "::1";
  return false;
}

ProfileStore::ProfileStore(SecretProtector& secrets, DataFolders& files, std::filesystem::path path)
    : secrets_(secrets), path_(std::move(path)), files_(files) {}

std::string ProfileStore::protectedData(std::span<const std::uint8_t> data, bool encrypt, Bytes& out) {
  if (data.empty() || data.size() > kMaxProfileBytes) return "invalid profile size";
  std::string error;
  if (!secrets_.protect(data, encrypt, out, error)) return error.empty() ? "profile protection failed" : error;
  return {};
}

std::string ProfileStore::readLocked(DeviceProfile& out, bool* unreadable) {
  out = {};
  if (unreadable) *unreadable = false;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    if (ec) return ec.message();
    return {};  // no file yet: the empty profile
  }
  // From here on the file is there, and every failure means it cannot be read as a profile.
  if (unreadable) *unreadable = true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return "cannot open profile";
  // Read at most one byte past the limit: anything longer is refused anyway.
  Bytes content(kMaxProfileBytes + 1);
  in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return "cannot read profile";
  content.resize(static_cast<std::size_t>(in.gcount()));
  Bytes plain;
  std::string error = protectedData(content, false, plain);
  if (!error.empty()) {
    wipe(plain);
    return error;
  }
  std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  bool ok = parseProfile(text, out);
  wipe(plain);
  if (!ok) {
    wipe(out.devicePrivate);
    out = {};
    return "invalid profile JSON";
  }
  if (unreadable) *unreadable = false;
  return {};
}

std::string ProfileStore::writeLocked(const DeviceProfile& profile) { return replaceLocked(profile, false); }

std::string ProfileStore::replaceLocked(const DeviceProfile& profile, bool keepOld) {
  std::string text = profileJSON(profile, true);
  // Only what reads back as this very profile is written: a value the JSON reader refuses (bytes that are
  // not UTF-8) would otherwise leave a file no later operation can open.
  DeviceProfile back;
  bool readsBack = parseProfile(text, back) && back == profile;
  wipe(back.devicePrivate);
  if (!readsBack) {
    wipe(text);
    return "profile does not read back";
  }
  Bytes sealed;
  std::string error = protectedData(bytesOf(text), true, sealed);
  wipe(text);
  if (!error.empty()) return error;
  // A read takes at most kMaxProfileBytes of sealed bytes, and sealing adds its nonce and tag (far more on
  // Windows): a text just under the limit would be written but never read back, and the profile lost.
  if (sealed.size() > kMaxProfileBytes) return "invalid profile size";

  auto folder = path_.parent_path();
  if (!makePrivateFolder(folder, error)) return error;

  // The new content goes to a file of its own first; the profile is replaced only once it is all on disk.
  std::filesystem::path temp;
  bool written = false;
  for (int attempt = 0; attempt < 8 && !written; ++attempt) {
    std::array<std::uint8_t, 12> raw{};
    if (!crypto::randomBytes(raw)) return "random source failed";
    temp = folder / ("pairing-" + base64Encode(raw) + ".tmp");
    bool taken = false;
    written = writeNewFile(temp, sealed, error, &taken);
    if (!written && !taken) return error;
  }
  if (!written) return "cannot create temporary profile";

  std::error_code ec;
  std::filesystem::path aside;
  bool movedAway = false;
  if (keepOld) {
    // The unreadable file is kept beside the new one, under a name nothing else uses.
    std::string base = path_.filename().string() + ".unreadable-" + utcStamp();
    bool kept = false;
    for (int n = 1; n <= 8 && !kept; ++n) {
      aside = folder / (n == 1 ? base : base + "-" + std::to_string(n));
      kept = keepUnderNewName(path_, aside, movedAway, error);
    }
    if (!kept) {
      std::filesystem::remove(temp, ec);
      return error;
    }
  }
  std::string replaceError;
  bool replaced = files_.replaceFile(temp, path_, replaceError);
  std::filesystem::remove(temp, ec);  // gone after a successful replace
  if (!replaced) {
    if (keepOld) {
      // Put things back as they were: the old file under its own name, no second copy.
      if (movedAway) std::filesystem::rename(aside, path_, ec);
      else std::filesystem::remove(aside, ec);
    }
    return replaceError.empty() ? "cannot replace profile" : replaceError;
  }
  return {};
}

StoreResult<DeviceProfile> ProfileStore::update(const std::function<StoreError(DeviceProfile&)>& change,
                                                 bool freshIfUnreadable) {
  std::lock_guard lock(mu_);
  DeviceProfile p;
  bool unreadable = false;
  if (!readLocked(p, &unreadable).empty()) {
    if (!(unreadable && freshIfUnreadable && change)) return {StoreError::failed};
    p = {};  // start afresh; the unreadable file is kept aside when the new one is written
  }
  struct Wipe {
    DeviceProfile& p;
    ~Wipe() { wipe(p.devicePrivate); }
  } wipeOnExit{p};
  if (change) {
    if (StoreError e = change(p); e != StoreError::none) return {e};
    if (!replaceLocked(p, unreadable).empty()) return {StoreError::failed};
  }
  DeviceProfile shown = p;
  shown.devicePrivate.clear();
  return {StoreError::none, std::move(shown)};
}

StoreResult<DeviceProfile> ProfileStore::profile() { return update(nullptr); }

StoreResult<DeviceProfile> ProfileStore::pairPeer(const std::string& key, const std::string& address) {
  // The profile is read first: an unreadable profile fails whatever the request holds.
  return update([&](DeviceProfile& p) {
    if (address.size() > kMaxAddressBytes || !validAddress(address)) return StoreError::badRequest;
    if (!key.empty() && (!pairParts(key) || address.empty())) return StoreError::badRequest;
    p.peerKey = key;
    p.peerAddress = address;
    return StoreError::none;
  });
}

StoreResult<DeviceProfile> ProfileStore::pairAddress(const std::string& address) {
  return update([&](DeviceProfile& p) {
    if (address.size() > kMaxAddressBytes || !validAddress(address)) return StoreError::badRequest;
    p.hostAddress = address;
    return StoreError::none;
  });
}

StoreResult<DeviceProfile> ProfileStore::pairReset(const std::string& phrase) {
  auto reset = [&](DeviceProfile& p) {
    if (phrase.size() > kMaxPhraseBytes) return StoreError::badRequest;
    auto code = generatePair(p.hostKey, phrase);
    if (!code) return StoreError::failed;
    std::array<std::uint8_t, 32> owner{};
    if (!crypto::randomBytes(owner)) return StoreError::failed;
    p.hostKey = std::move(*code);
    p.hostOwner = base64Encode(owner);
    wipe(owner);
    p.trustedPeer.clear();
    return StoreError::none;
  };
  // The one way out of a profile that can no longer be read: a new pairing in a fresh profile.
  return update(reset, true);
}

StoreResult<DeviceProfile> ProfileStore::pairUntrust() {
  return update([](DeviceProfile& p) {
    p.trustedPeer.clear();
    return StoreError::none;
  });
}

}  // namespace kv::desktop
