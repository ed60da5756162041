// The libpq functions zelc calls, forwarded to libpq opened on first use
// (library.h). Without the library they fail as libpq does without memory:
// no connection, no result.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/cmd/operator/ondemand/library.h"

// Defines the libpq calls under their own names; the first call of one looks its address up and
// keeps it in a function-local static, and later calls go straight through it. A null address is
// kept too, so a function found missing stays missing until the process ends. The fallback values
// agree with one another: PQconnectStart gives null, PQstatus then says CONNECTION_BAD,
// PQgetResult gives null and PQntuples 0. PQconninfoParse and PQfreemem are written out by hand
// because the first allocates a message that the second must be able to free.
#define ZELC_PQ(ret, name, params, args, fail) ZELC_ONDEMAND(PostgreSQL, ret, name, params, args, fail)
// Parameters and arguments are passed in parentheses so that their commas stay inside one macro
// argument.
#define ZELC_PQ_VOID(name, params, args) ZELC_ONDEMAND_VOID(PostgreSQL, name, params, args)

// Without the library the reason is the parser's message (freed with PQfreemem).
extern "C" PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  using Fn = PQconninfoOption* (*)(const char*, char**);
  static const auto fn = zelc::cmd::ondemand::PostgreSQL().Function<Fn>("PQconninfoParse");
  if (fn != nullptr) return fn(conninfo, errmsg);
  if (errmsg != nullptr) {
    // Failure() is empty when libpq opened but lacks this function, so the fixed text covers that
    // case. The message is copied to the heap because the caller owns it and hands it to
    // PQfreemem; a literal there would break the free.
    std::string why = zelc::cmd::ondemand::PostgreSQL().Failure();
    *errmsg = ::strdup(why.empty() ? "libpq has no PQconninfoParse" : why.c_str());
  }
  // Null with a message set is also how libpq reports a malformed connection string, so callers
  // need no separate path.
  return nullptr;
}
ZELC_PQ_VOID(PQconninfoFree, (PQconninfoOption * options), (options))
ZELC_PQ(PGconn*, PQconnectStart, (const char* conninfo), (conninfo), nullptr)
ZELC_PQ(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn), PGRES_POLLING_FAILED)
ZELC_PQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)
ZELC_PQ(int, PQsocket, (const PGconn* conn), (conn), -1)
ZELC_PQ(char*, PQerrorMessage, (const PGconn* conn), (conn), const_cast<char*>("libpq is not loaded\n"))
ZELC_PQ_VOID(PQfinish, (PGconn * conn), (conn))
ZELC_PQ(int, PQsendQueryParams,
        (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
         const int* paramLengths, const int* paramFormats, int resultFormat),
        (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat), 0)
ZELC_PQ(int, PQconsumeInput, (PGconn * conn), (conn), 0)
ZELC_PQ(int, PQisBusy, (PGconn * conn), (conn), 0)
ZELC_PQ(PGresult*, PQgetResult, (PGconn * conn), (conn), nullptr)
ZELC_PQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res), PGRES_FATAL_ERROR)
ZELC_PQ(char*, PQresultErrorMessage, (const PGresult* res), (res), const_cast<char*>(""))
ZELC_PQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode), nullptr)
ZELC_PQ(int, PQntuples, (const PGresult* res), (res), 0)
ZELC_PQ(int, PQnfields, (const PGresult* res), (res), 0)
ZELC_PQ(char*, PQfname, (const PGresult* res, int field), (res, field), const_cast<char*>(""))
ZELC_PQ(char*, PQgetvalue, (const PGresult* res, int row, int field), (res, row, field), const_cast<char*>(""))
ZELC_PQ(int, PQgetlength, (const PGresult* res, int row, int field), (res, row, field), 0)
ZELC_PQ(int, PQgetisnull, (const PGresult* res, int row, int field), (res, row, field), 1)
ZELC_PQ(char*, PQcmdTuples, (PGresult * res), (res), const_cast<char*>(""))
ZELC_PQ_VOID(PQclear, (PGresult * res), (res))
// libpq's memory is the C library's: without libpq, what the functions
// above handed out is freed here.
extern "C" void PQfreemem(void* ptr) {
  static const auto fn = zelc::cmd::ondemand::PostgreSQL().Function<void (*)(void*)>("PQfreemem");
  if (fn != nullptr) {
    fn(ptr);
  } else {
    // Matches the strdup in PQconninfoParse; a null pointer is fine here, as free ignores it.
    std::free(ptr);
  }
}
ZELC_PQ(PGcancel*, PQgetCancel, (PGconn * conn), (conn), nullptr)
ZELC_PQ_VOID(PQfreeCancel, (PGcancel * cancel), (cancel))
ZELC_PQ(int, PQcancel, (PGcancel * cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize), 0)
