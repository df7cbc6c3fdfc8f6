#include "bridge_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace bridge {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse like LF ones; an
// all-blank string gives "".
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A comment starts with # or ; at the start of a line or after a blank.
std::string StripComment(const std::string& line) {
  // The blank-before rule keeps a '#' or ';' that sits inside a value: "name=a#b" stays whole,
  // while "x = 1 # note" becomes "x = 1 ".
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return line.substr(0, i);
  }
  return line;
}

// Only unsigned digit strings of 1 to 9 characters pass, so stol cannot overflow a long, and a
// sign, a blank or "+5" fails; "007" gives 7.
std::optional<long> ParseInt(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stol(text);
}

// A plain decimal number: optional minus, digits, optional point and digits.
std::optional<double> ParseNumber(const std::string& text) {
  // Accepts forms like "-0.5", "3." and ".5"; rejects "+1", "1e3" and "1.2.3".
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = 0, point = 0;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && point == 0) {
      ++point;
    } else {
      return std::nullopt;
    }
  }
  // At most 12 digits, counted on both sides of the point; a lone "-" or "." has no digits and
  // fails.
  if (digits == 0 || digits > 12) return std::nullopt;
  // The classic locale keeps '.' as the decimal point whatever the process locale is.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  return value;
}

// Words match exactly and case-sensitively, so "On" or "1" fail.
std::optional<bool> ParseSwitch(const std::string& text) {
  if (text == "on" || text == "yes" || text == "true") return true;
  if (text == "off" || text == "no" || text == "false") return false;
  return std::nullopt;
}

