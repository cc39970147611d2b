// The browser window the Linux program opens.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/platform/platform.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using x11test::TempHome;
using x11test::mode;

// The browser of these tests: a script that records its arguments and the launch page it was given.
class BrowserWindow : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    script_ = dir_ + "/browser.sh";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "out=\"$1\"; shift\n"
                              "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                              "for a; do case \"$a\" in --app=file://*) page=\"${a#--app=file://}\";; esac; done\n"
                              "stat -c '%a' \"$page\" > \"$out.mode\"\n"
                              "stat -c '%a' \"$(dirname \"$page\")\" >> \"$out.mode\"\n"
                              "cat \"$page\" > \"$out.page\"\n"
                              "echo \"$page\" > \"$out.path\"\n"
                              "sleep 1\n"
                              "test -e \"$page\" && echo present > \"$out.after\" || echo gone > \"$out.after\"\n";
    chmod(script_.c_str(), 0755);
  }
  std::string read(const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string script_;
};

TEST_F(BrowserWindow, BrowserGetsAPrivateLaunchPageThatIsDeletedAfterReading) {
  std::string out = dir_ + "/run";
  setenv("KORVELIN_BROWSER", (script_ + "  " + out).c_str(), 1);
  auto p = WindowHost::Create();
  std::string address = "http://127.0.0.1:4567/desktop/#AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK";
  std::string profile = dir_ + "/.config/Korvelin/WebView2";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->run(address, profile), WindowFailure::none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);  // returns when the browser has ended
  unsetenv("KORVELIN_BROWSER");

  std::string args = read(out + ".args");
  EXPECT_NE(args.find("--app=file:///"), std::string::npos);
  EXPECT_NE(args.find("--user-data-dir=" + dir_ + "/.config/Korvelin/browser\n"), std::string::npos);
  EXPECT_NE(args.find("--window-size=1130,890"), std::string::npos);
  EXPECT_EQ(args.find("AAAABBBB"), std::string::npos);  // the key is never on the command line
  EXPECT_EQ(read(out + ".mode"), "600\n700\n");
  EXPECT_NE(read(out + ".page").find("location.replace(\"" + address + "\")"), std::string::npos);
  EXPECT_EQ(read(out + ".after"), "gone\n");
  std::string page = read(out + ".path");
  page.pop_back();
  EXPECT_FALSE(fs::exists(page));
  EXPECT_FALSE(fs::exists(fs::path(page).parent_path()));
  EXPECT_EQ(mode(dir_ + "/.config/Korvelin/browser"), 0700);
}

TEST_F(BrowserWindow, AMissingBrowserIsAFailure) {
  setenv("KORVELIN_BROWSER", "/nonexistent/browser --flag", 1);
  auto p = WindowHost::Create();
  EXPECT_EQ(p->run("http://127.0.0.1:1/desktop/#x", dir_ + "/.config/Korvelin/WebView2"), WindowFailure::runtimeMissing);
  setenv("PATH", "/nonexistent", 1);
  unsetenv("KORVELIN_BROWSER");
  EXPECT_TRUE(x11::browserCommand().empty());
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
}

}  // namespace
}  // namespace kv::desktop
