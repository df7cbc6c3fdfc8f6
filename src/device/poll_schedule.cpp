/*
 * Holds the two fixed 20-step query tables that TKavtelPollSchedule::Step walks, and the lookup
 * from an answer code to its counter. Step picks table B when told the controller is extended,
 * else table A. It then takes the row at the current step and asks each listed query whose counter
 * is not outstanding.
 */
#include "device/poll_schedule.h"

namespace kavtel {

namespace {

// Short aliases of answer ids, used only by the two tables below.
constexpr TKavtelAnswerId kD = kaDistance;
constexpr TKavtelAnswerId kT = kaTime;
constexpr TKavtelAnswerId kS0 = kaStatus;
constexpr TKavtelAnswerId kP = kaHeartRate;
constexpr TKavtelAnswerId kS1 = kaSpeed;
constexpr TKavtelAnswerId kE = kaElevation;
constexpr TKavtelAnswerId kA = kaAcceleration;
constexpr TKavtelAnswerId kJ1 = kaEnergy;
constexpr TKavtelAnswerId kJ2 = kaPower;
constexpr TKavtelAnswerId kZ = kaError;
constexpr TKavtelAnswerId kJ0 = kaWeight;

}  // namespace

// Distance is asked at every step, time at every fourth step (0, 4, 8, 12, 16), and heart rate and
// speed in fixed slots. Each count matches the ids listed; unlisted slots are zero and never read.
const TKavtelPollSchedule::StepQueries TKavtelPollSchedule::kScheduleA[kSteps] = {
    {{kD, kT}, 2},     {{kD, kS0}, 2}, {{kD, kP}, 2}, {{kD, kS1}, 2}, {{kD, kT}, 2},
    {{kD}, 1},         {{kD, kP}, 2},  {{kD, kS1}, 2}, {{kD, kT, kE}, 3}, {{kD, kS0}, 2},
    {{kD, kP}, 2},     {{kD, kS1}, 2}, {{kD, kT, kA}, 3}, {{kD}, 1},   {{kD, kP}, 2},
    {{kD, kS1}, 2},    {{kD, kT, kE}, 3}, {{kD, kS0}, 2}, {{kD, kP}, 2}, {{kD, kS1}, 2},
};

// Same slots as schedule A, with energy added at step 0, power at 4, error at 5 and weight at 13.
const TKavtelPollSchedule::StepQueries TKavtelPollSchedule::kScheduleB[kSteps] = {
    {{kD, kT, kJ1}, 3}, {{kD, kS0}, 2}, {{kD, kP}, 2}, {{kD, kS1}, 2}, {{kD, kT, kJ2}, 3},
    {{kD, kZ}, 2},      {{kD, kP}, 2},  {{kD, kS1}, 2}, {{kD, kT, kE}, 3}, {{kD, kS0}, 2},
    {{kD, kP}, 2},      {{kD, kS1}, 2}, {{kD, kT, kA}, 3}, {{kD, kJ0}, 2}, {{kD, kP}, 2},
    {{kD, kS1}, 2},     {{kD, kT, kE}, 3}, {{kD, kS0}, 2}, {{kD, kP}, 2}, {{kD, kS1}, 2},
};

TKavtelQuery TKavtelPollSchedule::QueryOfCode(std::string_view code) {
  const TKavtelAnswerRow* row = FindAnswerRow(code);
  // A code with no table row gives kqCount, which Ended ignores.
  return row != nullptr ? row->counter : kqCount;
}

}  // namespace kavtel
