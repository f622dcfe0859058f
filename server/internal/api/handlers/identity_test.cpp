// The users group's last-administrator guard under concurrent demotions, on a real store file:
// of two requests that each demote one of the last two administrators, exactly one succeeds.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "common/hash.h"
#include "server/internal/api/handlers/users.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;

// Drives the users group through its router, with no network, against one shared store. Two active
// administrators are stored, and a separate principal sends the requests, so neither demotion
// comes from the user it demotes. Twenty rounds restore both roles and then race the two
// demotions, giving an unlucky interleaving repeated chances to show. Statuses and stored users
// are both checked, since a correct pair of answers alone would not prove what was written.
TEST(UsersHandlerTest, ConcurrentDemotionsLeaveAnAdministrator) {
  const fs::path dir = fs::temp_directory_path() / ("users-handler-test-" + RandomHex(6));
  fs::create_directories(dir);
  auto store = store::bolt::NewBoltStore((dir / "state.db").string(), {});
  const Context ctx = Context::Background();
  models::Role admin_role;
  admin_role.slug = "admin";
  admin_role.permissions = std::vector<std::string>{"*"};
  store->Roles().Create(ctx, admin_role);
  models::Role viewer_role;
  viewer_role.slug = "viewer";
  viewer_role.permissions = std::vector<std::string>{};
  store->Roles().Create(ctx, viewer_role);
  middleware::RBAC rbac(*store);
  // Runs after both roles are stored, so that the load can find them.
  rbac.LoadRoles(ctx);
  auto router = std::make_shared<Router>();
  UsersHandler users(*store, rbac);
  users.RegisterOperations(*RegisterGroupAPI(router, NewRestConfig()));

  std::vector<std::string> ids;
  for (const char* email : {"a@example.com", "b@example.com"}) {
    models::User u;
    u.email = email;
    u.role = "admin";
    u.isActive = true;
    store->Users().Create(ctx, u);
    ids.push_back(u.id.Hex());
  }
  // A principal holding "*" that is neither of them.
  auto root = std::make_shared<middleware::UserClaims>();
  root->ID = "sa:root";
  root->Permissions = {"*"};
  auto put = [&](const std::string& id, const std::string& body) {
    Request req;
    req.msg.method(http::verb::put);
    req.msg.target("/" + id);
    req.msg.body() = body;
    // No server parses this request, so the paths are filled in by hand along with the target.
    req.path = req.route_path = "/" + id;
    middleware::SetUser(req, root);
    Response res;
    router->Serve(req, res);
    return static_cast<int>(res.result_int());
  };

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The previous round left one user a viewer; without this reset the next round would start
    // with a single administrator.
    for (const auto& id : ids) ASSERT_EQ(put(id, R"({"role":"admin"})"), 200);
    // Holds each thread until both have arrived, so the requests overlap as closely as possible.
    std::barrier start(2);
    int status[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own element, and the joins come before the reads, so no lock
        // is needed.
        status[i] = put(ids[i], R"({"role":"viewer"})");
      });
    }
    for (auto& t : threads) t.join();
    // Adds two booleans: 200 and 409 give 1, while two successes give 2 and fail.
    EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << status[0] << " " << status[1];
    EXPECT_EQ((status[0] == 409) + (status[1] == 409), 1) << status[0] << " " << status[1];
    int admins = 0;
    for (const auto& u : store->Users().List(ctx)) admins += u.isActive && u.role == "admin";
    EXPECT_EQ(admins, 1);
  }
  store->Close(ctx);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::api::handlers
