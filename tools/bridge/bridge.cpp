#include "bridge.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kavtel/kavtel.h"

namespace bridge {

using nlohmann::json;

namespace {

// How often the readers are polled: well inside the library's own polling
// (a value changes at most every 250 ms), so a change is published within
// about a tenth of a second.
constexpr auto kReadPeriod = std::chrono::milliseconds(100);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StationCore::Time Now() { return {std::chrono::steady_clock::now(), NowMs()}; }

}  // namespace

struct Bridge::Station {
  Station(const StationConfig& c, const std::string& topicRoot, const StationTimes& times)
      : device(c.com), core(c, topicRoot, times, device) {}

  StationDevice device;
  StationCore core;
  std::unique_ptr<MqttClient> client;
};

Bridge::Bridge(Config config, std::optional<Credentials> credentials)
    : config_(std::move(config)),
      credentials_(std::move(credentials)) {
  const BrokerConfig& b = config_.broker;
  auto options = [&](const std::string& suffix) {
    MqttOptions o;
    o.host = b.host;
    o.port = b.EffectivePort();
    o.clientId = b.clientId + "-" + suffix;
    o.credentials = credentials_;
    o.caFile = b.caFile;
    o.certFile = b.certFile;
    o.keyFile = b.keyFile;
    return o;
  };
  StationTimes times;
  times.readPeriod = kReadPeriod;
  times.publishInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(b.publishInterval));
  for (const auto& sc : config_.stations) {
    auto station = std::make_unique<Station>(sc, b.topicRoot, times);
    Station* s = station.get();
    const std::string& prefix = s->core.Prefix();
    MqttOptions o = options(sc.name);
    // The broker says "offline" for a bridge that vanished.
    o.willTopic = prefix + "/online";
    o.willPayload = "false";
    o.subscriptions = {prefix + "/cmd", prefix + "/cmd/+"};
    MqttClient::Handlers h;
    h.connected = [this, s] {
      s->core.Connected();
      Apply(*s);
    };
    h.message = [this, s](const std::string& topic, const std::string& payload, const ReplyTo& replyTo) {
      OnCommand(*s, topic, payload, replyTo);
    };
    s->client = std::make_unique<MqttClient>(std::move(o), std::move(h));
    stations_.push_back(std::move(station));
  }
  MqttOptions o = options("site");
  o.subscriptions = {b.topicRoot + "/+/cmd", b.topicRoot + "/+/cmd/+"};
  MqttClient::Handlers h;
  h.message = [this](const std::string& topic, const std::string& payload, const ReplyTo& replyTo) {
    OnSiteCommand(topic, payload, replyTo);
  };
  site_ = std::make_unique<MqttClient>(std::move(o), std::move(h));
}

Bridge::~Bridge() = default;

// Publishing calls nothing of the core that adds to its outbox, so the
// outbox is read in place and cleared, keeping its capacity.
void Bridge::Apply(Station& s) {
  std::vector<StationOutput>& out = s.core.Outbox();
  for (const StationOutput& o : out) {
    if (o.kind == StationOutput::Kind::say) {
      std::fprintf(stderr, "kavtel-bridge: %s\n", o.payload.c_str());
      continue;
    }
    const bool published = s.client->Publish(o.topic, o.payload, o.qos, o.retain, o.correlation);
    if (!published && o.kind == StationOutput::Kind::state) s.core.StateNotPublished();
  }
  out.clear();
}

void Bridge::OnCommand(Station& s, const std::string& topic, const std::string& payload, const ReplyTo& replyTo) {
  // client: the last level of <station>/cmd/<client>, empty on <station>/cmd.
  const std::string clientTopic = s.core.Prefix() + "/cmd/";
  const std::string client = topic.rfind(clientTopic, 0) == 0 ? topic.substr(clientTopic.size()) : std::string();
  const StationCore::Time t = Now();
  const Checked checked = CheckCommand(payload, s.core.Config(), t.wallMs);
  s.core.CommandArrived(client, checked, replyTo, s.device.Read(), t);
  Apply(s);
}

