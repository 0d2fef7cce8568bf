-- Sample catalogue of the screenshot run: a small studio of cameras on three computers, a session of
-- photos (most of them backed up, waiting for it or failed) and the barcodes read from them. Photo
-- files point into the source tree through ${BUILDROOT}.
-- Sizes are the files' own, and focal lengths are plain numbers as EXIF gives them (the overlays add "mm").
-- The studio pictures are drawn by tools/gen_screenshot_photos.cpp (the real camera files under
-- samples carry metadata, but most of their image data is an 8 x 8 white stand-in).
-- Node addresses stay on the loopback range so that a later run never reaches out to a real network.
-- Rows are replaced, so running the screenshots twice in one folder gives the same catalogue.
BEGIN;

INSERT OR REPLACE INTO nodes (id, address, endpoint, name, status, network_mode, is_network, ping, disk_space,
                              mem_usage, version, platform)
VALUES
    (101, '127.0.10.21', 'tcp://127.0.10.21:54442', 'capture-left', 'Ready', 'Slave', 1, 3, 812000000000, 2100000000, 'v6.8', 'linux'),
    (102, '127.0.10.22', 'tcp://127.0.10.22:54442', 'capture-right', 'Ready', 'Slave', 1, 4, 640000000000, 1900000000, 'v6.8', 'linux'),
    (103, '127.0.10.23', 'tcp://127.0.10.23:54442', 'capture-top', 'Disconnected', 'Slave', 1, 0, 0, 0, 'v6.8', 'linux');

INSERT OR REPLACE INTO cameras (id, camera_model_id, uuid, serial_number, status, num_photos_taken, battery_level,
                                powersource, capture_is_supported, autofocus_is_supported, liveview_is_supported,
                                node_id, batch_num)
VALUES
    (101, (SELECT id FROM camera_models WHERE model = 'Canon EOS 5D Mark IV'), 'screenshot-cam-001', '032021001187', 'Ready', 118, 100, 'AC', 1, 1, 1, 101, 42),
    (102, (SELECT id FROM camera_models WHERE model = 'Canon EOS R5'), 'screenshot-cam-002', '102031004410', 'Ready', 121, 84, 'Battery', 1, 1, 1, 101, 41),
    (103, (SELECT id FROM camera_models WHERE model = 'NIKON Z 6'), 'screenshot-cam-003', '6034412', 'Busy', 117, 100, 'AC', 1, 1, 1, 102, 42),
    (104, (SELECT id FROM camera_models WHERE model = 'NIKON D850'), 'screenshot-cam-005', '3012288', 'Ready', 120, 100, 'AC', 1, 1, 1, 102, 42),
    (105, (SELECT id FROM camera_models WHERE model = 'ILCE-7RM4'), 'screenshot-cam-006', '4409812', 'Lost', 64, 12, 'Battery', 1, 1, 1, 103, 42),
    (106, (SELECT id FROM camera_models WHERE model = 'ILCE-7M3'), 'screenshot-cam-007', '3981154', 'Ready', 122, 100, 'AC', 1, 1, 1, 101, 42),
    (107, (SELECT id FROM camera_models WHERE model = 'ILCE-7M3'), 'screenshot-cam-008', '3981177', 'Ready', 119, 96, 'Battery', 1, 1, 1, 102, 42);

INSERT OR REPLACE INTO camera_metadata (camera_id, name, group_name, trigger_index)
VALUES
    (101, 'Left 1', 'Left', 1), (102, 'Left 2', 'Left', 2), (103, 'Right 1', 'Right', 3), (104, 'Right 2', 'Right', 4),
    (105, 'Top 1', 'Top', 5), (106, 'Front', 'Front', 6), (107, 'Back', 'Back', 7);

