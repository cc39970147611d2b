#include "desktop/profile_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/testing/profile_fixture.h"

namespace kv::desktop {
namespace {

using testing::Answer;
using ProfileTest = testing::ProfileFixture;

constexpr char kCode[] = "RD2.AAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST_F(ProfileTest, FirstStartAnswersEmptyProfileWithoutCreatingTheFile) {
  Answer a = call("profile");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body,
            "{\"hostKey\":\"\",\"hostOwner\":\"\",\"hostAddress\":\"\",\"peerKey\":\"\",\"peerAddress\":\"\","
            "\"trustedPeer\":\"\"}\n");
  EXPECT_FALSE(std::filesystem::exists(store->path()));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "not even the folder";
}

TEST_F(ProfileTest, PairResetKeepsDeviceIdAndRenewsSecretOwnerAndTrust) {
  Answer first = call("pair-reset");
  ASSERT_EQ(first.status, 200u);
  std::string code = first.field("hostKey"), owner = first.field("hostOwner");
  ASSERT_EQ(code.size(), 70u);
  EXPECT_TRUE(code.starts_with("RD2."));
  EXPECT_TRUE(pairParts(code).has_value());
  EXPECT_TRUE(isToken(owner, 32));
  EXPECT_TRUE(std::filesystem::exists(store->path()));
  EXPECT_NE(fileBytes().find("TPR1"), std::string::npos) << "the file holds protected data only";
  EXPECT_EQ(fileBytes().find("hostKey"), std::string::npos);

  // Register a trusted device directly in the file, then reset again.
  DeviceProfile p;
  ASSERT_TRUE(parseProfile(plainFile(), p));
  p.trustedPeer = "A02";
  writeFile(protectedText(profileJSON(p, true)));
  Answer second = call("pair-reset");
  ASSERT_EQ(second.status, 200u);
  std::string code2 = second.field("hostKey");
  EXPECT_EQ(code2.substr(4, 22), code.substr(4, 22));
  EXPECT_NE(code2.substr(27), code.substr(27));
  EXPECT_NE(second.field("hostOwner"), owner);
  EXPECT_EQ(second.field("trustedPeer"), "");
}

TEST_F(ProfileTest, PhraseMixesIntoTheSecretButDoesNotDetermineIt) {
  std::string a = call("pair-reset", "", "", "same words").field("hostKey");
  std::string b = call("pair-reset", "", "", "same words").field("hostKey");
  EXPECT_NE(a.substr(27), b.substr(27));
  EXPECT_EQ(a.substr(4, 22), b.substr(4, 22));
}

TEST_F(ProfileTest, PhraseLimitCountsUtf8Bytes) {
  std::string e = "\xC3\xA9";
  std::string phrase;
  for (int i = 0; i < 128; ++i) phrase += e;  // 256 bytes
  EXPECT_EQ(call("pair-reset", "", "", phrase).status, 200u);
  EXPECT_EQ(call("pair-reset", "", "", phrase + "x").status, 400u);
  EXPECT_EQ(call("pair-reset", "", "", std::string(257, 'p')).status, 400u);
}

TEST(ProfileAddress, ValidAddress) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"https://relay.example.com", true},
      {"https://relay.example.com:8443", true},
      {"HTTPS://relay.example.com", true},
      {"https://relay.example.com:", true},
      {"http://localhost", true},
      {"http://localhost:8787", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]", true},
      {"http://[::1]:8080", true},
      {"HTTP://localhost", true},
      {"https://relay.example.com/", false},
      {"https://relay.example.com/path", false},
      {"https://relay.example.com?q=1", false},
      {"https://relay.example.com#f", false},
      {"https://user@relay.example.com", false},
      {"https://user:pw@relay.example.com", false},
      {"http://LOCALHOST", false},
      {"http://relay.example.com", false},
      {"http://127.0.0.2", false},
      {"ftp://relay.example.com", false},
      {"relay.example.com", false},
      {"//relay.example.com", false},
      {"https://", false},
      {"https://:443", false},
      {"https://relay.example.com:abc", false},
      {"https://relay example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validAddress(c.text), c.valid) << c.text;
}

TEST_F(ProfileTest, AddressLengthLimit) {
  std::string exact = "https://" + std::string(292, 'a');
  ASSERT_EQ(exact.size(), 300u);
  Answer a = call("pair-address", "", exact);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.field("hostAddress"), exact);
  EXPECT_EQ(call("pair-address", "", exact + "a").status, 400u);
  EXPECT_EQ(call("pair-address", "", "https://" + std::string(291, 'a') + "/").status, 400u)
      << "300 bytes are still checked for validity";
  EXPECT_EQ(call("pair-address", "", "http://example.com").status, 400u);
  EXPECT_EQ(call("profile").field("hostAddress"), exact) << "refusals change nothing";
}

