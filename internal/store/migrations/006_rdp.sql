-- RDP targets: host_key holds the SHA-256 fingerprint of the pinned certificate.
ALTER TABLE targets DROP CONSTRAINT targets_protocol_check;
ALTER TABLE targets ADD CONSTRAINT targets_protocol_check
    CHECK (protocol IN ('ssh', 'rdp', 'vnc'));
ALTER TABLE targets ADD COLUMN keyboard_layout TEXT NOT NULL DEFAULT '';
