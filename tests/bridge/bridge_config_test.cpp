// The bridge's configuration: what a good file gives, every fault of a bad
// one with its line, the loopback rule for plaintext, and the refusal of
// files others can read.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_config.h"
#include "support/temp_folder.h"

namespace {

using bridge::ParseConfig;

const char* const kGood = R"(# a site with two belts
[broker]
host = 127.0.0.1
port = 18830
site = rehab-1
publish_interval = 0.5

[station belt-a]
com = 3
remote_control = on
max_speed = 3.5
min_elevation = 0
max_elevation = 12.5

[station belt_b]   ; remote control off: the library's limits
com = 6
)";

// Parses kGood and checks every value it sets. It then checks what the parser derives: topic root
// and client id from the site, TLS off when no TLS key is given, and the library's limits for a
// station that gives none.
TEST(BridgeConfig, GoodFileGivesEveryValueAndTheDefaults) {
  const auto r = ParseConfig(kGood);
  // The streamed text is built only when the assertion fails, which is when faults has an element
  // for front() to return.
  ASSERT_TRUE(r.faults.empty()) << r.faults.front().line << ": " << r.faults.front().message;
  const auto& b = r.config.broker;
  EXPECT_EQ(b.host, "127.0.0.1");
  // The port set in the file, 18830, is used instead of the default that depends on TLS.
  EXPECT_EQ(b.EffectivePort(), 18830);
  EXPECT_EQ(b.site, "rehab-1");
  // Neither topic_root nor a client id appears in kGood. For site rehab-1 they come out as
  // 'kavtel/' and 'kavtel-bridge-' followed by the site.
  EXPECT_EQ(b.topicRoot, "kavtel/rehab-1");
  EXPECT_EQ(b.clientId, "kavtel-bridge-rehab-1");
  EXPECT_DOUBLE_EQ(b.publishInterval, 0.5);
  EXPECT_FALSE(b.Tls());
  ASSERT_EQ(r.config.stations.size(), 2u);
  const auto& a = r.config.stations[0];
  EXPECT_EQ(a.name, "belt-a");
  // line is the 1-based line of the station's section header in the text, with the comment line
  // included in the count.
  EXPECT_EQ(a.line, 8);
  EXPECT_EQ(a.com, 3);
  EXPECT_TRUE(a.remoteControl);
  EXPECT_DOUBLE_EQ(a.maxSpeed, 3.5);
  EXPECT_DOUBLE_EQ(a.minElevation, 0);
  EXPECT_DOUBLE_EQ(a.maxElevation, 12.5);
  const auto& s = r.config.stations[1];
  EXPECT_EQ(s.com, 6);
  EXPECT_FALSE(s.remoteControl);
  // belt_b gives no limits, so it takes the library's: its elevation range runs from minus to plus
  // kLibraryMaxElevation.
  EXPECT_DOUBLE_EQ(s.maxSpeed, bridge::kLibraryMaxSpeed);
  EXPECT_DOUBLE_EQ(s.minElevation, -bridge::kLibraryMaxElevation);
  EXPECT_DOUBLE_EQ(s.maxElevation, bridge::kLibraryMaxElevation);
}

// With no port set, EffectivePort follows TLS. It is 1883 for plaintext and 8883 once ca_file
// alone is given, because ca_file by itself turns TLS on.
TEST(BridgeConfig, PortDefaultsFollowTls) {
  const auto plain = ParseConfig("[broker]\nsite = s\n[station a]\ncom = 1\n");
  ASSERT_TRUE(plain.faults.empty());
  EXPECT_EQ(plain.config.broker.EffectivePort(), 1883);
  const auto tls = ParseConfig("[broker]\nsite = s\nca_file = /ca.pem\n[station a]\ncom = 1\n");
  ASSERT_TRUE(tls.faults.empty());
  EXPECT_EQ(tls.config.broker.EffectivePort(), 8883);
}

// One row of the fault table. It holds a label used as the test name, the text placed after the
// broker section, and the line the single fault must name (0 for a fault of the whole file). It
// also holds a piece of text the fault message must contain.
struct BadCase {
  const char* what;
  std::string body;  // appended to a valid broker section (lines 1-2)
  int line;
  const char* says;
};

class BridgeConfigFaults : public testing::TestWithParam<BadCase> {};

