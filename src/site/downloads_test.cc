#include "site/downloads.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Only the installer's own name form is ever served; everything a folder may hold besides is not.
TEST(Downloads, InstallerNames) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: not an installer
  } cases[] = {
      {"Korvelin-0.3.0.msi", "0.3.0"},
      {"Korvelin-10.255.65535.msi", "10.255.65535"},
      {"Korvelin-0.3.msi", nullptr},
      {"Korvelin-0.3.0.0.msi", nullptr},
      {"Korvelin-00.3.0.msi", nullptr},
      {"Korvelin-0.3.0a.msi", nullptr},
      {"Korvelin-0.3.123456.msi", nullptr},
      {"Korvelin-.msi", nullptr},
      {"Korvelin-0..0.msi", nullptr},
      {"korvelin-0.3.0.msi", nullptr},
      {"Korvelin-0.3.0.MSI", nullptr},
      {"Korvelin-0.3.0.msi.txt", nullptr},
      {"Korvelin-0.3.0.exe", nullptr},
      {"Korvelin-../0.3.0.msi", nullptr},
      {"Korvelin-0.3.0/x.msi", nullptr},
      {"x/Korvelin-0.3.0.msi", nullptr},
      {"Korvelin--1.3.0.msi", nullptr},
      {"Korvelin-+1.3.0.msi", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = installerVersion(c.name);
    if (c.version) {
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(*v, c.version);
    } else {
      EXPECT_FALSE(v) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv
