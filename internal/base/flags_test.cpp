/*
 * Runs FlagSet over lists of arguments and compares values, remaining arguments, error texts and
 * printed output. Cmd registers options of every kind for a sample command and captures its output
 * in a string, so cases can check that success prints nothing and that failure prints the message
 * and then the list. The layout of that list is spelled out in one test; the table tests compare
 * against Defaults().
 */
#include "internal/base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnel::flags {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The options of a command as the tests use them.
struct Cmd {
  // Declaration order matters: fs must exist before the references below, which its registration
  // calls initialise. They refer to storage owned by fs, so they live as long as this Cmd.
  FlagSet fs{"send"};
  std::ostringstream err;
  std::string& channel = fs.String("channel", "", "channel uuid or slug");
  std::string& source = fs.String("source", "manual", "folder | printer | manual");
  bool& force = fs.Bool("force", false, "resend one the Tarnel rejected");
  int64_t& keep = fs.Int("keep-days", 30, "days to keep");
  std::chrono::nanoseconds& wait = fs.Duration("wait", 30s, "how long to poll");
  std::vector<std::string>& range = fs.Strings("range", "CIDR range, repeatable");
  // Without this the messages would go to standard error and the tests could not compare them.
  Cmd() { fs.SetOutput(&err); }
};

TEST(Flags, ReadsEveryFormAndStopsAtFirstNonOption) {
  // Fields a case does not set must still show the registered defaults, such as 30 and 30s;
  // "1m30s" must read as 90s and "0x10" as 16.
  struct Case {
    Args args;
    std::string channel;
    bool force;
    int64_t keep;
    std::chrono::nanoseconds wait;
    Args rest;
  } cases[] = {
      {{}, "", false, 30, 30s, {}},
      {{"-channel", "x", "f.pdf"}, "x", false, 30, 30s, {"f.pdf"}},
      {{"--channel=x", "--force", "f.pdf"}, "x", true, 30, 30s, {"f.pdf"}},
      {{"--force=false", "--keep-days", "7", "--wait=1m30s"}, "", false, 7, 90s, {}},
      {{"-force=true", "-keep-days=-3", "-wait", "500ms"}, "", true, -3, 500ms, {}},
      {{"--channel", "--force"}, "--force", false, 30, 30s, {}},  // a value may begin with a dash
      {{"--channel="}, "", false, 30, 30s, {}},
      {{"f.pdf", "--force"}, "", false, 30, 30s, {"f.pdf", "--force"}},
      {{"--force", "--", "--channel", "x"}, "", true, 30, 30s, {"--channel", "x"}},
      {{"-", "--force"}, "", false, 30, 30s, {"-", "--force"}},
      {{"--keep-days", "0x10"}, "", false, 16, 30s, {}},
      {{"--force", "true"}, "", true, 30, 30s, {"true"}},  // a boolean never takes the next argument
  };
  for (const auto& c : cases) {
    // Each case needs a new Cmd, because Parse does not put targets back to their defaults.
    Cmd cmd;
    auto rest = cmd.fs.Parse(c.args);
    ASSERT_TRUE(rest) << ::testing::PrintToString(c.args) << ": " << rest.error().Text();
    EXPECT_EQ(cmd.channel, c.channel);
    EXPECT_EQ(cmd.force, c.force);
    EXPECT_EQ(cmd.keep, c.keep);
    EXPECT_EQ(cmd.wait, c.wait);
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(cmd.fs.Args(), c.rest);
    EXPECT_EQ(cmd.err.str(), "");
  }
}

TEST(Flags, RepeatableAndChanged) {
  Cmd cmd;
  // Both dash forms and both ways of giving a value append to the same list, in order of use.
  ASSERT_TRUE(cmd.fs.Parse({"--range", "10.0.0.0/24", "-range=10.0.1.0/24", "--source", "manual"}));
  EXPECT_EQ(cmd.range, (Args{"10.0.0.0/24", "10.0.1.0/24"}));
  EXPECT_TRUE(cmd.fs.Changed("source"));  // given, even with its default value
  EXPECT_FALSE(cmd.fs.Changed("channel"));
}

