#pragma once

// The licence and notice texts built into the executable, as "--licenses"
// lists them and the notices viewer shows them.

#include <cstdint>
#include <string>
#include <vector>

#include "brackenfold/host/NoticeViewer.hpp"

namespace brackenfold::app {

struct EmbeddedNotice {
    std::string title;
    const std::uint8_t* data = nullptr; // inside the executable; not terminated
    std::uint64_t size = 0;
};

// The notices present in this build, in table order; missing or empty ones
// are left out.
std::vector<EmbeddedNotice> loadEmbeddedNotices();

// One viewer document per notice, in the same order, each text exactly the
// notice's bytes.
std::vector<host::NoticeDocument> noticeDocuments(const std::vector<EmbeddedNotice>& notices);

} // namespace brackenfold::app
