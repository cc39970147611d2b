// The pages compiled into the programs carry the configured public relay origin, not the source default.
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

TEST(SiteSettings, TransportCarriesConfiguredRelay) {
  auto transport = embedded("transport.mjs");
  ASSERT_FALSE(transport.empty());
  const std::string line = std::string("export const publicSignal = '") + KV_PUBLIC_SIGNAL + "';";
  EXPECT_EQ(count(transport, line), 1u);
  if (std::string_view(KV_PUBLIC_SIGNAL) != KV_DEFAULT_PUBLIC_SIGNAL) {
    EXPECT_EQ(count(transport, KV_DEFAULT_PUBLIC_SIGNAL), 0u);
  }
  // Nothing else changed: the module still ends where the source ends.
  EXPECT_NE(transport.find("export async function localDescription"), std::string_view::npos);
}

}  // namespace
