// Photo files: putting a downloaded photo on disk under the name the photo-name template gave it,
// unique in its folder, in the download folder or else the fallback folder; renaming a stored photo
// when its name is computed again; and the photo hash the catalogue indexes.
//
// The name comes from the template, whose inputs come from other nodes, the External API and the camera
// (session names, barcodes, the camera's own file name), and the grid passes names that other nodes
// computed. So a name is never trusted as a path: '\' counts as a folder separator as '/' does, empty,
// "." and ".." components are dropped, components longer than the file system takes are shortened (a
// file name keeps its extension), and the joined path is checked to lie below the folder before anything
// is created. A unique name is claimed by creating the file exclusively (O_CREAT|O_EXCL), so
// two transport threads saving the same name at once get two files and neither overwrites the other.
//
// No state, no lock: the operations run on the caller's thread (transport threads, the grid).
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/path.h"
#include "qx/core/string.h"

// Chooses the full path of a photo: folder joined with the cleaned relative name, whose extension
// new_extension replaces when it is not empty. With unique set, a taken name gets "_1", "_2" ... on its
// stem (the first free one), and the chosen file is created empty, so the name is the caller's alone;
// missing sub-folders are created for it. out_name gets the relative name (with any suffix), out_path the
// full path. False, both emptied, when the folder or the cleaned name is empty, the path would leave the
// folder, or no file could be created. A caller that writes a claimed file appends to it: truncating it
// makes ext4 flush the whole file at close.
bool photo_unique_path(const string_t* folder, const string_t* name, const string_t* new_extension, bool unique,
                       string_t* out_name, path_t* out_path);

// Writes the bytes as a new photo in folder, else in fallback_folder (an empty folder is skipped). True
// when the photo is on disk; on failure out_name and out_path are emptied and nothing that was claimed
// for it is left behind.
bool photo_save(const string_t* folder, const string_t* fallback_folder, const string_t* name,
                const string_t* new_extension, bool unique, string_t* out_name, path_t* out_path,
                const buffer_t& bytes);

// Moves the file at old_path to its new name in folder. True when the file now has its new name; on
// failure it keeps its old one and out_name and out_path are emptied.
bool photo_rename(const string_t* folder, const string_t* name, const string_t* new_extension, bool unique,
                  const path_t& old_path, string_t* out_name, path_t* out_path);

// out_hash = "%08X" of the bytes' FarmHash. Always true.
bool photo_hash_buffer(string_t* out_hash, const string_t* photo_name, const buffer_t& bytes);
// The hash of a file's bytes, loaded through the shared file resources. False, out_hash unchanged, when
// the file cannot be loaded.
bool photo_hash_file(string_t* out_hash, const path_t& path);
