#include "signal/flags.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

struct Parsed {
  FlagSet::Result result;
  std::string listen, origins, error;
  bool attended;
};

Parsed parse(std::vector<std::string> args) {
  std::string listen = "127.0.0.1:8787", origins;
  bool attended = false;
  FlagSet f("prog");
  f.stringFlag("listen", &listen, "HTTP listen address");
  f.stringFlag("origins", &origins, "origins");
  f.boolFlag("attended", &attended, "attended");
  auto r = f.parse(args);
  return {r, listen, origins, f.error(), attended};
}

TEST(Flags, GoSyntax) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    std::string listen, error;
  } cases[] = {
      {{}, R::ok, "127.0.0.1:8787", ""},
      {{"-listen", ":9000"}, R::ok, ":9000", ""},
      {{"-listen=:9000"}, R::ok, ":9000", ""},
      {{"--listen", ":9000"}, R::ok, ":9000", ""},
      {{"--listen=:9000"}, R::ok, ":9000", ""},
      {{"-listen="}, R::ok, "", ""},
      {{"-listen", "a", "-listen", "b"}, R::ok, "b", ""},
      {{"stray", "-listen", "x"}, R::ok, "127.0.0.1:8787", ""},  // options end at the first argument
      {{"--", "-listen", "x"}, R::ok, "127.0.0.1:8787", ""},
      {{"-h"}, R::help, "127.0.0.1:8787", ""},
      {{"-help"}, R::help, "127.0.0.1:8787", ""},
      {{"--help"}, R::help, "127.0.0.1:8787", ""},
      {{"-listen"}, R::error, "127.0.0.1:8787", "flag needs an argument: -listen"},
      {{"-port", "1"}, R::error, "127.0.0.1:8787", "flag provided but not defined: -port"},
      {{"---listen"}, R::error, "127.0.0.1:8787", "bad flag syntax: ---listen"},
      {{"-=x"}, R::error, "127.0.0.1:8787", "bad flag syntax: -=x"},
      {{"-attended=maybe"}, R::error, "127.0.0.1:8787", "invalid boolean value \"maybe\" for -attended: parse error"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.result, c.result) << where;
    EXPECT_EQ(p.error, c.error) << where;
    if (c.result == R::ok) {
      EXPECT_EQ(p.listen, c.listen) << where;
    }
  }
}

TEST(Flags, BooleanTakesNoSeparateValue) {
  auto p = parse({"-attended", "-listen", "x"});
  EXPECT_EQ(p.result, FlagSet::Result::ok);
  EXPECT_TRUE(p.attended);
  EXPECT_EQ(p.listen, "x");
  EXPECT_FALSE(parse({"-attended=false"}).attended);
}

TEST(Flags, UsageListsOptionsSortedWithDefaults) {
  std::string listen = "127.0.0.1:8787", origins;
  FlagSet f("korvelin-signal");
  f.stringFlag("origins", &origins, "comma-separated origins");
  f.stringFlag("listen", &listen, "HTTP listen address");
  std::uint64_t rooms = 128, cap = 0;
  f.uintFlag("max-rooms", &rooms, "most rooms");
  f.uintFlag("max-connections", &cap, "most connections (0: no limit)");
  EXPECT_EQ(f.usage(),
            "Usage of korvelin-signal:\n"
            "  -listen string\n    \tHTTP listen address (default \"127.0.0.1:8787\")\n"
            "  -max-connections uint\n    \tmost connections (0: no limit)\n"
            "  -max-rooms uint\n    \tmost rooms (default 128)\n"
            "  -origins string\n    \tcomma-separated origins\n");
}

// Unsigned options read their values the way Go's flag package reads a uint.
TEST(Flags, UnsignedValues) {
  struct Case {
    std::string arg;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"-n=0", true, 0},        {"-n=128", true, 128},   {"-n=0x10", true, 16}, {"-n=0o17", true, 15},
      {"-n=017", true, 15},     {"-n=0b101", true, 5},   {"-n=1_000", true, 1000}, {"-n=0x_1_0", true, 16},
      {"-n=-1", false, 0},      {"-n=+1", false, 0},     {"-n=", false, 0},      {"-n=08", false, 0},
      {"-n=12a", false, 0},     {"-n=1__0", false, 0},   {"-n=_1", false, 0},    {"-n=1_", false, 0},     {"-n=18446744073709551615", true, UINT64_MAX},  {"-n=18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t n = 7;
    FlagSet f("prog");
    f.uintFlag("n", &n, "a number");
    auto r = f.parse({c.arg});
    EXPECT_EQ(r == FlagSet::Result::ok, c.ok) << c.arg;
    if (c.ok) EXPECT_EQ(n, c.value) << c.arg;
    else EXPECT_EQ(f.error(), "invalid value \"" + c.arg.substr(3) + "\" for flag -n: parse error") << c.arg;
  }
}

}  // namespace
}  // namespace kv
