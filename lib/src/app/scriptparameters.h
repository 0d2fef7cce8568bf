// The script parameters: per script and parameter name, the value a user last gave and whether the
// parameter is enabled, kept in the data folder's "<stem>_scriptparameters.json". Main thread only.
#pragma once

#include "qx/core/string.h"

#include <memory>
#include <vector>

namespace qx {

struct ScriptParameterEntry {
    String key;  // the script's file name, '|' and the parameter name
    String value;
    bool is_enabled = false;
};

class ScriptParameters {
public:
    ScriptParameters() = default;
    virtual ~ScriptParameters() = default;
    ScriptParameters(const ScriptParameters&) = delete;
    ScriptParameters& operator=(const ScriptParameters&) = delete;

    // Fills the store from the file; entries not in the file stay as they are. False when the file
    // could not be read or parsed.
    bool load(const string_t* path);
    // Writes the file, or deletes it when the store is empty. False when that failed.
    bool save(const string_t* path);

    // Scripts of the same file name in different folders share their entries.
    bool find(const char* script_path, const char* name, bool* enabled, String* value) const;
    void set(const char* script_path, const char* name, bool enabled, const char* value);
    // The entry of a key, inserted when missing; null for an empty key.
    ScriptParameterEntry* entry(const String& key);

    uint64_t size() const { return m_entries.size(); }

private:
    // Sorted by key, byte-wise.
    std::vector<std::unique_ptr<ScriptParameterEntry>> m_entries;
};

}  // namespace qx
