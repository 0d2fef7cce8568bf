-- Migration from schema version 1 to 2.
-- Adds the star rating read from each photo's metadata; existing rows read 0.
ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0;
