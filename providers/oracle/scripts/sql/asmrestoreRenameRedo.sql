-- The renames are done by asmrestoreGenerateRedoRename.sql.
exit;
