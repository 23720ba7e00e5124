-- Moves audit_events and threat_detections of the earlier, unpartitioned layout to the partitioned layout
-- of sql/schema.sql, keeping every row and the id sequences. Run it once with the daemons stopped:
--   psql -v ON_ERROR_STOP=1 -f sql/upgrade-partitioned.sql
-- then apply sql/schema.sql again for the indexes. It runs in one transaction: a failure leaves the old
-- tables as they were. A table already partitioned is left alone, so running it twice is harmless.
-- Days with rows in the last 400 days (and the next 3) get a partition of their own; older or stranger
-- times go to the default partition, from which retention deletes them in batches.

BEGIN;
SET LOCAL TimeZone = 'UTC';

CREATE OR REPLACE FUNCTION pg_temp.veyra_partition_by_day(tbl text, time_column text, unique_key text) RETURNS void AS $$
DECLARE
    old_name text := tbl || '_unpartitioned';
    day date;
BEGIN
    IF EXISTS (SELECT 1 FROM pg_partitioned_table WHERE partrelid = tbl::regclass) THEN
        RAISE NOTICE '% is already partitioned', tbl;
        RETURN;
    END IF;
    EXECUTE format('ALTER TABLE %I RENAME TO %I', tbl, old_name);
    -- The columns with their defaults: the id keeps drawing from the same sequence.
    EXECUTE format('CREATE TABLE %I (LIKE %I INCLUDING DEFAULTS) PARTITION BY RANGE (%I)', tbl, old_name, time_column);
    EXECUTE format('CREATE TABLE %I PARTITION OF %I DEFAULT', tbl || '_default', tbl);
    FOR day IN EXECUTE format(
        'SELECT DISTINCT (%1$I AT TIME ZONE ''UTC'')::date FROM %2$I WHERE %1$I >= now() - interval ''400 days'' '
        'UNION SELECT current_date + n FROM generate_series(0, 3) AS n ORDER BY 1', time_column, old_name)
    LOOP
        EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)',
                       tbl || '_p' || to_char(day, 'YYYYMMDD'), tbl, day::timestamptz, (day + 1)::timestamptz);
    END LOOP;
    EXECUTE format('INSERT INTO %I SELECT * FROM %I', tbl, old_name);
    IF unique_key IS NOT NULL THEN
        EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I UNIQUE (%s)', tbl, tbl || '_unique_key', unique_key);
    END IF;
    EXECUTE format('ALTER SEQUENCE %I OWNED BY %I.id', tbl || '_id_seq', tbl);
    EXECUTE format('DROP TABLE %I', old_name);
END
$$ LANGUAGE plpgsql;

SELECT pg_temp.veyra_partition_by_day('audit_events', 'time_created', 'unique_id, time_created');
SELECT pg_temp.veyra_partition_by_day('threat_detections', 'detection_time', NULL);

COMMIT;
