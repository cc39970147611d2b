// The pages compiled into the programs carry the configured public relay origin and viewer address, not the
// source defaults.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/embedded.h"

namespace kv::site {
const std::vector<EmbeddedFile>& embeddedFiles();
}

namespace {

std::string_view embedded(std::string_view name) {
  for (const auto& f : kv::site::embeddedFiles())
    if (f.name == name) return f.data;
  return {};
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SiteSettings, ServiceCarriesConfiguredAddresses) {
  auto service = embedded("service.mjs");
  ASSERT_FALSE(service.empty());
  const std::string line = std::string("export const publicSignal = '") + KV_PUBLIC_SIGNAL + "';";
  EXPECT_EQ(count(service, line), 1u);
  if (std::string_view(KV_PUBLIC_SIGNAL) != KV_DEFAULT_PUBLIC_SIGNAL) {
    EXPECT_EQ(count(service, KV_DEFAULT_PUBLIC_SIGNAL), 0u);
  }
  const std::string viewer = std::string("export const publicViewer = '") + KV_PUBLIC_VIEWER + "';";
  EXPECT_EQ(count(service, viewer), 1u);
  if (std::string_view(KV_PUBLIC_VIEWER) != KV_DEFAULT_PUBLIC_VIEWER) {
    EXPECT_EQ(count(service, KV_DEFAULT_PUBLIC_VIEWER), 0u);
  }
  // Nothing else changed: the transport library still ends where the source ends.
  EXPECT_NE(embedded("rtc.mjs").find("export async function localDescription"), std::string_view::npos);
}

}  // namespace
