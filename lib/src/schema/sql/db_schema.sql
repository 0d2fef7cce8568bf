-- Catalogue schema, version 2.
--
-- Runs on every open: every statement is idempotent, so a new file gets the whole layout and an
-- existing one is left as it is. Rows of schema_version are written by the program after each
-- successful schema step, never by this text.
--
-- Conventions: ids are INTEGER PRIMARY KEY AUTOINCREMENT (never reused); enumerations are stored as
-- their names; flags are 0 or 1; rectangles are four REAL columns _left, _top, _right, _bottom in the
-- range 0.0 to 1.0; date columns hold the UTC date and time as text. Every connection enforces the
-- FOREIGN KEY clauses: a reference to no row is NULL (never -1), and deletes cascade or set NULL as
-- each clause says.

-- Version tracking.
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- Reference data: one row per make and model, as the cameras name themselves in their device
-- information. Filled by the reference data text.
CREATE TABLE IF NOT EXISTS camera_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    make TEXT NOT NULL,
    model TEXT NOT NULL,
    sensor_width INTEGER,          -- sensor width in pixels
    sensor_height INTEGER,         -- sensor height in pixels
    release_year INTEGER,
    supported TEXT DEFAULT 'UNKNOWN' CHECK(supported IN ('YES', 'NO', 'UNKNOWN')),
    UNIQUE(make, model)
);

-- One row per physical camera ever seen.
CREATE TABLE IF NOT EXISTS cameras (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_model_id INTEGER NOT NULL,
    uuid TEXT NOT NULL,            -- identifier of this camera instance (the camera key)
    serial_number TEXT NOT NULL,
    status TEXT DEFAULT 'Absent' CHECK(status IN ('Absent', 'Lost', 'Disconnected', 'Ready', 'Busy', 'Error')),
    batch_num INTEGER DEFAULT 0,
    offset_from_localtime_ms INTEGER DEFAULT 0,   -- camera clock minus local time
    download_rate REAL DEFAULT 0.0,               -- bytes per second
    num_photos_taken INTEGER DEFAULT 0,
    num_photos_failed INTEGER DEFAULT 0,
    num_downloads_complete INTEGER DEFAULT 0,
    num_downloads_failed INTEGER DEFAULT 0,
    num_autofocus INTEGER DEFAULT 0,
    photos_per_capture INTEGER DEFAULT 1,
    num_cards INTEGER DEFAULT 0,
    capture_is_supported INTEGER DEFAULT 0 CHECK(capture_is_supported IN (0, 1)),
    capture_is_enabled INTEGER DEFAULT 0 CHECK(capture_is_enabled IN (0, 1)),
    capture_is_pending INTEGER DEFAULT 0 CHECK(capture_is_pending IN (0, 1)),
    autofocus_is_supported INTEGER DEFAULT 0 CHECK(autofocus_is_supported IN (0, 1)),
    autofocus_is_pending INTEGER DEFAULT 0 CHECK(autofocus_is_pending IN (0, 1)),
    autofocus_is_focused INTEGER DEFAULT 0 CHECK(autofocus_is_focused IN (0, 1)),
    powersource TEXT DEFAULT 'AC' CHECK(powersource IN ('AC', 'Battery', 'Unknown')),
    battery_level INTEGER DEFAULT 0,              -- percent
    video_is_supported INTEGER DEFAULT 0 CHECK(video_is_supported IN (0, 1)),
    video_is_enabled INTEGER DEFAULT 0 CHECK(video_is_enabled IN (0, 1)),
    video_is_pending INTEGER DEFAULT 0 CHECK(video_is_pending IN (0, 1)),
    video_elapsed_ms INTEGER DEFAULT 0,
    bulb_is_supported INTEGER DEFAULT 0 CHECK(bulb_is_supported IN (0, 1)),
    bulb_is_enabled INTEGER DEFAULT 0 CHECK(bulb_is_enabled IN (0, 1)),
    bulb_is_pending INTEGER DEFAULT 0 CHECK(bulb_is_pending IN (0, 1)),
    mirrorlockup_is_supported INTEGER DEFAULT 0 CHECK(mirrorlockup_is_supported IN (0, 1)),
    mirrorlockup_is_enabled INTEGER DEFAULT 0 CHECK(mirrorlockup_is_enabled IN (0, 1)),
    mirrorlockup_is_up INTEGER DEFAULT 0 CHECK(mirrorlockup_is_up IN (0, 1)),
    shutterbutton_is_supported INTEGER DEFAULT 0 CHECK(shutterbutton_is_supported IN (0, 1)),
    shutterbutton_state TEXT DEFAULT 'Off' CHECK(shutterbutton_state IN ('Off', 'Half', 'Full')),
    powerzoom_is_supported INTEGER DEFAULT 0 CHECK(powerzoom_is_supported IN (0, 1)),
    powerzoom_is_pending INTEGER DEFAULT 0 CHECK(powerzoom_is_pending IN (0, 1)),
    powerzoom_position INTEGER DEFAULT 0,
    powerzoom_target INTEGER DEFAULT -1,          -- -1: no target
    liveview_is_supported INTEGER DEFAULT 0 CHECK(liveview_is_supported IN (0, 1)),
    liveview_is_zoom_supported INTEGER DEFAULT 0 CHECK(liveview_is_zoom_supported IN (0, 1)),
    liveview_is_dof_supported INTEGER DEFAULT 0 CHECK(liveview_is_dof_supported IN (0, 1)),
    liveview_is_focus_supported INTEGER DEFAULT 0 CHECK(liveview_is_focus_supported IN (0, 1)),
    liveview_is_enabled INTEGER DEFAULT 0 CHECK(liveview_is_enabled IN (0, 1)),
    liveview_is_zoom_enabled INTEGER DEFAULT 0 CHECK(liveview_is_zoom_enabled IN (0, 1)),
    liveview_is_dof_enabled INTEGER DEFAULT 0 CHECK(liveview_is_dof_enabled IN (0, 1)),
    liveview_num_frames INTEGER DEFAULT 0,
    liveview_fps INTEGER DEFAULT 0,
    liveview_videofps INTEGER DEFAULT 0,
    liveview_sensor_width INTEGER DEFAULT 0,
    liveview_sensor_height INTEGER DEFAULT 0,
    liveview_sensor_region_left REAL DEFAULT 0.0,
    liveview_sensor_region_top REAL DEFAULT 0.0,
    liveview_sensor_region_right REAL DEFAULT 0.0,
    liveview_sensor_region_bottom REAL DEFAULT 0.0,
    liveview_af_region_left REAL DEFAULT 0.0,
    liveview_af_region_top REAL DEFAULT 0.0,
    liveview_af_region_right REAL DEFAULT 0.0,
    liveview_af_region_bottom REAL DEFAULT 0.0,
    node_id INTEGER,                              -- the node the camera is attached to
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(uuid),
    FOREIGN KEY (camera_model_id) REFERENCES camera_models(id) ON DELETE CASCADE,
    FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE SET NULL
);

