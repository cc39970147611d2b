#include <gtest/gtest.h>

#include <thread>

#include "desktop/profile_store.h"
#include "desktop/testing/profile_fixture.h"

namespace kv::desktop {
namespace {

using testing::Answer;

const std::string kInvitation = "RD1." + std::string(42, 'A') + "A";
const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAg";

DeviceChallenge challenge(std::string phase, std::string sdp = "") {
  return {kInvitation, kNonce, std::move(phase), std::move(sdp), std::nullopt};
}

class DeviceTest : public testing::ProfileFixture {
 protected:
  // A second computer that signs as a viewer.
  testing::FakeSecrets viewerSecrets;
  std::filesystem::path viewerFolder = folder.string() + "-viewer";
  ProfileStore viewer{viewerSecrets, files, viewerFolder / "pairing.dat"};
  ~DeviceTest() override { std::filesystem::remove_all(viewerFolder); }

  DeviceChallenge signedBy(ProfileStore& s, DeviceChallenge c) {
    Answer a = device(s, "device-sign", c);
    EXPECT_EQ(a.status, 200u) << a.body;
    if (a.status == 200) c.proof = DeviceProof{a.field("publicKey"), a.field("signature")};
    return c;
  }
};

TEST(DeviceLabelTest, FirstFourHashBytesInUpperCaseHex) {
  EXPECT_EQ(deviceLabel(""), "");
  EXPECT_EQ(deviceLabel("abc"), "BA7816BF");  // SHA-256("abc") = ba7816bf…
}

TEST(ChallengeDigest, ValidityRules) {
  struct Case {
    const char* name;
    DeviceChallenge c;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"request", challenge("request"), true},
      {"answer with SDP", challenge("answer", "v=0"), true},
      {"answer with 61440-byte SDP", challenge("answer", std::string(61440, 's')), true},
      {"answer with 61441-byte SDP", challenge("answer", std::string(61441, 's')), false},
      {"answer without SDP", challenge("answer"), false},
      {"request with SDP", challenge("request", "v=0"), false},
      {"phase in capitals", challenge("Request"), false},
      {"lower-case invitation prefix", {"rd1." + kInvitation.substr(4), kNonce, "request", "", {}}, false},
      {"invitation key of 42 characters", {kInvitation.substr(0, 46), kNonce, "request", "", {}}, false},
      {"invitation key of 44 characters", {kInvitation + "A", kNonce, "request", "", {}}, false},
      {"nonce with spare bits", {kInvitation, "AAAAAAAAAAAAAAAAAAAAAB", "request", "", {}}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(challengeDigest(c.c).has_value(), c.valid) << c.name;
  // The request digest ends with the line feed after the nonce.
  auto d = challengeDigest(challenge("request"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, crypto::sha256("korvelin device challenge/1\nrequest\n" + kInvitation + "\n" + kNonce + "\n"));
}

TEST_F(DeviceTest, FirstSignCreatesKeyOnceAndSignsAgainWithIt) {
  Answer first = device(viewer, "device-sign", challenge("request"));
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.contentType, "application/json");
  EXPECT_TRUE(isToken(first.field("publicKey"), 33));
  EXPECT_TRUE(std::filesystem::exists(viewer.path())) << "the new key is stored";
  Answer second = device(viewer, "device-sign", challenge("request"));
  EXPECT_EQ(second.field("publicKey"), first.field("publicKey"));
  EXPECT_NE(second.field("signature"), first.field("signature"));
  // The key is never shown by a profile answer.
  EXPECT_EQ(run(viewer, "profile", {}).body.find("devicePrivate"), std::string::npos);
}

TEST_F(DeviceTest, RacingFirstSignsCreateOneKey) {
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  for (auto& k : keys)
    threads.emplace_back([&] { k = device(viewer, "device-sign", challenge("request")).field("publicKey"); });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(device(viewer, "device-sign", challenge("request")).field("publicKey"), keys[0]);
}

TEST_F(DeviceTest, SignRefusesInvalidChallenges) {
  EXPECT_EQ(device(viewer, "device-sign", challenge("request", "v=0")).status, 400u);
  EXPECT_EQ(device(viewer, "device-sign", challenge("answer")).status, 400u);
  EXPECT_EQ(device(viewer, "device-sign", challenge("answer", std::string(61441, 's'))).status, 400u);
  EXPECT_EQ(device(viewer, "device-sign", challenge("answer", std::string(61440, 's'))).status, 200u);
}

TEST_F(DeviceTest, ProofsBindPhaseInvitationNonceAndSdp) {
  DeviceChallenge request = signedBy(viewer, challenge("request"));
  DeviceChallenge answer = signedBy(viewer, challenge("answer", "v=0 answer"));
  EXPECT_TRUE(verifyChallenge(request));
  EXPECT_TRUE(verifyChallenge(answer));

  DeviceChallenge swapped = challenge("answer", "v=0 answer");
  swapped.proof = request.proof;
  EXPECT_FALSE(verifyChallenge(swapped)) << "a request proof is not an answer proof";
  swapped = challenge("request");
  swapped.proof = answer.proof;
  EXPECT_FALSE(verifyChallenge(swapped));

  DeviceChallenge other = answer;
  other.sdp = "v=0 other";
  EXPECT_FALSE(verifyChallenge(other));
  other = request;
  other.nonce = "AAAAAAAAAAAAAAAAAAAAAw";
  EXPECT_FALSE(verifyChallenge(other));
  other = request;
  other.invitation = "RD1." + std::string(42, 'B') + "A";
  EXPECT_FALSE(verifyChallenge(other));

  other = request;
  other.proof->signature += std::string(101 - other.proof->signature.size(), 'A');
  EXPECT_FALSE(verifyChallenge(other)) << "101 characters";
  other = request;
  other.proof->signature = "***";
  EXPECT_FALSE(verifyChallenge(other));
  other = request;
  other.proof->publicKey[1] = other.proof->publicKey[1] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyChallenge(other)) << "another key";
  other = request;
  other.proof->publicKey = base64Encode(Bytes{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(verifyChallenge(other)) << "not a point of the curve";
}

TEST_F(DeviceTest, VerifyAnswers) {
  Answer none = device("device-verify", challenge("request"));
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "{\"label\":\"\",\"trusted\":false,\"valid\":false}\n");

  DeviceChallenge request = signedBy(viewer, challenge("request"));
  Answer good = device("device-verify", request);
  EXPECT_EQ(good.body, "{\"label\":\"" + deviceLabel(request.proof->publicKey) +
                           "\",\"trusted\":false,\"valid\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(store->path())) << "verify writes nothing";
}

TEST_F(DeviceTest, TrustLifecycle) {
  DeviceChallenge request = signedBy(viewer, challenge("request"));
  DeviceChallenge answer = signedBy(viewer, challenge("answer", "v=0 answer"));

  EXPECT_EQ(device("device-trust", answer).status, 403u) << "no pair code on this computer";
  ASSERT_EQ(call("pair-reset").status, 200u);
  EXPECT_EQ(device("device-trust", request).status, 403u) << "request-phase proof";
  DeviceChallenge unsigned_ = challenge("answer", "v=0 answer");
  EXPECT_EQ(device("device-trust", unsigned_).status, 403u);
  EXPECT_FALSE(store->trusted(answer));

  Answer trusted = device("device-trust", answer);
  ASSERT_EQ(trusted.status, 200u);
  EXPECT_EQ(trusted.field("trustedPeer"), answer.proof->publicKey);
  EXPECT_FALSE(trusted.json().contains("devicePrivate"));

  DeviceChallenge request2 = signedBy(viewer, challenge("request"));
  EXPECT_EQ(device("device-verify", request2).json().at("trusted"), true);
  EXPECT_TRUE(store->trusted(answer));
  EXPECT_FALSE(store->trusted(request2)) << "only an answer proof starts an unattended session";

  ASSERT_EQ(call("pair-untrust").status, 200u);
  EXPECT_EQ(device("device-verify", request2).json().at("trusted"), false);
  EXPECT_FALSE(store->trusted(answer));

  ASSERT_EQ(device("device-trust", answer).status, 200u);
  ASSERT_EQ(call("pair-reset").status, 200u);
  EXPECT_FALSE(store->trusted(answer));
}

TEST_F(DeviceTest, UnreadableProfileOrStoredKey) {
  writeFile("");
  EXPECT_EQ(device("device-sign", challenge("request")).status, 500u);
  EXPECT_EQ(device("device-verify", challenge("request")).status, 500u);
  EXPECT_EQ(device("device-trust", challenge("answer", "x")).status, 500u);
  DeviceChallenge answer = signedBy(viewer, challenge("answer", "v=0"));
  EXPECT_FALSE(store->trusted(answer));

  // A stored key that no longer parses: signing fails and the key is kept as it is.
  std::string broken = protectedText("{\"devicePrivate\":\"AAECAw==\"}");
  writeFile(broken);
  EXPECT_EQ(device("device-sign", challenge("request")).status, 500u);
  EXPECT_EQ(fileBytes(), broken);
  EXPECT_EQ(call("pair-reset").status, 200u);
  EXPECT_EQ(device("device-sign", challenge("request")).status, 500u) << "pair-reset keeps the device key";
}

TEST_F(DeviceTest, FailedKeyStoreAnswers500AndUsesNoKey) {
  files.replaceFails = true;
  EXPECT_EQ(device("device-sign", challenge("request")).status, 500u);
  files.replaceFails = false;
  EXPECT_FALSE(std::filesystem::exists(store->path()));
}

}  // namespace
}  // namespace kv::desktop
