-- Schema of the empty template database zevaviv.db3.
-- Regenerate the template with ./make_template.sh after changing this file;
-- a test checks that the shipped template holds exactly this schema.

CREATE TABLE tblBackups (
    b_id           INTEGER PRIMARY KEY AUTOINCREMENT,
    b_bez          TEXT NOT NULL,
    b_backuptyp    TEXT NOT NULL,
    b_zielpfad     TEXT NOT NULL DEFAULT '',
    b_aenderungdat TEXT
);

CREATE TABLE tblPfade (
    p_id   INTEGER PRIMARY KEY AUTOINCREMENT,
    p_pfad TEXT NOT NULL,
    p_b_id INTEGER NOT NULL REFERENCES tblBackups(b_id) ON DELETE CASCADE
);

CREATE INDEX idxPfade_b_id ON tblPfade(p_b_id);

CREATE TABLE tblProtokoll (
    p_id            INTEGER PRIMARY KEY AUTOINCREMENT,
    p_datum         TEXT,
    p_anzahldateien INTEGER,
    p_zeitstart     TEXT,
    p_zeitstop      TEXT,
    p_zielordner    TEXT,
    p_bem           TEXT,
    p_b_id          INTEGER NOT NULL REFERENCES tblBackups(b_id) ON DELETE CASCADE
);

CREATE INDEX idxProtokoll_b_id ON tblProtokoll(p_b_id);

-- When a set runs by itself (a set without a row has no schedule). z_art is 'taeglich'
-- or 'woechentlich' at z_zeit ('HH:MM', on z_wochentag 1 = Monday … 7 = Sunday for a
-- weekly one), or 'anmeldung' at the user's login.
CREATE TABLE tblZeitplan (
    z_id        INTEGER PRIMARY KEY AUTOINCREMENT,
    z_b_id      INTEGER NOT NULL UNIQUE REFERENCES tblBackups(b_id) ON DELETE CASCADE,
    z_art       TEXT NOT NULL,
    z_zeit      TEXT,
    z_wochentag INTEGER
);
