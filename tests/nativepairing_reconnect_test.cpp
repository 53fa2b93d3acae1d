// A remembered device reconnecting over real links through cadrem-service: enrolment over the
// first link's payload channel, then a persistent link from the grant's secret, the fresh
// session key over the peer's control channel, the payload channel under that key and the
// authentication that proves both sides.
#include <gtest/gtest.h>

#include <future>

#include "core/random.h"
#include "pairing/savedconnection/authentication.h"
#include "pairing/savedconnection/enrollment.h"
#include "pairing/savedconnection/fresh_session.h"
#include "pairing/savedconnection/store.h"
#include "peer/nativepairing/testing/link.h"
#include "platform/files/testing/home.h"

namespace cadrem::nativepairing {
namespace {

using namespace std::chrono_literals;
using testing::text_of;
namespace sc = savedconnection;

constexpr std::string_view kFeature = "screen";
// The grants, the key exchange and the authentication all run on real clocks and real entropy, so
// nothing here is reproducible byte for byte.
const sc::Environment kRealEnv{system_clock(), real_steady_clock(), system_entropy()};

TEST(Reconnect, SavedGrantReconnectsThroughAFreshSessionKey) {
  platform::testing::TempHome home;
  service::testing::ServiceChild service;
  ASSERT_TRUE(service.running());
  auto keys = load_keys(Context(), service.origin());
  ASSERT_TRUE(keys) << keys.error().text();
  // One 60-second deadline covers both links and every exchange, so a stuck peer ends the test
  // with an error instead of hanging it.
  auto ctx = Context::with_timeout(Context::background(), 60s, real_steady_clock()).first;

  // Each side has its own directory under the temporary home, so the two can share nothing except
  // what crosses the link.
  auto provider_store = sc::Store::open(home.path("provider/saved-connections-v1"), system_clock());
  auto joiner_store = sc::Store::open(home.path("joiner/saved-connections-v1"), system_clock());
  ASSERT_TRUE(provider_store && joiner_store);
  auto provider_id = provider_store->identity();
  auto joiner_id = joiner_store->identity();
  ASSERT_TRUE(provider_id && joiner_id) << text_of(provider_id) << " / " << text_of(joiner_id);

  // Pairing: the provider made the invitation; enrolment runs over the payload channel.
  {
    // This secret serves the first link and its payload channel only. The links live in this block
    // and are gone before the reconnection starts.
    auto invitation = random_secret(32);
    auto [p, j] =
        testing::connect_both(ctx, &connect, testing::loopback_config(service, *keys),
                              testing::loopback_config(service, *keys), invitation.view());
    ASSERT_TRUE(p && j) << text_of(p) << " / " << text_of(j);
    auto [pc, jc] = testing::open_payload(ctx, (*p)->peer(), (*j)->peer(), invitation.view());
    ASSERT_TRUE(pc && jc);
    // The joiner enrols on its own thread so that both ends of the exchange are active at once.
    // The lambda borrows the channel and identity by reference, and the future's destructor waits
    // for the thread, so they outlive it.
    auto joined = std::async(std::launch::async, [&] {
      return sc::enroll(ctx, *jc, joiner_id->view(), kFeature, "join", "viewer", 0, kRealEnv);
    });
    auto provided =
        sc::enroll(ctx, *pc, provider_id->view(), kFeature, "provide", "screen", 0, kRealEnv);
    // The result is collected before any assertion can return, so a failure on the provider's side
    // still lets the joiner finish.
    auto joined_grant = joined.get();
    ASSERT_TRUE(provided) << provided.error().text();
    ASSERT_TRUE(joined_grant) << joined_grant.error().text();
    // The provider's grant starts out pending and stays so until confirm() at the end of the test.
    EXPECT_TRUE(provided->pending);
    ASSERT_TRUE(provider_store->put(*provided));
    ASSERT_TRUE(joiner_store->put(*joined_grant));
    (void)pc->close();
    (void)jc->close();
  }

  auto listed = provider_store->list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The id is read from the provider's store and then used in the joiner's, so the lookups succeed
  // only if both sides saved the grant under the same id.
  const std::string id = listed->front().id;
  auto provider_grant = provider_store->get(id);
  auto joiner_grant = joiner_store->get(id);
  ASSERT_TRUE(provider_grant && joiner_grant);

  // Reconnection: the link's secret is the grant's; the provider created it.
  auto [p, j] = testing::connect_both(
      ctx, &connect_persistent, testing::loopback_config(service, *keys),
      testing::loopback_config(service, *keys), provider_grant->secret.view());
  ASSERT_TRUE(p && j) << text_of(p) << " / " << text_of(j);
  // As in enrolment, the two ends run side by side, each with its own identity and its own stored
  // copy of the grant.
  auto joiner_key = std::async(std::launch::async, [&] {
    return sc::fresh_session_key(ctx, *(*j)->peer(), joiner_id->view(), *joiner_grant, kRealEnv);
  });
  auto provider_key =
      sc::fresh_session_key(ctx, *(*p)->peer(), provider_id->view(), *provider_grant, kRealEnv);
  auto joiner_fresh = joiner_key.get();
  ASSERT_TRUE(provider_key) << provider_key.error().text();
  ASSERT_TRUE(joiner_fresh) << joiner_fresh.error().text();
  ASSERT_EQ(provider_key->size(), 32u);
  // Both ends must arrive at the same 32 bytes, and these must differ from the saved secret,
  // otherwise the session would simply reuse the long-lived key.
  EXPECT_TRUE(equal_bytes(provider_key->view(), joiner_fresh->view()));
  EXPECT_FALSE(equal_bytes(provider_key->view(), provider_grant->secret.view()));

  // The second payload channel is keyed with the fresh key, not with the grant's secret that
  // opened the link.
  auto [pc, jc] = testing::open_payload(ctx, (*p)->peer(), (*j)->peer(), provider_key->view());
  ASSERT_TRUE(pc && jc);
  auto joiner_auth = std::async(std::launch::async, [&] {
    return sc::authenticate(ctx, *jc, joiner_id->view(), *joiner_grant, kRealEnv);
  });
  auto provider_auth = sc::authenticate(ctx, *pc, provider_id->view(), *provider_grant, kRealEnv);
  auto joiner_done = joiner_auth.get();
  ASSERT_TRUE(provider_auth) << provider_auth.error().text();
  ASSERT_TRUE(joiner_done) << joiner_done.error().text();
  // Confirmation comes only after both authentications have succeeded. The grant is read again
  // because `provider_grant` is a copy loaded while it was still pending.
  ASSERT_TRUE(provider_store->confirm(id));
  auto confirmed = provider_store->get(id);
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(confirmed->pending);

  // The channel carries the session on from here.
  ASSERT_TRUE(pc->send(ctx, Bytes(payload::kMaxPlaintext, 5)));
  // The wait is capped at 10 seconds, and the size check shows that a message of kMaxPlaintext
  // bytes arrives whole.
  auto got = jc->incoming().pop_for(ctx, 10s);
  ASSERT_TRUE(got) << text_of(got);
  EXPECT_EQ(got->size(), payload::kMaxPlaintext);
}

}  // namespace
}  // namespace cadrem::nativepairing
