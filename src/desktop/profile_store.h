#pragma once
// The per-user pairing profile: this computer's pair code and ticket owner token, the relay it waits on, a
// saved remote computer, its device signing key and the one trusted viewer device. One encrypted file,
// read afresh by every operation and replaced whole by every change; one lock serialises all operations.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "desktop/platform/data_folders.h"
#include "desktop/platform/secret_protector.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxProfileBytes = 8192;
inline constexpr std::size_t kMaxAddressBytes = 300;
inline constexpr std::size_t kMaxPhraseBytes = 256;
inline constexpr std::size_t kMaxSdpBytes = 61440;
inline constexpr std::size_t kMaxSignatureChars = 100;

struct DeviceProfile {
  std::string hostKey;
  std::string hostOwner;
  std::string hostAddress;
  std::string peerKey;
  std::string peerAddress;
  Bytes devicePrivate;  // SEC 1 DER; empty while no signing key exists
  std::string trustedPeer;

  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

// The compact JSON form, keys in their fixed order; "devicePrivate" only when present and wanted.
std::string profileJSON(const DeviceProfile& p, bool withPrivate);
// Decodes the JSON form; missing keys stay empty, unknown keys are ignored. False on any decoding error.
bool parseProfile(std::string_view json, DeviceProfile& out);

struct DeviceProof {
  std::string publicKey;
  std::string signature;
};

struct DeviceChallenge {
  std::string invitation;
  std::string nonce;
  std::string phase;
  std::string sdp;
  std::optional<DeviceProof> proof;
};

// The device id of a well-formed pair code ("RD2." id "." secret).
std::optional<std::string> pairParts(std::string_view code);
// A new pair code: the old code's device id when it is well-formed, a fresh secret mixed with the phrase.
std::optional<std::string> generatePair(std::string_view oldCode, std::string_view phrase);
// True for "", an https origin, or an http origin on a loopback host name.
bool validAddress(std::string_view text);

// The challenge digest; nullopt when the challenge is malformed.
std::optional<crypto::Digest> challengeDigest(const DeviceChallenge& c);
bool verifyChallenge(const DeviceChallenge& c);
// Short display name of a public key text: 8 upper-case hex digits of its SHA-256.
std::string deviceLabel(std::string_view publicKey);

// How a store operation ended. Only the native bridge turns this into a status.
enum class StoreError {
  none,
  badRequest,  // the request's values are malformed
  refused,     // the request is well-formed but not allowed (an unverified or unwanted device)
  failed,      // the profile could not be read, protected, written, or a key could not be made or used
};

template <class T>
struct StoreResult {
  StoreError error = StoreError::none;
  T value{};
  bool ok() const { return error == StoreError::none; }
};

// The answer of a device check.
struct DeviceCheck {
  std::string label;  // empty unless valid
  bool trusted = false;
  bool valid = false;
};

class ProfileStore {
 public:
  // files puts a finished temporary file in place of the profile (the platform's one-step replace).
  ProfileStore(SecretProtector& secrets, DataFolders& files, std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Low-level file access; the caller holds the lock. Errors are English texts, empty on success.
  // unreadable, when given, is set when the file is there but cannot be read as a profile.
  std::string readLocked(DeviceProfile& out, bool* unreadable = nullptr);
  std::string writeLocked(const DeviceProfile& profile);
  // Encrypts or decrypts 1..8192 bytes for this user.
  std::string protectedData(std::span<const std::uint8_t> data, bool encrypt, Bytes& out);

  // Profile operations. Each returns the profile as stored afterwards, without its device key.
  StoreResult<DeviceProfile> profile();
  // Saves the remote computer to connect to (key may be empty to forget it).
  StoreResult<DeviceProfile> pairPeer(const std::string& key, const std::string& address);
  // Sets the relay this computer waits on.
  StoreResult<DeviceProfile> pairAddress(const std::string& address);
  // Draws a new pair code (same device id) and owner token; forgets the trusted device. A profile file
  // that can no longer be read is kept aside ("pairing.dat.unreadable-<UTC time>") and a fresh profile
  // takes its place.
  StoreResult<DeviceProfile> pairReset(const std::string& phrase);
  StoreResult<DeviceProfile> pairUntrust();

  // Device operations. Signing creates the device key on first use.
  StoreResult<DeviceProof> deviceSign(const DeviceChallenge& challenge);
  StoreResult<DeviceProfile> deviceTrust(const DeviceChallenge& challenge);
  StoreResult<DeviceCheck> deviceVerify(const DeviceChallenge& challenge);
  // The trust check of an unattended start.
  bool trusted(const DeviceChallenge& challenge);

 private:
  // Reads the profile, lets change edit it, writes it back and returns it without the device key. With
  // freshIfUnreadable an unreadable file does not fail the change: it starts from the empty profile, and
  // the old file is kept under another name when the new one is written.
  StoreResult<DeviceProfile> update(const std::function<StoreError(DeviceProfile&)>& change,
                                    bool freshIfUnreadable = false);
  // Writes the profile through a new temporary file and replaces the file with it; with keepOld the file
  // being replaced is kept under an "unreadable" name first.
  std::string replaceLocked(const DeviceProfile& profile, bool keepOld);

  SecretProtector& secrets_;
  std::filesystem::path path_;
  DataFolders& files_;
  std::mutex mu_;
};

// Overwrites a buffer that held secret bytes.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace kv::desktop
