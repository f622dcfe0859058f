/*
 * Tests invitations from end to end against a real store file in a temporary directory, with a
 * fake clock to reach expiry and a log sink that collects what the logging sender writes. The
 * fixture owns store, clock and collected lines, and each test builds its Service from them
 * through Make. Refusals are compared by kind through KindOf. The last test needs no store and
 * covers masking and the mail texts alone.
 */
#include "server/internal/invites/invites.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "common/hash.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::invites {
namespace {

namespace fs = std::filesystem;
using K = InviteError::Kind;

// A real store file, a fake clock and the log lines written meanwhile.
class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("invites-test-" + RandomHex(6));
    fs::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "state.db").string(), {});
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink goes first because it captures this fixture, and the store is closed before its
  // directory is removed.
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    store_->Close(Context::Background());
    fs::remove_all(dir_);
  }
  // The default base ends in a slash on purpose, so the link test also covers the stripping in
  // Link.
  Service Make(std::string base = "https://dovretan.example.com/",
               std::shared_ptr<EmailSender> sender = std::make_shared<LogEmailSender>()) {
    return Service(
        *store_,
        {.sender = std::move(sender), .public_base_url = std::move(base), .clock = clock_});
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l;
    return all;
  }
  template <class F>
  static K KindOf(F&& f) {
    // Catches InviteError alone; an exception of another type escapes and fails the test by
    // itself.
    try {
      f();
    } catch (const InviteError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no InviteError";
    // Just satisfies the return type: ADD_FAILURE has already failed the test, even where
    // kNoBaseURL is the expected kind.
    return K::kNoBaseURL;
  }
  void AddUser(const std::string& email, bool active) {
    models::User u;
    u.email = email;
    u.role = "viewer";
    u.isActive = active;
    store_->Users().Create(ctx_, u);
  }

  fs::path dir_;
  std::unique_ptr<store::bolt::BoltStore> store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context ctx_ = Context::Background();
  // Guards lines_, since log lines may come from a thread other than the test's.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(InvitesTest, InviteStoresADigestBuildsTheLinkAndLogsNoToken) {
  Service svc = Make();
  InviteResult r = svc.Invite(ctx_, "new@example.com", "", "inviter-id");
  // Five characters of prefix plus 32 random bytes as 64 hex digits make 69.
  ASSERT_EQ(r.token.size(), 69u);
  EXPECT_TRUE(r.token.starts_with("dvin_"));
  EXPECT_EQ(r.url, "https://dovretan.example.com/invite/accept?token=" + r.token);
  models::UserInvite stored = store_->UserInvites().Get(ctx_, r.invite.id.Hex());
  EXPECT_EQ(stored.tokenHash, Sha256Hex(r.token));
  EXPECT_EQ(stored.role, "viewer");
  EXPECT_EQ(stored.invitedBy, "inviter-id");
  EXPECT_EQ(stored.expiresAt, clock_->Now() + std::chrono::hours(168));
  const std::string log = Log();
  EXPECT_NE(log.find("invites.LogEmailSender: WOULD SEND"), std::string::npos) << log;
  EXPECT_NE(log.find("This link expires in 168 hours."), std::string::npos) << log;
  EXPECT_NE(log.find("invite/accept?token=dvin_••••••••"), std::string::npos) << log;
  // Searches for the token without its five-character prefix, because "dvin_" itself rightly
  // appears in the masked log line.
  EXPECT_EQ(log.find(r.token.substr(5)), std::string::npos) << log;
}

TEST_F(InvitesTest, InviteRefusals) {
  EXPECT_EQ(KindOf([&] { Make("").Invite(ctx_, "a@example.com", "", ""); }), K::kNoBaseURL);
  // The refused call must not have left a record behind.
  EXPECT_TRUE(store_->UserInvites().List(ctx_).empty());
  Service svc = Make();
  EXPECT_EQ(KindOf([&] { svc.Invite(ctx_, "", "", ""); }), K::kEmailRequired);
  AddUser("active@example.com", true);
  AddUser("inactive@example.com", false);
  EXPECT_EQ(KindOf([&] { svc.Invite(ctx_, "active@example.com", "", ""); }), K::kActiveUser);
  // An inactive account with the same address does not stand in the way of an invitation.
  EXPECT_NO_THROW(svc.Invite(ctx_, "inactive@example.com", "", ""));
  InviteResult first = svc.Invite(ctx_, "twice@example.com", "", "");
  EXPECT_EQ(KindOf([&] { svc.Invite(ctx_, "twice@example.com", "", ""); }), K::kPendingInvite);
  // Revoking ends the pending state, which frees the address for the next Invite.
  svc.Revoke(ctx_, first.invite.id.Hex());
  EXPECT_NO_THROW(svc.Invite(ctx_, "twice@example.com", "", ""));
  // A negative duration throws a plain Error, not an InviteError, so KindOf cannot be used here.
  EXPECT_THROW(svc.Invite(ctx_, "neg@example.com", "", "", -std::chrono::hours(1)), Error);
}

// A sender that fails: the invitation is not kept.
class FailingSender final : public EmailSender {
 public:
  void Send(const std::string&, const std::string&, const std::string&,
            const std::string&) override {
    // A runtime_error rather than an Error, which shows that Invite wraps foreign exceptions from
    // a sender too.
    throw std::runtime_error("smtp down");
  }
};

