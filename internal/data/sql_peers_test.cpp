// Starting and stopping the real database servers of the tests.
// The servers run as POSIX processes; the Windows build has no such peers.
#ifndef _WIN32
#include "internal/data/sql_peers_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.hpp"

namespace tarnel::data::peers {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives true only when CI holds exactly "true"; an unset variable, or another value such as "1",
// gives false.
bool Required() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

namespace {

// The port in the address stays zero, so bind lets the kernel pick a free one on the loopback, and
// getsockname reads back which. The socket is closed before returning, which leaves the number for
// the server to bind.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The default value means no change of account; uid and gid count only when drop is true.
struct Account {
  bool drop = false;  // run as this account (we are root)
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account a server must run as: root may not run PostgreSQL, so as root
// the package's own account is used; anyone else runs it as themselves.
bool accountFor(const char* name, Account& out, std::string& why) {
  // Not root: the account keeps its default and spawn leaves the user alone.
  if (::geteuid() != 0) return true;
  passwd* pw = ::getpwnam(name);
  if (!pw) {
    why = std::string("no user ") + name;
    return false;
  }
  out = {true, pw->pw_uid, pw->pw_gid};
  return true;
}

// Returns in the parent at once, with the child's pid or -1 when fork fails. The child ends in
// execv or _exit: 126 when it cannot change account, 127 when the program cannot be run. The first
// argument must be a path, since execv does not search PATH.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const Account& as) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive until execv has copied them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before the fork, so that the child has no string to allocate.
  std::string log_path = log.string();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  ::setpgid(0, 0);
  // The user id goes last: once it is given up, the process may no longer change its groups.
  // setgroups also drops the extra groups inherited from root.
  if (as.drop) {
    if (::setgroups(1, &as.gid) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) ::_exit(126);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Gives the exit code, or -1 when the process could not be started, could not be waited for or
// died of a signal; only a normal exit with code 0 gives 0.
int runToEnd(const std::vector<std::string>& args, const fs::path& log, const Account& as) {
  pid_t pid = spawn(args, log, as);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks without waiting. A true answer has also reaped the child, so its pid must not be signalled
// afterwards: the start methods set pid_ to 0 for that reason.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks politely with sig, looks every 50 ms until patience runs out, then kills the whole process
// group, which exists because spawn makes the child the leader of its own. The guard matters: kill
// takes 0 as the caller's own group and -1 as every process it may signal.
void stop(pid_t pid, int sig, seconds patience) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait can block; it reaps the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Keeps the last 1500 bytes, where a server's reason for ending is likeliest: a log of 4000 bytes
// is cut from offset 2500, a shorter one comes whole, an unreadable one empty.
std::string tail(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 1500 ? s.substr(s.size() - 1500) : s;
}

fs::path tempDir(const char* prefix, const Account& as) {
  fs::path made = ::tarnel::testing::MakeTempDir(prefix);
  // The folder was made by root, and a server running under another account could not write in it.
  // On failure it is removed and an empty path tells the caller.
  if (as.drop && ::chown(made.c_str(), as.uid, as.gid) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    return {};
  }
  return made;
}

// The order of the candidates is the order of preference; an empty string means none can be
// executed.
std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

std::string postgresBin() {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a missing folder gives an empty range instead of an exception.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "postgres")) found.push_back(e.path() / "bin");
  }
  if (found.empty()) return {};
  // Compares the version folders as numbers: .../9/bin and .../16/bin give 9 and 16, so 16 comes
  // last and is chosen, where comparing text would put "9" last.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

// A throwaway cluster in its own temporary folder. The helpers connect as the superuser through
// the Unix socket there, which asks for no password; connections over TCP must give one.
class Postgres : public Server {
 public:
  // The server must be gone before its folder is removed. SIGINT is PostgreSQL's fast shutdown,
  // which does not wait for clients to leave. This also cleans up after a start that failed
  // halfway.
  ~Postgres() override {
    stop(pid_, SIGINT, seconds(10));
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string kind() const override { return "postgres"; }

  bool start(std::string& why) {
    std::string bin = postgresBin();
    if (bin.empty()) {
      why = "PostgreSQL is not installed (/usr/lib/postgresql/*/bin/postgres)";
      return false;
    }
    Account as;
    if (!accountFor("postgres", as, why)) return false;
    dir_ = tempDir("tarnel-pg", as);
    if (dir_.empty()) {
      why = "no temporary folder";
      return false;
    }
    fs::path log = dir_ / "server.log";
    if (runToEnd(
            {bin + "/initdb", "-D", (dir_ / "data").string(), "--auth-local=trust",
             "--auth-host=scram-sha-256", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
            dir_ / "initdb.log", as) != 0) {
      why = "initdb failed: " + tail(dir_ / "initdb.log");
      return false;
    }
    port_ = freePort();
    // The data is thrown away after the tests, so durability is given up for speed. The socket is
    // put in dir_, where conninfo looks for it.
    pid_ = spawn({bin + "/postgres", "-D", (dir_ / "data").string(), "-c", "listen_addresses=127.0.0.1", "-p",
                  std::to_string(port_), "-k", dir_.string(), "-c", "fsync=off", "-c",
                  "synchronous_commit=off", "-c", "full_page_writes=off"},
                 log, as);
    // If the time runs out without an answer, the loop just ends and the failed connection in run
    // supplies the reason.
    auto until = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (exited(pid_)) {
        pid_ = 0;
        why = "postgres ended: " + tail(log);
        return false;
      }
      if (PQping(conninfo("postgres").c_str()) == PQPING_OK) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    // run sends each statement by itself, which CREATE DATABASE needs: it is refused inside a
    // transaction, and several statements in one string would form one.
    std::string err = run(
        "postgres", {"CREATE ROLE writer LOGIN PASSWORD 'w-secret'",
                     "CREATE ROLE reader LOGIN PASSWORD 'r secret'", "CREATE DATABASE testdb OWNER writer"});
    if (err.empty()) {
      // Schemas and default privileges belong to one database, hence the second connection. Tables
      // that writer creates later become readable by reader without a grant for each.
      err =
          run("testdb",
              {"ALTER SCHEMA public OWNER TO writer", "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
               "ALTER DEFAULT PRIVILEGES FOR ROLE writer IN SCHEMA public GRANT SELECT ON TABLES TO reader"});
    }
    if (!err.empty()) {
      why = "setting up postgres: " + err;
      return false;
    }
    return true;
  }

  std::string admin(const std::vector<std::string>& statements) override { return run("testdb", statements); }

  // Ends each value with a bar and does not mark where rows end: the rows (1, a) and (2, null)
  // give "1|a|2|NULL|".
  std::string cells(const std::string& sql) override {
    PGconn* c = PQconnectdb(conninfo("testdb").c_str());
    std::string out;
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int j = 0; j < PQnfields(r); ++j)
          out += (PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j)) + std::string("|");
      }
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(r);
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string query(const std::string& sql) override {
    PGconn* c = PQconnectdb(conninfo("testdb").c_str());
    std::string out;
    PGresult* r = PQexec(c, sql.c_str());
    // A null first cell reads as an empty string here, since libpq returns one for it.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) == PGRES_FATAL_ERROR) out = std::string("error: ") + PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    return out;
  }

