-- Tags are merged into the folder: a target without a folder takes its first tag.
UPDATE targets
   SET folder = left(tags[array_lower(tags, 1)], 64)
 WHERE folder = ''
   AND cardinality(tags) > 0
   AND tags[array_lower(tags, 1)] IS NOT NULL;
ALTER TABLE targets DROP COLUMN tags;
