// Camera presets: named sets of camera property values, kept in the tables camera_presets and
// camera_preset_settings and applied to the selected cameras in one step.
//
// A preset is stored as one camera_presets row and one camera_preset_settings row per setting it
// holds. Only the fourteen setting names of k_preset_settings are stored or applied; a row with any
// other name (written by another program) is passed over. The statements live on the main thread's
// connection between open and close, and every operation runs on the main thread.
#pragma once

#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/db/dbstatement.h"

#include <cstdint>

namespace qx {

class Actions;

// One setting of a preset: its stored name and the camera property it sets.
struct presetsetting_t {
    const char* name;
    CameraPropertyType property;
};

// The fourteen settings, in the order a preset is saved.
constexpr uint32_t PRESET_NUM_SETTINGS = 14;
extern const presetsetting_t k_preset_settings[PRESET_NUM_SETTINGS];

// What the add-preset dialog hands to save: a name and one value text per setting, in the order of
// k_preset_settings; an empty text leaves the setting out of the preset.
struct CameraPreset {
    String name;
    String aperture;
    String shutter_speed;
    String iso;
    String exposure;
    String quality;
    String metering_mode;
    String white_balance;
    String colour_temp;
    String focus_mode;
    String drive_mode;
    String storage;
    String control_mode;
    String mirror_lockup;
    String pixel_shift;

    // The value text of setting i of k_preset_settings.
    const String& setting(uint32_t index) const;
    String& setting(uint32_t index) { return const_cast<String&>(static_cast<const CameraPreset*>(this)->setting(index)); }
};

class Presets {
public:
    Presets() = default;
    virtual ~Presets() = default;
    Presets(const Presets&) = delete;
    Presets& operator=(const Presets&) = delete;

    // Prepares the statements on the calling thread's connection; false when one of them failed (the
    // database layer has logged it, and the operations that need it log and do nothing).
    bool open();
    void close();

    bool exists(const string_t* name);
    // Deletes the preset of that name; a name that is not stored still counts as removed.
    void remove(const string_t* name);
    // Stores the preset in place of any preset of the same name, in one transaction: when it cannot be
    // stored, the earlier preset stays as it was. True when the preset was stored; an empty name stores
    // nothing and counts as a failure.
    bool save(const CameraPreset& preset);
    // Sends each stored setting of the preset through the hub's camera setters, in row order.
    void apply(int64_t presetId, Actions& actions);

    // Raised after every successful add and remove; the preset lists compare it with their copy.
    Version m_version;

private:
    DbStatement m_exists;
    DbStatement m_delete;
    DbStatement m_insert;
    DbStatement m_insertSetting;
    DbStatement m_selectSettings;
};

}  // namespace qx
