/*
 * Compares the ledge record read from the guest with the one kept from the call before, and prints
 * a line when either let-go counter has changed.
 */
#include "brackenfold/session/LedgeLetGoTrace.hpp"

#include <ostream>

#include "brackenfold/disc/RetailIdentity.hpp"

namespace brackenfold::app {

namespace {
// Prints guest words as signed numbers: 0xFFFFFFFF becomes -1.
std::int32_t s(std::uint32_t v) { return static_cast<std::int32_t>(v); }
} // namespace

void LedgeLetGoTrace::trace(psx::R3000Cpu& machine, std::ostream& err) {
    const game::LedgeTraceRecord r = game::readLedgeTraceRecord(machine);
    // previous_ stays as it was, so let-goes counted meanwhile show at the next valid record.
    if (!r.valid) return;
    if (r.letGoFromLatch != previous_.letGoFromLatch || r.letGoFromTicket != previous_.letGoFromTicket) {
        // If both counters moved, the ticket cause is the one named; the totals show both.
        err << "ledge_letgo="
            << (r.letGoFromTicket != previous_.letGoFromTicket ? "no_ticket_reissued" : "latch_read_input_as_away")
            << " from_latch=" << r.letGoFromLatch << " from_ticket=" << r.letGoFromTicket
            << " ledge_checks=" << r.ledgeChecks << " (+" << static_cast<std::uint32_t>(r.ledgeChecks - previous_.ledgeChecks)
            << ") last_verdict=" << game::formatLedgeVerdict(r.lastVerdict) << " contact_y=" << s(r.contactY)
            << " facing_dot=" << s(r.facingDot) << " normal=" << s(r.normal[0]) << ',' << s(r.normal[1]) << ','
            << s(r.normal[2]) << " facing=" << s(r.facing[0]) << ',' << s(r.facing[1]) << '\n';
    }
    // Kept even when nothing was printed, so (+n) counts the checks since the last valid record,
    // not since the last line.
    previous_ = r;
}

game::LedgeDisplacedWords retailLedgeDisplacedWords() {
    namespace w = disc::retail_identity::words;
    // The braces fill by position, so this order must match the fields of LedgeDisplacedWords.
    return {w::ledge_check_verdict.words[0], w::ledge_letgo_from_latch.words[0], w::ledge_letgo_from_ticket.words[0],
            w::ledge_humanoid_state.words[0], w::ledge_facing_inputs.words[0]};
}

} // namespace brackenfold::app
