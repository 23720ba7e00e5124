-- The tables every Veyra program works on. Safe to apply again: nothing is dropped or changed, and a
-- database made before a table was added gets that table by applying this file again.

CREATE TABLE IF NOT EXISTS audit_events (
    id                  BIGSERIAL PRIMARY KEY,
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
    CONSTRAINT audit_events_unique_id_key UNIQUE (unique_id)
);

-- The newest time_created of one source is asked every cycle: one backward index probe.
CREATE INDEX IF NOT EXISTS audit_events_source_time_idx ON audit_events (source_system, time_created DESC);
-- The recent-events count of the health check and the dashboard's time windows. BRIN, not a btree:
-- events arrive in time order, so it stays tiny, and it cannot hand out rows in time order, so the
-- planner can never answer the newest time of one source by walking all sources' times backwards
-- (fast on average, but a scan of the whole table for a source that stopped writing long ago).
CREATE INDEX IF NOT EXISTS audit_events_time_brin ON audit_events USING brin (time_created);

CREATE TABLE IF NOT EXISTS threat_detections (
    id                 BIGSERIAL PRIMARY KEY,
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
);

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
