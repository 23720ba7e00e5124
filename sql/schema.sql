-- The tables every Veyra program works on. Safe to apply again: nothing is dropped or changed, a
-- database made before a table was added gets that table by applying this file again, and a database
-- made by the earlier, unpartitioned layout is left as it is (sql/upgrade-partitioned.sql moves it).
--
-- Events and findings are partitioned by day on their time (the daemon creates the partitions ahead and
-- drops those past retention); the default partitions take any time outside them, null included, so no
-- row is ever refused. A unique key on a partitioned table must hold the partition key, so the id is
-- no longer a primary key of its own, and the events' key is (unique_id, time_created): unique_id already
-- holds the event's time text, so the pair is as strict as unique_id alone was.

CREATE TABLE IF NOT EXISTS audit_events (
    id                  BIGSERIAL,
    unique_id           TEXT,
    time_created        TIMESTAMPTZ,
    event_id            BIGINT,
    event_name          TEXT,
    source_system       TEXT,
    source_type         TEXT,
    result              TEXT,
    computer_name       TEXT,
    computer_uuid       TEXT,
    channel             TEXT,
    provider_name       TEXT,
    provider_guid       TEXT,
    event_version       TEXT,
    event_level         TEXT,
    username            TEXT,
    user_sid            TEXT,
    domain_name         TEXT,
    user_ip             TEXT,
    user_port           BIGINT,
    object_type         TEXT,
    object_name         TEXT,
    file_path           TEXT,
    file_extension      TEXT,
    action_type         TEXT,
    action_result       TEXT,
    access_mask         TEXT,
    desired_access      TEXT,
    old_path            TEXT,
    new_path            TEXT,
    file_size           BIGINT,
    security_descriptor TEXT,
    handle_id           TEXT,
    raw_event_data      JSON,  -- JSON, not JSONB: the stored text keeps its member order byte for byte
    ransomware_pattern  TEXT,
    -- The batch insert's conflict target; NULLs (single-row inserts) never conflict.
    CONSTRAINT audit_events_unique_key UNIQUE (unique_id, time_created)
) PARTITION BY RANGE (time_created);

-- The newest time_created of one source is asked every cycle: one backward index probe.
CREATE INDEX IF NOT EXISTS audit_events_source_time_idx ON audit_events (source_system, time_created DESC);
-- The recent-events count of the health check and the dashboard's time windows. BRIN, not a btree:
-- events arrive in time order, so it stays tiny, and it cannot hand out rows in time order, so the
-- planner can never answer the newest time of one source by walking all sources' times backwards
-- (fast on average, but a scan of the whole table for a source that stopped writing long ago).
CREATE INDEX IF NOT EXISTS audit_events_time_brin ON audit_events USING brin (time_created);
CREATE INDEX IF NOT EXISTS audit_events_id_idx ON audit_events (id);

CREATE TABLE IF NOT EXISTS threat_detections (
    id                 BIGSERIAL,
    threat_type        TEXT,
    severity           TEXT,
    confidence_score   DOUBLE PRECISION,
    audit_event_id     BIGINT,
    detection_rule     TEXT,
    detection_reason   TEXT,
    affected_files     TEXT[],
    affected_users     TEXT[],
    source_system      TEXT,
    attack_vector      TEXT,
    raw_detection_data JSON,
    detection_time     TIMESTAMPTZ DEFAULT now()
) PARTITION BY RANGE (detection_time);

-- Only a partitioned table (not one of the earlier layout) takes a default partition.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_partitioned_table WHERE partrelid = 'audit_events'::regclass) THEN
        CREATE TABLE IF NOT EXISTS audit_events_default PARTITION OF audit_events DEFAULT;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_partitioned_table WHERE partrelid = 'threat_detections'::regclass) THEN
        CREATE TABLE IF NOT EXISTS threat_detections_default PARTITION OF threat_detections DEFAULT;
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS threat_detections_id_idx ON threat_detections (id);

CREATE INDEX IF NOT EXISTS threat_detections_time_brin ON threat_detections USING brin (detection_time);

CREATE TABLE IF NOT EXISTS audit_extensions (
    id          BIGSERIAL PRIMARY KEY,
    extension   TEXT,
    source      TEXT,
    description TEXT,
    -- Local wall-clock time without zone: compared with the daemon's own local cache load time.
    created_at  TIMESTAMP WITHOUT TIME ZONE DEFAULT LOCALTIMESTAMP
);

