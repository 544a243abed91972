#pragma once

#include <stdexcept>
#include <string>

namespace brackenfold::core {

// The system's own error: a fixed English text, returned unchanged by what().
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace brackenfold::core
