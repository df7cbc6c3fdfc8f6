/*
 * Runs one station by turning checked commands and each tick's reading into messages under the
 * station's topic prefix, collected in out_. A command first passes the command log, so a repeated
 * id gets the first run's result. It then passes the client and lease checks before the action
 * that answers it. Tick, once per read, does these in order: reopens the port, lapses a silent
 * lease, tells link changes, follows pending stops, watches the heart rate and publishes the
 * state. Stops wait in stops_ until the belt is seen stopped long enough, their window passes, or
 * Closed ends them all.
 */
#include "station_core.h"

#include "kavtel/kavtel.h"

namespace bridge {

using nlohmann::json;

// prefix_ reads config_.name after config_ has taken the moved config, which holds only while
// config_ is declared before prefix_.
StationCore::StationCore(StationConfig config, const std::string& topicRoot, StationTimes times,
                         StationLibrary& library)
    : config_(std::move(config)),
      prefix_(topicRoot + "/" + config_.name),
      times_(times),
      library_(library),
      log_(times.rememberedIds),
      lease_(times.leaseTerm),
      supervision_(config_.heart) {}

ReplyTo StationCore::ReplyFor(const std::string& resultTopic, const ReplyTo& requested) {
  ReplyTo reply{resultTopic, requested.correlation};
  const std::string& t = requested.topic;
  // The requested topic is used only when it has no wildcards and is the result topic or lies
  // below it. With gym/t1/result, gym/t1/result/app7 passes, while gym/t1/results and
  // gym/t1/result/# fall back to gym/t1/result. The correlation is kept either way.
  if (!t.empty() && t.find_first_of("+#") == std::string::npos &&
      (t == resultTopic || t.rfind(resultTopic + "/", 0) == 0))
    reply.topic = t;
  return reply;
}

void StationCore::Publish(StationOutput::Kind kind, std::string topic, std::string payload, int qos, bool retain,
                          std::string correlation) {
  // Messages only collect in out_; nothing is sent from here.
  out_.push_back(StationOutput{kind, std::move(topic), std::move(payload), qos, retain, std::move(correlation)});
}

void StationCore::Event(json event, Time t) {
  // ts and station are set last, so they overwrite any keys of the same name in the event.
  event["ts"] = t.wallMs;
  event["station"] = config_.name;
  Publish(StationOutput::Kind::event, prefix_ + "/events", event.dump(), 1, false);
}

void StationCore::Answer(const std::string& id, const json& result) {
  const std::string text = result.dump();
  // Complete gives every reply target noted under the id: the first sender's and those of copies
  // that came while it ran. Each gets the same text with its own correlation.
  for (const ReplyTo& reply : log_.Complete(id, result))
    Publish(StationOutput::Kind::result, reply.topic, text, 1, false, reply.correlation);
}

void StationCore::Connected() {
  connected_ = true;
  Publish(StationOutput::Kind::online, prefix_ + "/online", "true", 1, true);
  republish_ = true;  // the retained state, at once
}

// --- commands ---------------------------------------------------------------

void StationCore::Refuse(const CommandFault& fault, bool noted, const ReplyTo& reply, Time t) {
  const json result = FaultResult(fault);
  Event({{"event", "command_refused"}, {"id", result["id"]}, {"error", result["error"]}, {"detail", result["detail"]}},
        t);
  // A noted fault goes through the log, so later copies of the id replay it. A busy refusal, or a
  // fault without an id, goes only to this reply.
  if (noted && fault.id) {
    Answer(*fault.id, result);
  } else {
    Publish(StationOutput::Kind::result, reply.topic, result.dump(), 1, false, reply.correlation);
  }
}

void StationCore::CommandArrived(const std::string& client, const Checked& checked, const ReplyTo& requested,
                                 const Reading& reading, Time t) {
  const ReplyTo reply = ReplyFor(prefix_ + "/result", requested);
  const CommandFault* fault = std::get_if<CommandFault>(&checked);
  const Command* command = std::get_if<Command>(&checked);
  // Even a faulty payload is deduplicated when it carried a usable id.
  const std::optional<std::string> id = fault ? fault->id : std::optional<std::string>(command->id);
  if (id) {
    std::string first;
    switch (log_.Note(*id, reply, &first)) {
      case CommandLog::Seen::answered:
        Publish(StationOutput::Kind::result, reply.topic, first, 1, false, reply.correlation);
        return;
      case CommandLog::Seen::pending:
        return;  // answered with the first run's result when it comes
      case CommandLog::Seen::busy:
        // Remembering it would take memory without bound; it is not run.
        Refuse(CommandFault{"busy", "too many commands of this station are still running; send it again later", id,
                            fault ? fault->cmd : std::optional<std::string>(CommandName(command->kind))},
               false, reply, t);
        return;
      case CommandLog::Seen::fresh:
        break;
    }
  }
  if (fault) {
    Refuse(*fault, true, reply, t);
    return;
  }
  const CommandRow& row = RowOf(command->kind);
  // A stop skips the client and lease checks; its answer comes from EndStop once the stop is
  // confirmed or its window ends.
  if (row.action == CommandAction::stop) {
    StartStop(command->id, nullptr, reading, t);
    return;
  }
  // Everything else names its client by its topic.
  if (NeedsClient(row) && (client.empty() || !IsClientName(client))) {
    Refuse(CommandFault{"no_client",
                        std::string(row.name) + " comes on " + prefix_ +
                            "/cmd/<client>, the client's own topic (1 to 64 printable characters)",
                        command->id, row.name},
           true, reply, t);
    return;
  }
  CheckLease(reading, t);  // a lapsed lease stops the belt before anyone takes it anew
  if (NeedsLease(row) && !lease_.Holds(client, t.now)) {
    const std::string holder = lease_.Holder() ? "'" + *lease_.Holder() + "' holds it" : "nobody holds it";
    Refuse(CommandFault{"not_lease_holder", std::string(row.name) + " needs the station's lease; " + holder,
                        command->id, row.name},
           true, reply, t);
    return;
  }
  Outcome outcome;
  switch (row.action) {
    case CommandAction::lease: outcome = TakeLease(client, *command, t); break;
    case CommandAction::release: outcome = ReleaseLease(client, *command, t); break;
    case CommandAction::drive: outcome = DriveBelt(*command); break;
    case CommandAction::supervise: outcome = Supervise(client, *command, t); break;
    case CommandAction::ack: outcome = Acknowledge(client, *command, t); break;
    case CommandAction::stop: return;  // started above
  }
  if (const auto* refused = std::get_if<CommandFault>(&outcome)) {
    Refuse(*refused, true, reply, t);
  } else {
    Answer(command->id, std::get<json>(outcome));
  }
}

StationCore::Outcome StationCore::TakeLease(const std::string& client, const Command& command, Time t) {
  // held means another client has the lease; the holder taking it again only renews it, with no
  // event.
  switch (lease_.Take(client, t.now)) {
    case Lease::Taken::held:
      return CommandFault{"lease_held", "the lease is held by '" + lease_.Holder().value_or("") + "'", command.id,
                          "lease"};
    case Lease::Taken::granted:
      Event({{"event", "lease_taken"}, {"client", client}}, t);
      break;
    case Lease::Taken::renewed:
      break;
  }
  // The term goes out in seconds as a double, so a 30 s term becomes 30.0.
  const double term = std::chrono::duration<double>(lease_.Term()).count();
  return json{{"id", command.id}, {"cmd", "lease"}, {"ok", true}, {"holder", client}, {"term_s", term}};
}

StationCore::Outcome StationCore::ReleaseLease(const std::string& client, const Command& command, Time t) {
  if (!lease_.Release(client, t.now))
    return CommandFault{"not_lease_holder", "'" + client + "' holds no lease of this station", command.id, "release"};
  Event({{"event", "lease_released"}, {"client", client}}, t);
  return json{{"id", command.id}, {"cmd", "release"}, {"ok", true}};
}

StationCore::Outcome StationCore::DriveBelt(const Command& command) {
  const char* name = CommandName(command.kind);
  const int rc = library_.Drive(command);
  // Any code other than KAVTEL_OK refuses the command with that code in the detail;
  // KAVTEL_DETECTING also says the controller is still being identified.
  if (rc != KAVTEL_OK)
    return CommandFault{"treadmill_refused",
                        std::string("the library refused it (code ") + std::to_string(rc) +
                            (rc == KAVTEL_DETECTING ? ": the controller is being identified)" : ")"),
                        command.id, name};
  return json{{"id", command.id}, {"cmd", name}, {"ok", true}};
}

StationCore::Outcome StationCore::Supervise(const std::string& client, const Command& command, Time t) {
  const char* name = CommandName(command.kind);
  switch (command.kind) {
    case CommandKind::hr_limit:
      // The limit is truncated to whole beats, so 150.7 becomes 150; null clears it.
      supervision_.SetLimit(command.valueNull ? std::nullopt : std::optional<int>(static_cast<int>(command.value)));
      Event({{"event", "hr_limit_set"}, {"client", client}, {"bpm", OrNull(supervision_.Limit())}}, t);
      break;
    case CommandKind::label:
      supervision_.SetLabel(command.textNull ? std::nullopt : std::optional<std::string>(command.text));
      break;
    case CommandKind::session:
      // The stage and the time remaining are each cleared by their own null, independently of each
      // other.
      supervision_.SetSession(command.textNull ? std::nullopt : std::optional<std::string>(command.text),
                              command.valueNull ? std::nullopt : std::optional<double>(command.value), t.wallMs);
      break;
    default:
      break;
  }
  republish_ = true;  // the state shows it at the next tick
  return json{{"id", command.id}, {"cmd", name}, {"ok", true}};
}

StationCore::Outcome StationCore::Acknowledge(const std::string& client, const Command& command, Time t) {
  // command.text names the alarm; the ack fails when the station's alarm is not that one.
  if (!supervision_.Ack(command.text, client, t.wallMs))
    return CommandFault{"no_alarm", "the station's alarm is not " + command.text, command.id, "ack"};
  Event({{"event", "alarm_acked"}, {"alarm", command.text}, {"client", client}}, t);
  republish_ = true;
  return json{{"id", command.id}, {"cmd", "ack"}, {"ok", true}};
}

// The heart rate against the limit. An alarm is an event and stays in the
// state; the station's own action follows the rule: a lowered speed
// through the speed command's library call, or the station's own stop.
void StationCore::Watch(const Reading& reading, Time t) {
  const Supervision::Found found = supervision_.Tick(reading, t.now, t.wallMs);
  if (found.alarm) {
    Event({{"event", found.alarm}, {"bpm", OrNull(reading.heartRate)}, {"limit_bpm", OrNull(supervision_.Limit())}},
          t);
    republish_ = true;
  }
  if (found.stop) {
    Event({{"event", "hr_action"}, {"action", "stop"}, {"cause", "hr_above"}}, t);
    StartStop(std::nullopt, "hr_above", reading, t);
  }
  // The stop above happens regardless of remote control. The slowdown calls the library only when
  // remote control is on, needs no lease, and its event says whether the library took it.
  if (found.slowTo && config_.remoteControl) {
    Command slow;
    slow.kind = CommandKind::speed;
    slow.value = *found.slowTo;
    const int rc = library_.Drive(slow);
    json e{{"event", "hr_action"}, {"action", "slow"}, {"cause", "hr_above"}, {"speed_mps", slow.value},
           {"done", rc == KAVTEL_OK}};
    if (rc != KAVTEL_OK) e["detail"] = "the library refused it (code " + std::to_string(rc) + ")";
    Event(std::move(e), t);
  }
}

// A lease whose holder fell silent stops the belt it was driving.
void StationCore::CheckLease(const Reading& reading, Time t) {
  // Lapse yields the silent holder's name; the stop it starts carries no id, so only events tell
  // of it.
  if (const auto lapsed = lease_.Lapse(t.now)) {
    Event({{"event", "lease_lapsed"}, {"client", *lapsed}}, t);
    StartStop(std::nullopt, "lease_lapsed", reading, t);
  }
}

// --- stops -------------------------------------------------------------------

void StationCore::StartStop(const std::optional<std::string>& id, const char* cause, const Reading& reading, Time t) {
  PendingStop stop;
  stop.id = id;
  stop.cause = cause;
  stop.deadline = t.now + times_.stopWindow;
  if (closing_) {
    // The close's stop group is on its way; the stop is answered with it.
    stops_.push_back(stop);
    return;
  }
  // Whether the belt already stood still is judged only on a working link, before the stop is
  // pressed.
  stop.alreadyStopped = reading.link == KAVTEL_LINK_OK && reading.state == KAVTEL_STATE_STOP;
  // The stop is sent at once when the library accepts it; otherwise FollowStops presses again each
  // tick until the deadline.
  SendStop(stop, t);
  stops_.push_back(stop);
}

void StationCore::SendStop(PendingStop& stop, Time t) {
  // A stop succeeds in being pressed at most once; a failed press leaves sent false for the next
  // try.
  if (stop.sent || library_.PressStop() != KAVTEL_OK) return;
  stop.sent = true;
  StopEvent("stop_sent", stop, t);
}

void StationCore::EndStop(const PendingStop& stop, bool confirmed, const char* detail, Time t) {
  StopEvent(confirmed ? "stop_confirmed" : "stop_not_confirmed", stop, t);
  // A stop started by a heart alarm or a lapsed lease has no id, so it ends with its event only.
  if (!stop.id) return;
  // ok stays true even when the stop is unconfirmed; confirmed and detail tell the outcome.
  json result{{"id", *stop.id}, {"cmd", "stop"}, {"ok", true}, {"confirmed", confirmed},
              {"already_stopped", stop.alreadyStopped}};
  if (detail) result["detail"] = detail;
  Answer(*stop.id, result);
}

void StationCore::StopEvent(const char* event, const PendingStop& stop, Time t) {
  json e{{"event", event}, {"id", OrNull(stop.id)}};
  if (stop.cause) e["cause"] = stop.cause;
  Event(std::move(e), t);
}

// A stop is confirmed once it was sent and the library has reported the
// belt stopped, on a working line, for long enough that the controller's
// own status answer says so; a break in the line or a belt that moves
// again starts that time anew. Past its window it ends unconfirmed.
void StationCore::FollowStops(const Reading& r, Time t) {
  for (auto it = stops_.begin(); it != stops_.end();) {
    SendStop(*it, t);
    if (it->sent && r.link == KAVTEL_LINK_OK && r.state == KAVTEL_STATE_STOP) {
      if (!it->stoppedSince) it->stoppedSince = t.now;
    } else {
      it->stoppedSince.reset();
    }
    // With stoppedFor at 2 s, a stop sent at 0 s and seen stopped from 0.5 s is confirmed at the
    // first tick at or after 2.5 s. A lost link at 1 s would restart the count.
    const bool stopped = it->stoppedSince && t.now - *it->stoppedSince >= times_.stoppedFor;
    if (stopped || t.now >= it->deadline) {
      // Past the deadline, the detail tells whether the press never got through or the belt never
      // reported stopped.
      EndStop(*it, stopped,
              stopped     ? nullptr
              : it->sent ? "the controller did not report the belt stopped in time"
                         : "the treadmill was not reachable: the stop could not be sent",
              t);
      it = stops_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- the read --------------------------------------------------------------

void StationCore::Reopen(Time t) {
  if (open_ || t.now < nextOpen_) return;
  open_ = library_.Open();
  if (open_) return;
  // A failed open waits reopenPeriod before the next try.
  nextOpen_ = t.now + times_.reopenPeriod;
  // The failure is said once; openFailureSaid_ is not reset here, so later failures stay quiet.
  if (!openFailureSaid_)
    Publish(StationOutput::Kind::say, "",
            "station " + config_.name + ": COM" + std::to_string(config_.com) + " does not open; trying again", 0,
            false);
  openFailureSaid_ = true;
}

// A change of the link is told once the station's connection is up: an
// event published before it (at start, while the broker is away) would be
// lost, so the change waits and is told against the last one told.
void StationCore::TellLink(const Reading& r, Time t) {
  // While disconnected, lastLink_ keeps its old value, so the change is told once the connection
  // is up.
  if (r.link == lastLink_ || !connected_) return;
  // Lost to identifying gives link_back, and lost to ok gives link_back and identified.
  // Identifying to ok gives identified only, and ok to identifying tells nothing.
  if (r.link == KAVTEL_LINK_LOST) {
    Event({{"event", "link_lost"}}, t);
  } else if (lastLink_ == KAVTEL_LINK_LOST) {
    Event({{"event", "link_back"}}, t);
  }
  if (r.link == KAVTEL_LINK_OK) Event({{"event", "identified"}, {"version", OrNull(r.version)}}, t);
  lastLink_ = r.link;
}

void StationCore::PublishState(const Reading& r, Time t) {
  if (!connected_) return;  // kept as the latest reading only
  // The sequence counts published states only; the state is retained, so the broker keeps the
  // latest for new subscribers.
  json state = StateDocument(r, ++sequence_, t.wallMs, config_.host);
  supervision_.AddTo(state, r, t.wallMs);
  Publish(StationOutput::Kind::state, prefix_ + "/state", state.dump(), 0, true);
  lastPublish_ = t.now;
  republish_ = false;
}

void StationCore::Tick(const Reading& r, bool connected, Time t) {
  connected_ = connected;
  Reopen(t);
  // The lease lapse comes before FollowStops, so a stop it starts is followed in the same tick.
  CheckLease(r, t);
  TellLink(r, t);
  FollowStops(r, t);
  Watch(r, t);
  // Half a read period early, so that the reads' own spacing never
  // stretches the gap beyond the interval.
  const bool due = t.now + times_.readPeriod / 2 >= lastPublish_ + times_.publishInterval;
  // A state goes out on any change of reading, on a pending request for one, or when due.
  if (republish_ || r != last_ || due) PublishState(r, t);
  last_ = r;
}

void StationCore::Closed(int rc, bool stopConfirmed, const Reading& reading, bool connected, Time t,
                         const char* why) {
  connected_ = connected;
  // port_closed is told only for a clean close.
  if (rc == KAVTEL_OK) Event({{"event", "port_closed"}, {"stop_confirmed", stopConfirmed}}, t);
  const bool confirmed = rc == KAVTEL_OK && stopConfirmed;
  // Every pending stop ends here, confirmed only when the close succeeded and confirmed its own
  // stop, with why as its detail.
  for (const auto& stop : stops_) EndStop(stop, confirmed, why, t);
  stops_.clear();
  // The last state goes out before online turns false, and both are retained.
  PublishState(reading, t);
  Publish(StationOutput::Kind::online, prefix_ + "/online", "false", 1, true);
}

}  // namespace bridge
