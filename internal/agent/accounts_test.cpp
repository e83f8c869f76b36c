// The accounts' own contract, without an agent around them: pairings against
// the stand-in Tarnel on loopback, real config.json files and secrets files.
#include "internal/agent/accounts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "internal/api/api.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

// A store whose deletions fail while broken is set.
class LockedDeletesSecrets : public config::Secrets {
 public:
  explicit LockedDeletesSecrets(std::shared_ptr<config::Secrets> inner) : inner_(std::move(inner)) {}
  Error Delete(const Context& ctx, std::string_view key) override {
    if (broken) return NewError("the store is locked");
    return inner_->Delete(ctx, key);
  }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return inner_->Get(ctx, key); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_->Set(ctx, key, value);
  }
  std::atomic<bool> broken{false};

 private:
  std::shared_ptr<config::Secrets> inner_;
};

class AccountsTest : public ::testing::Test {
 protected:
  // Pairing takes the typed address only when the program lets it change.
  void SetUp() override { ::setenv("TARNEL_LOCAL_TARNEL", tarnel.URL().c_str(), 1); }
  void TearDown() override { ::unsetenv("TARNEL_LOCAL_TARNEL"); }
  // The accounts of one configuration folder over that store.
  struct Side {
    std::shared_ptr<config::File> cfg;
    std::unique_ptr<Accounts> accounts;
    int paired = 0, switched = 0;
  };
  std::unique_ptr<Side> side(const std::filesystem::path& dir, std::shared_ptr<config::Secrets> secrets,
                             bool service = false) {
    auto s = std::make_unique<Side>();
    Result<std::shared_ptr<config::File>> cfg = config::Load(dir);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    s->cfg = *cfg;
    s->accounts = std::make_unique<Accounts>(Accounts::Options{.Log = Logger::Discard(),
                                                               .Service = service,
                                                               .Cfg = s->cfg.get(),
                                                               .Secrets = std::move(secrets),
                                                               .Paired = [p = s.get()] { ++p->paired; },
                                                               .Switched = [p = s.get()] { ++p->switched; }});
    return s;
  }
  // The next pairing hands out this token (for that workspace).
  void handOut(const std::string& token, const std::string& tenant = "7f1c0d2e-0000-4000-8000-00000000a001") {
    std::lock_guard lock(tarnel.state().mu);
    tarnel.state().seed.Token = token;
    tarnel.state().seed.Tenant["uuid"] = tenant;
  }
  std::string pair(Side& s) {
    Result<api::Pairing> p = s.accounts->Connect(Background(), "ABCD-1234", tarnel.URL(), "PC-1");
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    std::optional<config::Account> a = s.accounts->Active();
    EXPECT_TRUE(a);
    return a ? a->ID : "";
  }
  std::string token(Side& s, const std::string& id) {
    Result<std::string> t = s.accounts->Token(Background(), id);
    return t ? *t : "error: " + t.error().Text();
  }

  stub::Tarnel tarnel;
  ::tarnel::testing::TempDir dir{"tarnel-accounts"};
};

TEST_F(AccountsTest, PersonThenServiceThenPersonKeepsBothCopies) {
  // One computer: the person's folder and store, and the service's, whose
  // chain also reads the person's store.
  auto person_store = std::make_shared<config::FileSecrets>(dir / "person-secrets.json", false);
  auto service_store = std::make_shared<config::Chain>(
      std::vector<std::shared_ptr<config::Secrets>>{
          std::make_shared<config::FileSecrets>(dir / "service-secrets.json", true), person_store},
      1);
  std::filesystem::create_directories(dir / "person");
  std::filesystem::create_directories(dir / "service");
  auto person = side(dir / "person", person_store);
  auto service = side(dir / "service", service_store, true);

  handOut("person-1");
  std::string id = pair(*person);
  handOut("service-1");
  ASSERT_EQ(pair(*service), id) << "the same workspace";
  handOut("person-2");
  ASSERT_EQ(pair(*person), id);

  EXPECT_EQ(token(*person, id), "person-2");
  EXPECT_EQ(token(*service, id), "service-1") << "the service keeps its own copy";
  EXPECT_EQ(person->paired, 2);
  EXPECT_EQ(service->paired, 1);

  // The service forgetting its account leaves the person's token.
  EXPECT_FALSE(service->accounts->Disconnect(Background()));
  EXPECT_EQ(token(*person, id), "person-2");
  EXPECT_FALSE(service->accounts->Active());
  EXPECT_EQ(service->switched, 1);
}

