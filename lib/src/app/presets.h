// The camera presets.
#pragma once

namespace qx {

// The camera presets store: its prepared statements live between open and close.
class Presets {
public:
    Presets() = default;
    virtual ~Presets() = default;
    Presets(const Presets&) = delete;
    Presets& operator=(const Presets&) = delete;

    // Prepares the preset statements on the main thread's connection; false when they cannot be.
    bool open();
    void close();
};

}  // namespace qx