-- The newest manual pattern is asked at the start of every cycle.
CREATE INDEX IF NOT EXISTS audit_extensions_source_created_idx ON audit_extensions (source, created_at DESC);

-- Per source, where the reading of its audit file stands: written in the transaction that stores the
-- events read up to there, so it is never ahead of or behind them.
CREATE TABLE IF NOT EXISTS audit_read_positions (
    source_system    TEXT PRIMARY KEY,
    file_device      BIGINT NOT NULL,  -- with file_inode, the file's identity: a rename keeps both
    file_inode       BIGINT NOT NULL,
    file_path        TEXT NOT NULL,
    file_modified_ns BIGINT NOT NULL,  -- the file's modification time when it was read
    read_offset      BIGINT NOT NULL,  -- just past the last complete Event element read
    tail_digest      TEXT NOT NULL,    -- SHA-256 of up to 4096 bytes before read_offset, after the prolog
    prolog_length    BIGINT NOT NULL,  -- up to the end of the root element's start tag
    prolog_digest    TEXT NOT NULL,
    event_form       TEXT,             -- the namespace form of the events read, once one was read
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Alerts waiting for their outputs. A row is written in the transaction that stores what it reports,
-- so an alert exists exactly when its events and findings do; the delivery worker sends the rows
-- in id order and settles a row once every output has a final outcome for it.
-- In an attack the cycle raises three alerts for every renamed file, so each costs as little as it can:
-- - up to 16 alerts raised together for one source share a row: the first in the row's own columns,
--   the others, in order, in `more_alerts` (a JSON array of objects with type, level, title, message
--   and fields), compressed by the server where it can; `alert_count` says how many the row holds.
--   The row's ids step by 16, and an alert's id is its row's id plus its place in the row (the first
--   alert's id is the row's), so every alert keeps an id of its own, stable across retries. The view
--   alert_outbox_alerts below shows one line per alert.
-- - the ids come from their sequence alone, with no primary key's index to keep beside the unsettled
--   one (every statement that finds a row by its id asks for an unsettled row).
-- - `fields`, a JSON object the daemon writes, is kept as text, not parsed again by the server (read
--   it with `fields::json`).
CREATE TABLE IF NOT EXISTS alert_outbox (
    id          BIGSERIAL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    alert_type  TEXT NOT NULL,
    level       TEXT NOT NULL,
    source      TEXT,
    title       TEXT,
    message     TEXT,
    fields      TEXT NOT NULL DEFAULT '{}',
    settled_at  TIMESTAMPTZ,
    alert_count INTEGER NOT NULL DEFAULT 1,
    more_alerts TEXT
);
ALTER TABLE alert_outbox ADD COLUMN IF NOT EXISTS alert_count INTEGER NOT NULL DEFAULT 1;
ALTER TABLE alert_outbox ADD COLUMN IF NOT EXISTS more_alerts TEXT;

DO $$
BEGIN
    -- Rows made before rows were shared took one id each: stepping on from the last keeps them apart.
    EXECUTE format('ALTER SEQUENCE %s INCREMENT BY 16', pg_get_serial_sequence('alert_outbox', 'id'));
    -- The alerts that share a row repeat their names and texts, which lz4 shrinks at little cost; a
    -- server built without it keeps its own method.
    BEGIN
        ALTER TABLE alert_outbox ALTER COLUMN more_alerts SET COMPRESSION lz4;
    EXCEPTION WHEN feature_not_supported OR invalid_parameter_value THEN
        NULL;
    END;
END
$$;