-- The camera properties of the sample camera that the camera pictures show (Front); a mirrorless body
-- offers no mirror lockup, pixel shift or control mode.
INSERT OR REPLACE INTO camera_properties (id, camera_id, property_type, is_writeable, value, range_json)
VALUES
    (101, 106, 'Aperture', 1, '8', '["2.8", "3.2", "3.5", "4", "4.5", "5", "5.6", "6.3", "7.1", "8", "9", "10", "11", "13", "14", "16", "18", "20", "22"]'),
    (102, 106, 'ShutterSpeed', 1, '1/160', '["1/30", "1/40", "1/50", "1/60", "1/80", "1/100", "1/125", "1/160", "1/200", "1/250"]'),
    (103, 106, 'ISO', 1, '100', '["100", "125", "160", "200", "250", "320", "400", "500", "640", "800", "1600", "3200"]'),
    (104, 106, 'Exposure', 1, '0.0', '["-1.0", "-0.7", "-0.3", "0.0", "0.3", "0.7", "1.0"]'),
    (105, 106, 'Quality', 1, 'RAW + JPEG Fine', '["JPEG Normal", "JPEG Fine", "RAW", "RAW + JPEG Normal", "RAW + JPEG Fine"]'),
    (106, 106, 'ProgramMode', 0, 'Manual', '["Manual"]'),
    (107, 106, 'MeteringMode', 1, 'Matrix', '["Matrix", "Center Weighted", "Spot"]'),
    (108, 106, 'FocusMode', 1, 'AF Auto', '["AF Continuous", "AF Auto", "AF DMF"]'),
    (109, 106, 'DriveMode', 1, 'Single Frame', '["Single Frame", "Continuous High Speed", "Self Timer 2s"]'),
    (110, 106, 'WhiteBalance', 1, 'Daylight', '["Auto", "Daylight", "Shade", "Cloudy", "Tungsten", "Flash"]'),
    (111, 106, 'ColourTemperature', 1, '5500K', '["3200K", "4000K", "4500K", "5000K", "5500K", "6000K", "6500K"]'),
    (112, 106, 'Storage', 1, 'Disk', '["Disk", "Card", "Both"]'),
    (113, 101, 'Aperture', 1, '5.6', '["5.6", "8", "11"]'),
    (114, 101, 'ShutterSpeed', 1, '1/125', '["1/125", "1/160", "1/200"]'),
    (115, 101, 'ISO', 1, '200', '["100", "200", "400"]'),
    (116, 102, 'Aperture', 1, '5.6', '["5.6", "8", "11"]'),
    (117, 102, 'ShutterSpeed', 1, '1/125', '["1/125", "1/160", "1/200"]'),
    (118, 102, 'ISO', 1, '200', '["100", "200", "400"]'),
    (119, 103, 'Aperture', 1, '8', '["5.6", "8", "11"]'),
    (120, 103, 'ShutterSpeed', 1, '1/160', '["1/125", "1/160", "1/200"]'),
    (121, 103, 'ISO', 1, '100', '["100", "200", "400"]'),
    (122, 104, 'Aperture', 1, '8', '["5.6", "8", "11"]'),
    (123, 104, 'ShutterSpeed', 1, '1/160', '["1/125", "1/160", "1/200"]'),
    (124, 104, 'ISO', 1, '100', '["100", "200", "400"]'),
    (125, 107, 'Aperture', 1, '5.6', '["5.6", "8", "11"]'),
    (126, 107, 'ShutterSpeed', 1, '1/200', '["1/125", "1/160", "1/200"]'),
    (127, 107, 'ISO', 1, '200', '["100", "200", "400"]');

INSERT OR REPLACE INTO photos (id, uuid, camera_id, node_id, location, name, original_name, session_name, date_captured,
                               extension, aperture, shutter_speed, iso, focal_length, filename, format, width, height,
                               num_bytes, is_image, is_saved, batch_num, sequence_num, session_num,
                               backup_status)
