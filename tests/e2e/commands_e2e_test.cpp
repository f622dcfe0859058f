// Maintenance commands against the real server binary: certificates offline, users through the
// running server's internal API.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/context.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

// The server's configuration inside dir, with a smaller CA key to keep the tests quick.
std::string Config(const std::filesystem::path& dir, int port) {
  return ServerConfig(
      dir, {.port = port, .extra = "ca:\n  serverSecret: e2e-ca-secret\n  keySize: 2048\n"});
}

// The order of steps matters. cert init needs exclusive access to the store, so it runs before the
// server starts; list-users and reset-password go through the running server, so they come between
// its start and SIGTERM.
TEST(CommandsE2E, CertInitThenServeThenManageUsers) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), FreePort()));

  // "foo" carries neither the dns: nor the ip: prefix, so the command ends with status 1. The same
  // directory is used again below, so this failed run must not hinder the good one.
  auto [bad_status, bad_out] = RunServerCommand(dir.path(), {"cert", "init", "--san", "foo"});
  EXPECT_EQ(bad_status, 1);
  EXPECT_NE(bad_out.find("Error: invalid --san value \"foo\". Expected dns:HOST or ip:ADDR"),
            std::string::npos)
      << bad_out;

  auto [status, out] = RunServerCommand(
      dir.path(), {"cert", "init", "--san", "dns:gw.example.test", "--san", "ip:198.51.100.42"});
  ASSERT_EQ(status, 0) << out;
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "grpc/server.key").c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns: a regular file with owner read and
  // write has mode 0100600, and 0100600 & 0777 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "grpc/ca.crt"));

  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // The first start on an empty store prints how to set the admin's password. The second server
  // below checks the opposite on the same directory.
  EXPECT_NE(server.Output().find("dovretan-server reset-password --email admin"),
            std::string::npos);

  auto [list_status, list_out] = RunServerCommand(dir.path(), {"list-users"});
  EXPECT_EQ(list_status, 0) << list_out;
  EXPECT_NE(list_out.find("admin"), std::string::npos);
  EXPECT_NE(list_out.find("Total: 1 users"), std::string::npos) << list_out;

  auto [reset_status, reset_out] =
      RunServerCommand(dir.path(), {"reset-password", "--email", "admin"});
  EXPECT_EQ(reset_status, 0) << reset_out;
  auto pos = reset_out.find("New password: ");
  ASSERT_NE(pos, std::string::npos) << reset_out;
  // "New password: " is 14 characters long. With pos 0 and the line end at 30, the length is 30 -
  // 0 - 14 = 16, the size expected next. The search for the line end starts at pos, so earlier
  // lines of output don't count.
  std::string password = reset_out.substr(pos + 14, reset_out.find('\n', pos) - pos - 14);
  EXPECT_EQ(password.size(), 16u);

  // An unknown user is an error of the command alone: it exits with 1, and the server must still
  // stop with 0 afterwards.
  auto [nobody_status, nobody_out] =
      RunServerCommand(dir.path(), {"reset-password", "--email", "nobody"});
  EXPECT_EQ(nobody_status, 1);
  EXPECT_NE(nobody_out.find("Error: User not found"), std::string::npos) << nobody_out;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // "http" stops before the store.
  auto out_all = server.Output();
  // Compares where each name first occurs in the log. The output is taken after Wait, so the lines
  // written during shutdown are in it.
  EXPECT_LT(out_all.find("\"name\":\"http\""), out_all.find("\"name\":\"bolt\""));

  // A restart seeds nothing new and warns no more.
  ServerProcess again(dir.path());
  ASSERT_TRUE(again.WaitForOutput("Dovretan Server started")) << again.Output();
  EXPECT_EQ(again.Output().find("reset-password --email admin"), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// Identifiers of the seeded records per kind, read from the store file of a stopped server.
using Seeded = std::map<std::string, std::set<std::string>>;
// Opens the bolt file directly, which works once the server has exited and released its lock. Sets
// make two results comparable whatever order List returns the records in.
Seeded ReadSeeded(const std::filesystem::path& store_file) {
  auto store = store::bolt::NewBoltStore(store_file.string());
  const Context ctx = Context::Background();
  Seeded out;
  // Generic because each List returns another record type; they share an id with Hex(). out[kind]
  // creates the entry before the loop, so an empty kind counts as 0 instead of being absent.
  auto collect = [&out](const char* kind, const auto& records) {
    auto& ids = out[kind];
    for (const auto& r : records) ids.insert(r.id.Hex());
  };
  collect("sources", store->Sources().List(ctx));
  collect("destinations", store->Destinations().List(ctx));
  collect("processor templates", store->ProcessorTemplates().List(ctx));
  collect("roles", store->Roles().List(ctx));
  collect("users", store->Users().List(ctx));
  // Releases the file, which the next server in the same directory has to open.
  store->Close(ctx);
  return out;
}

std::map<std::string, size_t> Counts(const Seeded& seeded) {
  std::map<std::string, size_t> out;
  for (const auto& [kind, ids] : seeded) out[kind] = ids.size();
  return out;
}

// A fresh store is seeded by the first start; a restart adds nothing. While the second server
// holds the store file, cert init gives up after the store's lock wait and the server goes on.
TEST(CommandsE2E, SeedingSurvivesRestartAndCertInitWaitsForTheStore) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), FreePort()));
  // Certificates are written straight to disk, so this test's one cert init is the one that meets
  // a locked store.
  WriteTestCerts(dir.path());
  const std::filesystem::path store_file = dir.path() / "data/state.db";
  const std::map<std::string, size_t> want = {{"sources", 11},
                                              {"destinations", 9},
                                              {"processor templates", 28},
                                              {"roles", 4},
                                              {"users", 1}};

  Seeded first;
  {
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Output();
    first = ReadSeeded(store_file);
    // Map equality compares keys as well as numbers, so a missing or additional kind fails too.
    EXPECT_EQ(Counts(first), want);
  }

  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // The variant with separate streams is needed here: the error has to be on standard error while
  // standard output stays empty.
  auto cert = RunServerCommandStreams(dir.path(), {"cert", "init"});
  EXPECT_EQ(cert.status, 1);
  EXPECT_EQ(cert.err, "Error: opening bolt at " + store_file.string() +
                          ": open bolt db: timeout (is the server running? cert subcommands need "
                          "exclusive DB access — stop the service first)\n");
  EXPECT_EQ(cert.out, "");
  // The lower bound shows that the command waited for the lock instead of failing at once, the
  // upper one that it gave up by itself while the server still held the file.
  EXPECT_GE(cert.took, std::chrono::seconds(4));
  EXPECT_LT(cert.took, std::chrono::seconds(30));
  // The server still answers on its HTTP port and still reads its store.
  auto users = RunServerCommandStreams(dir.path(), {"list-users"});
  EXPECT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.out.find("Total: 1 users"), std::string::npos) << users.out;
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();

  // Compares identifiers, not just counts: a restart that replaced the records with new ones would
  // keep the counts but change the ids.
  EXPECT_EQ(ReadSeeded(store_file), first);
}

