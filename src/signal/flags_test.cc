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
  EXPECT_EQ(f.usage(),
            "Usage of korvelin-signal:\n"
            "  -listen string\n    \tHTTP listen address (default \"127.0.0.1:8787\")\n"
            "  -origins string\n    \tcomma-separated origins\n");
}

}  // namespace
}  // namespace kv