VALUES
    (101, 'screenshot-photo-000', 106, 101, 'Local Disk', 'student_L26_0400.NEF', 'LMP_005.NEF', 'student L26', '2026-12-14 09:12:03', '.NEF', 'f/8', '1/160', '100', '85', '${BUILDROOT}/data/photos/LMP_005.NEF', 'Raw', 1600, 1066, 191106, 1, 1, 42, 400, 8, 'Complete'),
    (102, 'screenshot-photo-001', 101, 101, 'Local Disk', 'student_L26_0401.jpg', 'IMG_0401.JPG', 'student L26', '2026-12-14 09:12:03', '.jpg', 'f/8', '1/160', '100', '70', '${BUILDROOT}/data/photos/studio/studio_left1.jpg', 'JPEG', 1200, 800, 42314, 1, 1, 42, 401, 8, 'Complete'),
    (103, 'screenshot-photo-002', 103, 102, 'Local Disk', 'student_L26_0402.jpg', 'DSC_0402.JPG', 'student L26', '2026-12-14 09:12:03', '.jpg', 'f/8', '1/160', '100', '50', '${BUILDROOT}/data/photos/studio/studio_right1.jpg', 'JPEG', 1200, 800, 42582, 1, 1, 42, 402, 8, 'Complete'),
    (104, 'screenshot-photo-003', 104, 102, 'Local Disk', 'student_L26_0403.jpg', 'DSC_0403.JPG', 'student L26', '2026-12-14 09:12:03', '.jpg', 'f/8', '1/160', '100', '50', '${BUILDROOT}/data/photos/samples/NikonD70.jpg', 'JPEG', 71, 47, 3661, 1, 1, 42, 403, 8, 'Failed'),
    (105, 'screenshot-photo-004', 104, 102, 'Local Disk', 'student_L26_0404.NEF', 'DSC_0404.NEF', 'student L26', '2026-12-14 09:12:04', '.NEF', 'f/8', '1/160', '100', '105', '${BUILDROOT}/data/photos/LMP_005.NEF', 'Raw', 1600, 1066, 191106, 1, 1, 42, 404, 8, 'Pending'),
    (106, 'screenshot-photo-010', 107, 102, 'Local Disk', 'student_L26_0410.jpg', 'DSC_0410.JPG', 'student L26', '2026-12-14 09:14:41', '.jpg', 'f/5.6', '1/200', '200', '35', '${BUILDROOT}/data/photos/studio/studio_back.jpg', 'JPEG', 1200, 800, 41937, 1, 1, 42, 410, 8, 'Complete'),
    (107, 'screenshot-photo-018', 102, 101, 'Local Disk', 'student_L26_0418.jpg', 'IMG_0418.JPG', 'student L26', '2026-12-14 09:16:10', '.jpg', 'f/5.6', '1/200', '200', '35', '${BUILDROOT}/data/photos/studio/studio_left2.jpg', 'JPEG', 1200, 800, 30709, 1, 1, 42, 418, 8, 'Pending'),
    (108, 'screenshot-photo-025', 106, 101, 'Local Disk', 'student_L26_0425.jpg', 'DSC_0425.JPG', 'student L26', '2026-12-14 09:18:52', '.jpg', 'f/5.6', '1/200', '200', '85', '${BUILDROOT}/data/photos/studio/studio_front.jpg', 'JPEG', 1200, 800, 43268, 1, 1, 42, 425, 8, 'None');

INSERT OR REPLACE INTO barcodes (id, uuid, info, format, display_text, origin, photo_id, camera_id)
VALUES
    (101, 'screenshot-barcode-001', 'STUDENT-L26-0417', 'QRCode', 'Maren Lindqvist', 'PHOTO', 108, 106),
    (102, 'screenshot-barcode-002', 'STUDENT-L26-0418', 'QRCode', 'Tomas Okafor', 'PHOTO', 107, 102),
    (103, 'screenshot-barcode-003', 'STUDENT-L26-0419', 'Code128', 'Ines Duarte', 'APP', NULL, NULL);

COMMIT;
