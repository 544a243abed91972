/*
 * Switches the game between one frame per tick and the high rate by swapping one guest
 * instruction. Opening writes the word first, then the hook context, the table's rate flag, the
 * refresher, the caller's flag and the pacing; closing resets the table before it touches the
 * word.
 */
#include "brackenfold/game/SwapGate.hpp"

#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

WordPatchSite swapGatePatchSite() {
    return WordPatchSite{"vscallback_swap_gate", kSwapGateAddress,
                         disc::retail_identity::words::vscallback_swap_gate.words[0], kSwapGateOpenWord};
}

SwapGateController::SwapGateController(psx::R3000Cpu& machine, HookTable& table, std::uint32_t highRetimeMultiplier,
                                       LiveHookRefresher& refresher, bool& highRate,
                                       std::function<void(bool)> applyPacing, WordPatchSite gate)
    : machine_(machine), table_(table), highRetimeMultiplier_(highRetimeMultiplier), refresher_(refresher),
      highRate_(highRate), applyPacing_(std::move(applyPacing)), gate_(gate) {}

bool SwapGateController::operator()(bool on) {
    HookContext& context = table_.context;
    if (on) {
        // The gate opens only from the game's own word, so a second open in a row returns false
        // here with the context and its counters untouched.
        const auto word = readPatchSiteWord(machine_, gate_.address);
        if (!word || *word != gate_.originalWord) return false;
        if (!machine_.write32(gate_.address, gate_.replacementWord)) return false;
        context.retimeMultiplier = highRetimeMultiplier_ != 0 ? highRetimeMultiplier_ : 1;
        context.frameCounter = 0;
        context.fadeCounter = 0;
        context.tick = 1;
        table_.highRate = 1;
        refresher_();
    } else {
        // The context returns to one frame per tick whatever the gate holds.
        table_.highRate = 0;
        context.retimeMultiplier = 1;
        context.frameCounter = 0;
        context.fadeCounter = 0;
        context.tick = 1;
        const auto word = readPatchSiteWord(machine_, gate_.address);
        if (!word || *word != gate_.replacementWord) return false;
        if (!machine_.write32(gate_.address, gate_.originalWord)) return false;
    }
    // Reached only once the gate word has been written, so a refused switch leaves this flag and
    // the pacing alone.
    highRate_ = on;
    if (applyPacing_) applyPacing_(on);
    return true;
}

} // namespace brackenfold::game