// Names that go into topics: no wildcards, no separators, nothing empty.
bool IsTopicName(const std::string& name) {
  // Only letters, digits, '-' and '_' pass, which excludes the MQTT wildcards '+' and '#' and the
  // level separator '/'.
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool IsTopicRoot(const std::string& root) {
  // The end checks are needed because getline yields no empty token after a trailing '/'; "a//b"
  // fails below through its empty middle level.
  if (root.empty() || root.size() > 128 || root.front() == '/' || root.back() == '/') return false;
  std::istringstream in(root);
  std::string level;
  while (std::getline(in, level, '/'))
    if (!IsTopicName(level)) return false;
  return true;
}

// One key = value line, with both sides trimmed and the line numbered from 1.
struct Line {
  int number;
  std::string key, value;
};

class Parser {
 public:
  // Lines are counted from 1, blank and comment lines included, so fault numbers match the file as
  // the user sees it.
  ParseResult Run(const std::string& text) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
      ++number;
      const std::string line = Trim(StripComment(raw));
      if (line.empty()) continue;
      // A line starting with '[' is always taken as a header, even a malformed one.
      if (line.front() == '[') {
        Section(number, line);
        continue;
      }
      // Only the first '=' splits, so a value may itself hold '='.
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        Fault(number, "expected 'key = value' or a [section], found '" + line + "'");
        continue;
      }
      const Line entry{number, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
      if (section_ == kNone) {
        Fault(number, "'" + entry.key + "' outside a section ([broker], [station NAME] or [share])");
      } else if (section_ == kSkipped) {
        // The section's header was faulty and said so.
      } else if (section_ == kBroker) {
        Broker(entry);
      } else if (section_ == kShare) {
        Share(entry);
      } else {
        Station(entry);
      }
    }
    Finish();
    std::stable_sort(result_.faults.begin(), result_.faults.end(),
                     [](const auto& a, const auto& b) { return a.line < b.line; });
    return std::move(result_);
  }

 private:
  // kSkipped follows a rejected header, so its keys are dropped until the next header rather than
  // each raising its own fault.
  enum SectionKind { kNone, kBroker, kStation, kShare, kSkipped };

  void Fault(int line, std::string message) { result_.faults.push_back({line, std::move(message)}); }

  // Every header, faulty or not, resets the duplicate-key map and starts as kSkipped; only a valid
  // header sets a real kind.
  void Section(int number, const std::string& line) {
    seen_.clear();
    section_ = kSkipped;
    if (line.back() != ']') {
      Fault(number, "a section header ends with ']'");
      return;
    }
    const std::string inner = Trim(line.substr(1, line.size() - 2));
    if (inner == "broker") {
      if (brokerLine_ != 0) {
        Fault(number, "a second [broker] section (the first is on line " + std::to_string(brokerLine_) + ")");
        return;
      }
      brokerLine_ = number;
      section_ = kBroker;
      return;
    }
    if (inner == "share") {
      ShareConfig& share = result_.config.share;
      if (share.line != 0) {
        Fault(number, "a second [share] section (the first is on line " + std::to_string(share.line) + ")");
        return;
      }
      share.line = number;
      section_ = kShare;
      return;
    }
    // "station" must be followed by a space or tab and then a name: "[station  belt-1]" gives
    // "belt-1", while "[stationX]" and "[station]" fall through to "unknown section".
    if (inner.rfind("station", 0) == 0 && inner.size() > 7 && (inner[7] == ' ' || inner[7] == '\t')) {
      const std::string name = Trim(inner.substr(7));
      if (!IsTopicName(name)) {
        Fault(number, "station name '" + name + "': 1 to 32 of A-Z a-z 0-9 - _");
        return;
      }
      // Names are compared case-sensitively, and the first station with a name keeps it.
      for (const auto& s : result_.config.stations) {
        if (s.name == name) {
          Fault(number, "station '" + name + "' again (first on line " + std::to_string(s.line) + ")");
          return;
        }
      }
      StationConfig station;
      station.line = number;
      station.name = name;
      result_.config.stations.push_back(station);
      // stations and stationKeys_ grow together, so index i refers to the same station in both;
      // Station() and Finish rely on this.
      stationKeys_.emplace_back();
      section_ = kStation;
      return;
    }
    Fault(number, "unknown section [" + inner + "] (expected [broker], [station NAME] or [share])");
  }

  // Records each key's first line in the current section; a repeat is a fault and its value is
  // ignored, so the first occurrence wins.
  bool FirstTime(const Line& e) {
    const auto [it, fresh] = seen_.emplace(e.key, e.number);
    if (!fresh) Fault(e.number, "'" + e.key + "' again (first on line " + std::to_string(it->second) + ")");
    return fresh;
  }

  // Bounds are inclusive; a malformed or out-of-range value faults and returns nullopt, so the
  // field keeps its default.
  std::optional<double> Number(const Line& e, double low, double high, const char* unit) {
    const auto v = ParseNumber(e.value);
    if (!v || *v < low || *v > high) {
      std::ostringstream m;
      m.imbue(std::locale::classic());
      m << "'" << e.key << "' must be a number from " << low << " to " << high << unit << ", found '"
        << e.value << "'";
      Fault(e.number, m.str());
      return std::nullopt;
    }
    return v;
  }

  std::optional<bool> Switch(const Line& e) {
    const auto v = ParseSwitch(e.value);
    if (!v) Fault(e.number, "'" + e.key + "' must be on or off (yes/no, true/false), found '" + e.value + "'");
    return v;
  }

  std::string Path(const Line& e) {
    // An empty value is reported but still returned, so the field stays empty.
    if (e.value.empty()) Fault(e.number, "'" + e.key + "' needs a file name");
    return e.value;
  }

  // Faulty host, site, topic_root and client_id values are still stored after their fault, so
  // Finish works from whatever was given.
  void Broker(const Line& e) {
    if (!FirstTime(e)) return;
    BrokerConfig& b = result_.config.broker;
    if (e.key == "host") {
      if (e.value.empty() || e.value.find_first_of(" \t/") != std::string::npos)
        Fault(e.number, "'host' must be a host name or address, found '" + e.value + "'");
      b.host = e.value;
      b.hostLine = e.number;
    } else if (e.key == "port") {
      const auto v = ParseInt(e.value);
      if (!v || *v < 1 || *v > 65535) {
        Fault(e.number, "'port' must be 1 to 65535, found '" + e.value + "'");
      } else {
        b.port = static_cast<int>(*v);
      }
    } else if (e.key == "site") {
      if (!IsTopicName(e.value)) Fault(e.number, "'site' must be 1 to 32 of A-Z a-z 0-9 - _, found '" + e.value + "'");
      b.site = e.value;
      // Set even for an invalid site, so Finish does not add a second "needs 'site'" fault.
      siteGiven_ = true;
    } else if (e.key == "topic_root") {
      if (!IsTopicRoot(e.value))
        Fault(e.number, "'topic_root' must be levels of A-Z a-z 0-9 - _ joined by '/', no wildcards, found '" +
                            e.value + "'");
      b.topicRoot = e.value;
    } else if (e.key == "publish_interval") {
      if (const auto v = Number(e, 0.1, 1.0, " s")) b.publishInterval = *v;
    } else if (e.key == "credentials") {
      b.credentialsFile = Path(e);
      b.credentialsLine = e.number;
    } else if (e.key == "ca_file") {
      b.caFile = Path(e);
      b.caLine = e.number;
    } else if (e.key == "cert_file") {
      b.certFile = Path(e);
      b.certLine = e.number;
    } else if (e.key == "key_file") {
      b.keyFile = Path(e);
      b.keyLine = e.number;
    } else if (e.key == "plaintext") {
      if (const auto v = Switch(e)) b.plaintext = *v;
      // Recorded even when the value is invalid; it becomes the line of the plaintext notice.
      plaintextLine_ = e.number;
    } else if (e.key == "client_id") {
      if (!IsTopicName(e.value)) Fault(e.number, "'client_id' must be 1 to 32 of A-Z a-z 0-9 - _");
      b.clientId = e.value;
    } else if (e.key == "password" || e.key == "username") {
      // Secrets are refused here, so they come only from the credentials file, which
      // CheckConfigFile requires to be private.
      Fault(e.number, "'" + e.key + "' belongs in the credentials file (credentials = FILE), never here");
    } else {
      Fault(e.number, "unknown key '" + e.key + "' in [broker]");
    }
  }

  // Reached only in kStation, which Section sets right after pushing a station, so back() names
  // this section's station.
  void Station(const Line& e) {
    if (!FirstTime(e)) return;
    StationConfig& s = result_.config.stations.back();
    // The key's line is recorded before its value is checked, so a rejected 'com' does not also
    // raise "needs 'com'" in Finish.
    stationKeys_.back()[e.key] = e.number;
    if (e.key == "com") {
      const auto v = ParseInt(e.value);
      // On a bad value s.com keeps its default; the early return skips nothing else.
      if (!v || *v < 1 || *v > kMaxStationCom) {
        Fault(e.number, "'com' must be 1 to " + std::to_string(kMaxStationCom) + " (the library's ports), found '" +
                            e.value + "'");
        return;
      }
      s.com = static_cast<int>(*v);
    } else if (e.key == "remote_control") {
      if (const auto v = Switch(e)) s.remoteControl = *v;
    } else if (e.key == "host") {
      // Here 'host' is a program's file name, so any path separator is refused.
      if (e.value.empty() || e.value.find_first_of("/\\") != std::string::npos)
        Fault(e.number, "'host' must be a program's file name (trainer.exe), found '" + e.value + "'");
      s.host = e.value;
    } else if (e.key == "max_speed") {
      if (const auto v = Number(e, 0.0, kLibraryMaxSpeed, " m/s")) s.maxSpeed = *v;
    } else if (e.key == "min_elevation") {
      if (const auto v = Number(e, -kLibraryMaxElevation, kLibraryMaxElevation, "")) s.minElevation = *v;
    } else if (e.key == "max_elevation") {
      if (const auto v = Number(e, -kLibraryMaxElevation, kLibraryMaxElevation, "")) s.maxElevation = *v;
    } else if (e.key == "hr_limit") {
      const auto v = ParseInt(e.value);
      if (!v || *v < kMinHeartLimit || *v > kMaxHeartLimit) {
        Fault(e.number, "'hr_limit' must be a whole number from " + std::to_string(kMinHeartLimit) + " to " +
                            std::to_string(kMaxHeartLimit) + " bpm, found '" + e.value + "'");
      } else {
        s.heart.limit = static_cast<int>(*v);
      }
    } else if (e.key == "hr_alarm_after") {
      if (const auto v = Number(e, 1.0, 600.0, " s")) s.heart.alarmAfter = *v;
    } else if (e.key == "hr_action") {
      // "off" maps to HeartAction::none.
      if (e.value == "off") {
        s.heart.action = HeartAction::none;
      } else if (e.value == "slow") {
        s.heart.action = HeartAction::slow;
      } else if (e.value == "stop") {
        s.heart.action = HeartAction::stop;
      } else {
        Fault(e.number, "'hr_action' must be off, slow or stop, found '" + e.value + "'");
      }
    } else if (e.key == "hr_step") {
      if (const auto v = Number(e, 0.05, 5.0, " m/s")) s.heart.step = *v;
    } else if (e.key == "hr_step_every") {
      if (const auto v = Number(e, 1.0, 600.0, " s")) s.heart.stepEvery = *v;
    } else if (e.key == "hr_floor") {
      if (const auto v = Number(e, 0.0, kLibraryMaxSpeed, " m/s")) s.heart.floor = *v;
    } else {
      Fault(e.number, "unknown key '" + e.key + "' in [station " + s.name + "]");
    }
  }

  void Share(const Line& e) {
    if (!FirstTime(e)) return;
    ShareConfig& share = result_.config.share;
    if (e.key == "listen") {
      if (e.value.empty() || e.value.front() != '/')
        Fault(e.number, "'listen' must be the socket's absolute path, found '" + e.value + "'");
      share.listen = e.value;
    } else if (e.key == "hosts") {
      // "alice, 1001" gives two accounts; an empty item such as in "a,,b" faults and stops,
      // keeping the accounts already pushed, while a trailing comma yields no empty item and
      // passes.
      std::istringstream in(e.value);
      std::string account;
      while (std::getline(in, account, ',')) {
        account = Trim(account);
        if (account.empty() || account.find_first_of(" \t") != std::string::npos) {
          Fault(e.number, "'hosts' must be account names or user ids joined by ',', found '" + e.value + "'");
          return;
        }
        share.hosts.push_back(account);
      }
    } else {
      Fault(e.number, "unknown key '" + e.key + "' in [share]");
    }
  }

  // Runs once after all lines; station rules use stationKeys_ to tell a key that was given from a
  // default.
  void Finish() {
    Config& c = result_.config;
    BrokerConfig& b = c.broker;
    if (brokerLine_ == 0) {
      Fault(0, "no [broker] section");
    } else if (!siteGiven_) {
      Fault(brokerLine_, "[broker] needs 'site' (the site's name in the topics)");
    }
    // Defaults apply only when the value was not given: site "lab" gives the topic root
    // "kavtel/lab" and the client id "kavtel-bridge-lab".
    if (b.topicRoot.empty() && !b.site.empty()) b.topicRoot = "kavtel/" + b.site;
    if (b.clientId.empty() && !b.site.empty()) b.clientId = "kavtel-bridge-" + b.site;
    if (c.stations.empty() && c.share.line == 0) Fault(0, "no [station NAME] section (nor a [share] section)");

    for (std::size_t i = 0; i < c.stations.size(); ++i) {
      const StationConfig& s = c.stations[i];
      const auto& keys = stationKeys_[i];
      // One station per port the bridge opens, and per port of one program.
      for (std::size_t j = 0; j < i; ++j) {
        const StationConfig& other = c.stations[j];
        if (s.com != 0 && other.com == s.com && SameProgram(other.host, s.host))
          Fault(keys.count("com") != 0 ? keys.at("com") : s.line,
                "COM" + std::to_string(s.com) + (s.host.empty() ? "" : " of " + s.host) + " is station '" +
                    other.name + "' already");
      }
      if (keys.count("com") == 0) Fault(s.line, "[station " + s.name + "] needs 'com'");
      if (!s.host.empty()) {
        // The host program owns its session: the bridge only watches and stops.
        if (s.remoteControl) Fault(s.line, "[station " + s.name + "] is driven by a host: remote_control stays off");
        if (c.share.line == 0) Fault(s.line, "[station " + s.name + "] names a host, but there is no [share] section");
      }
      if (s.remoteControl) {
        for (const char* key : {"max_speed", "min_elevation", "max_elevation"})
          if (keys.count(key) == 0)
            Fault(s.line, "[station " + s.name + "] has remote control on and needs '" + key + "'");
      }
      // Compares whatever values are held, defaults included, when a key is missing.
      if (s.minElevation > s.maxElevation)
        Fault(s.line, "[station " + s.name + "]: min_elevation is above max_elevation");
      // The bridge acts on a belt only where it may: lowering the speed
      // needs remote control; a host's belt takes a stop and nothing else.
      const int actionLine = keys.count("hr_action") != 0 ? keys.at("hr_action") : s.line;
      if (s.heart.action == HeartAction::slow) {
        if (!s.remoteControl)
          Fault(actionLine, "[station " + s.name + "]: hr_action = slow needs remote control on" +
                                (s.host.empty() ? "" : " (a host's belt takes only hr_action = stop)"));
        for (const char* key : {"hr_step", "hr_step_every", "hr_floor"})
          if (keys.count(key) == 0) Fault(actionLine, "[station " + s.name + "]: hr_action = slow needs '" + key + "'");
      } else {
        for (const char* key : {"hr_step", "hr_step_every", "hr_floor"})
          if (keys.count(key) != 0) Fault(keys.at(key), "'" + std::string(key) + "' is for hr_action = slow only");
      }
      // A stop is allowed with remote control or on a host's belt, whose program takes stops from
      // the bridge.
      if (s.heart.action == HeartAction::stop && !s.remoteControl && s.host.empty())
        Fault(actionLine, "[station " + s.name + "]: hr_action = stop needs remote control on (or a host's belt)");
      // Checked only when hr_floor was given, against max_speed as held.
      if (s.heart.action == HeartAction::slow && keys.count("hr_floor") != 0 && s.heart.floor > s.maxSpeed)
        Fault(keys.at("hr_floor"), "[station " + s.name + "]: hr_floor is above max_speed");
    }

    // TLS: the client certificate and its key come together, with a CA.
    const bool cert = !b.certFile.empty(), key = !b.keyFile.empty();
    // Either file given without the other is blamed on the one that is present.
    if (cert != key)
      Fault(cert ? b.certLine : b.keyLine, "'cert_file' and 'key_file' come together");
    if ((cert || key) && b.caFile.empty())
      Fault(cert ? b.certLine : b.keyLine, "a client certificate needs 'ca_file' (TLS) as well");

    // The state carries health data: off this machine only over TLS, unless
    // the configuration says plaintext for it.
    if (brokerLine_ != 0 && !IsLoopbackHost(b.host) && !b.Tls()) {
      const int line = b.hostLine != 0 ? b.hostLine : brokerLine_;
      if (!b.plaintext) {
        Fault(line, "broker '" + b.host +
                        "' is not on this machine: it is reached only over TLS (give ca_file), or say "
                        "'plaintext = yes' to send health data unencrypted");
      } else {
        // A notice rather than a fault: the configuration stays usable but the warning is kept.
        result_.notices.push_back({plaintextLine_, "broker '" + b.host +
                                                       "' is not on this machine and is reached WITHOUT TLS "
                                                       "(plaintext = yes): health data travel unencrypted"});
      }
    }
  }

  // Each Parser is used for a single Run; its state builds up over the lines.
  ParseResult result_;
  SectionKind section_ = kNone;
  std::map<std::string, int> seen_;  // keys of the current section, with their lines
  std::vector<std::map<std::string, int>> stationKeys_;
  // Zero means "not seen", since real lines start at 1.
  int brokerLine_ = 0, plaintextLine_ = 0;
  bool siteGiven_ = false;
};

}  // namespace

