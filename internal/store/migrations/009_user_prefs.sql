-- Display preferences of each user.
ALTER TABLE users ADD COLUMN prefs JSONB NOT NULL DEFAULT '{}';
