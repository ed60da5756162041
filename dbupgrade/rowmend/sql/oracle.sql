-- Oracle texts of the named statements.
-- query:kGetDBEdition
SELECT COUNT(*) FROM V$VERSION WHERE BANNER LIKE '%Express%'
-- query:kGetDBVersion
SELECT VER_ID FROM YULT_VERSION