TEST_F(ProfileTest, PairPeerRules) {
  struct Case {
    const char* name;
    std::string key, address;
    unsigned status;
  };
  const Case cases[] = {
      {"valid code and address", kCode, "https://relay.example.com", 200},
      {"valid code without address", kCode, "", 400},
      {"address only", "", "https://relay.example.com", 200},
      {"forget", "", "", 200},
      {"secret of 42 characters", std::string(kCode).substr(0, 69), "https://relay.example.com", 400},
      {"lower-case prefix", "rd2" + std::string(kCode).substr(3), "https://relay.example.com", 400},
      {"extra part", std::string(kCode) + ".x", "https://relay.example.com", 400},
      {"bad address", kCode, "http://relay.example.com", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer before = call("profile");
    Answer a = call("pair-peer", c.key, c.address);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.field("peerKey"), c.key);
      EXPECT_EQ(a.field("peerAddress"), c.address);
    } else {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(call("profile").body, before.body);
    }
  }
}

TEST_F(ProfileTest, PairUntrustRewritesEvenWithoutTrustedDevice) {
  EXPECT_EQ(call("pair-untrust").status, 200u);
  EXPECT_TRUE(std::filesystem::exists(store->path()));
}

TEST_F(ProfileTest, UnreadableProfileAnswers500AndIsNotReplaced) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"protected for another user", "XXXX{}"},
      {"longer than 8192 bytes", protectedText(std::string(8192, ' ')) + "x"},
      {"bad JSON", protectedText("{\"hostKey\":")},
      {"wrong member type", protectedText("{\"hostKey\":5}")},
      {"device key not Base64", protectedText("{\"devicePrivate\":\"***\"}")},
      {"trailing data", protectedText("{} {}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.content);
    for (auto op : {"profile", "pair-untrust", "pair-address", "pair-peer"}) {
      Answer a = call(op);
      EXPECT_EQ(a.status, 500u) << op;
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(fileBytes(), c.content);

    // "pair-reset" is the way out: the unreadable file is kept aside and a fresh profile replaces it.
    Answer reset = call("pair-reset");
    ASSERT_EQ(reset.status, 200u);
    EXPECT_TRUE(pairParts(reset.field("hostKey")));
    EXPECT_EQ(call("profile").body, reset.body);
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(store->path().parent_path()))
      if (e.path().filename() != "pairing.dat") aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "only the kept file, no temporary";
    EXPECT_TRUE(aside[0].filename().string().starts_with("pairing.dat.unreadable-")) << aside[0];
    {
      std::ifstream kept(aside[0], std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.content);
    }  // closed before it is removed (Windows refuses to remove an open file)
    std::filesystem::remove(aside[0]);
  }
  // A folder where the file should be.
  std::filesystem::remove(store->path());
  std::filesystem::create_directories(store->path());
  EXPECT_EQ(call("profile").status, 500u);
#ifdef _WIN32
  // Moved aside like a file, and kept.
  EXPECT_EQ(call("pair-reset").status, 200u);
  int kept = 0;
  for (auto& e : std::filesystem::directory_iterator(store->path().parent_path()))
    kept += e.is_directory() && e.path().filename().string().starts_with("pairing.dat.unreadable-");
  EXPECT_EQ(kept, 1);
#else
  // A folder takes no second link: nothing is kept aside, so nothing is replaced.
  EXPECT_EQ(call("pair-reset").status, 500u);
  EXPECT_TRUE(std::filesystem::is_directory(store->path()));
#endif
}

TEST_F(ProfileTest, FailedResetOfAnUnreadableProfileLeavesItInPlace) {
  const std::string unreadable = "XXXX{}";
  auto only = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(store->path().parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  };
  writeFile(unreadable);
  files.replaceFails = true;
  EXPECT_EQ(call("pair-reset").status, 500u);
  files.replaceFails = false;
  EXPECT_EQ(fileBytes(), unreadable);
  EXPECT_EQ(only(), std::vector<std::string>{"pairing.dat"});
  EXPECT_EQ(call("pair-reset", "", "", std::string(257, 'p')).status, 400u);
  EXPECT_EQ(fileBytes(), unreadable);
  EXPECT_EQ(only(), std::vector<std::string>{"pairing.dat"});
}

TEST_F(ProfileTest, ReadAcceptsUnknownAndMissingKeys) {
  writeFile(protectedText("{\"peerKey\":\"x\",\"other\":[1,2],\"hostKey\":null}"));
  Answer a = call("profile");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.field("peerKey"), "x");
  EXPECT_EQ(a.field("hostKey"), "");
}

