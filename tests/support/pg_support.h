// The private test server: its connection string, and a fresh database for each test.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>

namespace pgtest {

// The server's connection string (without a database), or "" with why set.
inline std::string server(std::string& why) {
  std::ifstream in(std::string(SPECTOOLS_PG_TEST_DIR) + "/conninfo");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  std::ifstream u(std::string(SPECTOOLS_PG_TEST_DIR) + "/unavailable");
  why = "no PostgreSQL server for the tests";
  std::string reason;
  if (u && std::getline(u, reason)) why += ": " + reason;
  return {};
}

// Runs one statement on the server's maintenance database; "" or the error.
inline std::string admin(const std::string& base, const std::string& sql) {
  PGconn* c = PQconnectdb((base + " dbname=postgres").c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) err = PQerrorMessage(c);
  else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

// A new, empty database; returns its connection string.
inline std::string fresh_database(const std::string& base) {
  static std::atomic<int> n{0};
  std::random_device rd;
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" +
                           std::to_string(rd() % 100000);
  const std::string err = admin(base, "CREATE DATABASE " + name);
  if (!err.empty()) return {};
  return base + " dbname=" + name;
}

}  // namespace pgtest

// Skips the test when no server is there, naming why.
#define PG_OR_SKIP(var)                              \
  std::string var##_why;                             \
  const std::string var = pgtest::server(var##_why); \
  if (var.empty()) GTEST_SKIP() << var##_why