TEST(Flags, WrongOptionsPrintMessageAndList) {
  // Unknown options are named with one dash and without their value, so "--nope" is reported as
  // "-nope" and "-x=1" as "-x".
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--channel"}, "flag needs an argument: -channel"},
      {{"--keep-days", "abc"}, "invalid value \"abc\" for flag -keep-days: parse error"},
      {{"--keep-days=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -keep-days: value out of range"},
      {{"--wait", "30"}, "invalid value \"30\" for flag -wait: parse error"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Cmd cmd;
    auto r = cmd.fs.Parse(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Text(), c.message);
    // Defaults() uses the same PrintDefaults, so this checks which parts are printed and in what
    // order, not the layout of the list.
    EXPECT_EQ(cmd.err.str(), c.message + "\nUsage of send:\n" + cmd.fs.Defaults());
  }
}

TEST(Flags, HelpIsReportedApart) {
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    Cmd cmd;
    // Reading stops at the help request: "--force" before it is accepted and "--nope" after it is
    // not reached, or the error would be about that name.
    auto r = cmd.fs.Parse({"--force", h, "--nope"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHelp));
    EXPECT_EQ(cmd.err.str(), "Usage of send:\n" + cmd.fs.Defaults());  // no message line before the list
  }
  // A command that defines -h itself gets it.
  FlagSet fs("x");
  bool& h = fs.Bool("h", false, "hosts");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(Flags, OptionListInGoForm) {
  // Registered out of order on purpose of the check below, which expects the list sorted by name.
  FlagSet fs("run");
  fs.String("config-dir", "", "config directory (default: per-user)");
  fs.Bool("service", false, "service mode: token from the config dir, not the keyring");
  // "  -q" is four characters long, so its usage follows on the same line, unlike that of "-on".
  fs.Bool("q", false, "quiet");
  fs.String("mode", "session", "session | service");
  fs.Duration("wait", 30s, "how long to poll for the final status (0 = do not wait)");
  // A zero duration shows no default, while "wait" shows 30s.
  fs.Duration("idle", 0s, "idle");
  // The back-quoted word replaces "int" as the value name and loses its quotes in the text.
  fs.Int("keep", 30, "a `number` of days");
  fs.Strings("extra", "name=oid, repeatable");
  fs.Bool("on", true, "line one\nline two");
  EXPECT_EQ(fs.Defaults(),
            "  -config-dir string\n"
            "    \tconfig directory (default: per-user)\n"
            "  -extra value\n"
            "    \tname=oid, repeatable\n"
            "  -idle duration\n"
            "    \tidle\n"
            "  -keep number\n"
            "    \ta number of days (default 30)\n"
            "  -mode string\n"
            "    \tsession | service (default \"session\")\n"
            "  -on\n"
            "    \tline one\n"
            "    \tline two (default true)\n"
            "  -q\tquiet\n"
            "  -service\n"
            "    \tservice mode: token from the config dir, not the keyring\n"
            "  -wait duration\n"
            "    \thow long to poll for the final status (0 = do not wait) (default 30s)\n");
}

TEST(Flags, CustomUsageAndBoundVariables) {
  FlagSet fs("folders add");
  std::ostringstream err;
  fs.SetOutput(&err);
  // Replaces the heading and the list; the message line is still printed before it.
  fs.SetUsage([](std::ostream& o) { o << "folders add --channel <uuid|slug> PATH\n"; });
  std::string channel = "left over";
  fs.StringVar(channel, "channel", "", "channel");
  EXPECT_EQ(channel, "");  // the default is put in place at once
  EXPECT_FALSE(fs.Parse({"--bad"}));
  EXPECT_EQ(err.str(), "flag provided but not defined: -bad\nfolders add --channel <uuid|slug> PATH\n");
}

}  // namespace
}  // namespace tarnel::flags