-- User-defined data per camera: one row per camera.
CREATE TABLE IF NOT EXISTS camera_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id INTEGER NOT NULL,
    name TEXT,                     -- the user's name for the camera
    group_name TEXT,
    orientation TEXT DEFAULT 'None' CHECK(orientation IN ('None', 'Rotate270', 'Rotate180', 'Rotate90', 'FlipY', 'InverseTranspose', 'FlipX', 'Transpose')),
    trigger_index INTEGER,
    notes TEXT,
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(camera_id),
    FOREIGN KEY (camera_id) REFERENCES cameras(id) ON DELETE CASCADE
);

-- One value per property type per camera.
CREATE TABLE IF NOT EXISTS camera_properties (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id INTEGER NOT NULL,
    property_type TEXT NOT NULL CHECK(property_type IN ('Aperture', 'ShutterSpeed', 'ISO', 'Exposure', 'Quality', 'ProgramMode', 'MeteringMode', 'FocusMode', 'DriveMode', 'WhiteBalance', 'ColourTemperature', 'Storage', 'MirrorLockup', 'PixelShiftMode', 'ControlMode')),
    is_writeable INTEGER DEFAULT 0 CHECK(is_writeable IN (0, 1)),
    value TEXT,                    -- current value text
    range_json TEXT,               -- JSON array of the available values
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(camera_id, property_type),
    FOREIGN KEY (camera_id) REFERENCES cameras(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS camera_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- Cameras to groups, many to many.
CREATE TABLE IF NOT EXISTS camera_group_memberships (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id INTEGER NOT NULL,
    group_id INTEGER NOT NULL,
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(camera_id, group_id),
    FOREIGN KEY (camera_id) REFERENCES cameras(id) ON DELETE CASCADE,
    FOREIGN KEY (group_id) REFERENCES camera_groups(id) ON DELETE CASCADE
);

-- Computers of the grid.
CREATE TABLE IF NOT EXISTS nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    address TEXT NOT NULL,         -- network address, the node key
    endpoint TEXT,
    name TEXT,
    status TEXT DEFAULT 'Disconnected' CHECK(status IN ('Disconnected', 'Pending', 'Ready', 'Busy', 'Error')),
    network_mode TEXT DEFAULT 'P2P' CHECK(network_mode IN ('P2P', 'Master', 'Slave')),
    is_manual INTEGER NOT NULL DEFAULT 0 CHECK(is_manual IN (0, 1)),
    is_network INTEGER NOT NULL DEFAULT 0 CHECK(is_network IN (0, 1)),
    is_liveview_consumer INTEGER NOT NULL DEFAULT 0 CHECK(is_liveview_consumer IN (0, 1)),
    transfer_rate REAL DEFAULT 0.0,   -- bytes per second
    mps_in REAL DEFAULT 0.0,          -- incoming bandwidth, MB/s
    mps_out REAL DEFAULT 0.0,         -- outgoing bandwidth, MB/s
    ping INTEGER DEFAULT 0,           -- latency, ms
    disk_space INTEGER DEFAULT 0,     -- free bytes
    mem_usage INTEGER DEFAULT 0,      -- bytes
    version TEXT,
    platform TEXT,
    offset_from_localtime_ms INTEGER DEFAULT 0,
    init_ms INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(address)
);

CREATE TABLE IF NOT EXISTS camera_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- One value per setting per preset.
CREATE TABLE IF NOT EXISTS camera_preset_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    preset_id INTEGER NOT NULL,
    setting_name TEXT NOT NULL,
    setting_value TEXT,
    UNIQUE(preset_id, setting_name),
    FOREIGN KEY (preset_id) REFERENCES camera_presets(id) ON DELETE CASCADE
);