TEST(CommandsE2E, CertInitListsARepeatedAddressOnce) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), FreePort()));
  auto r = RunServerCommandStreams(
      dir.path(), {"cert", "init", "--san", "ip:127.0.0.1", "--san", "ip:127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Anchored at the start of the output, so this must be the first line. The expiry date is
  // checked for its shape alone, since its value depends on the day of the run.
  EXPECT_TRUE(RE2::PartialMatch(
      r.out, R"(^Internal CA: Dovretan Internal CA \(expires \d{4}-\d{2}-\d{2}\)\n)"))
      << r.out;
  auto pos = r.out.find("\n  IP:  ");
  ASSERT_NE(pos, std::string::npos) << r.out;
  // Skips "\n  IP:  ", which is 8 characters with the line break, so the line begins at the first
  // address.
  pos += 8;
  std::string line = r.out.substr(pos, r.out.find('\n', pos) - pos);
  int loopback = 0;
  for (size_t start = 0; start <= line.size();) {
    size_t end = std::min(line.find(", ", start), line.size());
    loopback += line.substr(start, end - start) == "127.0.0.1";
    start = end + 2;
  }
  EXPECT_EQ(loopback, 1) << line;
}

TEST(CommandsE2E, HttpPortInUseEndsStartup) {
  TempDir dir;
  int port = FreePort();
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), port));
  ASSERT_EQ(RunServerCommand(dir.path(), {"cert", "init"}).first, 0);
  ServerProcess first(dir.path());
  ASSERT_TRUE(first.WaitForOutput("Dovretan Server started")) << first.Output();
  // Same port, its own store.
  TempDir other;
  WriteFile(other.path() / "config.yaml", Config(other.path(), port));
  std::filesystem::create_directories(other.path() / "grpc");
  // With copied certificates the second directory needs no cert init of its own, and the shared
  // port is what stops its start.
  for (const char* f : {"server.crt", "server.key", "ca.crt"}) {
    std::filesystem::copy_file(dir.path() / "grpc" / f, other.path() / "grpc" / f);
  }
  // No subcommand means the server itself. The call returns when the process exits, so it relies
  // on the port conflict ending the process.
  auto [status, out] = RunServerCommand(other.path(), {});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("\"msg\":\"HTTP server error\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Dovretan Server started"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e
