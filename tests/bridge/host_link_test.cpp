// A host that shares its ports, as the bridge reads it: which hosts are
// dropped, what a shared port's station reads, and the stop it asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_link.h"

namespace {

using bridge::HostLink;
using bridge::HostPort;

bool FeedAll(HostLink& host, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string bytes = line + "\n";
    if (!host.Feed(bytes.data(), bytes.size())) return false;
  }
  return true;
}

TEST(HostLink, HostsThatBreakTheRulesAreDropped) {
  const std::vector<std::vector<std::string>> conversations = {
      {"port com=1 open=1 identified=0 link=identifying"},  // no hello first
      {"hello v=2 role=host"},
      {"hello v=1 role=bridge"},
      {"hello v=1 role=host", "hello v=1 role=host"},
      {"hello v=1 role=host", "stop com=1 id=a"},
      {"hello v=1 role=host", "reading com=1 speed=nan"},
      {"hello v=1 role=host", std::string(600, 'x')},
  };
  for (const auto& lines : conversations) {
    HostLink host("1000", 7);
    EXPECT_FALSE(FeedAll(host, lines)) << lines.back().substr(0, 40);
  }
}

TEST(HostLink, ASharedPortReadsAsTheHostToldAndTakesAStop) {
  HostLink host("1000", 7);
  // The bridge's hello goes first.
  EXPECT_EQ(host.Out(), "hello v=1 role=bridge\n");
  host.Sent(host.Out().size());
  HostPort port(host, 3);
  ASSERT_TRUE(FeedAll(host, {"hello v=1 role=host pid=7 program=Trainer.exe"}));
  EXPECT_EQ(host.Program(), "Trainer.exe");
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.PressStop(), KAVTEL_NOT_OPEN);

  ASSERT_TRUE(FeedAll(host, {"port com=3 open=1 identified=0 link=identifying"}));
  EXPECT_TRUE(port.Open());
  EXPECT_EQ(port.Read().state, KAVTEL_STATE_DETECTING);
  EXPECT_EQ(port.PressStop(), KAVTEL_DETECTING);  // as the host's own stop key would be refused
  EXPECT_TRUE(host.Out().empty());

  ASSERT_TRUE(FeedAll(host, {"port com=3 open=1 identified=1 link=ok",
                             "reading com=3 status=1 speed=2.5 distance=40 version=224 weight=80"}));
  const bridge::Reading r = port.Read();
  EXPECT_EQ(r.link, KAVTEL_LINK_OK);
  EXPECT_EQ(r.state, KAVTEL_STATE_RUN);
  EXPECT_EQ(r.speed, 2.5);
  EXPECT_EQ(r.distance, 40);
  EXPECT_EQ(r.version, "224");
  EXPECT_EQ(r.weight, 80);
  EXPECT_FALSE(r.heartRate.has_value());
  EXPECT_EQ(port.PressStop(), KAVTEL_OK);
  EXPECT_EQ(host.Out(), "stop com=3 id=bridge-1\n");

  // The host's answers that the stop did not go out are told.
  ASSERT_TRUE(FeedAll(host, {"stopped com=3 id=bridge-1 result=queued", "stopped com=3 id=bridge-1 result=refused"}));
  const auto notes = host.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("refused"), std::string::npos);

  // The line lost: no readings; the port closed: nothing.
  ASSERT_TRUE(FeedAll(host, {"port com=3 open=1 identified=0 link=lost"}));
  EXPECT_EQ(port.Read().link, KAVTEL_LINK_LOST);
  EXPECT_FALSE(port.Read().speed.has_value());
  ASSERT_TRUE(FeedAll(host, {"port com=3 open=0 identified=0 link=lost"}));
  EXPECT_EQ(port.Read().link, -1);
}

}  // namespace
