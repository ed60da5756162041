-- SQL Server texts of the named statements.
-- query:kQuerySchemaName
SELECT SCHEMA_NAME()
-- query:kGetDBEdition
SELECT CAST(SERVERPROPERTY('Edition') AS varchar(128))
-- query:kSpaceStatus
EXEC sp_spaceused
-- query:kFindSchemaName
SELECT default_schema_name FROM sys.database_principals WHERE name = USER_NAME()
-- query:kGetDBVersion
SELECT VER_ID FROM YULT_VERSION