void Bridge::OnSiteCommand(const std::string& topic, const std::string& payload, const ReplyTo& replyTo) {
  const std::string& root = config_.broker.topicRoot;
  // <root>/<name>/cmd or <root>/<name>/cmd/<client>
  if (topic.compare(0, root.size() + 1, root + "/") != 0) return;
  const std::string rest = topic.substr(root.size() + 1);
  const std::string name = rest.substr(0, rest.find('/'));
  for (const auto& s : stations_)
    if (s->core.Config().name == name) return;  // its own connection answers it
  const ReplyTo reply = StationCore::ReplyFor(root + "/" + name + "/result", replyTo);
  site_->Publish(reply.topic, FaultResult(UnknownStation(payload, name)).dump(), 1, false, reply.correlation);
}

int Bridge::Run(const std::atomic<bool>& stop) {
  // USB adapters get COM7 and above: the readers, setters and keys of this
  // process reach every port of the table.
  kavtelsetAllPorts(1);
  auto nextRead = Clock::now();
  std::vector<MqttClient*> clients;
  for (auto& s : stations_) clients.push_back(s->client.get());
  clients.push_back(site_.get());
  std::string lastError;
  // One pollfd a connection, refilled on every turn (allocated once); a
  // connection without a socket gets fd -1, which poll() passes over.
  std::vector<pollfd> fds(clients.size());
  while (!stop.load()) {
    for (std::size_t i = 0; i < clients.size(); ++i)
      fds[i] = pollfd{clients[i]->Socket(), static_cast<short>(POLLIN | (clients[i]->WantWrite() ? POLLOUT : 0)), 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 50)))) < 0)
      for (pollfd& p : fds) p.revents = 0;  // a signal: nothing is known to be ready
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->Service(now, fds[i].revents);
    const std::string error = clients.front()->Connected() ? "" : clients.front()->LastError();
    if (!error.empty() && error != lastError)
      std::fprintf(stderr, "kavtel-bridge: broker %s:%d: %s; connecting again\n", config_.broker.host.c_str(),
                   config_.broker.EffectivePort(), error.c_str());
    lastError = error;
    if (now >= nextRead) {
      for (auto& s : stations_) {
        s->core.Tick(s->device.Read(), s->client->Connected(), {now, NowMs()});
        Apply(*s);
      }
      nextRead = now + kReadPeriod;
    }
  }
  Shutdown();
  return 0;
}

void Bridge::Shutdown() {
  // Every port closes with the stop group at the same time (a silent
  // controller holds its close up to 31.25 s); the connections are kept alive
  // meanwhile.
  struct Closing {
    std::thread thread;
    std::atomic<bool> done{false};
    int confirmed = 0;
    int rc = KAVTEL_NOT_OPEN;
  };
  for (auto& s : stations_) s->core.CloseBegun();
  std::vector<std::unique_ptr<Closing>> closing;
  for (auto& s : stations_) {
    auto c = std::make_unique<Closing>();
    Closing* raw = c.get();
    Station* station = s.get();
    c->thread = std::thread([raw, station] {
      raw->rc = station->device.Close(&raw->confirmed);
      raw->done.store(true);
    });
    closing.push_back(std::move(c));
  }
  for (bool all = false; !all;) {
    all = true;
    for (auto& c : closing) all = all && c->done.load();
    const auto now = Clock::now();
    for (auto& s : stations_) s->client->Service(now);
    site_->Service(now);  // kept alive too: unknown stations are still answered
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& c : closing) c->thread.join();
  for (std::size_t i = 0; i < stations_.size(); ++i) {
    Station& s = *stations_[i];
    s.core.Closed(closing[i]->rc, closing[i]->confirmed != 0, s.device.Read(), s.client->Connected(), Now());
    Apply(s);
    s.client->Finish(std::chrono::seconds(3));
  }
  site_->Finish(std::chrono::seconds(1));
}

}  // namespace bridge
