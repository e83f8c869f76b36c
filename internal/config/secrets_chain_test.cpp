// The chains of a person and of the service on one computer, over the real
// credential store (the Credential Manager on Windows, a Secret Service of the
// test's own elsewhere) and real files.
#include <gtest/gtest.h>

#include "internal/base/fsutil.hpp"
#include "internal/config/secrets.hpp"
#include "internal/config/testutil_test.hpp"
#include "internal/crypto/crypto.hpp"

#ifndef _WIN32
// Named through a macro: the Windows build's test scan follows quoted test
// headers whatever the #if around them, and this one is for Linux alone.
#define TARNEL_KEYRING_HELPER "internal/platform/credstore_testing.hpp"
#include TARNEL_KEYRING_HELPER
#define NEED_CREDENTIAL_STORE() TARNEL_NEED_KEYRING()
#else
#define NEED_CREDENTIAL_STORE() (void)0
#endif

namespace tarnel::config {
namespace {

TEST(SecretsChains, TheServiceCopyNeverTakesThePersonsPlace) {
  NEED_CREDENTIAL_STORE();
  const Context bg = Background();
  testing::TempDir person_dir, service_dir;
  const std::string key = "test|" + *crypto::NewUUID();
  auto person = DefaultSecrets(person_dir.path, false);
  auto service = DefaultSecrets(service_dir.path, true);

  ASSERT_FALSE(person->Set(bg, key, "person-1"));
  ASSERT_FALSE(service->Set(bg, key, "service-1"));
  EXPECT_EQ(person->Get(bg, key).value_or("?"), "person-1");
  EXPECT_EQ(service->Get(bg, key).value_or("?"), "service-1");

  ASSERT_FALSE(person->Set(bg, key, "person-2"));
  EXPECT_EQ(person->Get(bg, key).value_or("?"), "person-2");
  EXPECT_EQ(service->Get(bg, key).value_or("?"), "service-1");

  // The service's own file failing: its value goes nowhere else.
  testing::WriteAll(service_dir.path / "secrets.json", "damaged");
  EXPECT_TRUE(service->Set(bg, key, "service-2"));
  EXPECT_EQ(person->Get(bg, key).value_or("?"), "person-2");
  // Forgetting the service's copy leaves the person's.
  ASSERT_FALSE(fsutil::RemoveIfExists(service_dir.path / "secrets.json"));
  ASSERT_FALSE(service->Set(bg, key, "service-3"));
  ASSERT_FALSE(service->Delete(bg, key));
  EXPECT_EQ(person->Get(bg, key).value_or("?"), "person-2");

  EXPECT_FALSE(person->Delete(bg, key));
  EXPECT_TRUE(Is(person->Get(bg, key).error(), ErrNoToken));
}

}  // namespace
}  // namespace tarnel::config