// A fresh Parser for every call, so no state carries over between texts.
ParseResult ParseConfig(const std::string& text) { return Parser().Run(text); }

// ASCII case-insensitive equality: "Trainer.EXE" equals "trainer.exe", and two empty names are
// equal.
bool SameProgram(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The stem is cut at the last '.', or kept whole when there is none; "My Trainer.exe" with COM 3
// becomes "my-trainer" and then "my-trainer-com3", and ".exe" gives the stem "host".
std::string DefaultHostStationName(const std::string& program, int com) {
  std::string stem = program.substr(0, program.rfind('.'));
  if (stem.empty()) stem = "host";
  for (char& c : stem) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
  }
  const std::string tail = "-com" + std::to_string(com);
  // The stem is shortened so the name fits IsTopicName's 32 characters: with the tail "-com12" (6
  // characters) the stem keeps 26.
  if (stem.size() + tail.size() > 32) stem.resize(32 - tail.size());
  return stem + tail;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  std::istringstream in(host);
  std::string part;
  bool first127 = false;
  while (std::getline(in, part, '.')) {
    const auto v = ParseInt(part);
    if (!v || *v > 255 || part.size() > 3) return false;
    if (parts == 0) first127 = *v == 127;
    ++parts;
  }
  // getline gives no empty token after a trailing '.', so "127.0.0.1." needs the last check.
  return parts == 4 && first127 && host.back() != '.';
}