TEST_P(BridgeConfigFaults, NamesTheFaultAndItsLine) {
  const BadCase& c = GetParam();
  const auto r = ParseConfig("[broker]\nsite = s\n" + c.body);
  std::string all;
  // Joins every fault with its line, so a failing case shows all of them, not just how many there
  // were.
  for (const auto& f : r.faults) all += "\n  " + std::to_string(f.line) + ": " + f.message;
  // Each bad file must yield exactly one fault, so a case whose fault sets off a second one fails
  // here.
  ASSERT_EQ(r.faults.size(), 1u) << c.what << all;
  EXPECT_EQ(r.faults[0].line, c.line) << c.what << ": " << r.faults[0].message;
  EXPECT_NE(r.faults[0].message.find(c.says), std::string::npos) << c.what << ": " << r.faults[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeConfigFaults,
    testing::Values(
        BadCase{"COM beyond the library's table", "[station a]\ncom = 65\n", 4, "1 to 64"},
        BadCase{"COM zero", "[station a]\ncom = 0\n", 4, "1 to 64"},
        BadCase{"COM not a number", "[station a]\ncom = three\n", 4, "'com'"},
        BadCase{"COM missing", "[station a]\nremote_control = off\n", 3, "needs 'com'"},
        BadCase{"COM twice", "[station a]\ncom = 2\n[station b]\ncom = 2\n", 6, "is station 'a' already"},
        BadCase{"station name twice", "[station a]\ncom = 1\n[station a]\ncom = 2\n", 5, "again"},
        BadCase{"station name with a wildcard", "[station a+]\ncom = 1\n[station b]\ncom = 2\n", 3, "station name"},
        BadCase{"unknown station key", "[station a]\ncom = 1\nspeed_max = 3\n", 5, "unknown key 'speed_max'"},
        BadCase{"key twice", "[station a]\ncom = 1\ncom = 2\n", 5, "again"},
        BadCase{"not key = value", "[station a]\ncom = 1\nremote\n", 5, "key = value"},
        BadCase{"unknown section", "[stations]\n[station a]\ncom = 1\n", 3, "unknown section"},
        BadCase{"remote control without a limit",
                "[station a]\ncom = 1\nremote_control = on\nmax_speed = 2\nmin_elevation = 0\n", 3,
                "needs 'max_elevation'"},
        BadCase{"elevation limits crossed",
                "[station a]\ncom = 1\nmin_elevation = 5\nmax_elevation = 2\n", 3, "min_elevation is above"},
        BadCase{"speed above the library's", "[station a]\ncom = 1\nmax_speed = 120\n", 5, "0 to 99.99"},
        BadCase{"speed with a comma", "[station a]\ncom = 1\nmax_speed = 2,5\n", 5, "'max_speed'"},
        BadCase{"switch that is neither", "[station a]\ncom = 1\nremote_control = maybe\n", 5, "on or off"},
        BadCase{"no station", "", 0, "no [station"},
        BadCase{"password in the configuration", "password = hunter2\n[station a]\ncom = 1\n", 3,
                "credentials file"},
        BadCase{"publish interval above a second", "publish_interval = 5\n[station a]\ncom = 1\n", 3,
                "'publish_interval'"},
        BadCase{"client certificate without its key", "ca_file = /ca\ncert_file = /c\n[station a]\ncom = 1\n", 4,
                "come together"},
        BadCase{"client certificate without a CA", "cert_file = /c\nkey_file = /k\n[station a]\ncom = 1\n", 3,
                "needs 'ca_file'"},
        BadCase{"topic root with a wildcard", "topic_root = a/#\n[station a]\ncom = 1\n", 3, "'topic_root'"},
        BadCase{"remote broker without TLS", "host = broker.example.org\n[station a]\ncom = 1\n", 3,
                "not on this machine"},
        BadCase{"remote address without TLS", "host = 10.1.2.3\nplaintext = no\n[station a]\ncom = 1\n", 3,
                "plaintext = yes"},
        BadCase{"host station with remote control",
                "[share]\n[station a]\ncom = 1\nhost = t.exe\nremote_control = on\nmax_speed = 1\n"
                "min_elevation = 0\nmax_elevation = 1\n",
                4, "remote_control stays off"},
        BadCase{"host station without a share section", "[station a]\ncom = 1\nhost = t.exe\n", 3,
                "no [share] section"},
        BadCase{"host with a path", "[share]\n[station a]\ncom = 1\nhost = C:\\t.exe\n", 6, "file name"},
        BadCase{"same program and port twice", "[share]\n[station a]\ncom = 1\nhost = T.exe\n[station b]\ncom = 1\nhost = t.EXE\n",
                8, "is station 'a' already"},
        BadCase{"relative share socket", "[share]\nlisten = share.sock\n[station a]\ncom = 1\n", 4, "absolute path"},
        BadCase{"share hosts with a blank entry", "[share]\nhosts = alice,,bob\n[station a]\ncom = 1\n", 4, "'hosts'"},
        BadCase{"two share sections", "[share]\n[share]\n", 4, "second [share]"},
        // Heart-rate supervision: the bridge acts on a belt only where it may.
        BadCase{"heart-rate limit below 40", "[station a]\ncom = 1\nhr_limit = 39\n", 5, "40 to 220"},
        BadCase{"heart-rate limit fractional", "[station a]\ncom = 1\nhr_limit = 150.5\n", 5, "whole number"},
        BadCase{"unknown heart-rate action", "[station a]\ncom = 1\nhr_action = alarm\n", 5, "off, slow or stop"},
        BadCase{"slow without remote control",
                "[station a]\ncom = 1\nhr_action = slow\nhr_step = 0.1\nhr_step_every = 30\nhr_floor = 0.5\n", 5,
                "needs remote control on"},
        BadCase{"slow on a host's belt",
                "[share]\n[station a]\ncom = 1\nhost = t.exe\nhr_action = slow\nhr_step = 0.1\nhr_step_every = 30\n"
                "hr_floor = 0.5\n",
                7, "only hr_action = stop"},
        BadCase{"slow without its step",
                "[station a]\ncom = 1\nremote_control = on\nmax_speed = 2\nmin_elevation = 0\nmax_elevation = 1\n"
                "hr_action = slow\nhr_step_every = 30\nhr_floor = 0.5\n",
                9, "needs 'hr_step'"},
        BadCase{"a floor above the station's speed",
                "[station a]\ncom = 1\nremote_control = on\nmax_speed = 2\nmin_elevation = 0\nmax_elevation = 1\n"
                "hr_action = slow\nhr_step = 0.1\nhr_step_every = 30\nhr_floor = 2.5\n",
                12, "hr_floor is above max_speed"},
        BadCase{"a step without slow", "[station a]\ncom = 1\nhr_step = 0.1\n", 5, "hr_action = slow only"},
        BadCase{"stop without remote control or a host", "[station a]\ncom = 1\nhr_action = stop\n", 5,
                "needs remote control on (or a host's belt)"}),
    [](const testing::TestParamInfo<BadCase>& param) {
      // Turns the label into a test name by replacing each character that is not a letter or digit
      // with '_', so 'COM zero' becomes 'COM_zero'. Googletest accepts only names made of letters,
      // digits and underscores.
      std::string name;
      for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A bridge of host programs' belts only; a port the bridge opens and a
// host's port may have the same number.
TEST(BridgeConfig, ShareSectionAndHostStations) {
  // Station desk is a host program's belt and station own is not; both use COM 3 without a fault.
  // The hosts list is split at commas, and the space after each comma is dropped.
  const auto r = ParseConfig(
      "[broker]\nsite = s\n[share]\nlisten = /run/k/share.sock\nhosts = alice, 1001\n"
      "[station desk]\ncom = 3\nhost = Trainer.exe\n[station own]\ncom = 3\n");
  // faults[0] is read only when the assertion fails, that is, when there is at least one fault.
  ASSERT_TRUE(r.faults.empty()) << r.faults[0].message;
  EXPECT_EQ(r.config.share.listen, "/run/k/share.sock");
  EXPECT_EQ(r.config.share.hosts, (std::vector<std::string>{"alice", "1001"}));
  EXPECT_EQ(r.config.stations[0].host, "Trainer.exe");
  // A file with a [share] section and no station at all parses without faults, unlike the 'no
  // station' case, which has neither.
  EXPECT_TRUE(ParseConfig("[broker]\nsite = s\n[share]\n").faults.empty());
  // SameProgram ignores letter case but compares the whole name, so a name one character shorter
  // is a different program.
  EXPECT_TRUE(bridge::SameProgram("Trainer.EXE", "trainer.exe"));
  EXPECT_FALSE(bridge::SameProgram("trainer.exe", "trainer.ex"));
}

// Station a has every heart-rate key with remote control on. Station b is a host's belt that
// stops. Station c has no heart-rate keys and shows the defaults.
TEST(BridgeConfig, HeartRateRules) {
  const auto r = ParseConfig(
      "[broker]\nsite = s\n[share]\n"
      "[station a]\ncom = 1\nremote_control = on\nmax_speed = 3\nmin_elevation = 0\nmax_elevation = 5\n"
      "hr_limit = 150\nhr_alarm_after = 15\nhr_action = slow\nhr_step = 0.2\nhr_step_every = 20\nhr_floor = 0.8\n"
      "[station b]\ncom = 2\nhost = t.exe\nhr_limit = 120\nhr_action = stop\n"
      "[station c]\ncom = 3\n");
  ASSERT_TRUE(r.faults.empty()) << r.faults[0].line << ": " << r.faults[0].message;
  const bridge::HeartRule& a = r.config.stations[0].heart;
  EXPECT_EQ(a.limit, 150);
  EXPECT_DOUBLE_EQ(a.alarmAfter, 15);
  EXPECT_EQ(a.action, bridge::HeartAction::slow);
  EXPECT_DOUBLE_EQ(a.step, 0.2);
  EXPECT_DOUBLE_EQ(a.stepEvery, 20);
  EXPECT_DOUBLE_EQ(a.floor, 0.8);
  EXPECT_EQ(r.config.stations[1].heart.limit, 120);
  EXPECT_EQ(r.config.stations[1].heart.action, bridge::HeartAction::stop);
  const bridge::HeartRule& c = r.config.stations[2].heart;
  // With no hr_limit, the limit is empty, and the station still gets a 10-second alarm delay and
  // no action.
  EXPECT_FALSE(c.limit);
  EXPECT_DOUBLE_EQ(c.alarmAfter, 10);
  EXPECT_EQ(c.action, bridge::HeartAction::none);
}

// Each row gives a program, a COM number and the expected default name. Letters are lowercased,
// spaces become '-', and the text from the last dot is dropped ('python3.11' gives 'python3').
// 'host' is used when nothing is left ('.exe'), and each of the two non-ASCII bytes becomes '-'.
// In the last row, 40 a's are cut to 26, so the name with '-com64' is 32 characters.
TEST(BridgeConfig, DefaultNamesOfHostStations) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"Trainer Pro.exe", 3, "trainer-pro-com3"},
      {"kavtelctl", 12, "kavtelctl-com12"},
      {"python3.11", 5, "python3-com5"},
      {".exe", 1, "host-com1"},
      {"\xc3\xa9tude.exe", 2, "--tude-com2"},
      {std::string(40, 'a') + ".exe", 64, std::string(26, 'a') + "-com64"},
  };
  for (const auto& [program, com, name] : cases) {
    EXPECT_EQ(bridge::DefaultHostStationName(program, com), name) << program;
    // Checks that every expected name in the table, including the cut one, is at most 32
    // characters.
    EXPECT_LE(name.size(), 32u);
  }
}

