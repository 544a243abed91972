/*
 * Follows the player object in guest memory and prints what happens to it. refreshObjects sets the
 * base addresses, onWrite sorts guest stores against them into two tables keyed by offset and pc,
 * and traceFrame and printReport print from that state. Bases are only as fresh as the last
 * refresh, so it has to run before the others have anything to track. LedgeWatch is independent
 * and reads the player pointer again on each call.
 */
#include "brackenfold/session/GameTraces.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::app {

namespace {

// An unreadable word becomes 0, so a trace line cannot tell a failed read from a real zero.
std::uint32_t word(psx::R3000Cpu& m, std::uint32_t address) {
    std::uint32_t value = 0;
    return m.read32(address, &value) ? value : 0;
}

std::int32_t signedWord(psx::R3000Cpu& m, std::uint32_t address) { return static_cast<std::int32_t>(word(m, address)); }

std::string hex(std::uint32_t value, int digits, bool upper) {
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

// The same guest byte whichever segment names it.
std::uint32_t physical(std::uint32_t address) { return address & 0x1FFFFFFF; }

// A new entry starts zeroed, and the writes test keeps its first store from counting as a change.
// Stores of 5, 5, 7 end with last 7, prev 5, writes 3 and varying 1, which never goes back to 0.
void record(StoreWatchTable& table, std::uint32_t offset, std::uint32_t pc, std::uint32_t width, std::uint32_t value) {
    StoreWatchEntry& e = table[{offset, pc}];
    if (e.writes != 0 && value != e.last) e.varying = 1;
    e.prev = e.last;
    e.last = value;
    e.size = width;
    ++e.writes;
}

} // namespace

void printStoreWatchReport(std::string_view name, const StoreWatchTable& table, std::ostream& out, bool upper) {
    std::vector<const StoreWatchTable::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    const std::size_t shown = std::min<std::size_t>(entries.size(), 96);
    // Only the shown part is ordered, by falling write count; entries with equal counts come in no
    // fixed order.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown), entries.end(),
                      [](const auto* a, const auto* b) { return a->second.writes > b->second.writes; });
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& [key, e] = *entries[i];
        // The key holds the pc as onWrite received it, and the line prints it less 4: 0x80010004
        // appears as 80010000.
        out << name << " offset=0x" << hex(key.first, 3, upper) << " store_pc=0x" << hex(key.second - 4, 8, upper)
            << " size=" << e.size << " writes=" << e.writes << " varying=" << unsigned{e.varying} << " last=0x"
            << hex(e.last, 1, upper) << " prev=0x" << hex(e.prev, 1, upper) << '\n';
    }
}

void MotionTrace::refreshObjects(psx::R3000Cpu& m) {
    std::uint32_t object = 0;
    // A failed read keeps the old object, while a pointer of zero is taken as a change and stops
    // tracking. The tables are not cleared, so they add up stores across successive objects.
    if (m.read32(kPlayerObjectPointer, &object) && object != object_) {
        object_ = object;
        ++objectChanges_;
    }
    // Cleared first, so a broken chain leaves no stale animation object to match stores against.
    animObject_ = 0;
    std::uint32_t p = 0, anim = 0;
    if (object_ != 0 && m.read32(object_ + 80, &p) && p != 0 && m.read32(p + 32, &anim)) animObject_ = anim;
}

void MotionTrace::onWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value, std::uint32_t pc) {
    ++totalWrites_;
    const std::uint32_t at = physical(address);
    if (at == physical(kControlWord)) ++controlWrites_;
    // One unsigned comparison checks both ends: a store 4 bytes below the base wraps to 0xFFFFFFFC
    // and fails. A store inside both windows goes to the object table only.
    if (object_ != 0 && at - physical(object_) < kObjectWindow) {
        ++observedWrites_;
        record(objectTable_, at - physical(object_), pc, width, value);
    } else if (animObject_ != 0 && at - physical(animObject_) < kAnimObjectWindow) {
        ++observedWrites_;
        record(animTable_, at - physical(animObject_), pc, width, value);
    }
}

void MotionTrace::traceFrame(psx::R3000Cpu& m, std::uint64_t vblank, bool held, std::ostream& err) const {
    if (object_ == 0) return;
    const std::uint32_t o = object_;
    const std::uint32_t ticket = word(m, o + 188);
    // The issuer is reached through the ticket; when either is zero, the issuer columns print 0.
    const std::uint32_t issuer = ticket != 0 ? word(m, ticket + 24) : 0;
    auto issuerWord = [&](std::uint32_t offset) { return issuer != 0 ? signedWord(m, issuer + offset) : 0; };
    err << "motion_frame vblank=" << vblank << " held=" << (held ? 1 : 0) << " px=" << signedWord(m, o + 124)
        << " py=" << signedWord(m, o + 128) << " pz=" << signedWord(m, o + 132) << " vx=" << signedWord(m, o + 100)
        << " vy=" << signedWord(m, o + 104) << " vz=" << signedWord(m, o + 108) << " ex=" << signedWord(m, o + 112)
        << " ey=" << signedWord(m, o + 116) << " ez=" << signedWord(m, o + 120) << " grav=" << signedWord(m, o + 196)
        << " flags=0x" << hex(word(m, o + 88), 1, false) << " state=0x" << hex(word(m, o + 356), 1, false)
        << " ticket=0x" << hex(ticket, 1, false) << " issuer=0x" << hex(issuer, 1, false)
        << " issuer_py=" << issuerWord(32) << " issuer_dy=" << issuerWord(164) << " issuer_prev_dy=" << issuerWord(176)
        << '\n';
}

void MotionTrace::printReport(std::ostream& out, bool upper) const {
    out << "motion_object=0x" << hex(object_, 8, upper) << " motion_anim_object=0x" << hex(animObject_, 8, upper)
        << '\n';
    out << "motion_sites=" << objectTable_.size() << " motion_anim_sites=" << animTable_.size()
        << " motion_observed_writes=" << observedWrites_ << " motion_object_changes=" << objectChanges_
        << " motion_total_writes=" << totalWrites_ << " motion_control_writes=" << controlWrites_ << '\n';
    printStoreWatchReport("motion_write", objectTable_, out, upper);
    printStoreWatchReport("motion_anim_write", animTable_, out, upper);
    out.flush();
}

void LedgeWatch::trace(psx::R3000Cpu& m, std::ostream& err) {
    ++calls_;
    std::uint32_t p = 0;
    if (!m.read32(kPlayerObjectPointer, &p) || p == 0) return;
    const std::uint32_t s = word(m, p + 356);
    // States 5, 5, 23, 23, 5 print four lines, skipping the second 5. lastState_ starts at 0, so
    // an initial state of 0 prints nothing, yet calls_ still advances and f numbers publications,
    // not lines.
    if (s != 23 && s != 24 && s == lastState_) return;
    auto triple = [&](std::uint32_t at) {
        return std::to_string(signedWord(m, at)) + ',' + std::to_string(signedWord(m, at + 4)) + ',' +
               std::to_string(signedWord(m, at + 8));
    };
    err << "ledge_watch f=" << calls_ << " state=0x" << hex(s, 1, false) << " pos=" << triple(p + 28)
        << " next=" << triple(p + 124) << " vel=" << triple(p + 100) << " carried=" << triple(p + 112)
        << " mass=" << signedWord(m, p + 52) << " grav=" << signedWord(m, p + 196) << " yaw=" << signedWord(m, p + 44)
        << " flags=0x" << hex(word(m, p + 368), 1, false) << '\n';
    lastState_ = s;
}

} // namespace brackenfold::app
