-- PostgreSQL texts of the named statements.
-- query:kGetDBVersion
SELECT VER_ID FROM YULT_VERSION
