// The script parameters.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it holds nothing.
class ScriptParameters {
public:
    ScriptParameters() = default;
    virtual ~ScriptParameters() = default;
    ScriptParameters(const ScriptParameters&) = delete;
    ScriptParameters& operator=(const ScriptParameters&) = delete;
};

}  // namespace qx