TEST_F(ProfileTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  ASSERT_EQ(call("pair-address", "", "https://a.example").status, 200u);
  std::string before = fileBytes();
  files.replaceFails = true;
  EXPECT_EQ(call("pair-address", "", "https://b.example").status, 500u);
  files.replaceFails = false;
  secrets.protectFails = true;
  EXPECT_EQ(call("pair-address", "", "https://c.example").status, 500u);
  EXPECT_EQ(call("profile").status, 500u) << "reading needs the protection too";
  secrets.protectFails = false;
  EXPECT_EQ(fileBytes(), before);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(store->path().parent_path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "pairing.dat");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(ProfileTest, ProfileTooLargeToWriteIsRefused) {
  DeviceProfile p;
  p.peerKey = std::string(8200, 'k');
  EXPECT_EQ(store->writeLocked(p), "invalid profile size");
  EXPECT_FALSE(std::filesystem::exists(store->path()));
}

TEST_F(ProfileTest, ChangeThatWouldNotReadBackIsRefused) {
  // A change that leaves the plain text within the limit but its sealed file past what a read takes fails
  // like a too-large profile, and the old profile stays readable.
  const std::string address = "https://a.example";
  for (std::size_t plainAfter : {kMaxProfileBytes - 3, kMaxProfileBytes}) {
    DeviceProfile p;
    p.peerKey = kCode;
    p.peerAddress = address;
    p.trustedPeer = std::string(plainAfter - profileJSON(p, true).size(), 't');
    ASSERT_EQ(profileJSON(p, true).size(), plainAfter);
    p.peerKey.clear();
    p.peerAddress.clear();
    writeFile(protectedText(profileJSON(p, true)));
    ASSERT_EQ(call("profile").status, 200u);
    std::string before = fileBytes();
    EXPECT_EQ(call("pair-peer", kCode, address).status, 500u) << plainAfter;
    EXPECT_EQ(fileBytes(), before);
    auto read = call("profile");
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.field("peerKey"), "");
  }
  // A value the JSON reader would refuse (bytes that are not UTF-8) is not written either.
  ASSERT_EQ(call("pair-address", "", "https://a.example").status, 200u);
  std::string before = fileBytes();
  EXPECT_EQ(call("pair-address", "", "https://a\xb3.example").status, 500u);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(call("profile").field("hostAddress"), "https://a.example");
  // A change whose sealed file is exactly as long as a read takes is written and reads back.
  DeviceProfile p;
  p.hostOwner = "o";
  p.hostOwner = std::string(kMaxProfileBytes - protectedText(profileJSON(p, true)).size() + 1, 'o');
  writeFile(protectedText(profileJSON(p, true)));
  ASSERT_EQ(fileBytes().size(), kMaxProfileBytes);
  EXPECT_EQ(call("pair-untrust").status, 200u);
  EXPECT_EQ(fileBytes().size(), kMaxProfileBytes);
  EXPECT_EQ(call("profile").field("hostOwner"), p.hostOwner);
}

TEST(ProfileJSON, OrderAndDeviceKeyEncoding) {
  DeviceProfile p;
  p.hostKey = "h";
  p.trustedPeer = "t\"q";
  p.devicePrivate = {0xFB, 0xFF, 0x00, 0x01};
  EXPECT_EQ(profileJSON(p, true),
            "{\"hostKey\":\"h\",\"hostOwner\":\"\",\"hostAddress\":\"\",\"peerKey\":\"\",\"peerAddress\":\"\","
            "\"devicePrivate\":\"+/8AAQ==\",\"trustedPeer\":\"t\\\"q\"}");
  EXPECT_EQ(profileJSON(p, false).find("devicePrivate"), std::string::npos);
  DeviceProfile back;
  ASSERT_TRUE(parseProfile(profileJSON(p, true), back));
  EXPECT_EQ(back, p);
  for (const char* bad : {"\"+/8AAQ\"", "\"+/8AAR==\"", "\"-_8AAQ==\"", "\"+/8A=Q==\""}) {
    EXPECT_FALSE(parseProfile(std::string("{\"devicePrivate\":") + bad + "}", back)) << bad;
  }
}

TEST(PairCode, PairParts) {
  EXPECT_EQ(pairParts(kCode), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(pairParts("RD2.AAAAAAAAAAAAAAAAAAAAAB.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"))
      << "stray bits in the device id";
  EXPECT_FALSE(pairParts("RD1.AAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(pairParts(""));
  auto fresh = generatePair("", "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 70u);
  EXPECT_TRUE(pairParts(*fresh));
  auto kept = generatePair(kCode, "words");
  ASSERT_TRUE(kept);
  EXPECT_EQ(pairParts(*kept), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_NE(*kept, kCode);
}

}  // namespace
}  // namespace kv::desktop
