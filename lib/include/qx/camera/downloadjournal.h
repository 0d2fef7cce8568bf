// The download journal: what the disk holds of photos the catalogue may not know yet.
//
// A photo is downloaded on a transport thread, but its catalogue row is written later by the grid on the
// main thread; a stop in between (a crash, a kill, a power cut) would leave a photo file that nothing
// records, while a camera set to delete after download has already removed the card's copy. So every
// download writes one small entry per photo in "<data folder>/downloads/" before its file is even
// claimed: state "claiming", with the photo's key, its camera and the path the claim starts from (the
// claim may add "_<n>" to it); once claimed, state "writing" with the claimed path. Once the file and
// its folder are flushed to the disk the entry is rewritten with state "complete" and the photo record as
// it is then; only after that does the photo count as downloaded (and may it be deleted from the card).
// The controller forgets an entry when the catalogue holds its photo on the local disk, and at start it
// reconciles what is left: a complete file is catalogued, an unfinished one removed (its photo is still
// on the card, to be downloaded again).
// A photo whose download was queued but never finished (the camera closed, the program stopped first)
// is "owed": its entry names no file, and when the camera is connected again (the next start, or the
// camera back) and its photo is found on the card, it is downloaded as if just taken. An unfinished
// entry becomes an owed one at the start's reconcile, once its file is removed.
//
// Format: UTF-8 text, one "name=value" line per field, '\' and line breaks in values escaped as "\\",
// "\n" and "\r". Entries are written whole (a temporary file, flushed, then renamed over the entry and
// the folder flushed), so a reader sees an old entry or a new one, never half of one. They are read back
// at start, by downloadjournal_list, and one by one when a camera finds its photos on its card
// (downloadjournal_is_owed); every read checks the entry: an entry larger than 64 KiB, with an
// unknown state, without a key or path, or with a path that is not absolute is skipped and logged.
//
// Thread safety: every call touches only its own entry file; entries of different photos never share
// one (the file name is made from the photo key).
#pragma once

#include "qx/camera/photo.h"
#include "qx/core/string.h"

#include <map>
#include <string>
#include <vector>

enum DownloadJournalState {
    DOWNLOADJOURNAL_Claiming,
    DOWNLOADJOURNAL_Writing,
    DOWNLOADJOURNAL_Complete,
    DOWNLOADJOURNAL_Owed,
};

struct downloadjournal_entry_t {
    DownloadJournalState state = DOWNLOADJOURNAL_Writing;
    std::string key;       // the photo key
    std::string camera;    // the camera key
    std::string filename;  // the full path of the photo file (Claiming: the path the claim starts from;
                           // Owed: empty)
    std::map<std::string, std::string> fields;  // the photo record, by column name
};

// The folder of the entries; empty when the process has no data folder (nothing is journalled then).
std::string downloadjournal_dir();

// Records that a file is about to be claimed for the photo, starting from the path candidate. False when
// the entry could not be made durable; the download must then not go on.
bool downloadjournal_claim(const photo_t& photo, const path_t& candidate);
// Records that the photo's file (photo.filename, already claimed) is about to be written. False as above.
bool downloadjournal_begin(const photo_t& photo);
// Records that the photo's file is complete and on the disk, with the photo record as it is now.
bool downloadjournal_complete(const photo_t& photo);
// Records that the photo's download is owed: it stays on the camera, to be fetched when the camera is
// next connected. A photo with a file of its own under way keeps that entry. False as above.
bool downloadjournal_owe(const photo_t& photo);
// Turns the entry of a photo key into an owed one (its file was removed); false when it could not.
bool downloadjournal_set_owed(const downloadjournal_entry_t& entry);
// Whether the entry of a photo key says its download is owed.
bool downloadjournal_is_owed(const char* key);
// Drops the entry of a photo key (the catalogue holds it now, or the file was given up).
void downloadjournal_forget(const char* key);
// Every readable entry, at most max_entries of them.
std::vector<downloadjournal_entry_t> downloadjournal_list(size_t max_entries);

// Flushes a file, or a folder's entries, to the disk. False when it could not be opened or flushed.
bool downloadjournal_sync_path(const char* path, bool is_dir);
