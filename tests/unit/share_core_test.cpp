// The share core on a hand-moved clock: what goes to the bridge when, the
// outbox's bound, and which bridges are dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/share_core.h"

namespace kavtel {
namespace {

using Clock = TKavtelShareCore::Clock;
using namespace std::chrono_literals;

TKavtelSharePort Port(int com, bool identified, int link, double speed = 0) {
  TKavtelSharePort p;
  p.com = com;
  p.open = true;
  p.identified = identified;
  p.link = static_cast<std::uint8_t>(link);
  p.reading.kind = TKavtelShareKind::reading;
  p.reading.AddInteger("com", com).AddNumber("speed", speed);
  return p;
}

// Everything the core has to send, taken as if the bridge read it all.
std::vector<std::string> Drain(TKavtelShareCore& core) {
  std::vector<std::string> lines;
  std::string all;
  for (std::string_view p = core.Pending(); !p.empty(); p = core.Pending()) {
    all.append(p);
    core.Sent(p.size());
  }
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct ShareCore : ::testing::Test {
  TKavtelShareCore core{"trainer.exe", 4242};
  Clock::time_point t{};

  void connect() {
    core.Connected();
    std::optional<TKavtelShareStop> stop;
    ASSERT_TRUE(core.Received("hello v=1 role=bridge", &stop));
  }
};

TEST_F(ShareCore, AConnectionGetsTheHelloThenEveryOpenPortAfresh) {
  core.Observe({Port(3, true, 2, 1.5)}, t);  // before any bridge: nothing to send
  EXPECT_TRUE(core.Pending().empty());
  connect();
  core.Observe({Port(3, true, 2, 1.5), Port(4, false, 1)}, t);
  EXPECT_EQ(Drain(core), (std::vector<std::string>{
                             "hello v=1 role=host pid=4242 program=trainer.exe",
                             "port com=3 open=1 identified=1 link=ok",
                             "reading com=3 speed=1.5",
                             "port com=4 open=1 identified=0 link=identifying",
                         }));
  // Unchanged within the second: nothing; at the second: the reading again.
  core.Observe({Port(3, true, 2, 1.5), Port(4, false, 1)}, t + 999ms);
  EXPECT_TRUE(core.Pending().empty());
  EXPECT_EQ(core.NextRefresh(), t + 1000ms);
  core.Observe({Port(3, true, 2, 1.5), Port(4, false, 1)}, t + 1000ms);
  EXPECT_EQ(Drain(core), std::vector<std::string>{"reading com=3 speed=1.5"});
}

TEST_F(ShareCore, ChangesBringTheirStateAndEvents) {
  connect();
  core.Observe({Port(3, false, 1)}, t);
  Drain(core);
  struct Step {
    std::vector<TKavtelSharePort> ports;
    std::vector<std::string> sent;
  };
  const std::vector<Step> steps = {
      {{Port(3, true, 2, 2.0)},
       {"port com=3 open=1 identified=1 link=ok", "event com=3 name=identified", "reading com=3 speed=2"}},
      {{Port(3, true, 2, 2.5)}, {"reading com=3 speed=2.5"}},
      {{Port(3, false, 0)}, {"port com=3 open=1 identified=0 link=lost", "event com=3 name=line_lost"}},
      {{Port(3, false, 1)}, {"port com=3 open=1 identified=0 link=identifying", "event com=3 name=line_back"}},
      {{}, {"port com=3 open=0 identified=0 link=lost", "event com=3 name=port_closed"}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    t += 10ms;
    core.Observe(steps[i].ports, t);
    EXPECT_EQ(Drain(core), steps[i].sent);
  }
}

TEST_F(ShareCore, AStalledBridgeCostsTheBoundAndNeverAStopAnswer) {
  TKavtelShareCore small("host", 1, 2048);
  small.Connected();
  std::optional<TKavtelShareStop> stop;
  ASSERT_TRUE(small.Received("hello v=1 role=bridge", &stop));
  small.Sent(3);  // the hello is begun on the wire: it stays whole
  // A newer reading of a port replaces the one waiting.
  for (int i = 0; i < 1000; ++i) small.Observe({Port(3, true, 2, i)}, t + i * 1ms);
  EXPECT_EQ(small.Dropped(), 0u);
  EXPECT_LT(small.Held(), 300u);
  // Line flaps pile up events; the bound drops the oldest of them.
  ASSERT_TRUE(small.Received("stop com=3 id=s1", &stop));
  ASSERT_TRUE(stop);
  small.StopDone(*stop, "queued");
  for (int i = 0; i < 200; ++i) {
    small.Observe({Port(3, false, i % 2)}, t);
  }
  EXPECT_GT(small.Dropped(), 0u);
  EXPECT_LE(small.Held(), 2048u + 200u);
  // One write takes many lines: the front's rest, then whole lines only.
  std::string batch;
  small.PendingInto(&batch, 100);
  EXPECT_EQ(batch.rfind("lo v=1 role=host", 0), 0u);
  EXPECT_LE(batch.size(), 100u);
  EXPECT_EQ(batch.back(), '\n');
  const std::vector<std::string> lines = Drain(small);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "lo v=1 role=host pid=1 program=host");  // the rest of the begun hello
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopped com=3 id=s1 result=queued"), lines.end());
}

TEST_F(ShareCore, BridgesThatBreakTheRulesAreDropped) {
  const std::vector<std::vector<std::string>> conversations = {
      {"stop com=1 id=a"},                // a stop before the hello
      {"hello v=2 role=bridge"},          // another version
      {"hello v=1 role=host"},            // not a bridge
      {"hello v=1 role=bridge", "garbage"},
      {"hello v=1 role=bridge", "reading com=1 speed=1"},  // what only a host sends
      {"hello v=1 role=bridge", "stop com=1 id=a id=b"},
  };
  for (const auto& lines : conversations) {
    SCOPED_TRACE(lines.back());
    core.Connected();
    bool kept = true;
    std::optional<TKavtelShareStop> stop;
    for (const std::string& line : lines) kept = kept && core.Received(line, &stop);
    EXPECT_FALSE(kept);
  }
  // A bridge that sends stops and never reads the answers.
  connect();
  std::optional<TKavtelShareStop> stop;
  std::size_t taken = 0;
  while (core.Received("stop com=1 id=x", &stop) && taken < 1000) {
    core.StopDone(*stop, "not_open");
    ++taken;
  }
  EXPECT_EQ(taken, TKavtelShareCore::kMaxUnreadAnswers);
}

}  // namespace
}  // namespace kavtel
