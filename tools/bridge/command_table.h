// The bridge's commands, one row each: its name, its fields and their
// types, the check of its values against the station, who may send it and
// the library call that carries it out. The keys a key command presses are
// a table of their own. Everything that reads a command (the checks, the
// station, the device) reads these rows; a new command is a new row.
#ifndef KAVTEL_BRIDGE_COMMAND_TABLE_H
#define KAVTEL_BRIDGE_COMMAND_TABLE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge_config.h"

namespace bridge {

enum class CommandKind { stop, lease, release, speed, elevation, acceleration, key, hr_limit, ack, label, session };
enum class KeyName { start, stop, plus, minus, up, down };

// A station's label and a session's stage name: at most this many bytes.
constexpr std::size_t kMaxLabelBytes = 32;
// A session's time remaining: at most a day.
constexpr double kMaxSessionSeconds = 86400;

struct Command {
  std::string id;
  CommandKind kind = CommandKind::stop;
  double value = 0;  // speed m/s, elevation, acceleration index, heart-rate limit, seconds remaining
  bool valueNull = false;  // a number field given as null: cleared
  KeyName key = KeyName::stop;
  bool pressed = false;
  std::string text;  // an alarm's name, a label, a stage
  bool textNull = false;  // a text field given as null: cleared
};

// Why a command is not carried out. code is one of: payload_too_large,
// malformed_json, not_an_object, missing_field, wrong_type, bad_id,
// unknown_field, unknown_command, out_of_range, expired, unknown_station,
// remote_control_off (these from CheckCommand), and busy, no_client,
// lease_held, not_lease_holder, treadmill_refused, no_alarm (from the
// station, which holds the ids, the lease and the alarms).
struct CommandFault {
  std::string code;
  std::string detail;
  std::optional<std::string> id;  // when the payload carried a usable one
  std::optional<std::string> cmd;
};

// What a command's field holds, and where the checked value goes.
enum class FieldType {
  number,        // a finite JSON number, into Command::value
  numberOrNull,  // the same, or null (Command::valueNull)
  keyName,       // a string naming a row of the key table, into Command::key
  boolean,       // true or false, into Command::pressed
  text,          // a string, into Command::text
  textOrNull,    // the same, or null (Command::textNull)
};

struct CommandField {
  const char* name;
  FieldType type;
};

// What the station does with a checked command.
enum class CommandAction {
  stop,       // presses the stop key and confirms the stop: anyone, on any topic, remote control off too
  lease,      // takes or renews the client's lease
  release,    // gives the client's lease up
  drive,      // the row's library call, for the lease holder only
  supervise,  // sets what the station shows and watches (limit, label, session), for the lease holder only
  ack,        // acknowledges the station's alarm: any named client, remote control off too
};

struct CommandRow {
  CommandKind kind;
  const char* name;
  std::vector<CommandField> fields;  // besides id, cmd, ts and ttl_ms; each required
  // The values against the library's and the station's limits, once their
  // types are right; none when the types say it all.
  std::optional<CommandFault> (*check)(const Command&, const StationConfig&);
  CommandAction action;
  // The library call of a drive (its return code), on port com.
  int (*call)(int com, const Command&);
};

// Everything but stop comes on the client's own topic; everything but
// stop and ack from a station with remote control on; a drive and what
// the station supervises need the station's lease as well.
inline bool NeedsClient(const CommandRow& row) { return row.action != CommandAction::stop; }
inline bool NeedsRemoteControl(const CommandRow& row) {
  return row.action != CommandAction::stop && row.action != CommandAction::ack;
}
inline bool NeedsLease(const CommandRow& row) {
  return row.action == CommandAction::drive || row.action == CommandAction::supervise;
}

// Every command, in the order the documentation lists them.
const std::vector<CommandRow>& CommandRows();
const CommandRow& RowOf(CommandKind kind);
const CommandRow* RowNamed(const std::string& name);
const char* CommandName(CommandKind kind);
// "stop, lease, ..., key": the names, for a refusal's detail.
const std::string& CommandNames();

struct KeyRow {
  KeyName key;
  const char* name;
  int (*press)(int com, int pressed);  // the library's key function
};

const std::vector<KeyRow>& KeyRows();
const KeyRow& RowOf(KeyName key);
const KeyRow* KeyNamed(const std::string& name);
const std::string& KeyNames();

}  // namespace bridge

#endif
