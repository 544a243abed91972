/*
 * Builds a run's save paths from its options; the default card path follows the saves folder.
 */
#include "brackenfold/session/SessionFiles.hpp"

#include "brackenfold/session/Options.hpp"

namespace brackenfold::app {

std::filesystem::path savesFolderOf(const Options& options) {
    return options.data_root.empty() ? std::filesystem::path("saves") : options.data_root / "saves";
}

std::filesystem::path memoryCardPathOf(const Options& options) {
    // A card option that is set but empty falls back to the default card.
    return options.memory_card_set && !options.memory_card.empty() ? options.memory_card
                                                                   : savesFolderOf(options) / kMemoryCardName;
}

} // namespace brackenfold::app