// The station comes before the broker section, and the file holds four faults, all returned in
// line order. The station with a bad com is not reported again as lacking com.
TEST(BridgeConfig, EveryFaultOfAFileIsNamedInLineOrder) {
  const auto r = ParseConfig(
      "[station a]\n"   // 1
      "com = 99\n"      // 2: out of range (the one fault of 'com')
      "colour = red\n"  // 3: unknown key
      "[broker]\n"      // 4: no site
      "host = 192.168.1.5\n");  // 5: remote without TLS
  ASSERT_EQ(r.faults.size(), 4u);
  EXPECT_EQ(r.faults[0].line, 2);
  EXPECT_NE(r.faults[0].message.find("'com'"), std::string::npos);
  EXPECT_EQ(r.faults[1].line, 3);
  EXPECT_EQ(r.faults[2].line, 4);
  EXPECT_NE(r.faults[2].message.find("'site'"), std::string::npos);
  EXPECT_EQ(r.faults[3].line, 5);
  EXPECT_NE(r.faults[3].message.find("not on this machine"), std::string::npos);
}

// plaintext = yes lets a remote broker through with no fault but with one notice on the plaintext
// line. Giving a CA file instead turns TLS on and yields no notice at all.
TEST(BridgeConfig, PlaintextToARemoteBrokerOnlyWhenSaidAndThenNoticed) {
  const auto said = ParseConfig("[broker]\nsite = s\nhost = 10.0.0.8\nplaintext = yes\n[station a]\ncom = 1\n");
  EXPECT_TRUE(said.faults.empty());
  ASSERT_EQ(said.notices.size(), 1u);
  EXPECT_EQ(said.notices[0].line, 4);
  EXPECT_NE(said.notices[0].message.find("WITHOUT TLS"), std::string::npos);

  const auto tls = ParseConfig("[broker]\nsite = s\nhost = 10.0.0.8\nca_file = /ca.pem\n[station a]\ncom = 1\n");
  EXPECT_TRUE(tls.faults.empty());
  EXPECT_TRUE(tls.notices.empty());
}

