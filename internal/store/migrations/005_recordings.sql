-- The sealed recording of an access session; purged once retention expires.
ALTER TABLE access_sessions
    ADD COLUMN recording_path TEXT NOT NULL DEFAULT '',
    ADD COLUMN recording_size BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN recording_purged BOOLEAN NOT NULL DEFAULT FALSE;
