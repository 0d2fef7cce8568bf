// The camera presets.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it holds nothing.
class Presets {
public:
    Presets() = default;
    virtual ~Presets() = default;
    Presets(const Presets&) = delete;
    Presets& operator=(const Presets&) = delete;
};

}  // namespace qx