-- A table made with the earlier form loses its key (and the deliveries' reference to it) and gets
-- `fields` as text. Both are done once: applied again, the schema finds nothing left to change.
DO $$
DECLARE
    key_name name;
BEGIN
    SELECT conname INTO key_name FROM pg_constraint WHERE conrelid = 'alert_outbox'::regclass AND contype = 'p';
    IF key_name IS NOT NULL THEN
        EXECUTE format('ALTER TABLE alert_outbox DROP CONSTRAINT %I CASCADE', key_name);
    END IF;
    IF (SELECT atttypid FROM pg_attribute WHERE attrelid = 'alert_outbox'::regclass AND attname = 'fields')
       = 'json'::regtype THEN
        ALTER TABLE alert_outbox ALTER COLUMN fields DROP DEFAULT, ALTER COLUMN fields TYPE TEXT,
            ALTER COLUMN fields SET DEFAULT '{}';
    END IF;
END
$$;

-- The worker walks only the unsettled rows, in id order; the clean-up finds the old settled ones.
CREATE INDEX IF NOT EXISTS alert_outbox_unsettled_idx ON alert_outbox (id) WHERE settled_at IS NULL;
CREATE INDEX IF NOT EXISTS alert_outbox_settled_idx ON alert_outbox (settled_at) WHERE settled_at IS NOT NULL;
-- The rows past their age are the first unsettled ones in id order, found through the index above: an
-- index of their own would cost every alert a cycle writes one more entry, millions in an attack.
DROP INDEX IF EXISTS alert_outbox_unsettled_age_idx;

-- One line per alert, as the outputs receive them: row_id is the row that holds it, id its own id.
CREATE OR REPLACE VIEW alert_outbox_alerts AS
SELECT o.id AS row_id, o.id, o.created_at, o.alert_type, o.level, o.source, o.title, o.message, o.fields,
       o.settled_at
FROM alert_outbox o
UNION ALL
SELECT o.id, o.id + a.place, o.created_at, a.alert ->> 'type', a.alert ->> 'level', o.source, a.alert ->> 'title',
       a.alert ->> 'message', COALESCE((a.alert -> 'fields')::text, '{}'), o.settled_at
FROM alert_outbox o CROSS JOIN LATERAL json_array_elements(o.more_alerts::json) WITH ORDINALITY AS a(alert, place)
WHERE o.more_alerts IS NOT NULL;

-- One row per outbox row and output once the output has been tried: delivered, suppressed (refused by
-- the output's own limits), failed (tried again at next_try) or given_up. They are deleted with their
-- outbox row, by the same statement.
CREATE TABLE IF NOT EXISTS alert_outbox_delivery (
    outbox_id    BIGINT NOT NULL,
    output       TEXT NOT NULL,
    state        TEXT NOT NULL,
    attempts     INTEGER NOT NULL DEFAULT 0,
    next_try     TIMESTAMPTZ,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    alert_states TEXT,
    PRIMARY KEY (outbox_id, output)
);
-- For a row of several alerts, one letter per alert in the row's order: d delivered, s suppressed,
-- g given up, f failed, - not tried yet. `state` is then failed while any is f or -, and final once all
-- are; only the alerts not final are sent again.
ALTER TABLE alert_outbox_delivery ADD COLUMN IF NOT EXISTS alert_states TEXT;

-- One line per alert and output, as alert_outbox_alerts numbers the alerts.
CREATE OR REPLACE VIEW alert_outbox_alert_outcomes AS
SELECT d.outbox_id + COALESCE(l.place - 1, 0) AS id, d.output,
       CASE l.letter WHEN 'd' THEN 'delivered' WHEN 's' THEN 'suppressed' WHEN 'g' THEN 'given_up'
                     WHEN 'f' THEN 'failed' WHEN '-' THEN 'not_tried' ELSE d.state END AS state,
       d.attempts, d.next_try, d.updated_at
FROM alert_outbox_delivery d
LEFT JOIN LATERAL unnest(string_to_array(d.alert_states, NULL)) WITH ORDINALITY AS l(letter, place) ON true;

-- Without the reference, emptying the outbox no longer refuses while deliveries remain; they go with it,
-- or an outbox whose ids start again would find old outcomes on its new rows and never send them.
CREATE OR REPLACE FUNCTION alert_outbox_emptied() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- Not TRUNCATE: the statement that fired this one may be emptying the deliveries too.
    DELETE FROM alert_outbox_delivery;
    RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER alert_outbox_emptied AFTER TRUNCATE ON alert_outbox
    FOR EACH STATEMENT EXECUTE FUNCTION alert_outbox_emptied();

-- The worker asks when the next failed delivery comes due, so it need not look at the outbox before.
CREATE INDEX IF NOT EXISTS alert_outbox_delivery_retry_idx ON alert_outbox_delivery (next_try) WHERE state = 'failed';
