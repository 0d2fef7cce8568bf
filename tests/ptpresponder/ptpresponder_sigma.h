// The Sigma fp personality of the scripted camera: data groups with field bitmaps, item lists, a
// checksum checked on every write, an image database (head, tail, a status per ImageID), the picture
// list, chunked picture reads, the camera status and live-view frames. A snap puts the next shot's
// files into a new slot at the database's tail. It lives beside the responder it scripts and must not
// outlive it.
#pragma once

#include "ptpresponder.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qxtest {

class SigmaCamera {
public:
    explicit SigmaCamera(PtpResponder& camera);

    // --- Data groups (1..5): field number -> value bytes (little-endian) -----------------------------
    std::map<int, std::vector<uint8_t>> groups[6];
    void set_field(int group, int field, uint32_t value);  // sized by the group's field table
    // Item lists: GetCamCanSetInfo5, GetCamDataGroupFocus and GetCamDataGroupMovie.
    struct Item {
        uint16_t type;  // 1 bytes, else 16-bit elements
        std::vector<uint16_t> elements;
    };
    std::map<uint16_t, Item> can_set, focus, movie;
    uint8_t op_permission = 1;
    int bad_writes = 0;  // writes whose length byte or checksum was wrong (answered 0x201D)

    // --- Session ---------------------------------------------------------------------------------
    int config_api_failures = 0;        // ConfigAPI answers busy (0x2019) this many times
    uint16_t close_response = MTPRESPONSE_OK;
    std::vector<uint8_t> clock;         // the last SetCamClockAdj data
    std::vector<uint8_t> frame;         // live-view JPEG bytes; empty: GetCamViewFrame fails
    uint16_t camera_status = 0;         // item 2 of GetCamStatus2 (3: busy)

    // --- Image database --------------------------------------------------------------------------
    struct File {
        std::string name;
        std::string ext;
        std::vector<uint8_t> bytes;
        uint32_t address = 0;
    };
    struct Slot {
        uint8_t id;
        uint16_t status;
        uint8_t destination;
        int reads_until_final;  // status reads of this ImageID that still show 0x0002 (in progress)
        uint16_t final_status;
        std::vector<File> files;
    };
    std::deque<Slot> slots;  // in database order: front is the head
    uint8_t tail = 1;        // the ImageID the next shot gets
    // What the next SnapCommand makes: the shot's files (name, ext, size), its final status and how
    // many status reads it stays in progress. An autofocus slot ends with af_status.
    std::vector<std::pair<std::string, uint32_t>> next_shot{{"SDIM0001.JPG", 3000}};
    uint16_t shot_status = 5;
    int shot_reads = 0;
    uint16_t af_status = 0x8001;
    int snaps = 0;
    std::vector<uint8_t> cleared;  // ImageIDs cleared by ClearImageDBSingle, in order
    // Slot of one shot added without a snap (as if the camera's own button fired).
    Slot& add_shot(const std::vector<std::pair<std::string, uint32_t>>& files, uint16_t status = 5);
    // File chunk faults: a file that ends early (the camera says next = 0 after this many bytes), and
    // chunk reads answered busy (0x2019).
    uint32_t short_file_at = 0;  // 0: off
    int32_t stated_off = 0;      // the picture list states each file's size this many bytes off
    int failing_chunks = 0;
    uint64_t chunk_reads = 0;

    static std::vector<uint8_t> pattern(uint32_t size, uint32_t seed);

private:
    PtpResponder& m_camera;
    uint32_t m_next_address = 0x01000000;
    std::vector<uint8_t> m_list;  // reused answer of the picture list
};

}  // namespace qxtest