TEST(BridgeConfig, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(bridge::IsLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "127.0.0", "127.0.0.1.", "127.0.0.256", "localhost.example.org",
                           "my-localhost", "0.0.0.0", "10.0.0.1", ""})
    EXPECT_FALSE(bridge::IsLoopbackHost(host)) << host;
}

// A credentials value is kept as it stands after 'password = ', so '#', ';' and '=' inside it are
// part of the password. A file needs both username and password and no other key, and an empty
// file is refused; the reason for a refusal is written to why.
TEST(BridgeConfig, Credentials) {
  std::string why;
  const auto c = bridge::ParseCredentials("# the bridge's account\nusername = site-1\npassword = p#ss;w=rd\n", &why);
  ASSERT_TRUE(c) << why;
  EXPECT_EQ(c->username, "site-1");
  EXPECT_EQ(c->password, "p#ss;w=rd");
  for (const char* bad : {"username = a\n", "password = b\n", "username = a\npassword = b\ntoken = c\n", ""})
    EXPECT_FALSE(bridge::ParseCredentials(bad, &why)) << bad;
}

// Fixture that writes files into a temporary folder and gives each one the mode a test asks for.
class BridgeConfigFiles : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = folder_.Path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // chmod sets the mode, whatever mode the file was created with.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  kavtel::test::TempFolder folder_{"bridge"};
};

