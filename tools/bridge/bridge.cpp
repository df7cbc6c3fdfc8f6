#include "bridge.h"

#include <poll.h>

#include <algorithm>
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
  // A port the bridge opens itself.
  Station(const StationConfig& c, const std::string& topicRoot, const StationTimes& times)
      : device(std::make_unique<StationDevice>(c.com)), core(c, topicRoot, times, *device) {}
  // A port a host drives and shares.
  Station(const StationConfig& c, const std::string& topicRoot, const StationTimes& times, HostLink& link)
      : hostPort(std::make_unique<HostPort>(link, c.com)), host(&link), core(c, topicRoot, times, *hostPort) {}

  Reading Read() const { return device ? device->Read() : hostPort->Read(); }

  std::unique_ptr<StationDevice> device;
  std::unique_ptr<HostPort> hostPort;
  HostLink* host = nullptr;
  StationCore core;
  std::unique_ptr<MqttClient> client;
};

// A host program connected to the share's socket.
struct Bridge::Host {
  kavtel::platform::LocalStream stream;
  HostLink link;
  std::vector<int> unnamed;  // shared ports left without a station (their name was taken), said once
  bool gone = false;
};

namespace {
// What a host may leave unread before it counts as stalled and is dropped:
// only stops go to a host, a few dozen bytes each.
constexpr std::size_t kMaxHostBacklog = 64 * 1024;
}  // namespace

MqttOptions Bridge::Options(const std::string& suffix) const {
  const BrokerConfig& b = config_.broker;
  MqttOptions o;
  o.host = b.host;
  o.port = b.EffectivePort();
  o.clientId = b.clientId + "-" + suffix;
  o.credentials = credentials_;
  o.caFile = b.caFile;
  o.certFile = b.certFile;
  o.keyFile = b.keyFile;
  return o;
}

void Bridge::Add(std::unique_ptr<Station> station) {
  Station* s = station.get();
  const std::string& prefix = s->core.Prefix();
  MqttOptions o = Options(s->core.Config().name);
  // The broker says "offline" for a bridge that vanished.
  o.willTopic = prefix + "/online";
  o.willPayload = "false";
  o.subscriptions = {prefix + "/cmd", prefix + "/cmd/+", prefix + "/ack/+"};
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

Bridge::Bridge(Config config, std::optional<Credentials> credentials)
    : config_(std::move(config)),
      credentials_(std::move(credentials)) {
  const BrokerConfig& b = config_.broker;
  times_.readPeriod = kReadPeriod;
  times_.publishInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(b.publishInterval));
  for (const auto& sc : config_.stations)
    if (sc.host.empty()) Add(std::make_unique<Station>(sc, b.topicRoot, times_));
  MqttOptions o = Options("site");
  o.subscriptions = {b.topicRoot + "/+/cmd", b.topicRoot + "/+/cmd/+", b.topicRoot + "/+/ack/+"};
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
  // client: the last level of <station>/cmd/<client> or <station>/ack/<client>,
  // empty on <station>/cmd.
  const std::string clientTopic = s.core.Prefix() + "/cmd/";
  const std::string ackTopic = s.core.Prefix() + "/ack/";
  const bool onAck = topic.rfind(ackTopic, 0) == 0;
  const std::string client = onAck                                ? topic.substr(ackTopic.size())
                             : topic.rfind(clientTopic, 0) == 0 ? topic.substr(clientTopic.size())
                                                                  : std::string();
  const StationCore::Time t = Now();
  Checked checked = CheckCommand(payload, s.core.Config(), t.wallMs);
  // A client that may write only its ack topic (a supervisor's panel) is
  // never taken for one that may take the lease; a stop is a stop on any
  // topic.
  if (const Command* command = std::get_if<Command>(&checked);
      onAck && command && command->kind != CommandKind::ack && command->kind != CommandKind::stop)
    checked = CommandFault{"unknown_command",
                           std::string("only ack and stop come on ") + ackTopic + "<client>; " + CommandName(command->kind) +
                               " comes on " + clientTopic + "<client>",
                           command->id, std::string(CommandName(command->kind))};
  s.core.CommandArrived(client, checked, replyTo, s.Read(), t);
  Apply(s);
}

void Bridge::OnSiteCommand(const std::string& topic, const std::string& payload, const ReplyTo& replyTo) {
  const std::string& root = config_.broker.topicRoot;
  // <root>/<name>/cmd, <root>/<name>/cmd/<client> or <root>/<name>/ack/<client>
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
  // The bridge's own ports are never shared, whatever its environment says.
  kavtelsetShare(0);
  if (config_.share.line != 0) {
    const std::string endpoint =
        config_.share.listen.empty() ? kavtel::platform::DefaultBridgeEndpoint() : config_.share.listen;
    for (const std::string& account : config_.share.hosts) {
      const std::string known = kavtel::platform::LookUpAccount(account);
      if (known.empty()) {
        std::fprintf(stderr, "kavtel-bridge: [share] hosts: no account '%s'\n", account.c_str());
      } else {
        hostAccounts_.push_back(known);
      }
    }
    hostAccounts_.push_back(kavtel::platform::OwnAccount());
    std::string why;
    if (!listener_.Listen(endpoint, hostAccounts_, &why)) {
      std::fprintf(stderr, "kavtel-bridge: cannot listen for hosts: %s\n", why.c_str());
      return 1;
    }
  }
  auto nextRead = Clock::now();
  std::vector<MqttClient*> clients;
  std::string lastError;
  // One pollfd a connection, refilled on every turn; a connection without a
  // socket gets fd -1, which poll() passes over.
  std::vector<pollfd> fds;
  while (!stop.load()) {
    // Hosts' stations come and go: the list is made afresh on every turn.
    clients.clear();
    for (auto& s : stations_) clients.push_back(s->client.get());
    clients.push_back(site_.get());
    fds.resize(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
      fds[i] = pollfd{clients[i]->Socket(), static_cast<short>(POLLIN | (clients[i]->WantWrite() ? POLLOUT : 0)), 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 50)))) < 0)
      for (pollfd& p : fds) p.revents = 0;  // a signal: nothing is known to be ready
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->Service(now, fds[i].revents);
    const std::string error = site_->Connected() ? "" : site_->LastError();
    if (!error.empty() && error != lastError)
      std::fprintf(stderr, "kavtel-bridge: broker %s:%d: %s; connecting again\n", config_.broker.host.c_str(),
                   config_.broker.EffectivePort(), error.c_str());
    lastError = error;
    ServiceHosts();
    if (now >= nextRead) {
      for (auto& s : stations_) {
        s->core.Tick(s->Read(), s->client->Connected(), {now, NowMs()});
        Apply(*s);
      }
      nextRead = now + kReadPeriod;
    }
  }
  Shutdown();
  return 0;
}

void Bridge::ServiceHosts() {
  for (;;) {
    kavtel::platform::LocalStream stream = listener_.Accept(0);
    if (!stream.Valid()) break;
    const std::string account = stream.PeerAccount();
    if (std::find(hostAccounts_.begin(), hostAccounts_.end(), account) == hostAccounts_.end()) {
      std::fprintf(stderr, "kavtel-bridge: refused a host of account %s (pid %lld): not in [share] hosts\n",
                   account.c_str(), static_cast<long long>(stream.PeerProcess()));
      continue;
    }
    const std::int64_t process = stream.PeerProcess();
    hosts_.push_back(std::unique_ptr<Host>(new Host{std::move(stream), HostLink(account, process), {}, false}));
  }
  char buffer[4096];
  for (auto& h : hosts_) {
    Host& host = *h;
    for (;;) {
      const std::int64_t n = host.stream.Receive(buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n < 0) {
        DropHost(host, "the host program ended");
        break;
      }
      if (!host.link.Feed(buffer, static_cast<std::size_t>(n))) {
        DropHost(host, "the host broke the share's rules");
        break;
      }
    }
    if (host.gone) continue;
    for (const std::string& note : host.link.TakeNotes()) std::fprintf(stderr, "kavtel-bridge: %s\n", note.c_str());
    if (host.link.Greeted()) FollowHostPorts(host);
    const std::string& out = host.link.Out();
    if (!out.empty()) {
      const std::int64_t n = host.stream.Send(out.data(), out.size());
      if (n < 0) {
        DropHost(host, "the host program ended");
        continue;
      }
      host.link.Sent(static_cast<std::size_t>(n));
      if (host.link.Out().size() > kMaxHostBacklog) DropHost(host, "the host reads nothing");
    }
  }
  hosts_.erase(std::remove_if(hosts_.begin(), hosts_.end(), [](const auto& h) { return h->gone; }), hosts_.end());
}

