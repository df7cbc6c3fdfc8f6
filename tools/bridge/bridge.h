// The bridge: every configured station's treadmill, read through the flat
// API and published on the broker, its commands checked and answered; with
// a [share] section also the ports host programs on this machine drive and
// share, of which it takes stops only. One thread runs it all: the broker
// connections and the hosts' streams are serviced from its loop, the
// treadmills run on the library's own threads. What a station does
// with its commands and readings is its StationCore's; the bridge feeds
// it the time, the readings and the commands, and publishes its outbox.
#ifndef KAVTEL_BRIDGE_BRIDGE_H
#define KAVTEL_BRIDGE_BRIDGE_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "bridge_messages.h"
#include "host_link.h"
#include "mqtt_client.h"
#include "platform/local_channel.h"
#include "station_core.h"
#include "station_device.h"

namespace bridge {

class Bridge {
 public:
  Bridge(Config config, std::optional<Credentials> credentials);
  ~Bridge();
  // Runs until *stop turns true, then closes every port with the stop
  // group, marks every station offline and disconnects. Returns the exit code.
  int Run(const std::atomic<bool>& stop);

 private:
  struct Station;
  struct Host;
  using Clock = MqttClient::Clock;

  MqttOptions Options(const std::string& suffix) const;
  // Gives the station its broker connection and adds it.
  void Add(std::unique_ptr<Station> station);
  // A station's last state and offline, then its connection ends.
  void Remove(Station& station, const char* why);
  // New hosts, their lines, their stations, the stops for them.
  void ServiceHosts();
  // The stations of a host's open shared ports, made when first seen.
  void FollowHostPorts(Host& host);
  void DropHost(Host& host, const char* why);

  void OnCommand(Station& station, const std::string& topic, const std::string& payload, const ReplyTo& replyTo);
  void OnSiteCommand(const std::string& topic, const std::string& payload, const ReplyTo& replyTo);
  // Publishes what the station's core asked for, in order.
  void Apply(Station& station);
  void Shutdown();

  Config config_;
  std::optional<Credentials> credentials_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::unique_ptr<MqttClient> site_;  // answers commands to stations this bridge does not serve
  StationTimes times_;
  // Hosts sharing their ports ([share]): the listening socket, the
  // accounts allowed, the hosts connected.
  kavtel::platform::LocalListener listener_;
  std::vector<std::string> hostAccounts_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace bridge

#endif