// stat follows links; the mask 077 catches any group or other permission bit, and the mode is
// shown in octal, such as 644.
std::optional<std::string> CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot read '" + path + "': " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "'" + path + "' is not a regular file";
  if ((st.st_mode & 077) != 0) {
    std::ostringstream m;
    m << "'" << path << "' is open to the group or to others (mode " << std::oct << (st.st_mode & 0777)
      << "): it may hold secrets; chmod 600 it";
    return m.str();
  }
  return std::nullopt;
}

// Only tries to open the file; its content is not checked here.
std::optional<std::string> CheckReadableFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read '" + path + "': " + std::strerror(errno);
  return std::nullopt;
}

// Binary mode reads the bytes unchanged; nullopt only when the file cannot be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<Credentials> ParseCredentials(const std::string& text, std::string* why) {
  Credentials c;
  bool user = false, pass = false;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // A password may hold '#' or ';': only whole-line comments here.
    const std::string line = Trim(raw);
    // Only blank lines and lines starting with '#' are skipped; ';' starts no comment in this
    // file.
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    // A line without '=' becomes a key with an empty value: a bare "password" sets an empty
    // password, while "username" without a value faults.
    const std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (key == "username" && !value.empty()) {
      c.username = value;
      user = true;
    } else if (key == "password") {
      // A repeated key overwrites the earlier one, so the last line wins.
      c.password = value;
      pass = true;
    } else {
      // The message names the line number but not its text, so no secret reaches the output.
      if (why) *why = "line " + std::to_string(number) + ": expected 'username = NAME' or 'password = SECRET'";
      return std::nullopt;
    }
  }
  if (!user || !pass) {
    if (why) *why = "needs a 'username' and a 'password' line";
    return std::nullopt;
  }
  return c;
}

