/*
 * Tests the command line from the argument list down to the exit status and the exact text on both
 * streams. The user command tests run a real API server over a fake store, so a call passes
 * through Run, an HTTP request and the router before the store changes or answers. The other tests
 * need no server: they check flag parsing, the help layout and the choice of command.
 */
#include "server/internal/cli/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/password.h"
#include "server/internal/cli/user_commands.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::cli {
namespace {

using store::testing::FakeStore;

// Set in both the server's and the client's configuration, so that the server accepts the calls; a
// test that wants a refusal changes the client's copy.
constexpr char kSecret[] = "cli-test-secret-0123456789abcdef0123456789";

struct Result {
  int code;
  std::string out;
  std::string err;
};

// Captures both streams separately, so a test can also show that nothing was written to the wrong
// one.
Result RunArgs(const config::Config& cfg, std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = Run(cfg, args, out, err);
  return {code, out.str(), err.str()};
}

// A running internal API on a free port (every address, as in production) over a fake store.
class UserCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_cfg_.jwt.secret = kSecret;
    server_ = std::make_unique<api::Server>(
        api::ToHandler(api::NewRouter({.config = &server_cfg_, .store = &store_})),
        api::ServerOptions{});
    server_->Start();
    cfg_.jwt.secret = kSecret;
    // The port can be read only once the server has started, and the commands find the server
    // through it.
    cfg_.port = server_->Port();
  }
  void TearDown() override {
    // Gives the shutdown a context that expires after five seconds.
    server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
  void AddUser(const std::string& email, const std::string& name, const std::string& role,
               bool active) {
    models::User u;
    u.email = email;
    u.name = name;
    u.role = role;
    u.isActive = active;
    store_.Users().Create(Context::Background(), u);
  }

  // The router is given pointers to store_ and server_cfg_. Members are destroyed in reverse
  // order, so declaring server_ last makes it go first, while both are still alive.
  FakeStore store_;
  config::Config server_cfg_;
  config::Config cfg_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(UserCommandsTest, ListUsers) {
  Result empty = RunArgs(cfg_, {"list-users"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No users found.\n");

  AddUser("admin", "Admin", "admin", true);
  // This address has 56 characters and the column 35, so the row shows it uncut, followed by a
  // single space, and its later columns shift right.
  AddUser("a-very-long-email-address-beyond-the-column@example.test", "Viewer", "viewer", false);
  // The extra argument has no effect, because Run does not pass the remaining arguments to
  // ListUsers.
  Result r = RunArgs(cfg_, {"list-users", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string want =
      "EMAIL                               NAME                 ROLE                 ACTIVE  \n" +
      std::string(81, '-') +
      "\n"
      "admin                               Admin                admin                yes     \n"
      "a-very-long-email-address-beyond-the-column@example.test Viewer               viewer  "
      "             no      \n"
      "\n"
      "Total: 2 users\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST_F(UserCommandsTest, RefusedAndFailedCallsAreErrors) {
  // Copies the working configuration and changes only the secret, so the refusal can have no other
  // cause.
  config::Config wrong = cfg_;
  wrong.jwt.secret = "not-the-secret";
  Result refused = RunArgs(wrong, {"list-users"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: Invalid internal secret\n");
  EXPECT_EQ(refused.out, "");
  Result refused_reset = RunArgs(wrong, {"reset-password", "--email", "admin"});
  EXPECT_EQ(refused_reset.code, 1);
  EXPECT_EQ(refused_reset.err, "Error: Invalid internal secret\n");

  // Makes the store fail behind a valid call; the expected text shows that the server's own error
  // message reaches the user.
  store_.state().fail_user_list = true;
  Result failed = RunArgs(cfg_, {"list-users"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "Error: users bucket unreadable\n");

  config::Config nobody = cfg_;
  // Starting a server and shutting it down yields a port number on which nothing should be
  // listening any more, so the connection fails.
  api::Server gone([](api::Request&, api::Response&) {}, api::ServerOptions{});
  gone.Start();
  nobody.port = gone.Port();
  gone.Shutdown(Context::Background());
  for (const char* cmd : {"list-users", "reset-password"}) {
    // The same arguments serve both commands: list-users ignores the flags, while reset-password
    // needs an email to get as far as the request.
    Result r = RunArgs(nobody, {cmd, "--email", "admin"});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.err, "Error: cannot connect to server at http://localhost:" +
                         std::to_string(nobody.port) + "\nIs the server running?\n")
        << cmd;
  }
}

TEST_F(UserCommandsTest, ResetPassword) {
  AddUser("admin", "Admin", "admin", true);
  Result r = RunArgs(cfg_, {"reset-password", "--email", "admin"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string prefix = "Password reset for admin\nNew password: ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // Cuts off the prefix and the final newline. The prefix has 39 characters, so an output of 56
  // leaves 56 - 39 - 1 = 16 for the password.
  const std::string generated = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  EXPECT_EQ(generated.size(), 16u);
  EXPECT_EQ(r.out.back(), '\n');
  // Checks the printed password against the stored hash, which shows that the user is told the
  // same password that was set.
  EXPECT_TRUE(auth::CheckPassword(generated, store_.state().users[0].passwordHash));

  // A given password is sent unchanged (quotes, backslashes) and not printed.
  const std::string given = "a\"b\\c d";
  // With --password given twice the later value wins, so "first" must not be the one stored.
  r = RunArgs(cfg_,
              {"reset-password", "--password", "first", "--email", "admin", "--password", given});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Password reset for admin\n");
  EXPECT_TRUE(auth::CheckPassword(given, store_.state().users[0].passwordHash));

  // The cases without an email value fail before a request is sent. The unknown user and the
  // 73-byte password, one byte over the limit, are refused by the server, and its message is
  // passed on.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"reset-password", "--email", "nobody"}, "Error: User not found\n"},
      {{"reset-password", "--email"}, "Error: --email is required\n"},
      {{"reset-password"}, "Error: --email is required\n"},
      {{"reset-password", "--email", "admin", "--password", std::string(73, 'x')},
       "Error: password must be at most 72 bytes\n"},
  };
  for (const auto& f : failures) {
    Result fr = RunArgs(cfg_, f.args);
    // The argument count identifies the failing case, as the four lists have different lengths: 3,
    // 2, 1 and 5.
    EXPECT_EQ(fr.code, 1) << f.args.size();
    EXPECT_EQ(fr.err, f.err);
    EXPECT_EQ(fr.out, "");
  }
}

// Covers repeated flags, stray words, a flag with no value after it and the "--email=a" form,
// which is not recognised and leaves the email empty.
TEST(CommandsTest, ParseResetFlags) {
  const struct {
    std::vector<std::string> args;
    std::string email, password;
  } cases[] = {
      {{}, "", ""},
      {{"--email", "a@b"}, "a@b", ""},
      {{"--email", "a", "--email", "b"}, "b", ""},
      {{"x", "--password", "p", "--email", "e", "y"}, "e", "p"},
      {{"--email"}, "", ""},
      {{"--password", "p", "--email"}, "", "p"},
      {{"--email=a"}, "", ""},
  };
  for (const auto& c : cases) {
    ResetFlags f = ParseResetFlags(c.args);
    EXPECT_EQ(f.email, c.email);
    EXPECT_EQ(f.password, c.password);
  }
}

TEST(CommandsTest, HelpAndDispatch) {
  config::Config cfg;
  for (const char* arg : {"help", "-h", "--help"}) {
    Result r = RunArgs(cfg, {arg});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Dovretan Server — CLI Commands\n\nUsage:\n", 0), 0u);
  }
  std::ostringstream help;
  PrintHelp(help);
  const std::string text = help.str();
  // The command column is padded to 45 characters after two spaces.
  EXPECT_NE(text.find("\n  dovretan-server                              Start the server\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  dovretan-server cert init [--san ...]        Generate internal CA + "
                      "gRPC server cert\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  dovretan-server reset-password --email admin\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  for (const char* cmd : {"help", "-h", "--help", "cert", "list-users", "reset-password"}) {
    EXPECT_TRUE(IsCommand(cmd)) << cmd;
  }
  // Near misses must be rejected too: an empty argument, a different letter case and an option
  // that is not a command.
  for (const char* arg : {"", "serve", "HELP", "--config"}) EXPECT_FALSE(IsCommand(arg)) << arg;

  // A bare "cert" passes IsCommand but names no action, so the answer is the usage line of cert
  // and not the general help.
  Result cert = RunArgs(cfg, {"cert"});
  EXPECT_EQ(cert.code, 1);
  EXPECT_EQ(cert.err,
            "Usage: dovretan-server cert <init|show|renew> [--san dns:HOST | --san ip:ADDR ...]\n");
  Result unknown = RunArgs(cfg, {"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
}

}  // namespace
}  // namespace dovretan::cli
