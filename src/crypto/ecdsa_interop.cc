// Exchanges P-256 keys and signatures with another implementation through files, so a script can check that
// this build and the openssl tool accept each other's output.
//   ecdsa_interop make DIR N   writes key.der (SEC 1), point.bin (compressed), msg-I and sig-I.der for I < N
//   ecdsa_interop check DIR N  reads the same files written by the other side: the key must give the point,
//                              every signature must verify (and fail for another message or when altered);
//                              then signs each msg-I with that key into ours-I.der for the other side to verify
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/crypto.h"

namespace {

using kv::Bytes;
using namespace kv::crypto;

bool readFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "ecdsa_interop: %s\n", what.c_str());
  return 1;
}

Digest digestOf(const Bytes& message) { return sha256(message); }

int make(const std::string& dir, int n) {
  Bytes key, point;
  if (!ecGenerate(key) || !ecPublicKey(key, point)) return fail("key generation");
  if (!writeFile(dir + "/key.der", key) || !writeFile(dir + "/point.bin", point)) return fail("write");
  for (int i = 0; i < n; ++i) {
    const std::string text = "interop message " + std::to_string(i);
    const Bytes message(text.begin(), text.end());
    Bytes sig;
    if (!ecSign(key, digestOf(message), sig)) return fail("sign " + std::to_string(i));
    const std::string name = dir + "/" + std::to_string(i);
    if (!writeFile(name + ".msg", message) || !writeFile(name + ".sig", sig)) return fail("write");
  }
  return 0;
}

int check(const std::string& dir, int n) {
  Bytes key, point, derived;
  if (!readFile(dir + "/key.der", key) || !readFile(dir + "/point.bin", point)) return fail("read key");
  if (!ecPublicKey(key, derived)) return fail("the key does not parse");
  if (derived != point) return fail("the key gives another public point");
  for (int i = 0; i < n; ++i) {
    const std::string name = dir + "/" + std::to_string(i);
    Bytes message, sig;
    if (!readFile(name + ".msg", message) || !readFile(name + ".sig", sig)) return fail("read " + name);
    const Digest d = digestOf(message);
    if (!ecVerify(point, d, sig)) return fail("signature " + std::to_string(i) + " does not verify");
    Bytes other = message;
    other.push_back('!');
    if (ecVerify(point, digestOf(other), sig)) return fail("signature " + std::to_string(i) + " fits another message");
    Bytes altered = sig;
    altered[altered.size() - 1] ^= 1;
    if (ecVerify(point, d, altered)) return fail("altered signature " + std::to_string(i) + " verifies");
    Bytes ours;
    if (!ecSign(key, d, ours) || !writeFile(name + ".ours", ours)) return fail("sign with the other key");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: ecdsa_interop make|check DIR N");
  const std::string mode = argv[1], dir = argv[2];
  const int n = std::stoi(argv[3]);
  if (mode == "make") return make(dir, n);
  if (mode == "check") return check(dir, n);
  return fail("unknown mode " + mode);
}