void Bridge::FollowHostPorts(Host& host) {
  const HostLink& link = host.link;
  for (const auto& [com, port] : link.Ports()) {
    Station* station = nullptr;
    for (auto& s : stations_)
      if (s->client && s->host == &link && s->core.Config().com == com) station = s.get();
    if (station != nullptr) {
      if (!port.open) Remove(*station, "the host closed the port");
      continue;
    }
    if (!port.open || std::find(host.unnamed.begin(), host.unnamed.end(), com) != host.unnamed.end()) continue;
    StationConfig c;
    c.com = com;
    c.name = DefaultHostStationName(link.Program(), com);
    for (const StationConfig& configured : config_.stations)
      if (!configured.host.empty() && configured.com == com && SameProgram(configured.host, link.Program()))
        c = configured;
    c.host = link.Program();
    c.remoteControl = false;  // the host program owns its session
    bool taken = false;
    for (auto& s : stations_) taken = taken || (s->client && s->core.Config().name == c.name);
    if (taken) {
      std::fprintf(stderr, "kavtel-bridge: %s (pid %lld) shares COM%d, but station '%s' is taken: not shown\n",
                   link.Program().c_str(), static_cast<long long>(link.Process()), com, c.name.c_str());
      host.unnamed.push_back(com);
      continue;
    }
    Add(std::make_unique<Station>(c, config_.broker.topicRoot, times_, host.link));
  }
  stations_.erase(std::remove_if(stations_.begin(), stations_.end(), [](const auto& s) { return !s->client; }),
                  stations_.end());
}

void Bridge::Remove(Station& s, const char* why) {
  s.core.Closed(KAVTEL_NOT_OPEN, false, s.Read(), s.client->Connected(), Now(), why);
  Apply(s);
  s.client->Finish(std::chrono::seconds(1));
  s.client.reset();  // taken out of the list by its caller
}

void Bridge::DropHost(Host& host, const char* why) {
  for (auto& s : stations_)
    if (s->host == &host.link && s->client) Remove(*s, why);
  stations_.erase(std::remove_if(stations_.begin(), stations_.end(), [](const auto& s) { return !s->client; }),
                  stations_.end());
  host.stream.Close();
  host.gone = true;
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
    if (!station->device) {
      raw->done.store(true);  // a host's port: the host closes it
      closing.push_back(std::move(c));
      continue;
    }
    c->thread = std::thread([raw, station] {
      raw->rc = station->device->Close(&raw->confirmed);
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
  for (auto& c : closing)
    if (c->thread.joinable()) c->thread.join();
  for (std::size_t i = 0; i < stations_.size(); ++i) {
    Station& s = *stations_[i];
    if (s.device) {
      s.core.Closed(closing[i]->rc, closing[i]->confirmed != 0, s.Read(), s.client->Connected(), Now());
    } else {
      s.core.Closed(KAVTEL_NOT_OPEN, false, s.Read(), s.client->Connected(), Now(), "the bridge stopped");
    }
    Apply(s);
    s.client->Finish(std::chrono::seconds(3));
  }
  site_->Finish(std::chrono::seconds(1));
}

}  // namespace bridge