-- Barcodes found in photos.
CREATE TABLE IF NOT EXISTS barcodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    is_hidden INTEGER NOT NULL DEFAULT 0 CHECK(is_hidden IN (0, 1)),
    info TEXT,                     -- decoded content
    format TEXT,                   -- barcode format name
    display_text TEXT,             -- readable text
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,
    origin TEXT CHECK(origin IN ('PHOTO', 'APP', 'LIVEVIEW')),
    location_left REAL,            -- position in the image
    location_top REAL,
    location_right REAL,
    location_bottom REAL,
    photo_id INTEGER,
    camera_id INTEGER,
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE SET NULL,
    FOREIGN KEY (camera_id) REFERENCES cameras(id) ON DELETE SET NULL
);

-- Photos and videos, wherever they are.
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    owner TEXT,
    camera_id INTEGER,
    node_id INTEGER,               -- node holding the photo
    location TEXT DEFAULT 'Camera' CHECK(location IN ('Orphaned', 'Deleted', 'Camera', 'Local Disk')),
    name TEXT,                     -- file name
    original_name TEXT,            -- file name on the camera
    original_path TEXT,            -- path on the camera
    computed_name TEXT,            -- name from the naming rules
    session_name TEXT,
    date_captured DATETIME,
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,
    origin TEXT,
    hash TEXT,                     -- hash of the contents
    barcode_info TEXT,
    barcode_format TEXT,
    extension TEXT,
    aperture TEXT,
    shutter_speed TEXT,
    iso TEXT,
    focal_length TEXT,
    persistent_id TEXT,            -- persistent identifier on the camera
    filename TEXT,                 -- full file path
    barcode_location_left REAL,
    barcode_location_top REAL,
    barcode_location_right REAL,
    barcode_location_bottom REAL,
    format TEXT DEFAULT 'Unknown' CHECK(format IN ('JPEG', 'PNG', 'Raw', 'TGA', 'TIFF', 'Unknown')),
    orientation TEXT DEFAULT 'None' CHECK(orientation IN ('None', 'Rotate270', 'Rotate180', 'Rotate90', 'FlipY', 'InverseTranspose', 'FlipX', 'Transpose')),
    backup_status TEXT DEFAULT 'None' CHECK(backup_status IN ('None', 'Pending', 'In Progress', 'Complete', 'Failed')),
    storage_id INTEGER,            -- storage on the camera
    width INTEGER,
    height INTEGER,
    num_bytes INTEGER,
    is_image INTEGER NOT NULL DEFAULT 1 CHECK(is_image IN (0, 1)),
    is_hidden INTEGER NOT NULL DEFAULT 0 CHECK(is_hidden IN (0, 1)),
    is_scanned INTEGER NOT NULL DEFAULT 0 CHECK(is_scanned IN (0, 1)),
    is_saved INTEGER NOT NULL DEFAULT 0 CHECK(is_saved IN (0, 1)),
    batch_num INTEGER,
    sequence_num INTEGER,
    session_num INTEGER,
    rating INTEGER NOT NULL DEFAULT 0,   -- star rating 0 to 5 from the photo's metadata (version 2)
    FOREIGN KEY (camera_id) REFERENCES cameras(id) ON DELETE SET NULL,
    FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE SET NULL
);