TEST_F(AccountsTest, ARefusedTokenIsNeverHandedOutAgain) {
  auto store = std::make_shared<LockedDeletesSecrets>(
      std::make_shared<config::FileSecrets>(dir / "secrets.json", false));
  auto s = side(dir.path, store);
  handOut("old");
  std::string id = pair(*s);

  // The store cannot delete it now: held as refused, refused at every run
  // until the store lets it go, then gone.
  store->broken = true;
  s->accounts->Refused(id, "old");
  EXPECT_TRUE(Is(s->accounts->Token(Background(), id).error(), ErrTokenRefused));
  EXPECT_TRUE(Is(s->accounts->Token(Background(), id).error(), ErrTokenRefused));
  store->broken = false;
  EXPECT_TRUE(Is(s->accounts->Token(Background(), id).error(), ErrTokenRefused));
  EXPECT_TRUE(Is(s->accounts->Token(Background(), id).error(), config::ErrNoToken));

  // A refusal of a token replaced since takes nothing of the new pairing's.
  handOut("new");
  ASSERT_EQ(pair(*s), id);
  s->accounts->Refused(id, "old");
  EXPECT_EQ(token(*s, id), "new");
  // Nor does one held from before the new pairing.
  store->broken = true;
  s->accounts->Refused(id, "new");
  handOut("newer");
  store->broken = false;
  ASSERT_EQ(pair(*s), id);
  EXPECT_EQ(token(*s, id), "newer");
  EXPECT_EQ(token(*s, id), "newer");
}

TEST_F(AccountsTest, SwitchMakesAnotherAccountActiveAndSavesIt) {
  auto s = side(dir.path, std::make_shared<config::FileSecrets>(dir / "secrets.json", false));
  std::string first = pair(*s);
  handOut("second-token", "7f1c0d2e-0000-4000-8000-00000000a002");
  std::string second = pair(*s);
  ASSERT_NE(first, second);
  EXPECT_EQ(s->accounts->List().size(), 2u);
  EXPECT_EQ(s->accounts->Active()->ID, second);

  EXPECT_FALSE(s->accounts->Switch(first));
  EXPECT_EQ(s->switched, 1);
  EXPECT_EQ(s->accounts->Active()->ID, first);
  Result<std::shared_ptr<config::File>> reread = config::Load(dir.path);
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Active()->ID, first) << "saved, not only held";
  // Each keeps its own token.
  EXPECT_EQ(token(*s, first), "stub-token");
  EXPECT_EQ(token(*s, second), "second-token");

  Error unknown = s->accounts->Switch("nadie|0000");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Text(), "no such account");
  EXPECT_EQ(s->switched, 1);
  EXPECT_EQ(s->accounts->Active()->ID, first);
}

TEST_F(AccountsTest, WithoutASessionTheServiceCodeIsNotConnected) {
  auto s = side(dir.path, std::make_shared<config::FileSecrets>(dir / "secrets.json", false));
  EXPECT_EQ(s->accounts->DeviceName(), "");
  EXPECT_TRUE(Is(s->accounts->ServiceConnectCode(Background()).error(), api::ErrNotConnected));
  pair(*s);
  EXPECT_EQ(s->accounts->DeviceName(), "PC-1") << "the active account's";
  EXPECT_TRUE(Is(s->accounts->ServiceConnectCode(Background()).error(), api::ErrNotConnected));
}

}  // namespace
}  // namespace tarnel::agent
