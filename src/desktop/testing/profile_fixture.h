#pragma once
// A profile store over a fresh folder, a scripted protection and a file replace a test can make fail,
// with helpers that run its operations through the native bridge's table and
// decode the answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "desktop/native_bridge.h"
#include "desktop/profile_store.h"
#include "desktop/testing/test_platform.h"

namespace kv::desktop::testing {

struct Answer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  boost::json::object json() const {
    auto v = boost::json::parse(body);
    return v.as_object();
  }
  std::string field(std::string_view k) const { return std::string(json().at(k).as_string()); }
};

class ProfileFixture : public ::testing::Test {
 protected:
  ProfileFixture() {
    folder = uniqueTempFolder("kv-profile-");
    store = std::make_unique<ProfileStore>(secrets, files, folder / "Korvelin" / "pairing.dat");
  }
  ~ProfileFixture() override { std::filesystem::remove_all(folder); }

  static Answer run(ProfileStore& s, std::string_view op, const NativeRequest& r) {
    BridgeContext context;
    context.profiles = &s;
    http::Response res;
    runNativeOperation(context, op, r, res);
    return {res.result_int(), std::string(res[boost::beast::http::field::content_type]), res.body()};
  }
  Answer call(std::string_view op, const std::string& key = "", const std::string& address = "",
              const std::string& phrase = "") {
    NativeRequest r;
    r.key = key;
    r.address = address;
    r.phrase = phrase;
    return run(*store, op, r);
  }
  Answer device(ProfileStore& s, std::string_view op, const DeviceChallenge& c) {
    NativeRequest r;
    r.challenge = c;
    return run(s, op, r);
  }
  Answer device(std::string_view op, const DeviceChallenge& c) { return device(*store, op, c); }

  std::string fileBytes() {
    std::ifstream in(store->path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& bytes) {
    std::filesystem::create_directories(store->path().parent_path());
    std::ofstream(store->path(), std::ios::binary) << bytes;
  }
  // The file content the scripted platform would produce for this plain text.
  std::string protectedText(std::string_view plain) {
    std::vector<std::uint8_t> out;
    std::string error;
    secrets.protect({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, true, out, error);
    return std::string(out.begin(), out.end());
  }
  std::string plainFile() {
    std::string f = fileBytes();
    std::vector<std::uint8_t> out;
    std::string error;
    if (!secrets.protect({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()}, false, out, error)) return {};
    return std::string(out.begin(), out.end());
  }

  FakeSecrets secrets;
  FakeFolders files;
  std::filesystem::path folder;
  std::unique_ptr<ProfileStore> store;
};

}  // namespace kv::desktop::testing
