// The alert sender with the outbox on. Every alert the workers queue is
// already in the outbox; the sender keeps it until the service's TCP has
// acknowledged its bytes and the service has kept the connection open for
// OUTBOX_SETTLE after, then deletes it there. While
// the service cannot be reached, events wait, in order, and the sender tries
// again after growing pauses. It sends, before anything of its own run, what
// an earlier run left in its outbox, and, with a cluster section, what a
// lapsed member left in its own, claimed so that one member alone sends it.
//
// Runs on the alert sender's thread only; it owns its client and its
// connection to the outbox.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "daemon/run_context.h"
#include "event/quenvar.h"

namespace talmer {

/// Shortest and longest pause after a failed attempt to reach the service.
inline constexpr double OUTBOX_RETRY_FIRST_SECS = 1;
inline constexpr double OUTBOX_RETRY_MAX_SECS = 30;
/// How long the service must keep a connection open after its TCP
/// acknowledged events before they leave the outbox.
inline constexpr std::chrono::milliseconds OUTBOX_SETTLE{1000};
/// Seconds between two warnings of one kind about waiting or dropped events.
inline constexpr double OUTBOX_WARN_SECS = 60;
/// Most events written before the sender looks whether they were
/// acknowledged, and so the most deleted from the outbox in one round trip.
inline constexpr std::size_t OUTBOX_DELETE_BATCH = 500;

/// Runs the sender until the drain of the stop, then drains (run_alert_sender
/// calls it when config.outbox is set). `make_client` builds the event client.
void run_outbox_sender(RunContext& config,
                       const std::function<std::unique_ptr<QuenvarClient>()>& make_client);

}  // namespace talmer