TEST_F(InvitesTest, AFailedSendKeepsNothing) {
  Service svc = Make("https://x", std::make_shared<FailingSender>());
  try {
    svc.Invite(ctx_, "a@example.com", "", "");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Invite: email send failed: smtp down");
  }
  // An empty list proves that the record stored before the send was deleted again.
  EXPECT_TRUE(store_->UserInvites().List(ctx_).empty());
}

// Follows one invitation from refused tokens and passwords to acceptance, then a second one
// through expiry and revocation.
TEST_F(InvitesTest, CheckAndAcceptFollowTheInvitationsState) {
  Service svc = Make();
  InviteResult r = svc.Invite(ctx_, "new@example.com", "operator", "");
  std::string upper = r.token;
  // Index 10 lies in the hex part, so length and prefix stay right and the lowercase check has to
  // refuse it.
  upper[10] = 'A';
  // The last value has a foreign prefix and 6 + 63 + 1 = 70 characters, so it fails on length as
  // well.
  for (const std::string& bad :
       {std::string(""), std::string("dvin_abc"), upper, "dvsat_" + r.token.substr(6) + "0"}) {
    EXPECT_EQ(KindOf([&] { svc.Check(ctx_, bad); }), K::kMalformedToken) << bad;
  }
  // Well formed with 5 + 64 characters, so it gets as far as the store lookup and fails there.
  EXPECT_EQ(KindOf([&] { svc.Check(ctx_, "dvin_" + std::string(64, 'a')); }), K::kUnknownToken);
  CheckResult c = svc.Check(ctx_, r.token);
  EXPECT_EQ(c.email, "new@example.com");
  EXPECT_EQ(c.expiresAt, r.invite.expiresAt);

  EXPECT_EQ(KindOf([&] { svc.Accept(ctx_, r.token, "", "New"); }), K::kPasswordInvalid);
  // 73 bytes is one over the limit. Both refused passwords leave the invitation pending, as the
  // successful Accept below shows.
  EXPECT_EQ(KindOf([&] { svc.Accept(ctx_, r.token, std::string(73, 'p'), "New"); }),
            K::kPasswordInvalid);
  AcceptResult a = svc.Accept(ctx_, r.token, "a good password", "New");
  models::User u = store_->Users().GetByEmail(ctx_, "new@example.com");
  EXPECT_EQ(u.id, a.user.id);
  EXPECT_EQ(u.role, "operator");
  EXPECT_TRUE(u.isActive);
  EXPECT_TRUE(auth::CheckPassword("a good password", u.passwordHash));
  // The user is active by now, yet kAccepted is reported, because the invitation's state is tested
  // before the user lookup.
  EXPECT_EQ(KindOf([&] { svc.Accept(ctx_, r.token, "again", "New"); }), K::kAccepted);

  // Revocation is reported before expiry.
  InviteResult late = svc.Invite(ctx_, "late@example.com", "", "");
  // One hour past the default expiry of 168 hours.
  clock_->Advance(std::chrono::hours(169));
  EXPECT_EQ(KindOf([&] { svc.Check(ctx_, late.token); }), K::kExpired);
  // An expired invitation can still be revoked, and the reported kind then changes from kExpired
  // to kRevoked.
  svc.Revoke(ctx_, late.invite.id.Hex());
  svc.Revoke(ctx_, late.invite.id.Hex());  // again: no change, no error
  EXPECT_EQ(KindOf([&] { svc.Check(ctx_, late.token); }), K::kRevoked);
  EXPECT_EQ(KindOf([&] { svc.Revoke(ctx_, ObjectID::New().Hex()); }), K::kUnknownToken);
}

TEST_F(InvitesTest, AcceptingForAnActiveUserIsRefused) {
  Service svc = Make();
  InviteResult r = svc.Invite(ctx_, "late@example.com", "", "");
  // Added after the invitation because Invite would refuse an address that already has an active
  // user.
  AddUser("late@example.com", true);  // created after the invitation
  EXPECT_EQ(KindOf([&] { svc.Accept(ctx_, r.token, "pw", ""); }), K::kActiveUser);
}

TEST(InviteText, MasksEveryTokenAndKeepsTheRest) {
  // Covers a token ended by a space, a bare prefix that must stay as it is, and a token inside a
  // link ended by a full stop.
  const std::string t = "a dvin_0123abcd b dvin_ c https://x/?token=dvin_ff.";
  EXPECT_EQ(MaskInviteTokens(t), "a dvin_•••••••• b dvin_ c https://x/?token=dvin_••••••••.");
  // The angle brackets stand in for characters that HTML must escape: the plain text keeps them
  // and the HTML must not.
  InviteText e = BuildInviteEmail("", "x@example.com", "https://h/invite?token=<t>", 168);
  EXPECT_EQ(e.subject, "You're invited to Dovretan");
  EXPECT_TRUE(e.text.ends_with("\n\n— Dovretan\n")) << e.text;
  EXPECT_NE(e.text.find("\n\n  https://h/invite?token=<t>\n\n"), std::string::npos);
  EXPECT_NE(e.html.find("https://h/invite?token=&lt;t&gt;"), std::string::npos);
  EXPECT_EQ(e.html.find("<t>"), std::string::npos);
}

}  // namespace
}  // namespace dovretan::invites
