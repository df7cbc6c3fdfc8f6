// The share as a host's process runs it: libkavtel.so with the share
// switched on through the environment, the virtual treadmill on a
// pseudo-terminal, and the test playing the bridge on a real Unix socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "api/share.h"
#include "kavtel/kavtel.h"
#include "sim_port.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace kavtel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The bridge's end of the channel: a listening socket and the host that
// connected to it.
class FakeBridge {
 public:
  explicit FakeBridge(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listen_, 4) == 0;
  }
  ~FakeBridge() {
    Drop();
    ::close(listen_);
  }
  bool Bound() const { return bound_; }

  bool Accept() {
    Drop();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kGenerous.count())) != 1) return false;
    host_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return host_ >= 0;
  }

  void Send(const std::string& text) { ASSERT_EQ(::send(host_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

  // The next line from the host, without its "\n"; empty at the end of
  // the stream or after the generous deadline.
  std::optional<std::string> Line() {
    const auto end = Clock::now() + kGenerous;
    for (;;) {
      const std::size_t cut = buffer_.find('\n');
      if (cut != std::string::npos) {
        std::string line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{host_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char bytes[4096];
      const ssize_t n = ::recv(host_, bytes, sizeof bytes, 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(bytes, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; false at the end.
  bool Until(const std::string& prefix, std::string* found = nullptr) {
    while (const auto line = Line()) {
      if (line->rfind(prefix, 0) == 0) {
        if (found != nullptr) *found = *line;
        return true;
      }
    }
    return false;
  }

  // Reads until the host closes its end; false when it did not.
  bool Ended() {
    while (Line()) {
    }
    return ended_;
  }

  void Drop() {
    if (host_ >= 0) ::close(host_);
    host_ = -1;
    buffer_.clear();
    ended_ = false;
  }

 private:
  int listen_ = -1;
  int host_ = -1;
  bool bound_ = false;
  std::string buffer_;
  bool ended_ = false;
};

// Where the site's settings come from, the first that says something winning.
TEST(ShareSettings, TheHostThenTheEnvironmentThenTheFileBesideTheProgramThenTheLibrarys) {
  TKavtelIniFile program;
  program.SetText("[share]\nenabled=1\nendpoint=/p.sock\n");
  TKavtelIniFile library;
  library.SetText("[share]\nenabled=0\nendpoint=/l.sock\nbridge_account=kavtel\n");
  const TKavtelIniFile none;
  struct Case {
    const char* what;
    int host;
    const char* envOn;
    const char* envEndpoint;
    const TKavtelIniFile& besideProgram;
    const TKavtelIniFile& besideLibrary;
    bool on;
    std::string endpoint;
    std::string account;
  };
  const Case cases[] = {
      {"nothing anywhere", -1, nullptr, nullptr, none, none, false, DefaultShareEndpoint(), ""},
      {"the library's file", -1, nullptr, nullptr, none, library, false, "/l.sock", "kavtel"},
      {"the program's file over the library's", -1, nullptr, nullptr, program, library, true, "/p.sock", "kavtel"},
      {"the environment over the files", -1, "0", "/e.sock", program, library, false, "/e.sock", "kavtel"},
      {"an empty variable says nothing", -1, "", "", program, library, true, "/p.sock", "kavtel"},
      {"the host over everything", 1, "0", nullptr, none, library, true, "/l.sock", "kavtel"},
      {"the host turning it off", 0, "1", nullptr, program, none, false, "/p.sock", ""},
  };
  for (const Case& c : cases) {
    const TKavtelShareSettings s =
        ResolveShareSettings(c.host, c.envOn, c.envEndpoint, nullptr, c.besideProgram, c.besideLibrary);
    EXPECT_EQ(s.on, c.on) << c.what;
    EXPECT_EQ(s.endpoint, c.endpoint) << c.what;
    EXPECT_EQ(s.bridgeAccount, c.account) << c.what;
  }
}

class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    endpoint = folder.Path() + "/share.sock";
    setenv("KAVTEL_SHARE", "1", 1);
    setenv("KAVTEL_SHARE_ENDPOINT", endpoint.c_str(), 1);
  }
  void TearDown() override {
    kavtelclosePort(kCom);
    unsetenv("KAVTEL_SHARE");
    unsetenv("KAVTEL_SHARE_ENDPOINT");
  }
  static constexpr int kCom = 4;
  TempFolder folder{"kavtel-share"};
  std::string endpoint;
};

TEST_F(Share, ABridgeSeesTheHostsPortAndItsStopReachesTheBelt) {
  FakeBridge bridge(endpoint);
  ASSERT_TRUE(bridge.Bound());
  SimPort port(kCom, SimPort::WithVersion("224"));
  sim::Simulator& sim = port.sim();
  ASSERT_EQ(kavtelopenPort(kCom), KAVTEL_OK);
  ASSERT_TRUE(bridge.Accept());
  bridge.Send("hello v=1 role=bridge\n");
  std::string hello;
  ASSERT_TRUE(bridge.Until("hello ", &hello));
  EXPECT_NE(hello.find(" role=host pid=" + std::to_string(::getpid()) + " program=api_share"), std::string::npos)
      << hello;
  ASSERT_TRUE(bridge.Until("port com=4 open=1 identified=1 link=ok"));
  ASSERT_EQ(kavtelsetSpeed(kCom, 2.0), KAVTEL_OK);
  ASSERT_TRUE(bridge.Until("reading com=4 status=1 speed=2"));

  // A stop from the bridge goes out as the host's stop key would, and the
  // host's readers see the belt stop.
  bridge.Send("stop com=4 id=s%201\n");
  ASSERT_TRUE(bridge.Until("stopped com=4 id=s%201 result=queued"));
  EXPECT_TRUE(sim.WaitFor([&] { return sim.GetState().belt == sim::Belt::stopped; }));
  int state = -1;
  EXPECT_TRUE(WaitUntil([&] { return kavtelgetStatus(kCom, &state) == KAVTEL_OK && state == KAVTEL_STATE_STOP; }));
  ASSERT_TRUE(bridge.Until("reading com=4 status=0"));
  // A stop for a port the host has not opened is answered, not carried out.
  bridge.Send("stop com=9 id=other\n");
  ASSERT_TRUE(bridge.Until("stopped com=9 id=other result=not_open"));

  // The bridge restarts: the host is back within its retry, with its state.
  bridge.Drop();
  ASSERT_TRUE(bridge.Accept());
  bridge.Send("hello v=1 role=bridge\n");
  ASSERT_TRUE(bridge.Until("port com=4 open=1 identified=1 link=ok"));

  // Garbage gets the bridge dropped; the host goes on as before.
  bridge.Send("garbage\n");
  EXPECT_TRUE(bridge.Ended());
  ASSERT_TRUE(bridge.Accept());
  bridge.Send("hello v=1 role=bridge\n");
  ASSERT_TRUE(bridge.Until("port com=4 open=1"));
  double speed = -1;
  EXPECT_EQ(kavtelgetSpeed(kCom, &speed), KAVTEL_OK);

  // Closing the last port tells the bridge and ends the share.
  EXPECT_EQ(kavtelclosePort(kCom), KAVTEL_OK);
  ASSERT_TRUE(bridge.Until("event com=4 name=port_closed"));
  EXPECT_TRUE(bridge.Ended());
}

// A process of another account listening at the endpoint (the socket
// squatted before the bridge came) gets nothing from the host.
TEST_F(Share, AListenerOfAnotherAccountGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody": listen, and count the connections and the bytes they bring.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    ::chmod(endpoint.c_str(), 0777);
    for (;;) {
      const int host = ::accept(fd, nullptr, nullptr);
      if (host < 0) ::_exit(4);
      char bytes[512];
      // The host either writes at once or closes: one read tells which.
      const ssize_t n = ::recv(host, bytes, sizeof bytes, 0);
      const char mark = n > 0 ? 'B' : 'C';
      if (::write(report[1], &mark, 1) != 1) ::_exit(5);
      ::close(host);
    }
  }
  ::close(report[1]);
  SimPort port(kCom, SimPort::WithVersion("224"));
  ASSERT_TRUE(WaitUntil([&] { return ::access(endpoint.c_str(), F_OK) == 0; }));
  ASSERT_EQ(kavtelopenPort(kCom), KAVTEL_OK);
  // Two tries of the host, each closed without a byte.
  std::string marks;
  while (marks.size() < 2) {
    pollfd p{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kGenerous.count())), 1);
    char mark = 0;
    ASSERT_EQ(::read(report[0], &mark, 1), 1);
    marks += mark;
  }
  EXPECT_EQ(marks, "CC");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(report[0]);
}

}  // namespace
}  // namespace kavtel::test