-- Indexes.
CREATE INDEX IF NOT EXISTS idx_camera_models_make_model ON camera_models(make, model);
CREATE INDEX IF NOT EXISTS idx_camera_models_make ON camera_models(make);
CREATE INDEX IF NOT EXISTS idx_cameras_uuid ON cameras(uuid);
CREATE INDEX IF NOT EXISTS idx_cameras_serial ON cameras(serial_number);
CREATE INDEX IF NOT EXISTS idx_cameras_model_id ON cameras(camera_model_id);
CREATE INDEX IF NOT EXISTS idx_cameras_node_id ON cameras(node_id);
CREATE INDEX IF NOT EXISTS idx_cameras_status ON cameras(status);
CREATE INDEX IF NOT EXISTS idx_camera_properties_camera_id ON camera_properties(camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_properties_type ON camera_properties(property_type);
CREATE INDEX IF NOT EXISTS idx_camera_properties_camera_type ON camera_properties(camera_id, property_type);
CREATE INDEX IF NOT EXISTS idx_camera_metadata_camera_id ON camera_metadata(camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_groups_name ON camera_groups(name);
CREATE INDEX IF NOT EXISTS idx_camera_memberships_camera_id ON camera_group_memberships(camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_memberships_group_id ON camera_group_memberships(group_id);
CREATE INDEX IF NOT EXISTS idx_nodes_address ON nodes(address);
CREATE INDEX IF NOT EXISTS idx_camera_presets_name ON camera_presets(name);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_preset_id ON camera_preset_settings(preset_id);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_name ON camera_preset_settings(setting_name);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_preset_setting ON camera_preset_settings(preset_id, setting_name);
CREATE INDEX IF NOT EXISTS idx_barcodes_uuid ON barcodes(uuid);
CREATE INDEX IF NOT EXISTS idx_barcodes_photo_id ON barcodes(photo_id);
CREATE INDEX IF NOT EXISTS idx_barcodes_camera_id ON barcodes(camera_id);
CREATE INDEX IF NOT EXISTS idx_barcodes_date_added ON barcodes(date_added);
CREATE INDEX IF NOT EXISTS idx_photos_uuid ON photos(uuid);
CREATE INDEX IF NOT EXISTS idx_photos_camera_id ON photos(camera_id);
CREATE INDEX IF NOT EXISTS idx_photos_node_id ON photos(node_id);
CREATE INDEX IF NOT EXISTS idx_photos_hash ON photos(hash);
CREATE INDEX IF NOT EXISTS idx_photos_date_captured ON photos(date_captured);
CREATE INDEX IF NOT EXISTS idx_photos_date_added ON photos(date_added);
CREATE INDEX IF NOT EXISTS idx_photos_session_name ON photos(session_name);
CREATE INDEX IF NOT EXISTS idx_photos_barcode_info ON photos(barcode_info);
CREATE INDEX IF NOT EXISTS idx_photos_location ON photos(location);
