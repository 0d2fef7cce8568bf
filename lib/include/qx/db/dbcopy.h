// Copying a database file that another program may have left with transactions in its "-wal" file.
#pragma once

// Copies a consistent snapshot of the SQLite database at source (its "-wal" file included) to
// destination through SQLite's online backup: the copy is written to a temporary file beside the
// destination and renamed into place only when whole, so a failed copy leaves no file behind. The
// source is opened read-only. False, with the reason logged in category DB, when either file cannot be
// opened, the source is no database, or the copy cannot be completed or moved into place.
bool db_copy_file(const char* destination, const char* source);
