// The PostgreSQL ODBC driver keeps a result object when executing a
// statement whose server-side prepare failed (seen with psqlodbc 13.02);
// that leak is the driver's, not the layer's.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }
