// The view's answers as text, from a copy of the board: JSON for the page
// and the API, the Prometheus text format for /metrics.
#pragma once

#include <optional>
#include <string>

#include "monitor/board.hpp"

namespace monitor {

// /api/status: the last sample and period, the last estimate and plan, the
// connection, the forecast, the alarms, the states as sentences, the messages.
std::string status_json(const View& v);
// /api/plan: times, flows and the predicted outlet.
std::string plan_json(const View& v);
// /api/history: the samples and periods of the copy, column by column.
std::string history_json(const View& v);
// /metrics, in the text exposition format 0.0.4.
std::string metrics_text(const View& v);

// The minutes of /api/history?minutes=N: a positive decimal number up to
// kHistoryMinutes; absent gives kDefaultMinutes. False for anything else.
inline constexpr double kDefaultMinutes = 180.0;
inline constexpr double kHistoryMinutes = 720.0;
bool parse_minutes(const std::optional<std::string>& text, double& minutes);

}  // namespace monitor
