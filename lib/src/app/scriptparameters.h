// The script parameters.
#pragma once

#include "qx/core/string.h"

namespace qx {

// Script parameter values, kept per script and parameter name.
class ScriptParameters {
public:
    ScriptParameters() = default;
    virtual ~ScriptParameters() = default;
    ScriptParameters(const ScriptParameters&) = delete;
    ScriptParameters& operator=(const ScriptParameters&) = delete;

    // Reads and writes the script-parameters file; false when that cannot be done.
    bool load(const string_t* path);
    bool save(const string_t* path);
};

}  // namespace qx