// CheckPrivateFile returns no reason for the owner-only modes 0600 and 0400, and a reason naming
// chmod 600 for any group or other bit. The file 'open' is rewritten and given a new mode on each
// pass, so each mode is checked on its own.
TEST_F(BridgeConfigFiles, AFileOpenToGroupOrOthersIsRefused) {
  EXPECT_FALSE(bridge::CheckPrivateFile(Write("own", "x", 0600)));
  EXPECT_FALSE(bridge::CheckPrivateFile(Write("read-only", "x", 0400)));
  for (mode_t mode : {0640, 0604, 0620, 0602, 0644, 0660}) {
    const auto why = bridge::CheckPrivateFile(Write("open", "x", mode));
    ASSERT_TRUE(why) << std::oct << mode;
    EXPECT_NE(why->find("chmod 600"), std::string::npos) << *why;
  }
  // A file that does not exist also yields a reason rather than passing.
  EXPECT_TRUE(bridge::CheckPrivateFile(folder_.Path() + "/missing"));
}

TEST_F(BridgeConfigFiles, CheckNamesTheCredentialsLineAndRefusesAnOpenConfiguration) {
  const std::string credentials = Write("cred", "username = u\npassword = p\n", 0644);
  const std::string config = "[broker]\nsite = s\ncredentials = " + credentials + "\n[station a]\ncom = 1\n";

  const auto open = bridge::CheckConfigFile(Write("open.conf", config, 0644));
  ASSERT_EQ(open.faults.size(), 1u);
  EXPECT_EQ(open.faults[0].line, 0);
  EXPECT_NE(open.faults[0].message.find("open to the group or to others"), std::string::npos);

  const auto r = bridge::CheckConfigFile(Write("own.conf", config, 0600));
  ASSERT_EQ(r.faults.size(), 1u);
  EXPECT_EQ(r.faults[0].line, 3);
  EXPECT_NE(r.faults[0].message.find("credentials"), std::string::npos);

  EXPECT_FALSE(r.credentials);

  ::chmod(credentials.c_str(), 0600);
  // After the credentials file is made 0600, the same own.conf is read again and carries the
  // username and password from it.
  const auto usable = bridge::CheckConfigFile(folder_.Path() + "/own.conf");
  EXPECT_TRUE(usable.faults.empty());
  ASSERT_TRUE(usable.credentials);
  EXPECT_EQ(usable.credentials->username, "u");
  EXPECT_EQ(usable.credentials->password, "p");
}

}  // namespace