 private:
  // libpq takes a host that starts with a slash as the folder of a Unix socket; the port is part
  // of the socket's file name.
  std::string conninfo(const std::string& db) const {
    return "host=" + dir_.string() + " port=" + std::to_string(port_) + " user=postgres dbname=" + db;
  }

  // Opens a connection per call and stops at the first statement that fails. An empty return means
  // success.
  std::string run(const std::string& db, const std::vector<std::string>& statements) {
    PGconn* c = PQconnectdb(conninfo(db).c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      // Copied before PQfinish, which frees the message.
      std::string e = PQerrorMessage(c);
      PQfinish(c);
      return e;
    }
    std::string err;
    for (const std::string& s : statements) {
      PGresult* r = PQexec(c, s.c_str());
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = s + ": " + PQresultErrorMessage(r);
      PQclear(r);
      if (!err.empty()) break;
    }
    PQfinish(c);
    return err;
  }

  fs::path dir_;
  pid_t pid_ = 0;
};

// Works like Postgres, except that as root the installer and the server are started as root and
// change to the mysql account themselves, through --user.
class MariaDB : public Server {
 public:
  ~MariaDB() override {
    stop(pid_, SIGTERM, seconds(15));
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string kind() const override { return "mysql"; }

  bool start(std::string& why) {
    std::string server = firstExisting({"/usr/sbin/mariadbd", "/usr/sbin/mysqld"});
    std::string install = firstExisting({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
    if (server.empty() || install.empty()) {
      why = "MariaDB is not installed (mariadbd, mariadb-install-db)";
      return false;
    }
    Account as;
    if (!accountFor("mysql", as, why)) return false;
    dir_ = tempDir("tarnel-my", as);
    if (dir_.empty()) {
      why = "no temporary folder";
      return false;
    }
    // A temporary folder of its own: servers set up side by side in /tmp
    // trip over each other's temporary tables.
    const std::string tmp = (dir_ / "tmp").string();
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (as.drop && ::chown(tmp.c_str(), as.uid, as.gid) != 0) {
      why = "cannot hand the temporary folder to mysql";
      return false;
    }
    std::vector<std::string> inst = {
        install,           "--no-defaults",  "--datadir=" + (dir_ / "data").string(),
        "--tmpdir=" + tmp, "--skip-test-db", "--skip-name-resolve"};
    // Socket authentication matches the system user to the database user, so it suits root only;
    // anyone else gets a root account with the normal method. Both let run connect without a
    // password.
    if (as.drop) {
      inst.push_back("--user=mysql");
      inst.push_back("--auth-root-authentication-method=socket");
    } else {
      inst.push_back("--auth-root-authentication-method=normal");
    }
    if (runToEnd(inst, dir_ / "install-db.log", Account{}) != 0) {
      why = "mariadb-install-db failed: " + tail(dir_ / "install-db.log");
      return false;
    }
    port_ = freePort();
    socket_ = (dir_ / "my.sock").string();
    // --no-defaults must be the first option; it keeps the machine's own configuration files out.
    std::vector<std::string> args = {server,
                                     "--no-defaults",
                                     "--datadir=" + (dir_ / "data").string(),
                                     "--tmpdir=" + tmp,
                                     "--socket=" + socket_,
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--pid-file=" + (dir_ / "my.pid").string(),
                                     "--log-error=" + (dir_ / "err.log").string(),
                                     "--skip-name-resolve",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     "--innodb-buffer-pool-size=64M",
                                     "--skip-log-bin"};
    if (as.drop) args.push_back("--user=mysql");
    pid_ = spawn(args, dir_ / "out.log", Account{});
    auto until = std::chrono::steady_clock::now() + seconds(60);
    bool up = false;
    while (std::chrono::steady_clock::now() < until) {
      if (exited(pid_)) {
        pid_ = 0;
        why = "mariadbd ended: " + tail(dir_ / "err.log");
        return false;
      }
      // No error text means that the server accepted a connection and answered. testdb does not
      // exist yet, so none is selected.
      if (run("", {"SELECT 1"}).empty()) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (!up) {
      why = "mariadbd did not answer: " + tail(dir_ / "err.log");
      return false;
    }
    std::string err = run("", {"CREATE DATABASE testdb CHARACTER SET utf8mb4",
                               "CREATE USER 'writer'@'127.0.0.1' IDENTIFIED BY 'w-secret'",
                               "CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'r secret'",
                               "GRANT ALL ON testdb.* TO 'writer'@'127.0.0.1'",
                               "GRANT SELECT, EXECUTE ON testdb.* TO 'reader'@'127.0.0.1'"});
    if (!err.empty()) {
      why = "setting up mariadb: " + err;
      return false;
    }
    return true;
  }

  std::string admin(const std::vector<std::string>& statements) override { return run("testdb", statements); }

  std::string query(const std::string& sql) override {
    std::string out;
    run("testdb", {sql}, &out);
    return out;
  }

  std::string cells(const std::string& sql) override {
    std::string out;
    std::string err = run("testdb", {sql}, nullptr, &out);
    return err.empty() ? out : "error: " + err;
  }

 private:
  // Returns the error text, empty on success. When given, first receives the first cell if it is
  // not null, and all receives every cell in the format of Postgres::cells.
  std::string run(const std::string& db, const std::vector<std::string>& statements,
                  std::string* first = nullptr, std::string* all = nullptr) {
    MYSQL* m = mysql_init(nullptr);
    // In seconds: keeps one attempt from using up the waiting time of start.
    unsigned int timeout = 5;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!mysql_real_connect(m, nullptr, "root", nullptr, db.empty() ? nullptr : db.c_str(), 0,
                            socket_.c_str(), 0)) {
      std::string e = mysql_error(m);
      mysql_close(m);
      return e.empty() ? "cannot connect" : e;
    }
    std::string err;
    for (const std::string& s : statements) {
      if (mysql_real_query(m, s.c_str(), s.size()) != 0) {
        err = s + ": " + mysql_error(m);
        break;
      }
      // Null for a statement without a result set. A result must be taken in full before the
      // connection accepts the next statement.
      if (MYSQL_RES* res = mysql_store_result(m)) {
        MYSQL_ROW row = mysql_fetch_row(res);
        if (first && row && row[0]) *first = row[0];
        // Starts from the row already fetched above, so the first one is not lost.
        for (; all && row; row = mysql_fetch_row(res)) {
          for (unsigned k = 0; k < mysql_num_fields(res); ++k)
            *all += (row[k] ? row[k] : "NULL") + std::string("|");
        }
        mysql_free_result(res);
      }
    }
    mysql_close(m);
    return err;
  }

  fs::path dir_;
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace

// On failure the half-started server is destroyed on return, which stops the process and removes
// its folder; why keeps the reason, log tail included, since it is read before that.
std::unique_ptr<Server> StartPostgres(std::string& why) {
  auto s = std::make_unique<Postgres>();
  if (!s->start(why)) return nullptr;
  return s;
}

// Returns only once the accounts and testdb exist; the caller owns the server, and destroying it
// ends it.
std::unique_ptr<Server> StartMariaDB(std::string& why) {
  auto s = std::make_unique<MariaDB>();
  if (!s->start(why)) return nullptr;
  return s;
}

}  // namespace tarnel::data::peers

#endif  // _WIN32