ParseResult CheckConfigFile(const std::string& path) {
  ParseResult result;
  // A configuration file open to the group or others is not parsed at all: only that single line-0
  // fault is returned.
  if (const auto why = CheckPrivateFile(path)) {
    result.faults.push_back({0, *why});
    return result;
  }
  const auto text = ReadFile(path);
  if (!text) {
    result.faults.push_back({0, "cannot read '" + path + "'"});
    return result;
  }
  // The parse result replaces the empty one; the file checks below add to its faults.
  result = ParseConfig(*text);
  const BrokerConfig& b = result.config.broker;
  if (!b.credentialsFile.empty()) {
    if (const auto why = CheckPrivateFile(b.credentialsFile)) {
      result.faults.push_back({b.credentialsLine, "credentials: " + *why});
    } else {
      std::string bad;
      const auto credText = ReadFile(b.credentialsFile);
      // Credentials are parsed only when the file could be read; bad holds the reason for a parse
      // failure.
      if (credText) result.credentials = ParseCredentials(*credText, &bad);
      if (!result.credentials)
        result.faults.push_back({b.credentialsLine, "credentials '" + b.credentialsFile + "': " + (credText ? bad : "unreadable")});
    }
  }
  // The CA and the certificate need only be readable; the key must be private, like the
  // credentials.
  if (!b.caFile.empty())
    if (const auto why = CheckReadableFile(b.caFile)) result.faults.push_back({b.caLine, "ca_file: " + *why});
  if (!b.certFile.empty())
    if (const auto why = CheckReadableFile(b.certFile)) result.faults.push_back({b.certLine, "cert_file: " + *why});
  if (!b.keyFile.empty())
    if (const auto why = CheckPrivateFile(b.keyFile)) result.faults.push_back({b.keyLine, "key_file: " + *why});
  // Sorted again because the file faults were appended after the parser's sorted faults.
  std::stable_sort(result.faults.begin(), result.faults.end(),
                   [](const auto& a, const auto& c) { return a.line < c.line; });
  return result;
}

std::string FormatFault(const std::string& path, const Fault& fault) {
  if (fault.line == 0) return path + ": " + fault.message;
  return path + ":" + std::to_string(fault.line) + ": " + fault.message;
}

}  // namespace bridge
