// The share's thread: it looks at the open ports whenever a device reports
// a change (and at least once a second), hands them to the share core, and
// writes the core's lines to the bridge's local endpoint without ever
// waiting on it. Stops from the bridge go through kavtelKeyPressStop, the
// path of the host's own stop key.
#include "api/share.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/device_table.h"
#include "kavtel/kavtel.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/local_channel.h"
#include "services/share_core.h"

namespace kavtel {

namespace {

using Clock = std::chrono::steady_clock;

// The shortest time between two looks at the ports: a device's values
// change at most four times a second, many devices' changes come spread
// over each quarter, and one look tells them all (the bridge itself reads
// its own ports ten times a second).
constexpr std::chrono::milliseconds kGather{100};
// How long a bridge that took nothing is left alone before the next write:
// a stalled bridge costs no batch and no write at every look, and one that
// reads again gets the newest lines within this time (at once when it
// sends a line itself).
constexpr std::chrono::milliseconds kStalledRetry{500};

bool ReadsOn(const std::string& text) {
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

TKavtelIniFile IniBeside(const std::string& path) {
  TKavtelIniFile ini;
  const std::string folder = platform::FolderOf(path);
  if (!folder.empty()) ini.LoadFromFile(platform::JoinPath(folder, "kavtel.ini"));
  return ini;
}

// The ports the host has open, as the flat functions show them. A port is
// read again only when its change count moved: the share looks at every
// port whenever any of them changed.
class PortWatch {
 public:
  const std::vector<TKavtelSharePort>& Look() {
    ports_.clear();
    for (int com = 1; com <= kDeviceSlots; ++com) {
      Cached& cached = cache_[static_cast<std::size_t>(com)];
      DeviceSlot* slot = FindSlot(com);
      if (slot == nullptr || !slot->device->GetIOOpen() || slot->connection->GetPort() != com) {
        cached.known = false;
        continue;
      }
      const std::uint32_t count = slot->device->Changes().Value();
      if (!cached.known || cached.count != count) {
        cached.known = Read(com, cached.port);
        cached.count = count;
      }
      if (cached.known) ports_.push_back(cached.port);
    }
    return ports_;
  }

 private:
  struct Cached {
    bool known = false;
    std::uint32_t count = 0;  // the port's change count when it was read
    TKavtelSharePort port;
  };

  // False when the port is outside the host's admitted ones.
  static bool Read(int com, TKavtelSharePort& port) {
    port = TKavtelSharePort{};
    port.com = com;
    port.open = true;
    int link = KAVTEL_LINK_LOST;
    if (kavtelgetLinkState(com, &link) != KAVTEL_OK) return false;
    port.link = static_cast<std::uint8_t>(link);
    port.identified = isvalidKavtelDevice(com) == KAVTEL_OK;
    if (port.identified) {
      TKavtelShareMessage& r = port.reading;
      r.kind = TKavtelShareKind::reading;
      r.AddInteger("com", com);
      int i = 0;
      double d = 0;
      if (kavtelgetStatus(com, &i) == KAVTEL_OK) r.AddInteger("status", i);
      if (kavtelgetSpeed(com, &d) == KAVTEL_OK) r.AddNumber("speed", d);
      if (kavtelgetElevation(com, &d) == KAVTEL_OK) r.AddNumber("elevation", d);
      if (kavtelgetDistance(com, &i) == KAVTEL_OK) r.AddInteger("distance", i);
      if (kavtelgetHeartrate(com, &i) == KAVTEL_OK) r.AddInteger("heartrate", i);
      if (kavtelgetEnergy(com, &d) == KAVTEL_OK) r.AddNumber("energy", d);
      if (kavtelgetPower(com, &d) == KAVTEL_OK) r.AddNumber("power", d);
      if (kavtelgetDuration(com, &i) == KAVTEL_OK) r.AddInteger("duration", i);
      if (kavtelgetAcceleration(com, &i) == KAVTEL_OK) r.AddInteger("acceleration", i);
      if (kavtelgetFailSafe(com, &i) == KAVTEL_OK) r.AddInteger("failsafe", i);
      if (kavtelgetError(com, &i) == KAVTEL_OK) r.AddInteger("error", i);
      if (kavtelgetWeight(com, &i) == KAVTEL_OK) r.AddInteger("weight", i);
      char version[KAVTEL_VERSION_BUFFER_SIZE] = {};
      if (kavtelgetVersion(com, version) == KAVTEL_OK) r.AddText("version", version);
    }
    return true;
  }

  std::array<Cached, kDeviceSlots + 1> cache_{};
  std::vector<TKavtelSharePort> ports_;
};

// The share's wake: set by every device's change (through the hook, under
// the device's lock) and by the end of the share. Made before the first
// share starts and kept while the library is loaded, so a device thread
// that sets it as a share ends touches nothing freed; EndShare frees it
// once no port is open, and so no device thread runs.
platform::Event* wake = nullptr;  // under shareLock, but for its users while a share runs

platform::Event& WakeEvent() { return *wake; }

class Share {
 public:
  explicit Share(TKavtelShareSettings settings) : settings_(std::move(settings)) {
    bridgeAccount_ = settings_.bridgeAccount.empty() ? std::string() : platform::LookUpAccount(settings_.bridgeAccount);
    ownAccount_ = platform::OwnAccount();
    thread_ = std::thread([this] { Run(); });
  }
  ~Share() {
    ending_.store(true);
    WakeEvent().Set();
    thread_.join();
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  void Wake() { WakeEvent().Set(); }
  const TKavtelShareSettings& Settings() const { return settings_; }

 private:
  // A bridge of the configured account gets the lines, or without one a
  // bridge of the host's own account; any other process at the endpoint
  // gets nothing. A configured account that does not exist trusts no one.
  bool Allowed(const std::string& account) const {
    if (account.empty()) return false;
    if (!settings_.bridgeAccount.empty()) return account == bridgeAccount_;
    return account == ownAccount_;
  }

  // Writes what the stream takes now, many lines at a time; false when
  // the bridge is gone. *stalled says whether the bridge took nothing of
  // what waits.
  bool Flush(platform::LocalStream& stream, TKavtelShareCore& core, bool* stalled) {
    *stalled = false;
    for (core.PendingInto(&sending_, kWriteRoom); !sending_.empty(); core.PendingInto(&sending_, kWriteRoom)) {
      const std::int64_t n = stream.Send(sending_.data(), sending_.size());
      if (n < 0) return false;
      if (n == 0) {
        *stalled = true;  // the bridge reads nothing now: the rest waits in the core
        return true;
      }
      core.Sent(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Carries out the lines a bridge sent; false when it must be dropped.
  bool Take(const char* bytes, std::size_t count, TKavtelShareCore& core, TKavtelShareLines& splitter) {
    std::vector<std::string> lines;
    const bool fits = splitter.Feed(bytes, count, lines);
    for (const std::string& line : lines) {
      std::optional<TKavtelShareStop> stop;
      if (!core.Received(line, &stop)) return false;
      if (!stop) continue;
      const int pressed = kavtelKeyPressStop(stop->com, 1);
      if (pressed == KAVTEL_OK) kavtelKeyPressStop(stop->com, 0);
      core.StopDone(*stop, pressed == KAVTEL_OK                                    ? "queued"
                           : pressed == KAVTEL_NOT_OPEN || pressed == KAVTEL_BAD_INDEX ? "not_open"
                                                                                   : "refused");
    }
    return fits;
  }

  void Run() {
    TKavtelShareCore core(platform::FileNameOf(platform::ExecutablePath()), platform::OwnProcess());
    PortWatch watch;
    Clock::time_point lastLook{};
    platform::LocalStream stream;
    TKavtelShareLines splitter;
    Clock::time_point nextTry = Clock::now();
    // A bridge that took nothing gets the next write no sooner than this.
    Clock::time_point writeAgain{};
    std::vector<char> buffer(4096);
    auto drop = [&] {
      writeAgain = {};
      stream.Close();
      core.Disconnected();
      splitter = TKavtelShareLines();
      nextTry = Clock::now() + std::chrono::seconds(1);
    };
    for (;;) {
      const bool ending = ending_.load();
      Clock::time_point now = Clock::now();
      if (!ending && !stream.Valid() && now >= nextTry) {
        nextTry = now + std::chrono::seconds(1);
        std::string why;
        stream = platform::ConnectLocal(settings_.endpoint, &why);
        if (stream.Valid() && !Allowed(stream.PeerAccount())) stream.Close();
        if (stream.Valid()) core.Connected();
      }
      core.Observe(watch.Look(), now);
      lastLook = now;
      if (stream.Valid() && (ending || now >= writeAgain)) {
        bool stalled = false;
        if (!Flush(stream, core, &stalled)) {
          drop();
        } else {
          writeAgain = stalled ? now + kStalledRetry : Clock::time_point{};
        }
      }
      // The last look told the bridge the last close; what it could not
      // take at once is given up with the connection.
      if (ending) break;

      Clock::time_point until = now + std::chrono::seconds(1);
      if (const auto refresh = core.NextRefresh(); refresh && *refresh < until) until = *refresh;
      if (!stream.Valid() && nextTry < until) until = nextTry;
      if (stream.Valid() && writeAgain > now && writeAgain < until) until = writeAgain;
      now = Clock::now();
      // Changes that come close together are told together: within
      // kGather of a look only the bridge's lines (a stop) end the wait.
      const bool gathering = now < lastLook + kGather;
      if (gathering && lastLook + kGather < until) until = lastLook + kGather;
      const auto waitMs = static_cast<std::uint32_t>(
          until > now ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1 : 0);
      if (stream.Valid()) {
        const std::int64_t n =
            stream.Receive(buffer.data(), buffer.size(), waitMs, gathering ? nullptr : &WakeEvent());
        if (n < 0 || (n > 0 && !Take(buffer.data(), static_cast<std::size_t>(n), core, splitter))) {
          drop();
        } else if (n > 0) {
          writeAgain = {};  // a bridge that speaks may read again
        }
      } else if (gathering) {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      } else {
        WakeEvent().Wait(waitMs);
      }
    }
  }

  static constexpr std::size_t kWriteRoom = 16 * 1024;
  std::string sending_;  // the bytes of one write, kept for its storage
  const TKavtelShareSettings settings_;
  std::string bridgeAccount_;
  std::string ownAccount_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

std::mutex shareLock;  // guards the two below, and the wake
int hostChoice = -1;
Share* running = nullptr;
void ChangeHook() { WakeEvent().Set(); }

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

}  // namespace

std::string DefaultShareEndpoint() { return platform::DefaultBridgeEndpoint(); }

TKavtelShareSettings ResolveShareSettings(int hostChoice, const char* envOn, const char* envEndpoint,
                                          const char* envAccount, const TKavtelIniFile& besideHost,
                                          const TKavtelIniFile& besideLibrary) {
  auto pick = [&](const char* env, const char* key) -> std::string {
    if (env != nullptr && *env != '\0') return env;
    std::string value = besideHost.ReadString("share", key, "");
    if (value.empty()) value = besideLibrary.ReadString("share", key, "");
    return value;
  };
  TKavtelShareSettings s;
  s.on = hostChoice >= 0 ? hostChoice > 0 : ReadsOn(pick(envOn, "enabled"));
  s.endpoint = pick(envEndpoint, "endpoint");
  if (s.endpoint.empty()) s.endpoint = DefaultShareEndpoint();
  s.bridgeAccount = pick(envAccount, "bridge_account");
  return s;
}

void SetShareChoice(int on) {
  std::lock_guard<std::mutex> hold(shareLock);
  hostChoice = on > 0 ? 1 : on == 0 ? 0 : -1;
}

void FollowOpenPorts(bool readSettings) {
  bool anyOpen = false;
  for (int com = 1; com <= kDeviceSlots && !anyOpen; ++com) {
    const DeviceSlot* slot = FindSlot(com);
    anyOpen = slot != nullptr && slot->device->GetIOOpen();
  }
  std::lock_guard<std::mutex> hold(shareLock);
  // A close with other ports still open changes nothing: the settings are
  // the last open's.
  if (!readSettings && anyOpen) return;
  TKavtelShareSettings settings;
  if (anyOpen) {
    // Read afresh at each open: a site that switches the share on or off
    // reaches hosts that are already running at their next open.
    settings = ResolveShareSettings(hostChoice, Env("KAVTEL_SHARE"), Env("KAVTEL_SHARE_ENDPOINT"),
                                    Env("KAVTEL_SHARE_BRIDGE_ACCOUNT"), IniBeside(platform::ExecutablePath()),
                                    IniBeside(platform::ModulePath()));
  }
  const bool keep = running != nullptr && anyOpen && settings.on &&
                    running->Settings().endpoint == settings.endpoint &&
                    running->Settings().bridgeAccount == settings.bridgeAccount;
  if (keep) {
    running->Wake();
    return;
  }
  if (running != nullptr) {
    TKavtelDevice::SetChangeHook(nullptr);
    delete running;  // tells the bridge the last state, then joins
    running = nullptr;
  }
  if (anyOpen && settings.on) {
    if (wake == nullptr) wake = new platform::Event(false, false);
    running = new Share(std::move(settings));
    TKavtelDevice::SetChangeHook(&ChangeHook);
  }
}

void EndShare() {
  // Never waits: at a process's exit a thread that held the lock may be
  // gone; then the wake simply stays.
  std::unique_lock<std::mutex> hold(shareLock, std::try_to_lock);
  if (!hold.owns_lock() || running != nullptr) return;
  delete wake;
  wake = nullptr;
}

}  // namespace kavtel
