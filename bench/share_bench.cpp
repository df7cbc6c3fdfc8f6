// What the share costs a host: N ports of the optimised library open on
// virtual treadmills (in a child process), the belts running, and a thread
// that reads every port's speed once a millisecond as a host's panel would.
//
// The library's own CPU moves with the machine's load by more than the
// share costs, so the three kinds of phase are measured in turns, --rounds
// times, each turn --seconds long, and summed per kind:
//
//   off      the share off;
//   on       the share on, a bridge (a child process) reading every line;
//   stalled  the share on, the bridge stopped (SIGSTOP): measured only once
//            the bridge's socket is full (--settle seconds after the stop),
//            so that every write finds the bridge taking nothing.
//
// Then one long stall of --stalled-seconds: the resident memory at its
// start and at each minute, and its CPU.
//
// Prints per kind the host's call latency (p50, p99, microseconds), the
// library's CPU (the process's user + system time less the reading
// thread's own) per device and hour, and its ratio to the phase "off".
// Nothing here asserts a figure. usage:
//   kavtel_share_bench [--devices N] [--rounds R] [--seconds S] [--settle S]
//                      [--stalled-seconds S]

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavtel/kavtel.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = kavtel::sim;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The treadmills' process: `count` running belts; prints their paths,
// then waits for its stdin to close.
pid_t StartTreadmills(int count, std::vector<std::string>& paths) {
  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    std::string out;
    for (int i = 0; i < count; ++i) {
      sim::Options options;
      options.controller.version_text = "224";
      options.record_limit = 100;
      sims.push_back(std::make_unique<sim::Simulator>(options));
      sims.back()->Start();
      out += sims.back()->GetDevicePath() + "\n";
    }
    if (::write(up[1], out.data(), out.size()) < 0) std::_Exit(1);
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    for (auto& s : sims) s->Stop();
    std::_Exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string text;
  char buffer[4096];
  while (std::count(text.begin(), text.end(), '\n') < count) {
    const ssize_t n = ::read(up[0], buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("treadmills gone");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    paths.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pid;
}

// The bridge's end: a child process that listens at `path`, greets each
// host and reads what it sends (or, stopped, reads nothing).
pid_t StartBridge(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
    throw std::runtime_error("listen " + path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const int host = ::accept(fd, nullptr, nullptr);
        const char hello[] = "hello v=1 role=bridge\n";
        if (host >= 0 && ::write(host, hello, sizeof hello - 1) > 0) fds.push_back({host, POLLIN, 0});
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if ((fds[i].revents & (POLLIN | POLLHUP)) && ::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    }
  }
  ::close(fd);
  return pid;
}

// One kind of phase, over all its turns.
struct Phase {
  const char* name;
  double libraryCpu = 0;  // seconds
  double seconds = 0;
  std::int64_t p50 = 0;
  std::int64_t p99 = 0;
  double PerDeviceHour(int devices) const { return seconds > 0 ? libraryCpu / devices * 3600.0 / seconds : 0; }
};

// The latencies of the calls, in 10 ns buckets up to 1 ms (the last
// bucket takes everything longer): a fixed amount of memory, touched once
// before the phase, so that the resident memory measured is the library's.
class Latencies {
 public:
  Latencies() : buckets_(kBuckets, 0) {}
  void Add(std::int64_t ns) {
    ++buckets_[static_cast<std::size_t>(std::clamp<std::int64_t>(ns / 10, 0, kBuckets - 1))];
    ++count_;
  }
  // The latency (ns) below which the given share of the calls took.
  std::int64_t Percentile(double share) const {
    const auto wanted = static_cast<std::uint64_t>(share * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > wanted) return static_cast<std::int64_t>(i) * 10;
    }
    return (kBuckets - 1) * 10;
  }

 private:
  static constexpr std::int64_t kBuckets = 100000;
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
};

// Reads every port's speed once a millisecond for `seconds`; adds the
// library's CPU to the phase and the calls' latencies to `latencies`.
void Measure(Phase& phase, Latencies& latencies, int devices, int seconds, bool sampleMemory) {
  double readerCpu = 0;
  const double processBefore = CpuOf(RUSAGE_SELF);
  std::thread reader([&] {
    const double before = CpuOf(RUSAGE_THREAD);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextMinute = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < end) {
      for (int com = 1; com <= devices; ++com) {
        double speed = 0;
        const auto t0 = Clock::now();
        kavtelgetSpeed(com, &speed);
        latencies.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
      if (sampleMemory && Clock::now() >= nextMinute) {
        std::printf("    resident %ld KiB\n", ResidentKiB());
        std::fflush(stdout);
        nextMinute += std::chrono::minutes(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    readerCpu = CpuOf(RUSAGE_THREAD) - before;
  });
  reader.join();
  phase.libraryCpu += CpuOf(RUSAGE_SELF) - processBefore - readerCpu;
  phase.seconds += seconds;
  phase.p50 = latencies.Percentile(0.50);
  phase.p99 = latencies.Percentile(0.99);
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 16;
  int rounds = 6;
  int seconds = 20;
  int settle = 20;
  int stalledSeconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--devices") devices = std::clamp(value, 1, KAVTEL_MAX_PORT);
    if (flag == "--rounds") rounds = std::max(value, 1);
    if (flag == "--seconds") seconds = std::max(value, 1);
    if (flag == "--settle") settle = std::max(value, 0);
    if (flag == "--stalled-seconds") stalledSeconds = std::max(value, 1);
  }
  std::signal(SIGPIPE, SIG_IGN);
  char folder[] = "/tmp/kavtel-share-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string endpoint = std::string(folder) + "/share.sock";
  ::setenv("KAVTEL_SHARE_ENDPOINT", endpoint.c_str(), 1);

  std::vector<std::string> paths;
  const pid_t treadmills = StartTreadmills(devices, paths);
  kavtelsetAllPorts(1);
  kavtelsetShare(0);
  for (int com = 1; com <= devices; ++com) {
    ::setenv(("KAVTEL_COM" + std::to_string(com)).c_str(), paths[static_cast<std::size_t>(com - 1)].c_str(), 1);
    if (kavtelopenPort(com) != KAVTEL_OK) {
      std::fprintf(stderr, "COM%d does not open\n", com);
      return 1;
    }
  }
  for (int com = 1; com <= devices; ++com) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (isvalidKavtelDevice(com) != KAVTEL_OK && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kavtelsetSpeed(com, 2.0);  // running belts: the readings change four times a second
  }
  std::printf("%d devices, %d rounds of %d s a phase (stalled after %d s), then a stall of %d s\n", devices, rounds,
              seconds, settle, stalledSeconds);
  std::fflush(stdout);
  const pid_t bridge = StartBridge(endpoint);
  Phase off{"off"};
  Phase on{"on"};
  Phase stalled{"stalled"};
  Latencies offCalls;
  Latencies onCalls;
  Latencies stalledCalls;
  for (int round = 0; round < rounds; ++round) {
    kavtelsetShare(0);
    Measure(off, offCalls, devices, seconds, false);
    kavtelsetShare(1);  // connects to the bridge at once
    Measure(on, onCalls, devices, seconds, false);
    ::kill(bridge, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    Measure(stalled, stalledCalls, devices, seconds, false);
    ::kill(bridge, SIGCONT);
  }

  Phase longStall{"stall"};
  Latencies longCalls;
  ::kill(bridge, SIGSTOP);
  std::printf("  stall: resident %ld KiB at its start\n", ResidentKiB());
  Measure(longStall, longCalls, devices, stalledSeconds, true);
  std::printf("  stall: resident %ld KiB at its end\n", ResidentKiB());

  const double base = off.PerDeviceHour(devices);
  for (const Phase* p : {&off, &on, &stalled, &longStall})
    std::printf("  %-8s call p50 %6.2f us  p99 %6.2f us   library CPU %7.2f s/h per device  (%.2f x off)\n",
                p->name, static_cast<double>(p->p50) / 1000.0, static_cast<double>(p->p99) / 1000.0,
                p->PerDeviceHour(devices), base > 0 ? p->PerDeviceHour(devices) / base : 0);

  kavtelsetShare(0);
  for (int com = 1; com <= devices; ++com) kavtelclosePort(com);
  ::kill(bridge, SIGKILL);
  ::waitpid(bridge, nullptr, 0);
  ::kill(treadmills, SIGTERM);
  ::waitpid(treadmills, nullptr, 0);
  ::unlink(endpoint.c_str());
  ::rmdir(folder);
  return 0;
}
